// The bounded queue and the wake-up signal the backend loop waits on.

#include <atomic>
#include <string>
#include <thread>

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "app.hpp"
#include "awaitable.hpp"
#include "core/queue.hpp"
#include "core/waker.hpp"
#include "wait.hpp"

namespace vanter {
namespace {

using core::ReceiveStatus;
using core::SendStatus;

// Checks the bounded queue from both ends, and the Waker that lets a receiver sleep until there is
// something to take. Sending answers Sent, Full or Closed; receiving gives a value, or Empty while
// a sender remains and Closed once none is left and the queue is drained. The first tests need no
// threads or event loop, while the later ones put sender and receiver on different threads. A
// command's key is read back with std::get, which throws if the command is not a PressKey.
std::string key_of(const UICommand& c) {
    return std::get<UICommand::PressKey>(c.value).key;
}

TEST(CommandQueue, HoldsOneHundredInOrderAndDropsTheNext) {
    auto [tx, rx] = make_command_queue();
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(tx.try_send({UICommand::PressKey{std::to_string(i)}}), SendStatus::Sent) << i;
    }
    EXPECT_EQ(tx.try_send({UICommand::PressKey{"lost"}}), SendStatus::Full);
    for (int i = 0; i < 100; ++i) {
        auto c = rx.try_receive();
        ASSERT_TRUE(c.has_value()) << i;
        EXPECT_EQ(key_of(*c), std::to_string(i));
    }
    // Empty and not Closed, because tx still exists.
    EXPECT_EQ(rx.try_receive().error(), ReceiveStatus::Empty);
    // Room again once the receiver took something.
    EXPECT_EQ(tx.try_send({UICommand::PressKey{"again"}}), SendStatus::Sent);
    EXPECT_EQ(key_of(*rx.try_receive()), "again");
}

// Two sending ends share the queue. Releasing one changes nothing for the receiver, and after the
// second has gone the receiver still gets the last command before it sees Closed.
TEST(CommandQueue, ClosesForTheReceiverAfterTheLastSenderAndWhatIsLeft) {
    auto [tx, rx] = make_command_queue();
    {
        CommandSender copy = tx;
        copy.try_send({UICommand::PressKey{"a"}});
        tx.release();
        // One sending end is still there.
        copy.try_send({UICommand::PressKey{"b"}});
        EXPECT_EQ(key_of(*rx.try_receive()), "a");
        EXPECT_EQ(key_of(*rx.try_receive()), "b");
        EXPECT_EQ(rx.try_receive().error(), ReceiveStatus::Empty);
        // Sent just before the copy is destroyed at the end of the block, so this command outlives
        // its last sender.
        copy.try_send({UICommand::CloseApp{}});
    }
    auto left = rx.try_receive();
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(std::holds_alternative<UICommand::CloseApp>(left->value));
    EXPECT_EQ(rx.try_receive().error(), ReceiveStatus::Closed);
}

TEST(CommandQueue, ClosesForSendersWhenTheReceiverGoes) {
    auto [tx, rx] = make_command_queue();
    tx.try_send({UICommand::RefreshWindows{}});
    { auto gone = std::move(rx); }
    // Closed although the queue has plenty of room: a missing receiver is what counts.
    EXPECT_EQ(tx.try_send({UICommand::RefreshWindows{}}), SendStatus::Closed);
    // A sender copied after the receiver went is closed from the start.
    CommandSender copy = tx;
    EXPECT_EQ(copy.try_send({UICommand::LaunchApp{1}}), SendStatus::Closed);
}

TEST(Waker, ANotifyBeforeTheWaitIsNotLostAndIsUsedOnce) {
    asio::io_context ctx;
    auto waker = std::make_shared<core::Waker>();
    int woken = 0;
    // The coroutine reaches its captures through this lambda object, so the lambda is kept in a
    // variable that lives until the context has run.
    auto wait_twice = [&]() -> asio::awaitable<void> {
        co_await waker->wait();
        ++woken;
        co_await waker->wait();
        ++woken;
    };
    waker->notify();
    waker->notify(); // two notifications before a wait count as one
    asio::co_spawn(ctx, wait_twice(), asio::detached);
    // Everything that can run now: the first wait completes, the second
    // waits.
    ctx.poll();
    EXPECT_EQ(woken, 1);
    waker->notify();
    // poll() leaves the context stopped if it ran out of work, and run_for() would then return at
    // once.
    ctx.restart();
    // Returns as soon as the second wait is done. The five seconds only limit a run in which the
    // wake-up was lost.
    ctx.run_for(std::chrono::seconds(5));
    EXPECT_EQ(woken, 2);
}

TEST(Waker, SendsAndTheLastSenderWakeTheReceiverFromAnotherThread) {
    asio::io_context ctx;
    auto [tx, rx] = core::make_queue<int>(4);
    auto waker = std::make_shared<core::Waker>();
    rx.set_waker(waker);
    std::vector<int> got;
    bool closed = false;
    // The thread takes over the only sending end, so its release() is what closes the queue.
    std::thread sender([tx = std::move(tx)]() mutable {
        for (int i = 0; i < 3; ++i) {
            // The pauses give the receiver time to empty the queue and fall asleep, so that the
            // next send has to wake it.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            while (tx.try_send(int(i)) == SendStatus::Full) {
                std::this_thread::yield();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        tx.release();
    });
    test::run_to_end(ctx, [&]() -> asio::awaitable<void> {
        for (;;) {
            // The queue is tried first and waited on only when Empty. A send that falls between
            // the two leaves its notification in the Waker, so the wait returns at once and the
            // value is found on the next round.
            auto v = rx.try_receive();
            if (v) {
                got.push_back(*v);
            } else if (v.error() == ReceiveStatus::Closed) {
                closed = true;
                co_return;
            } else {
                co_await waker->wait();
            }
        }
    }());
    sender.join();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(closed);
}

TEST(Queue, SendWaitsForRoomAndGivesUpWhenTheReceiverGoes) {
    asio::thread_pool pool(1);
    auto [tx, rx] = core::make_queue<int>(1);
    ASSERT_EQ(tx.try_send(1), SendStatus::Sent);
    std::atomic<int> outcome{-1};
    // Everything is passed as a parameter, which the coroutine keeps in its own frame. The sender
    // is a copy, while outcome is a reference and must outlive the send.
    auto waiting_send = [](core::QueueSender<int> tx, std::atomic<int>& outcome,
                           int v) -> asio::awaitable<void> {
        outcome = static_cast<int>(co_await tx.send(v));
    };
    asio::co_spawn(pool, waiting_send(tx, outcome, 2), asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(outcome, -1); // still waiting: the queue is full
    // Taking the 1 makes the room that the suspended send of 2 is waiting for.
    EXPECT_EQ(*rx.try_receive(), 1);
    ASSERT_TRUE(test::wait_until([&] { return outcome != -1; }));
    EXPECT_EQ(outcome, static_cast<int>(SendStatus::Sent));
    EXPECT_EQ(*rx.try_receive(), 2);

    // Fills the single place again, so that the next send must wait too and can only be ended by
    // the receiver's going.
    ASSERT_EQ(tx.try_send(3), SendStatus::Sent);
    outcome = -1;
    asio::co_spawn(pool, waiting_send(tx, outcome, 4), asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(outcome, -1);
    { auto gone = std::move(rx); }
    ASSERT_TRUE(test::wait_until([&] { return outcome != -1; }));
    EXPECT_EQ(outcome, static_cast<int>(SendStatus::Closed));
    // Waits for the pool's work to finish before the locals it refers to are destroyed.
    pool.join();
}

} // namespace
} // namespace vanter
