#pragma once
// wl_buffer: the client's pixels, made by wl_shm or by a linux-dmabuf import.

#include <cstdint>
#include <memory>

#include "compositor/server/object.hpp"

namespace vanter::compositor::server {

class ShmBuffer;
class DmabufBuffer;

class Buffer : public Object {
public:
    enum class Kind { Shm, Dmabuf };

    Buffer(Kind kind, std::int32_t width, std::int32_t height)
        : kind_(kind)
        , width_(width)
        , height_(height) {}

    Kind kind() const { return kind_; }
    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }

    // Tells the client the compositor no longer uses the buffer.
    void release() const;

    // The buffer behind a wl_buffer resource, or null when the resource is
    // not one of ours.
    static Buffer* from_resource(wl_resource* resource);

    // The implementation every wl_buffer of ours carries.
    static const void* implementation();

private:
    Kind kind_;
    std::int32_t width_;
    std::int32_t height_;
};

} // namespace vanter::compositor::server
