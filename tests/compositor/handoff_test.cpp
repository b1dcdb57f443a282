// The event-loop channel, the layer list, the render waker and the memory
// of the shared-memory copies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "compositor/handoff.hpp"
#include "compositor/pixel_pool.hpp"

using namespace vanter::compositor;
using vanter::core::make_event_loop_channel;

namespace {

bool readable(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 1;
}

} // namespace

TEST(EventLoopChannel, DeliversInOrderAndWakesTheLoopOnEverySend) {
    auto [tx, rx] = make_event_loop_channel<int>();
    EXPECT_FALSE(readable(rx.fd()));
    // Sent before anyone watches the descriptor: the messages wait.
    std::thread sender([tx = tx] {
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(tx.send(i));
        }
    });
    sender.join();
    EXPECT_TRUE(readable(rx.fd()));
    std::vector<int> got;
    int closed = 0;
    rx.dispatch([&](int v) { got.push_back(v); }, [&] { ++closed; });
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(got[std::size_t(i)], i);
    }
    EXPECT_EQ(closed, 0) << "one sender is still there";
    EXPECT_FALSE(readable(rx.fd())) << "drained: the loop can wait again";
}

TEST(EventLoopChannel, ReportsClosedOnceAfterTheLastMessage) {
    auto [tx, rx] = make_event_loop_channel<int>();
    auto second = tx;
    tx.send(1);
    tx.reset();
    std::vector<int> got;
    int closed = 0;
    rx.dispatch([&](int v) { got.push_back(v); }, [&] { ++closed; });
    EXPECT_EQ(closed, 0);
    second.send(2);
    second.reset();
    EXPECT_TRUE(readable(rx.fd())) << "dropping the last sender wakes the loop";
    rx.dispatch([&](int v) { got.push_back(v); }, [&] { ++closed; });
    rx.dispatch([&](int v) { got.push_back(v); }, [&] { ++closed; });
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    EXPECT_EQ(closed, 1);
}

TEST(EventLoopChannel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = make_event_loop_channel<std::string>();
    EXPECT_TRUE(tx.send("before"));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send("after"));
}

TEST(LayerList, TakeLeavesItEmptyAndReplaceDropsTheOldList) {
    LayerList list;
    list.replace({SurfaceLayer{ShmPixels{{1, 2, 3, 4}, fourcc_xrgb8888, 1, 1, 4}, 1, 2}});
    list.replace({SurfaceLayer{ShmPixels{{5, 6, 7, 8}, fourcc_argb8888, 1, 1, 4}, 3, 4}});
    auto taken = list.take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].x, 3);
    EXPECT_EQ(std::get<ShmPixels>(taken[0].buffer).data[0], 5);
    EXPECT_TRUE(list.take().empty());
}

TEST(RenderWaker, WaitEndsWithoutAWakeAndAWakeWithoutWaiterIsHarmless) {
    RenderWaker waker;
    waker.wake(); // nobody waits: the next wait ends at once
    waker.wake();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(waker.wait_timeout());
    EXPECT_FALSE(waker.wait_timeout());
    // 16 ms each; the bound is generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(RenderWaker, AReadableDescriptorEndsTheWaitAndIsSaidSo) {
    RenderWaker waker;
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    vanter::core::UniqueFd read_end(fds[0]);
    vanter::core::UniqueFd write_end(fds[1]);
    EXPECT_FALSE(waker.wait_timeout(read_end.get()));
    ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
    // It stays readable: every wait says so until it is read.
    EXPECT_TRUE(waker.wait_timeout(read_end.get()));
    waker.wake();
    EXPECT_TRUE(waker.wait_timeout(read_end.get()));
}

TEST(PixelPool, MemoryComesBackWhenTheLastLayerGoesAndIsUsedAgain) {
    auto pool = PixelPool::create(1 << 20);
    auto first = pool->acquire(1000);
    std::uint8_t* bytes = first.bytes;
    std::fill(bytes, bytes + 1000, std::uint8_t(7));
    SurfaceLayer layer{ShmPixels{first.pixels, fourcc_xrgb8888, 10, 25, 40}, 0, 0};
    first = {};
    // The layer still shows it: a new frame gets other memory.
    auto busy = pool->acquire(1000);
    EXPECT_NE(busy.bytes, bytes);
    EXPECT_EQ(std::get<ShmPixels>(layer.buffer).data[999], 7);
    // Dropped on the render loop's thread, it returns for the next frame.
    std::thread([layer = std::move(layer)]() mutable { layer = {}; }).join();
    EXPECT_EQ(pool->kept_bytes(), 1000u);
    auto again = pool->acquire(800);
    EXPECT_EQ(again.bytes, bytes) << "the block that holds the frame";
    EXPECT_EQ(pool->kept_bytes(), 0u);
}

TEST(PixelPool, KeepsNoMoreThanItsBoundAndOutlivesNoLayer) {
    auto pool = PixelPool::create(1500);
    {
        auto a = pool->acquire(1000);
        auto b = pool->acquire(1000);
    }
    EXPECT_EQ(pool->kept_bytes(), 1000u) << "the second block is freed at once";
    // A layer that outlives the pool frees its memory itself.
    PixelBytes left = pool->acquire(100).pixels;
    pool.reset();
    EXPECT_EQ(left.size(), 100u);
}
