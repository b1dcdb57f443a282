/*
 * Turns descriptors sent by a client into wl_buffers. BufferParams collects up to four planes,
 * check() validates them against the protocol, the descriptors' real sizes and the advertised
 * formats, and create() moves them into a Dmabuf that reaches the handler as a DmabufImport. The
 * handler's answer, or the import's destruction without one, produces the created or failed event.
 * DmabufState owns the global and the shared format table, and picks the version to offer by
 * whether that table and a main device are available.
 */
#include "compositor/server/dmabuf.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "protocol/linux-dmabuf-server-protocol.h"
#include "protocol/wayland-core-server-protocol.h"

namespace vanter::compositor::server {

// Gathers the planes of one buffer. It can be used for a single create request, whether that
// succeeds or not.
class BufferParams : public Object {
public:
    explicit BufferParams(DmabufState& state)
        : state(&state) {}

    struct Plane {
        core::UniqueFd fd;
        std::uint32_t offset = 0;
        std::uint32_t stride = 0;
        std::uint64_t modifier = 0;
    };
    DmabufState* state;
    // Indexed by plane number; an empty slot is a plane not yet added, which lets planes arrive in
    // any order.
    std::array<std::optional<Plane>, 4> planes;
    // Set by the first create or create_immed that reaches check(), and not cleared again.
    bool used = false;

    void add(std::int32_t fd, std::uint32_t index, std::uint32_t offset, std::uint32_t stride,
             std::uint64_t modifier);
    void create(std::int32_t width, std::int32_t height, std::uint32_t format, std::uint32_t flags,
                std::optional<std::uint32_t> immediate_id);

private:
    bool check(std::int32_t width, std::int32_t height, std::uint32_t format, std::size_t& count);
};

namespace {

constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();

// Modifiers travel as two 32-bit halves: hi 1 and lo 2 give 0x100000002. The cast has to come
// before the shift, which would otherwise push every bit out of a 32-bit value.
std::uint64_t join(std::uint32_t hi, std::uint32_t lo) {
    return std::uint64_t(hi) << 32 | lo;
}

const struct zwp_linux_buffer_params_v1_interface params_impl = {
    .destroy = destroy_request,
    .add =
        [](wl_client*, wl_resource* r, std::int32_t fd, std::uint32_t index, std::uint32_t offset,
           std::uint32_t stride, std::uint32_t hi, std::uint32_t lo) {
            from<BufferParams>(r)->add(fd, index, offset, stride, join(hi, lo));
        },
    .create =
        [](wl_client*, wl_resource* r, std::int32_t width, std::int32_t height,
           std::uint32_t format, std::uint32_t flags) {
            // No id means the client waits for the created or failed event; create_immed below
            // passes the id the client has already chosen.
            from<BufferParams>(r)->create(width, height, format, flags, {});
        },
    .create_immed =
        [](wl_client*, wl_resource* r, std::uint32_t id, std::int32_t width, std::int32_t height,
           std::uint32_t format, std::uint32_t flags) {
            from<BufferParams>(r)->create(width, height, format, flags, id);
        },
};

const struct zwp_linux_dmabuf_feedback_v1_interface feedback_impl = {
    .destroy = destroy_request,
};

// Every surface gets the default feedback: there is one device to render on
// and one to show with, the same GPU.
void new_feedback(wl_client* client, wl_resource* r, std::uint32_t id) {
    auto* state = static_cast<DmabufState*>(wl_resource_get_user_data(r));
    auto feedback = create_object<Object>(client, &zwp_linux_dmabuf_feedback_v1_interface,
                                          wl_resource_get_version(r), id, &feedback_impl);
    if (feedback) {
        state->send_feedback(feedback->resource());
    }
}

const struct zwp_linux_dmabuf_v1_interface dmabuf_impl = {
    .destroy = destroy_request,
    .create_params =
        [](wl_client* client, wl_resource* r, std::uint32_t id) {
            auto* state = static_cast<DmabufState*>(wl_resource_get_user_data(r));
            create_object<BufferParams>(client, &zwp_linux_buffer_params_v1_interface,
                                        wl_resource_get_version(r), id, &params_impl, *state);
        },
    // Version 4: the global is offered at it only with a main device.
    .get_default_feedback = [](wl_client* client, wl_resource* r,
                               std::uint32_t id) { new_feedback(client, r, id); },
    .get_surface_feedback = [](wl_client* client, wl_resource* r, std::uint32_t id,
                               wl_resource*) { new_feedback(client, r, id); },
};

} // namespace

void BufferParams::add(std::int32_t fd, std::uint32_t index, std::uint32_t offset,
                       std::uint32_t stride, std::uint64_t modifier) {
    // Takes ownership before any check, so each early return closes the descriptor.
    core::UniqueFd owned(fd);
    if (used) {
        post_error(ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_ALREADY_USED,
                   "the params were already used to create a wl_buffer");
        return;
    }
    if (index >= planes.size()) {
        post_error(ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_PLANE_IDX,
                   fmt::format("plane index {} is out of bounds", index));
        return;
    }
    if (planes[index]) {
        post_error(ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_PLANE_SET,
                   fmt::format("plane {} was already set", index));
        return;
    }
    // From here the plane owns the descriptor, until create() moves it on or the params go away.
    planes[index] = Plane{std::move(owned), offset, stride, modifier};
}

// Validates the whole request and sets count to the number of planes. On failure it has already
// posted the protocol error, so the caller just returns.
bool BufferParams::check(std::int32_t width, std::int32_t height, std::uint32_t format,
                         std::size_t& count) {
    if (used) {
        post_error(ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_ALREADY_USED,
                   "the params were already used to create a wl_buffer");
        return false;
    }
    // Marked before the other checks, so a request that fails them uses up the params too.
    used = true;
    count = 0;
    // Counts the unbroken run of planes from 0. With planes 0 and 2 set, count stops at 1, and the
    // loop further down finds plane 2 and reports plane 1 as missing.
    while (count < planes.size() && planes[count]) {
        ++count;
    }
    if (count == 0) {
        post_error(ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INCOMPLETE, "no dmabuf has been added");
        return false;
    }
    for (std::size_t i = count; i < planes.size(); ++i) {
        if (planes[i]) {
            post_error(ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INCOMPLETE,
                       fmt::format("plane {} is missing", count));
            return false;
        }
    }
    // A Dmabuf stores one modifier for the whole buffer, so all planes must agree on it.
    std::uint64_t modifier = planes[0]->modifier;
    for (std::size_t i = 1; i < count; ++i) {
        if (planes[i]->modifier != modifier) {
            post_error(ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INVALID_FORMAT,
                       fmt::format("plane {} has modifier 0x{:x}, plane 0 has 0x{:x}", i,
                                   planes[i]->modifier, modifier));
            return false;
        }
    }
    // Must come before the size arithmetic: a negative height converted to 64 bits would become a
    // huge number.
    if (width <= 0 || height <= 0) {
        post_error(ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INVALID_DIMENSIONS,
                   fmt::format("invalid size {}x{}", width, height));
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Plane& p = *planes[i];
        // Computed in 64 bits so the sums cannot wrap: stride is below 2^32 and height below 2^31,
        // so their product plus an offset still fits. With offset 4096, stride 1024 and height 4,
        // row_end is 5120 and end is 8192.
        std::uint64_t row_end = std::uint64_t(p.offset) + p.stride;
        std::uint64_t end =
            std::uint64_t(p.offset) + std::uint64_t(p.stride) * std::uint64_t(height);
        // The full height is required of plane 0 only. Further planes may be subsampled and hold
        // fewer rows, so for them just one row is checked.
        if (row_end > max_u32 || (i == 0 && end > max_u32)) {
            post_error(ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_OUT_OF_BOUNDS,
                       fmt::format("size overflow for plane {}", i));
            return false;
        }
        // A dmabuf reports its size through lseek; a descriptor that
        // cannot (a pipe, a socket) is no dmabuf.
        off_t size = ::lseek(p.fd.get(), 0, SEEK_END);
        if (size < 0) {
            post_error(ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INVALID_WL_BUFFER,
                       fmt::format("the descriptor of plane {} is not a dmabuf: {}", i,
                                   std::strerror(errno)));
            return false;
        }
        // The separate offset test matters when stride is 0: row_end then equals offset, and an
        // offset exactly at the end of the memory would pass the second test.
        if (p.offset >= std::uint64_t(size) || row_end > std::uint64_t(size) ||
            (i == 0 && end > std::uint64_t(size))) {
            post_error(ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_OUT_OF_BOUNDS,
                       fmt::format("offset {} and stride {} of plane {} go beyond its {} bytes",
                                   p.offset, p.stride, i, size));
            return false;
        }
    }
    // The pair must be one the global advertised. Format and modifier are compared together, as a
    // format may be supported with some modifiers and not with others.
    const auto& formats = state->formats();
    if (std::find(formats.begin(), formats.end(), DmabufFormat{format, modifier}) ==
        formats.end()) {
        post_error(
            ZWP_LINUX_BUFFER_PARAMS_V1_ERROR_INVALID_FORMAT,
            fmt::format("format 0x{:08x} with modifier 0x{:x} is not supported", format, modifier));
        return false;
    }
    return true;
}

// Builds the Dmabuf, makes the wl_buffer right away for create_immed, and hands the import to the
// handler. If check() fails, the handler hears nothing.
void BufferParams::create(std::int32_t width, std::int32_t height, std::uint32_t format,
                          std::uint32_t flags, std::optional<std::uint32_t> immediate_id) {
    std::size_t count = 0;
    if (!check(width, height, format, count)) {
        return;
    }
    auto dmabuf = std::make_shared<Dmabuf>();
    dmabuf->width = width;
    dmabuf->height = height;
    dmabuf->fourcc = format;
    // Read before the loop below empties the planes; check() has made sure plane 0 exists.
    dmabuf->modifier = planes[0]->modifier;
    dmabuf->flags = flags;
    for (std::size_t i = 0; i < count; ++i) {
        // The descriptors move to the Dmabuf, which owns them from now on, so they stay open after
        // the params object is destroyed.
        dmabuf->planes.push_back({std::move(planes[i]->fd), planes[i]->offset, planes[i]->stride});
        planes[i].reset();
    }
    std::shared_ptr<DmabufBuffer> immediate;
    if (immediate_id) {
        // The client may use this id straight after its request, so the object is made before the
        // handler has decided.
        immediate = create_object<DmabufBuffer>(client(), &wl_buffer_interface, 1, *immediate_id,
                                                Buffer::implementation(), dmabuf);
        if (!immediate) {
            return;
        }
    }
    // The import shares ownership of the params, so the handler may answer later, even after the
    // client has destroyed them; resource() is tested for that case before anything is sent.
    auto self = std::static_pointer_cast<BufferParams>(shared_from_this());
    state->handler().dmabuf_imported(DmabufImport(self, std::move(dmabuf), std::move(immediate)));
}

DmabufImport::DmabufImport(std::shared_ptr<BufferParams> params,
                           std::shared_ptr<const Dmabuf> dmabuf,
                           std::shared_ptr<DmabufBuffer> immediate)
    : params_(std::move(params))
    , dmabuf_(std::move(dmabuf))
    , immediate_(std::move(immediate)) {}

DmabufImport::~DmabufImport() {
    // A moved-from import has null params_, so passing the import along by value does not send a
    // failed event; only the last holder can.
    if (params_ && !answered_) {
        refuse();
    }
}

core::Result<> DmabufImport::accept() {
    // Set before the outcome is known: when accept() fails, the caller gets the error and the
    // destructor does not send failed as well.
    answered_ = true;
    if (immediate_) {
        // For create_immed there is nothing to send on success; the only question is whether the
        // client still has the buffer.
        if (!immediate_->resource()) {
            return core::fail("invalid object");
        }
        return {};
    }
    if (!params_ || !params_->resource()) {
        return core::fail("invalid object");
    }
    // Id 0 asks libwayland for a server-side id, which the created event below makes known to the
    // client.
    auto buffer = create_object<DmabufBuffer>(params_->client(), &wl_buffer_interface, 1, 0,
                                              Buffer::implementation(), dmabuf_);
    if (!buffer) {
        return core::fail("invalid object");
    }
    zwp_linux_buffer_params_v1_send_created(params_->resource(), buffer->resource());
    return {};
}

void DmabufImport::refuse() {
    answered_ = true;
    // The answer is recorded even if the params resource is gone; there is just nobody left to
    // tell.
    if (params_ && params_->resource()) {
        zwp_linux_buffer_params_v1_send_failed(params_->resource());
    }
}

namespace {

// The format table: one 16-byte entry (format, padding, modifier) per pair,
// in a memfd sealed against every change, so that clients map it safely.
std::expected<core::UniqueFd, std::string> format_table(const DmabufFormatSet& formats) {
    struct Entry {
        std::uint32_t format;
        std::uint32_t padding;
        std::uint64_t modifier;
    };
    // Clients read the table by this layout: 4 bytes format, 4 bytes padding, 8 bytes modifier.
    // The explicit padding field keeps undefined bytes out of the shared memory.
    static_assert(sizeof(Entry) == 16);
    core::UniqueFd fd(::memfd_create("vanter-dmabuf-formats", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        return std::unexpected(fmt::format("memfd_create: {}", std::strerror(errno)));
    }
    std::vector<Entry> entries;
    // Entries keep the order of the set, because send_feedback refers to them by position.
    for (const DmabufFormat& f : formats) {
        entries.push_back({f.fourcc, 0, f.modifier});
    }
    const auto* bytes = reinterpret_cast<const char*>(entries.data());
    std::size_t left = entries.size() * sizeof(Entry);
    // A write may be cut short, so the loop continues from where it stopped: three formats make 48
    // bytes, and if 20 are written, 28 remain. An interrupted call is repeated; writing nothing
    // counts as failure, since the loop would not advance.
    while (left > 0) {
        ssize_t n = ::write(fd.get(), bytes, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::unexpected(
                fmt::format("writing the format table: {}", std::strerror(errno)));
        }
        bytes += n;
        left -= std::size_t(n);
    }
    // Sealing comes last because the write seal would block the loop above. F_SEAL_SEAL then fixes
    // the set of seals itself.
    if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) <
        0) {
        return std::unexpected(fmt::format("sealing the format table: {}", std::strerror(errno)));
    }
    return fd;
}

// The protocol carries a device number as an array of raw bytes. The event to send is a parameter
// because the main device and the tranche's target device share this form.
void send_device(wl_resource* r, dev_t device, void (*send)(wl_resource*, wl_array*)) {
    wl_array array;
    wl_array_init(&array);
    if (void* room = wl_array_add(&array, sizeof(dev_t))) {
        std::memcpy(room, &device, sizeof(dev_t));
        send(r, &array);
    }
    wl_array_release(&array);
}

} // namespace

void DmabufState::send_feedback(wl_resource* r) const {
    // One table serves all feedback objects; libwayland duplicates the descriptor for each event,
    // so table_ stays open here.
    zwp_linux_dmabuf_feedback_v1_send_format_table(r, table_.get(), table_size_);
    send_device(r, main_device_, zwp_linux_dmabuf_feedback_v1_send_main_device);
    send_device(r, main_device_, zwp_linux_dmabuf_feedback_v1_send_tranche_target_device);
    wl_array indices;
    wl_array_init(&indices);
    // Index i names entry i of the table, so this loop must walk the same set in the same order as
    // format_table. All formats go into the one tranche.
    for (std::size_t i = 0; i < formats_->size(); ++i) {
        if (auto* index =
                static_cast<std::uint16_t*>(wl_array_add(&indices, sizeof(std::uint16_t)))) {
            *index = std::uint16_t(i);
        }
    }
    zwp_linux_dmabuf_feedback_v1_send_tranche_formats(r, &indices);
    wl_array_release(&indices);
    // No flags: the tranche makes no promise about direct scanout.
    zwp_linux_dmabuf_feedback_v1_send_tranche_flags(r, 0);
    // tranche_done closes the tranche, and done tells the client that the whole set of parameters
    // is complete and can be applied.
    zwp_linux_dmabuf_feedback_v1_send_tranche_done(r);
    zwp_linux_dmabuf_feedback_v1_send_done(r);
}

// The feedback needs a main device and a table whose indices fit 16 bits.
static std::uint32_t offered_version(const DmabufFormatSet& formats,
                                     const std::expected<dev_t, std::string>& main_device,
                                     core::UniqueFd& table, std::uint32_t& table_size) {
    std::string why;
    if (!main_device) {
        why = main_device.error();
    } else if (formats.size() > 65536) {
        why = fmt::format("{} formats do not fit a format table", formats.size());
    } else if (auto made = format_table(formats); !made) {
        why = made.error();
    } else {
        // Table and size are filled only on success, together with version 4. The size is in
        // bytes: 100 formats give 1600.
        table = std::move(*made);
        table_size = std::uint32_t(formats.size() * 16);
        return DmabufState::feedback_version;
    }
    // Failure to build the feedback is not fatal: clients still get formats and modifiers through
    // the version 3 events.
    core::log("[compositor] linux-dmabuf offered at version 3 without feedback: {}", why);
    return 3;
}

// The member order in the class matters here: formats_, table_ and table_size_ must be initialised
// before version_, since offered_version reads the first and fills the other two, and global_
// comes last because it needs the version. A null format set becomes an empty one, so formats_ can
// be dereferenced everywhere. The global's callback holds this, so the state must stay at one
// address.
DmabufState::DmabufState(wl_display* display, std::shared_ptr<const DmabufFormatSet> formats,
                         const std::expected<dev_t, std::string>& main_device,
                         DmabufHandler& handler)
    : formats_(formats ? std::move(formats) : std::make_shared<const DmabufFormatSet>())
    , handler_(&handler)
    , main_device_(main_device.value_or(0))
    , version_(offered_version(*formats_, main_device, table_, table_size_))
    , global_(display, &zwp_linux_dmabuf_v1_interface, version_,
              [this](wl_client* client, std::uint32_t v, std::uint32_t id) {
                  wl_resource* r =
                      wl_resource_create(client, &zwp_linux_dmabuf_v1_interface, int(v), id);
                  if (!r) {
                      wl_client_post_no_memory(client);
                      return;
                  }
                  // The resource only borrows the state, so no destructor is registered for it.
                  wl_resource_set_implementation(r, &dmabuf_impl, this, nullptr);
                  std::vector<std::uint32_t> sent;
                  for (const DmabufFormat& f : *formats_) {
                      // The set holds one entry per format and modifier pair, so a format with
                      // three modifiers appears three times but is announced in a single format
                      // event.
                      if (std::find(sent.begin(), sent.end(), f.fourcc) == sent.end()) {
                          sent.push_back(f.fourcc);
                          zwp_linux_dmabuf_v1_send_format(r, f.fourcc);
                      }
                      if (v >= ZWP_LINUX_DMABUF_V1_MODIFIER_SINCE_VERSION) {
                          // High half first, the same split that join() undoes for incoming
                          // planes.
                          zwp_linux_dmabuf_v1_send_modifier(r, f.fourcc,
                                                            std::uint32_t(f.modifier >> 32),
                                                            std::uint32_t(f.modifier));
                      }
                  }
              }) {}

} // namespace vanter::compositor::server
