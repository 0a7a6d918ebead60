#include "machine/gate/timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvo_machine::gate {

namespace net = boost::asio;

net::awaitable<void> SteadyTimer::sleep_until(time_point at) const {
    net::steady_timer timer(co_await net::this_coro::executor, at);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

net::awaitable<void> Timer::wake_or_sleep(norvo_link::Wake& wake, time_point at) const {
    using namespace net::experimental::awaitable_operators;
    co_await (wake.wait() || sleep_until(at));
}

// One timer, the wake's own, serves both: no race of two tasks, and no coroutine around the
// wake's own wait.
net::awaitable<void> SteadyTimer::wake_or_sleep(norvo_link::Wake& wake, time_point at) const {
    return wake.wait_until(at);
}

Timer const& steady_timer() {
    static SteadyTimer const timer;
    return timer;
}

}  // namespace norvo_machine::gate
