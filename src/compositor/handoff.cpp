/*
 * Hands surface layers to a render loop and wakes it. LayerList::replace stores a new list under
 * the mutex, carrying over the damage of a list not yet taken, and LayerList::take empties it for
 * drawing. Storing does not wake anyone: RenderWaker is separate, an eventfd counter that is
 * waited on together with one other descriptor.
 */
#include "compositor/handoff.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

namespace vanter::compositor {

// The stored pointer aims at the bytes but shares ownership of the whole vector, so the pixels
// live as long as any copy of it. The size is read from the new owner because `bytes` has been
// moved from.
PixelBytes::PixelBytes(std::vector<std::uint8_t> bytes) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    size_ = owner->size();
    storage_ = std::shared_ptr<const std::uint8_t>(owner, owner->data());
}

// A null dmabuf counts as 0 by 0.
std::pair<std::int32_t, std::int32_t> buffer_size(const BufferData& buffer) {
    if (const auto* shm = std::get_if<ShmPixels>(&buffer)) {
        return {shm->width, shm->height};
    }
    const auto& dmabuf = std::get<std::shared_ptr<const Dmabuf>>(buffer);
    return dmabuf ? std::pair{dmabuf->width, dmabuf->height} : std::pair{0, 0};
}

// Absent damage stays absent, since it is not limited to rectangles. Past max_damage_rects the
// list collapses to its bounding box: (0,0) 10x10 and (20,5) 10x10 become (0,0) 30x15. The edges
// are summed in 64 bits so that x + width cannot overflow.
void add_damage(std::optional<std::vector<BufferRect>>& damage, const BufferRect& rect) {
    if (!damage || rect.width <= 0 || rect.height <= 0) {
        return;
    }
    damage->push_back(rect);
    if (damage->size() > max_damage_rects) {
        std::int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
        for (const BufferRect& r : *damage) {
            x0 = std::min<std::int64_t>(x0, r.x);
            y0 = std::min<std::int64_t>(y0, r.y);
            x1 = std::max<std::int64_t>(x1, std::int64_t(r.x) + r.width);
            y1 = std::max<std::int64_t>(y1, std::int64_t(r.y) + r.height);
        }
        *damage = {BufferRect{std::int32_t(x0), std::int32_t(y0), std::int32_t(x1 - x0),
                              std::int32_t(y1 - y0)}};
    }
}

void LayerList::replace(std::vector<SurfaceLayer> next) {
    std::vector<SurfaceLayer> old;
    {
        std::lock_guard lock(mutex);
        for (SurfaceLayer& layer : next) {
            if (layer.surface == 0) {
                continue;
            }
            // This surface was dropped from an untaken list and is now back. The damage in between
            // is gone, so its rectangles no longer cover all changes.
            if (auto gone = std::find(lost.begin(), lost.end(), layer.surface);
                gone != lost.end()) {
                layer.damage.reset();
                lost.erase(gone);
                continue;
            }
            auto before = std::find_if(layers.begin(), layers.end(), [&](const SurfaceLayer& l) {
                return l.surface == layer.surface;
            });
            if (before == layers.end() || !layer.damage) {
                continue;
            }
            // Rectangles for a buffer of another size cannot be merged, and unlimited damage must
            // stay unlimited.
            if (!before->damage || buffer_size(before->buffer) != buffer_size(layer.buffer)) {
                layer.damage.reset();
            } else {
                for (const BufferRect& r : *before->damage) {
                    add_damage(layer.damage, r);
                }
            }
        }
        // Must run before the exchange, while `layers` still holds the previous list.
        for (const SurfaceLayer& l : layers) {
            const bool kept = std::any_of(next.begin(), next.end(), [&](const SurfaceLayer& n) {
                return n.surface == l.surface;
            });
            if (l.surface != 0 && !kept &&
                std::find(lost.begin(), lost.end(), l.surface) == lost.end()) {
                lost.push_back(l.surface);
            }
        }
        old = std::exchange(layers, std::move(next));
        ++stored;
    }
    // The old pixel copies are freed outside the lock.
}

std::vector<SurfaceLayer> LayerList::take() {
    std::lock_guard lock(mutex);
    // The render loop forgets the textures of surfaces the list does not
    // hold: none of them is behind any more.
    lost.clear();
    return std::exchange(layers, {});
}

RenderWaker::RenderWaker()
    : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The counter keeps a wake sent before the wait begins, and several wakes merge into one.
void RenderWaker::wake() {
    const std::uint64_t one = 1;
    (void)!::write(event_.get(), &one, sizeof one); // a full counter is awake enough
}

bool RenderWaker::wait_timeout(int also) {
    return wait_for(std::chrono::milliseconds(16), also) == End::Also;
}

// A negative limit polls once without waiting; 16 ms splits into 0 s and 16,000,000 ns.
RenderWaker::End RenderWaker::wait_for(std::chrono::nanoseconds limit, int also) {
    pollfd fds[2] = {{event_.get(), POLLIN, 0}, {also, POLLIN, 0}};
    const auto ns = std::max<std::int64_t>(limit.count(), 0);
    const timespec timeout{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    // A signal that lands on this thread ends the wait early, as a wake.
    const int ready = ::ppoll(fds, 2, &timeout, nullptr);
    if (ready < 0) {
        return End::Woken;
    }
    if (ready == 0) {
        return End::Timeout;
    }
    // Reading resets the counter; otherwise the next wait would end at once.
    if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(event_.get(), &count, sizeof count);
    }
    // `also` wins when both are ready, and the wake is already consumed by then, so End::Also does
    // not rule out a wake.
    return fds[1].revents != 0 ? End::Also : End::Woken;
}

} // namespace vanter::compositor
