/*
 * Waits on a steady timer and a wake signal at once and returns when the first of them completes.
 */
#include "machine/selfupdate/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvo_machine::selfupdate {

boost::asio::awaitable<void> SteadyLoopClock::wait(TimePoint at, norvo_link::WakePtr wake) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_at(at);
    // The tuple form turns a cancelled timer into a plain result instead of an exception.
    co_await (timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) || wake->wait());
}

}  // namespace norvo_machine::selfupdate
