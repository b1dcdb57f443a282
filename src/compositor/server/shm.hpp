#pragma once
// wl_shm version 2: pools of client shared memory and the buffers made in
// them. The formats offered are ARGB8888 and XRGB8888 only.
//
// A client may shrink the file behind a pool while we read it; reading past
// the end then raises SIGBUS. Every read goes through ShmBuffer::copy_rect,
// which runs under a SIGBUS guard: a fault inside the pool replaces the
// mapping with zeros, the copy is discarded, and the client is told its
// descriptor failed.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "compositor/server/buffer.hpp"
#include "compositor/server/object.hpp"
#include "compositor/server/surface.hpp"

namespace vanter::compositor::server {

// A pool's read-only mapping, shared by the pool and its buffers: a buffer
// keeps it mapped after the pool object is gone.
class PoolMapping {
public:
    PoolMapping(void* data, std::size_t size)
        : data_(data)
        , size_(size) {}
    ~PoolMapping();
    PoolMapping(const PoolMapping&) = delete;
    PoolMapping& operator=(const PoolMapping&) = delete;

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(data_); }
    std::size_t size() const { return size_; }
    // Grows the mapping; false when the system refuses.
    bool grow(std::size_t size);

private:
    void* data_;
    std::size_t size_;
};

class ShmBuffer : public Buffer {
public:
    ShmBuffer(std::shared_ptr<PoolMapping> mapping, std::int32_t offset, std::int32_t width,
              std::int32_t height, std::int32_t stride, std::uint32_t format)
        : Buffer(Kind::Shm, width, height)
        , mapping_(std::move(mapping))
        , offset_(offset)
        , stride_(stride)
        , format_(format) {}

    std::int32_t offset() const { return offset_; }
    std::int32_t stride() const { return stride_; }
    std::uint32_t format() const { return format_; } // wl_shm format code

    // Copies the pixels of `rect` (in buffer pixels, inside the buffer) to
    // `to`, row after row with no gap between rows. False when the client's
    // file turned out shorter than the pool (the client is then sent an
    // error); `to` then holds nothing useful.
    bool copy_rect(std::uint8_t* to, const Rect& rect) const;
    // The same into rows that lie to_stride bytes apart.
    bool copy_rect(std::uint8_t* to, std::size_t to_stride, const Rect& rect) const;

private:
    std::shared_ptr<PoolMapping> mapping_;
    std::int32_t offset_;
    std::int32_t stride_;
    std::uint32_t format_;
};

class ShmState {
public:
    explicit ShmState(wl_display* display);

    static constexpr std::uint32_t version = 2;
    const std::vector<std::uint32_t>& formats() const { return formats_; }

private:
    std::vector<std::uint32_t> formats_;
    Global global_;
};

} // namespace vanter::compositor::server
