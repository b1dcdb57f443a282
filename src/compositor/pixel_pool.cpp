/*
 * Recycles pixel memory: acquire lends out a free block or a new one, and the lease's deleter
 * passes it to give_back when the last reference goes. One mutex guards the free list and its byte
 * total, which excludes lent blocks.
 */
#include "compositor/pixel_pool.hpp"

#include <algorithm>

namespace vanter::compositor {

std::shared_ptr<PixelPool> PixelPool::create(std::size_t keep_bytes) {
    // A shared_ptr must own the pool, or weak_from_this in acquire yields an empty pointer.
    return std::shared_ptr<PixelPool>(new PixelPool(keep_bytes));
}

PixelPool::Lease PixelPool::acquire(std::size_t size) {
    std::unique_ptr<Block> block;
    {
        std::lock_guard lock(mutex_);
        // The smallest block that holds the frame.
        auto best = free_.end();
        // With 100, 400 and 250 free, a request for 200 takes 250.
        for (auto it = free_.begin(); it != free_.end(); ++it) {
            if ((*it)->capacity >= size &&
                (best == free_.end() || (*it)->capacity < (*best)->capacity)) {
                best = it;
            }
        }
        if (best != free_.end()) {
            block = std::move(*best);
            free_.erase(best);
            free_bytes_ -= block->capacity;
        }
    }
    if (!block) {
        block = std::make_unique<Block>();
        // Left uninitialised: the copy writes every byte.
        block->bytes.reset(new std::uint8_t[std::max<std::size_t>(size, 1)]);
        block->capacity = size;
    }
    std::uint8_t* bytes = block->bytes.get();
    std::weak_ptr<PixelPool> pool = weak_from_this();
    // Held weakly, so outstanding leases don't keep the pool alive; blocks outliving it are
    // deleted.
    std::shared_ptr<Block> owner(block.release(), [pool](Block* b) {
        if (auto p = pool.lock()) {
            p->give_back(b);
        } else {
            delete b;
        }
    });
    return Lease{bytes, PixelBytes(std::shared_ptr<const std::uint8_t>(owner, bytes), size)};
}

void PixelPool::give_back(Block* returned) {
    // Declared before the lock, so a rejected block is deleted after the mutex is released.
    std::unique_ptr<Block> block(returned);
    std::lock_guard lock(mutex_);
    if (free_bytes_ + block->capacity <= keep_bytes_) {
        free_bytes_ += block->capacity;
        free_.push_back(std::move(block));
    }
    // Otherwise it is freed here; the lock only guards the list.
}

std::size_t PixelPool::kept_bytes() const {
    std::lock_guard lock(mutex_);
    return free_bytes_;
}

} // namespace vanter::compositor
