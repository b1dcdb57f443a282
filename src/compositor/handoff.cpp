#include "compositor/handoff.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace vanter::compositor {

PixelBytes::PixelBytes(std::vector<std::uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    size_ = owner->size();
    storage_ = std::shared_ptr<const std::uint8_t>(owner, owner->data());
}

std::pair<std::int32_t, std::int32_t> buffer_size(const BufferData& buffer) {
    if (const auto* shm = std::get_if<ShmPixels>(&buffer)) {
        return {shm->width, shm->height};
    }
    const auto& dmabuf = std::get<std::shared_ptr<const Dmabuf>>(buffer);
    return dmabuf ? std::pair{dmabuf->width, dmabuf->height} : std::pair{0, 0};
}

void LayerList::replace(std::vector<SurfaceLayer> next) {
    std::vector<SurfaceLayer> old;
    {
        std::lock_guard lock(mutex);
        old = std::exchange(layers, std::move(next));
    }
    // The old pixel copies are freed outside the lock.
}

std::vector<SurfaceLayer> LayerList::take() {
    std::lock_guard lock(mutex);
    return std::exchange(layers, {});
}

RenderWaker::RenderWaker()
    : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void RenderWaker::wake() {
    const std::uint64_t one = 1;
    (void)!::write(event_.get(), &one, sizeof one); // a full counter is awake enough
}

bool RenderWaker::wait_timeout(int also) {
    pollfd fds[2] = {{event_.get(), POLLIN, 0}, {also, POLLIN, 0}};
    // A signal that lands on this thread ends the wait early, as a wake.
    if (::poll(fds, 2, 16) <= 0) {
        return false;
    }
    if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(event_.get(), &count, sizeof count);
    }
    return fds[1].revents != 0;
}

} // namespace vanter::compositor
