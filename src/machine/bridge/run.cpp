/*
 * Names run outcomes and carries the end of a run from its publisher to its waiters. `publish`
 * stores the value under the mutex before it closes the channel, and `wait` reads the value again
 * after waking, so a waiter woken by the close finds it.
 */
#include "machine/bridge/run.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvo_machine::bridge {

namespace net = boost::asio;

std::string_view outcome_name(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::done:
            return "done";
        case RunOutcome::failed:
            return "failed";
        case RunOutcome::stopped:
            return "stopped";
        case RunOutcome::paused:
            return "paused";
    }
    return "failed";
}

EndWatch::EndWatch(net::any_io_executor executor) : closed_(executor, 0) {}

void EndWatch::publish(RunEnd end) {
    {
        std::lock_guard guard(mutex_);
        // The first end wins; a later one is dropped here.
        if (value_) {
            return;
        }
        value_ = std::move(end);
    }
    // Closing the channel wakes every waiter at once, and any later wait returns at once.
    closed_.close();
}

std::optional<RunEnd> EndWatch::value() const {
    std::lock_guard guard(mutex_);
    return value_;
}

net::awaitable<std::optional<RunEnd>> EndWatch::wait(std::chrono::steady_clock::duration limit) {
    using namespace net::experimental::awaitable_operators;
    if (auto v = value()) {
        co_return v;
    }
    net::steady_timer timer(co_await net::this_coro::executor, limit);
    auto tok = net::as_tuple(net::use_awaitable);
    // Whichever finishes first cancels the other. `as_tuple` turns the close or cancel error into
    // a result, so neither throws.
    co_await (closed_.async_receive(tok) || timer.async_wait(tok));
    co_return value();
}

}  // namespace norvo_machine::bridge
