#include "machine/control_transport/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/sys.hpp"

namespace norvo_machine::control_transport {

namespace net = boost::asio;

net::awaitable<AcceptOutcome> accept(Listener& listener) {
    auto [ec, stream] = co_await listener.async_accept(net::as_tuple(net::use_awaitable));
    if (ec) {
        co_return AcceptOutcome(ec);
    }
    auto cred = peer_credentials(stream.native_handle());
    if (!same_user(cred, norvo_platform::sys::geteuid())) {
        boost::system::error_code ignored;
        stream.close(ignored);
        co_return AcceptOutcome(Refused{});
    }
    // The process is taken now, while it is the one that connected.
    Accepted accepted{PeerFacts{cred->uid, "socket", false},
                      peer_process(stream.native_handle(), *cred), std::move(stream)};
    co_return AcceptOutcome(std::move(accepted));
}

}  // namespace norvo_machine::control_transport
