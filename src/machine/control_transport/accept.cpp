#include "machine/control_transport/accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/sys.hpp"

namespace norvo_machine::control_transport {

namespace net = boost::asio;

net::awaitable<AcceptOutcome> accept_user(Listener& listener) {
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
    co_return AcceptOutcome(Accepted{PeerFacts{.uid = cred->uid}, std::nullopt, std::move(stream)});
}

void take_process(Accepted& accepted) {
    // The credentials of a connected socket are those of its connect: reading them again gives
    // the same process.
    int const fd = accepted.io.native_handle();
    if (auto cred = peer_credentials(fd)) {
        accepted.peer = peer_process(fd, *cred);
    }
}

net::awaitable<AcceptOutcome> accept(Listener& listener) {
    auto outcome = co_await accept_user(listener);
    if (auto* accepted = std::get_if<Accepted>(&outcome)) {
        // The process is taken now, while it is the one that connected.
        take_process(*accepted);
    }
    co_return outcome;
}

}  // namespace norvo_machine::control_transport
