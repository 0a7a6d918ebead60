#include "link/cancel_token.hpp"

#include <boost/asio/this_coro.hpp>

namespace norvo_link {

namespace net = boost::asio;

net::awaitable<void> CancelToken::wait() const {
    auto wake = Wake::make(co_await net::this_coro::executor);
    auto sub = subscribe(wake);
    while (!cancelled()) {
        co_await wake->wait();
        auto state = co_await net::this_coro::cancellation_state;
        if (state.cancelled() != net::cancellation_type::none) {
            co_return;
        }
    }
}

}  // namespace norvo_link
