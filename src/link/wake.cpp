#include "link/wake.hpp"

namespace norvo_link {

// Defined here, not in the header: GCC 12 gives a coroutine's frame fields names of each
// translation unit's own, and a link-time optimised program would see as many frame types.

boost::asio::awaitable<void> Wake::wait() {
    if (fired_.exchange(false)) {
        co_return;
    }
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    fired_.exchange(false, std::memory_order_acq_rel);
}

boost::asio::awaitable<void> Wake::wait_until(boost::asio::steady_timer::time_point at) {
    if (fired_.exchange(false, std::memory_order_acq_rel)) {
        co_return;
    }
    arm(at);
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    fired_.exchange(false, std::memory_order_acq_rel);
}

}  // namespace norvo_link
