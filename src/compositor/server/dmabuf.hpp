#pragma once
// zwp_linux_dmabuf_v1: buffers made of the client's dmabufs. The global
// advertises the GPU's format and modifier pairs; a set of planes that passes
// the protocol's checks against them goes to the handler, which accepts or
// refuses the import.
//
// With the GPU's render node known, the global is version 4: its feedback
// objects name that node as the main device (the device a client's EGL opens
// to render) and list the pairs in a format table, one tranche for that
// device. Without it, version 3.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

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
    // main_device: the render node's device number, or why there is none.
    DmabufState(wl_display* display, std::shared_ptr<const DmabufFormatSet> formats,
                const std::expected<dev_t, std::string>& main_device, DmabufHandler& handler);

    static constexpr std::uint32_t feedback_version = 4;
    std::uint32_t version() const { return version_; }
    const DmabufFormatSet& formats() const { return *formats_; }
    DmabufHandler& handler() const { return *handler_; }

    // Sends a feedback object's events: the format table, the main device,
    // one tranche of every format, done.
    void send_feedback(wl_resource* feedback) const;

private:
    std::shared_ptr<const DmabufFormatSet> formats_;
    DmabufHandler* handler_;
    dev_t main_device_ = 0;
    core::UniqueFd table_; // sealed memfd of 16-byte format and modifier entries
    std::uint32_t table_size_ = 0;
    std::uint32_t version_ = 3;
    Global global_;
};

} // namespace vanter::compositor::server
