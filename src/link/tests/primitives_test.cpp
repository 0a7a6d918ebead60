/*
 * Exercises the link's concurrency primitives one at a time, with no link around them: a bounded
 * queue with reserved slots, a mutex handing out tickets, linked cancel tokens, a wake with
 * deadlines, a oneshot channel and a semaphore. A refusal shows in the result, as a state or as
 * the refused value itself, and the tests read those results directly. Cases that suspend a
 * coroutine drive an io_context themselves, by polling or, when deadlines on the real clock must
 * come, for up to sixty seconds. Each test builds its own objects, so none depends on another.
 */
#include <chrono>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "link/async_mutex.hpp"
#include "link/cancel_token.hpp"
#include "link/oneshot.hpp"
#include "link/semaphore.hpp"
#include "link/slot_queue.hpp"
#include "link/wake.hpp"

namespace norvo_link {
namespace {

// Runs what is ready and returns without blocking, so a coroutine that still waits stays suspended
// and the caller can check that. A context that ran out of work stays stopped and would run
// nothing more, so it is restarted before each poll.
void run(boost::asio::io_context& io) {
    io.restart();
    io.poll();
}

// Two permits fill a queue of capacity 2 although it holds no item, so the third reservation is
// refused.
TEST(SlotQueue, ReservedSlotsCountUntilFilledOrGivenBack) {
    SlotQueue<int> q(2);
    auto a = q.try_reserve();
    auto b = q.try_reserve();
    ASSERT_EQ(a.first, SlotQueue<int>::Reserve::Yes);
    ASSERT_EQ(b.first, SlotQueue<int>::Reserve::Yes);
    EXPECT_EQ(q.try_reserve().first, SlotQueue<int>::Reserve::Full);
    b.second.give_back();
    // Takes the slot that b gave back. An empty result means the item was queued; a refused item
    // would come back as the value.
    EXPECT_EQ(q.try_send(3), std::nullopt);
    EXPECT_FALSE(a.second.send(1));
    auto first = q.try_receive();
    EXPECT_EQ(first.second, 3);  // filled slots keep the order of their filling
    EXPECT_EQ(q.try_receive().second, 1);
    EXPECT_EQ(q.try_receive().first, SlotQueue<int>::Received::Empty);
}

// A permit taken before the close stays usable as an object but no longer leads into the queue:
// its send returns the item, here 2, so the caller still owns it. Items queued before the close go
// to whoever closed.
TEST(SlotQueue, ClosingRefusesReservationsAndSendsBackLateItems) {
    SlotQueue<int> q(4);
    auto slot = q.try_reserve();
    EXPECT_EQ(q.try_send(1), std::nullopt);
    auto taken = q.close_and_take();
    EXPECT_THAT(taken, ::testing::ElementsAre(1));
    EXPECT_EQ(q.try_reserve().first, SlotQueue<int>::Reserve::Closed);
    EXPECT_EQ(slot.second.send(2), 2);
    // An emptied queue that is closed reports Closed, not Empty, so a receiver can tell that
    // waiting is pointless.
    EXPECT_EQ(q.try_receive().first, SlotQueue<int>::Received::Closed);
}

TEST(SlotQueue, ItsSizeFollowsEveryWayAnItemComesAndGoes) {
    SlotQueue<int> q(4);
    // Kept outside the steps because a permit taken in one step is filled in a later one, once
    // even after the close.
    std::optional<SlotQueue<int>::Permit> held;

    struct Step {
        char const* what;
        std::function<void()> act;
        // Number of items queued after the step; a slot that is only reserved does not count.
        std::size_t size;
    };

    // The steps act on one queue in turn, so each size builds on the steps before it: moving or
    // dropping a step changes the sizes expected after it.
    std::vector<Step> const steps{
        {"a reservation", [&] { held.emplace(q.try_reserve().second); }, 0},
        {"a send", [&] { (void)q.try_send(1); }, 1},
        {"a reserved slot filled", [&] { (void)held->send(2); }, 2},
        {"a slot given back", [&] { q.try_reserve().second.give_back(); }, 2},
        {"a take refused", [&] { (void)q.try_receive_if([](int) { return false; }); }, 2},
        {"a take", [&] { (void)q.try_receive_if([](int) { return true; }); }, 1},
        {"a receive", [&] { (void)q.try_receive(); }, 0},
        {"a receive of nothing", [&] { (void)q.try_receive(); }, 0},
        {"two more sends", [&] { (void)q.try_send(3), (void)q.try_send(4); }, 2},
        {"a reservation before the close", [&] { held.emplace(q.try_reserve().second); }, 2},
        {"the close", [&] { (void)q.close_and_take(); }, 0},
        {"a late fill", [&] { (void)held->send(5); }, 0},
        {"a send after the close", [&] { (void)q.try_send(6); }, 0},
    };
    for (auto const& step : steps) {
        step.act();
        EXPECT_EQ(q.size(), step.size) << "after " << step.what;
    }
}

// One wake serves the four tickets since only granted() is read; the context is never run.
TEST(AsyncMutex, TicketsAreGrantedInTheOrderTheyWereAsked) {
    boost::asio::io_context io;
    AsyncMutex m;
    auto w = Wake::make(io.get_executor());
    auto a = m.enqueue(w);
    auto b = m.enqueue(w);
    auto c = m.enqueue(w);
    EXPECT_TRUE(a.granted());
    EXPECT_FALSE(b.granted());
    b.release();  // given up before its turn
    // The mutex skips the ticket given up while queued and goes straight from a to c.
    a.release();
    EXPECT_TRUE(c.granted());
    auto d = m.enqueue(w);
    EXPECT_FALSE(d.granted());
    c.release();
    EXPECT_TRUE(d.granted());
}

// A refused try_lock still returns a ticket, one that is not granted. Releasing it must neither
// free the mutex held by a nor disturb the queue behind it.
TEST(AsyncMutex, ATryLockTakesOnlyAFreeMutexAndPassesItOnLikeAGrantedTicket) {
    boost::asio::io_context io;
    AsyncMutex m;
    auto w = Wake::make(io.get_executor());
    auto a = m.try_lock();
    EXPECT_TRUE(a.granted());
    auto refused = m.try_lock();
    EXPECT_FALSE(refused.granted());
    auto b = m.enqueue(w);
    EXPECT_FALSE(b.granted());
    refused.release();  // held nothing and queued nothing: b keeps its place
    a.release();
    EXPECT_TRUE(b.granted());
    // The release by a handed the mutex to b, so it was never free in between for a try_lock to
    // take.
    EXPECT_FALSE(m.try_lock().granted());
    b.release();
    {
        auto c = m.try_lock();
        EXPECT_TRUE(c.granted());
    }
    EXPECT_TRUE(m.enqueue(w).granted());  // the try-locked ticket gave the mutex back as it went
}

// Cancellation travels down the tree only: cancelling one child leaves its parent and its sibling
// alone, while cancelling the root reaches the grandchild too.
TEST(CancelToken, ChildrenFollowTheirParentButNotTheOtherWay) {
    CancelToken root;
    auto child = root.child();
    auto grandchild = child.child();
    auto other = root.child();
    other.cancel();
    EXPECT_FALSE(root.cancelled());
    EXPECT_FALSE(child.cancelled());
    root.cancel();
    EXPECT_TRUE(child.cancelled());
    EXPECT_TRUE(grandchild.cancelled());
    // A child made from a cancelled token starts out cancelled, so work begun late does not miss
    // the cancellation.
    EXPECT_TRUE(root.child().cancelled());
}

// The returned hook object is the registration: the callback is due only while that object lives.
TEST(CancelToken, AHookIsCalledOnceWhileItLivesAndAtOnceWhenAlreadyCancelled) {
    CancelToken root;
    auto child = root.child();
    int kept = 0;
    int dropped = 0;
    auto hook = child.on_cancel([&] { ++kept; });
    {
        auto gone = child.on_cancel([&] { ++dropped; });
    }
    EXPECT_EQ(kept, 0);
    root.cancel();
    // The child is already cancelled through the root, so this second cancellation must not call
    // the hook again.
    child.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    int late = 0;
    // On a cancelled token the callback runs inside on_cancel itself, so a caller must have ready
    // whatever the callback touches before registering it.
    auto after = child.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(CancelToken, HooksRunInTheOrderTheyWereMadeWhicheverWentFirst) {
    CancelToken token;
    std::vector<char> ran;
    // Held in an optional so that the first hook can be removed while later ones stay registered.
    std::optional<CancelToken::Hook> a(token.on_cancel([&] { ran.push_back('a'); }));
    auto b = token.on_cancel([&] { ran.push_back('b'); });
    a.reset();
    auto c = token.on_cancel([&] { ran.push_back('c'); });
    auto d = token.on_cancel([&] { ran.push_back('d'); });
    {
        // Registered last and removed at once, so hooks are taken away at both ends of the order
        // before the cancellation.
        auto gone = token.on_cancel([&] { ran.push_back('x'); });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(ran, (std::vector<char>{'b', 'c', 'd'}));
}

TEST(Wake, ADeadlineKeptAcrossWaitsEndsTheLastAndAChangedOneReplacesIt) {
    namespace net = boost::asio;
    using std::chrono::steady_clock;
    net::io_context io;
    auto w = Wake::make(io.get_executor());
    std::vector<std::string> seen;
    auto const start = steady_clock::now();
    auto const near = start + std::chrono::milliseconds{100};
    auto const late = start + std::chrono::milliseconds{300};
    // The lambda has a name because its captures live in the lambda object and not in the
    // coroutine's frame; it must outlive the coroutine, which uses them after each wait.
    auto script = [&]() -> net::awaitable<void> {
        // Fired before the deadline: the wait ends at once; the same deadline, waited on
        // again, ends the next wait once reached.
        net::post(io, [&] { w->fire(); });
        co_await w->wait_until(near);
        // Waking before the 100 ms deadline can only come from the posted fire.
        seen.push_back(steady_clock::now() < near ? "fired" : "late");
        co_await w->wait_until(near);
        seen.push_back(steady_clock::now() >= near ? "near" : "early");
        // A deadline moved later: the old one, already passed or not, ends nothing.
        auto const far = steady_clock::now() + std::chrono::hours{1};
        net::steady_timer poke(io, late);
        // The hour-long deadline cannot come during the test, so this fire at 300 ms is what
        // should end the wait. Waking sooner would mean the old deadline still counted.
        poke.async_wait([&](boost::system::error_code) { w->fire(); });
        co_await w->wait_until(far);
        seen.push_back(steady_clock::now() >= late ? "poked" : "early");
        // Moved back earlier: the earlier one ends the wait.
        co_await w->wait_until(steady_clock::now() + std::chrono::milliseconds{50});
        seen.push_back(steady_clock::now() < far ? "earlier" : "far");
        w.reset();  // its timers go with it, so the context runs out of work
    };
    net::co_spawn(io, script(), net::detached);
    // Sixty seconds is a ceiling, not the usual duration: the call returns as soon as no work is
    // left. If a wait never ended, the list would be short and the check below would fail.
    io.run_for(std::chrono::seconds{60});
    EXPECT_THAT(seen, ::testing::ElementsAre("fired", "near", "poked", "earlier"));
}

// A deadline moved later while the earlier one is still ahead keeps the timer of the earlier:
// its coming must end no wait, and the later one still must.
TEST(Wake, ADeadlineMovedLaterEndsAWaitOnlyOnceTheLaterOneCame) {
    namespace net = boost::asio;
    using std::chrono::steady_clock;
    net::io_context io;
    auto w = Wake::make(io.get_executor());
    std::vector<std::string> seen;
    auto script = [&]() -> net::awaitable<void> {
        // The three instants lie 40, 120 and 200 ms after the start, far enough apart to tell
        // which deadline ended a wait.
        auto const start = steady_clock::now();
        auto const near = start + std::chrono::milliseconds{40};
        auto const later = start + std::chrono::milliseconds{120};
        auto const latest = start + std::chrono::milliseconds{200};
        // Sets the timer for `near` (ended at once by the fire).
        net::post(io, [&] { w->fire(); });
        co_await w->wait_until(near);
        // Pushed on before the first instant came.
        co_await w->wait_until(later);
        // The timer set for 40 ms comes during this wait; waking for it would record "early".
        seen.push_back(steady_clock::now() >= later ? "later" : "early");
        // A fire ends a wait before its deadline, which then ends the next one.
        net::post(io, [&] { w->fire(); });
        co_await w->wait_until(latest);
        co_await w->wait_until(latest);
        seen.push_back(steady_clock::now() >= latest ? "latest" : "early");
        // And pulled back before the later one: the earlier one ends the wait.
        auto const far = steady_clock::now() + std::chrono::hours{1};
        net::post(io, [&] { w->fire(); });
        co_await w->wait_until(far);
        co_await w->wait_until(steady_clock::now() + std::chrono::milliseconds{30});
        seen.push_back(steady_clock::now() < far ? "earlier" : "far");
        w.reset();
    };
    net::co_spawn(io, script(), net::detached);
    io.run_for(std::chrono::seconds{60});
    EXPECT_THAT(seen, ::testing::ElementsAre("later", "latest", "earlier"));
}

TEST(CancelToken, AWaiterWakesOnCancellation) {
    boost::asio::io_context io;
    CancelToken token;
    bool done = false;
    // The lambda captures nothing and takes its arguments as parameters, which are kept in the
    // coroutine's frame, so the temporary lambda may go away while the coroutine is suspended.
    boost::asio::co_spawn(
        io,
        [](CancelToken t, bool& d) -> boost::asio::awaitable<void> {
            co_await t.wait();
            d = true;
        }(token, done),
        [](std::exception_ptr) {});
    // Brings the coroutine to its wait; the second run lets it go on after the cancellation.
    run(io);
    EXPECT_FALSE(done);
    token.cancel();
    run(io);
    EXPECT_TRUE(done);
}

// Tells three answers apart: Empty while a sender may still send, Ready with the value, and Closed
// once the sender went without sending.
TEST(Oneshot, TheReceiverSeesAValueOrThatNoneWillCome) {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_FALSE(tx.receiver_closed());
    EXPECT_EQ(rx.try_take().first, oneshot::State::Empty);
    EXPECT_EQ(tx.send(4), std::nullopt);
    auto got = rx.try_take();
    EXPECT_EQ(got.first, oneshot::State::Ready);
    EXPECT_EQ(got.second, 4);

    auto [tx2, rx2] = oneshot::channel<int>();
    { auto gone = std::move(tx2); }
    EXPECT_EQ(rx2.try_take().first, oneshot::State::Closed);

    auto [tx3, rx3] = oneshot::channel<int>();
    rx3.close();
    EXPECT_TRUE(tx3.receiver_closed());
    // With the receiver closed the value comes back to the sender instead of being lost.
    EXPECT_EQ(tx3.send(5), 5);
}

TEST(Semaphore, PermitsReturnWhenTheyGo) {
    Semaphore s(2);
    auto a = s.try_acquire();
    auto b = s.try_acquire();
    EXPECT_EQ(s.try_acquire().first, Semaphore::Taken::Busy);
    a.second.release();
    EXPECT_EQ(s.available(), 1u);
    s.close();
    // Closed wins over a free permit: one of the two is available here, yet none is handed out.
    EXPECT_EQ(s.try_acquire().first, Semaphore::Taken::Closed);
}

}  // namespace
}  // namespace norvo_link
