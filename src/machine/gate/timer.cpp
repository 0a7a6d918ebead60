#include "machine/gate/timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvo_machine::gate {

namespace net = boost::asio;

net::awaitable<void> SteadyTimer::sleep_until(time_point at) const {
    net::steady_timer timer(co_await net::this_coro::executor, at);
    co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

Timer const& steady_timer() {
    static SteadyTimer const timer;
    return timer;
}

}  // namespace norvo_machine::gate
