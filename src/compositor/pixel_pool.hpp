#pragma once
// Memory for the compositor's copies of shared-memory frames. A copy lives
// in a block taken from the pool; when the last layer that shows it is
// dropped (on the compositor thread or on the render loop's), the block
// comes back and the next frame is copied into it, so a commit costs one
// copy into memory that is already mapped instead of a fresh allocation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "compositor/handoff.hpp"

namespace vanter::compositor {

class PixelPool : public std::enable_shared_from_this<PixelPool> {
public:
    // keep_bytes: how much returned memory is kept for reuse; the rest is
    // freed at once.
    static std::shared_ptr<PixelPool> create(std::size_t keep_bytes);

    // Room for size bytes. Write them through `bytes` before handing
    // `pixels` to anyone: the storage is read-only from then on.
    struct Lease {
        std::uint8_t* bytes = nullptr;
        PixelBytes pixels;
    };
    Lease acquire(std::size_t size);

    // The bytes kept for reuse now.
    std::size_t kept_bytes() const;

private:
    struct Block {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t capacity = 0;
    };
    explicit PixelPool(std::size_t keep_bytes)
        : keep_bytes_(keep_bytes) {}
    void give_back(Block* block);

    const std::size_t keep_bytes_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Block>> free_; // guarded by mutex_
    std::size_t free_bytes_ = 0;               // guarded by mutex_
};

} // namespace vanter::compositor
