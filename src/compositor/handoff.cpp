#include "compositor/handoff.hpp"

#include <chrono>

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

void RenderWaker::wake() {
    std::lock_guard lock(mutex_);
    cond_.notify_one();
}

void RenderWaker::wait_timeout() {
    std::unique_lock lock(mutex_);
    cond_.wait_for(lock, std::chrono::milliseconds(16));
}

} // namespace vanter::compositor
