/*
 * Maps client memory pools, cuts buffers out of them and copies pixels out under a SIGBUS guard.
 * create_pool maps the client's descriptor read-only into a PoolMapping, and create_buffer checks
 * format and bounds before handing that shared mapping to a ShmBuffer. ShmBuffer::copy_rect relies
 * on those checks; it publishes the mapping in a thread-local pointer for the length of the copy,
 * and on_sigbus uses the pointer to tell a fault in the copy from an unrelated one. ShmState sends
 * the format list on bind, and pools read the same list through their pointer to it.
 */
#include "compositor/server/shm.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/unique_fd.hpp"
#include "protocol/wayland-core-server-protocol.h"

namespace vanter::compositor::server {

namespace {

// The SIGBUS guard. The handler looks only at the calling thread's current
// access: a fault inside that mapping is the client's doing and is survived;
// any other SIGBUS goes to the handler that was there before.
struct GuardedAccess {
    void* begin;
    std::size_t size;
    // Written by the handler in the middle of the copy and read after it, hence volatile
    // sig_atomic_t.
    volatile sig_atomic_t faulted;
};

// Null outside a copy. A SIGBUS caused by a memory access is delivered to the thread that made it,
// so the handler finds that thread's own access here.
thread_local GuardedAccess* current_access = nullptr;
struct sigaction previous_sigbus;
std::once_flag guard_installed;

void reraise_sigbus() {
    ::sigaction(SIGBUS, &previous_sigbus, nullptr);
    ::raise(SIGBUS);
}

void on_sigbus(int, siginfo_t* info, void*) {
    GuardedAccess* access = current_access;
    auto* addr = static_cast<char*>(info->si_addr);
    auto* begin = access ? static_cast<char*>(access->begin) : nullptr;
    // The range is half-open: a pool of 4096 bytes at 0x10000 covers 0x10000 up to 0x10fff, and a
    // fault at 0x11000 is passed on.
    if (!access || addr < begin || addr >= begin + access->size) {
        reraise_sigbus();
        return;
    }
    access->faulted = 1;
    // Zeros in place of the vanished pages; the faulting read then goes on.
    if (::mmap(begin, access->size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0) ==
        MAP_FAILED) {
        reraise_sigbus();
    }
}

void install_guard() {
    std::call_once(guard_installed, [] {
        struct sigaction action = {};
        action.sa_sigaction = on_sigbus;
        // SA_SIGINFO supplies the fault address. SA_NODEFER leaves SIGBUS unblocked inside the
        // handler, so the raise in reraise_sigbus reaches the previous action at once.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, &previous_sigbus);
    });
}

constexpr std::int64_t bytes_per_pixel = 4; // both offered formats

class ShmPool : public Object {
public:
    explicit ShmPool(std::shared_ptr<PoolMapping> mapping)
        : mapping(std::move(mapping)) {}
    std::shared_ptr<PoolMapping> mapping;
    // Set by create_pool right after construction; create_buffer needs it to look up the offered
    // formats.
    const ShmState* shm = nullptr;
};

void create_buffer(wl_client* client, wl_resource* r, std::uint32_t id, std::int32_t offset,
                   std::int32_t width, std::int32_t height, std::int32_t stride,
                   std::uint32_t format) {
    auto* pool = from<ShmPool>(r);
    const auto& formats = pool->shm->formats();
    if (std::find(formats.begin(), formats.end(), format) == formats.end()) {
        pool->post_error(WL_SHM_ERROR_INVALID_FORMAT, fmt::format("invalid format 0x{:x}", format));
        return;
    }
    // Computed in 64 bits, since stride times height can exceed 32. For 100x50 pixels with stride
    // 400 the size is 20000, so at offset 4096 the pool must hold at least 24096 bytes.
    std::int64_t size = std::int64_t(stride) * height;
    if (offset < 0 || width <= 0 || height <= 0 || stride < std::int64_t(width) * bytes_per_pixel ||
        size > std::numeric_limits<std::int32_t>::max() ||
        offset + size > std::int64_t(pool->mapping->size())) {
        pool->post_error(WL_SHM_ERROR_INVALID_STRIDE,
                         fmt::format("invalid width {}, height {}, stride {} or offset {} for a "
                                     "pool of {} bytes",
                                     width, height, stride, offset, pool->mapping->size()));
        return;
    }
    create_object<ShmBuffer>(client, &wl_buffer_interface, 1, id, Buffer::implementation(),
                             pool->mapping, offset, width, height, stride, format);
}

const struct wl_shm_pool_interface pool_impl = {
    .create_buffer = create_buffer,
    .destroy = destroy_request,
    .resize =
        [](wl_client*, wl_resource* r, std::int32_t size) {
            auto* pool = from<ShmPool>(r);
            // Buffers were checked against the size at their creation, so a pool that never
            // shrinks keeps them in bounds.
            if (size < 0 || std::size_t(size) < pool->mapping->size()) {
                pool->post_error(WL_SHM_ERROR_INVALID_STRIDE,
                                 fmt::format("a pool cannot shrink ({} to {} bytes)",
                                             pool->mapping->size(), size));
                return;
            }
            if (!pool->mapping->grow(std::size_t(size))) {
                pool->post_error(WL_SHM_ERROR_INVALID_FD,
                                 fmt::format("failed to remap the pool to {} bytes", size));
            }
        },
};

void create_pool(wl_client* client, wl_resource* r, std::uint32_t id, std::int32_t fd,
                 std::int32_t size) {
    // Closes the descriptor on every return path, the failed ones included.
    core::UniqueFd owned(fd);
    auto* shm = static_cast<const ShmState*>(wl_resource_get_user_data(r));
    if (size <= 0) {
        wl_resource_post_error(r, WL_SHM_ERROR_INVALID_STRIDE, "invalid pool size %d", size);
        return;
    }
    void* data = ::mmap(nullptr, std::size_t(size), PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        wl_resource_post_error(r, WL_SHM_ERROR_INVALID_FD,
                               "failed to map the pool's descriptor: %s", std::strerror(errno));
        return;
    }
    // Owns the mapping from here on: if the pool object cannot be created, dropping this pointer
    // unmaps the memory.
    auto mapping = std::make_shared<PoolMapping>(data, std::size_t(size));
    // The mapping keeps the memory; the descriptor is not needed any more.
    auto pool = create_object<ShmPool>(client, &wl_shm_pool_interface, 1, id, &pool_impl, mapping);
    if (pool) {
        pool->shm = shm;
    }
}

const struct wl_shm_interface shm_impl = {
    .create_pool = create_pool,
    .release = destroy_request,
};

} // namespace

PoolMapping::~PoolMapping() {
    ::munmap(data_, size_);
}

// The mapping may move, so a pointer from data() must not be kept across a call. On failure mremap
// leaves the old mapping in place, and address and size stay as they were.
bool PoolMapping::grow(std::size_t size) {
    void* data = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
    if (data == MAP_FAILED) {
        return false;
    }
    data_ = data;
    size_ = size;
    return true;
}

bool ShmBuffer::copy_rect(std::uint8_t* to, const Rect& rect) const {
    return copy_rect(to, std::size_t(rect.width) * bytes_per_pixel, rect);
}

// Does not check rect: the caller must keep it inside the buffer, and `to` must have room for
// rect.height rows at to_stride.
bool ShmBuffer::copy_rect(std::uint8_t* to, std::size_t to_stride, const Rect& rect) const {
    install_guard();
    const std::size_t row_bytes = std::size_t(rect.width) * bytes_per_pixel;
    const std::size_t stride = std::size_t(stride_);
    GuardedAccess access{const_cast<std::uint8_t*>(mapping_->data()), mapping_->size(), 0};
    current_access = &access;
    // Keeps the compiler from moving the copy ahead of the pointer's publication; the second fence
    // keeps it from sinking below the reset.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // With offset 0 and stride 400, a rect at (10, 2) starts at byte 2 * 400 + 10 * 4 = 840.
    const std::uint8_t* from = mapping_->data() + std::size_t(offset_) +
                               std::size_t(rect.y) * stride + std::size_t(rect.x) * bytes_per_pixel;
    // Rows without gaps on both sides form one block, so a single memcpy does; otherwise the
    // padding must be skipped row by row.
    if (row_bytes == stride && to_stride == stride) {
        std::memcpy(to, from, row_bytes * std::size_t(rect.height));
    } else {
        for (std::int32_t row = 0; row < rect.height; ++row) {
            std::memcpy(to + std::size_t(row) * to_stride, from + std::size_t(row) * stride,
                        row_bytes);
        }
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    current_access = nullptr;
    if (access.faulted) {
        post_error(WL_SHM_ERROR_INVALID_FD, "error accessing SHM buffer");
        return false;
    }
    return true;
}

ShmState::ShmState(wl_display* display)
    : formats_{WL_SHM_FORMAT_ARGB8888, WL_SHM_FORMAT_XRGB8888}
    , global_(display, &wl_shm_interface, version,
              [this](wl_client* client, std::uint32_t v, std::uint32_t id) {
                  wl_resource* r = wl_resource_create(client, &wl_shm_interface, int(v), id);
                  if (!r) {
                      wl_client_post_no_memory(client);
                      return;
                  }
                  // The resource holds a plain pointer to this state, which create_pool reads
                  // back, so the state must outlive the resources bound to it.
                  wl_resource_set_implementation(r, &shm_impl, this, nullptr);
                  for (std::uint32_t format : formats_) {
                      wl_shm_send_format(r, format);
                  }
              }) {}

} // namespace vanter::compositor::server
