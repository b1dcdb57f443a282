#pragma once
// zwp_linux_dmabuf_v1 version 3: buffers made of the client's dmabufs. The
// global advertises the GPU's format and modifier pairs; a set of planes that
// passes the protocol's checks against them goes to the handler, which
// accepts or refuses the import.

#include <cstdint>
#include <memory>

#include "compositor/handoff.hpp"
#include "compositor/server/buffer.hpp"
#include "compositor/server/object.hpp"
#include "core/error.hpp"

namespace vanter::compositor::server {

class DmabufBuffer : public Buffer {
public:
    explicit DmabufBuffer(std::shared_ptr<const Dmabuf> dmabuf)
        : Buffer(Kind::Dmabuf, dmabuf->width, dmabuf->height)
        , dmabuf_(std::move(dmabuf)) {}

    const std::shared_ptr<const Dmabuf>& dmabuf() const { return dmabuf_; }

private:
    std::shared_ptr<const Dmabuf> dmabuf_;
};

class BufferParams;

// One checked import, handed to the handler. For create, accepting makes the
// wl_buffer and sends created; for create_immed the buffer exists already.
// An import that is neither accepted nor refused is refused when it goes.
class DmabufImport {
public:
    DmabufImport(std::shared_ptr<BufferParams> params, std::shared_ptr<const Dmabuf> dmabuf,
                 std::shared_ptr<DmabufBuffer> immediate);
    DmabufImport(DmabufImport&&) noexcept = default;
    DmabufImport& operator=(DmabufImport&&) noexcept = default;
    ~DmabufImport();

    const Dmabuf& dmabuf() const { return *dmabuf_; }
    // Fails when the client is gone or the buffer object cannot be made.
    core::Result<> accept();
    void refuse();

private:
    std::shared_ptr<BufferParams> params_;
    std::shared_ptr<const Dmabuf> dmabuf_;
    std::shared_ptr<DmabufBuffer> immediate_;
    bool answered_ = false;
};

class DmabufHandler {
public:
    virtual ~DmabufHandler() = default;
    virtual void dmabuf_imported(DmabufImport import) = 0;
};

class DmabufState {
public:
    DmabufState(wl_display* display, std::shared_ptr<const DmabufFormatSet> formats,
                DmabufHandler& handler);

    static constexpr std::uint32_t version = 3;
    const DmabufFormatSet& formats() const { return *formats_; }
    DmabufHandler& handler() const { return *handler_; }

private:
    std::shared_ptr<const DmabufFormatSet> formats_;
    DmabufHandler* handler_;
    Global global_;
};

} // namespace vanter::compositor::server
