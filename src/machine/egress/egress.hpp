#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "link/cancel_token.hpp"
#include "machine/exposures/own_ports.hpp"
#include "machine/gate/timer.hpp"

/// The egress proxy of one agent run: HTTP CONNECT on 127.0.0.1, only to port 443 of the run's
/// allowed hosts.
namespace norvo_machine::egress {

/// Makes the upstream connection for an admitted host; none when no address connects.
using Connector = std::function<boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>>(
    std::string host)>;

/// Resolves `host` with port 443 and connects to its addresses in turn, leaving out loopback,
/// unspecified, link-local and multicast ones (an IPv4-mapped address counts as its IPv4 one).
Connector internet_connector();

/// Whether `address` may be an upstream: not loopback, unspecified, link-local or multicast.
bool upstream_allowed(boost::asio::ip::address const& address);

struct Counts {
    std::atomic<std::uint64_t> allowed{0};  // tunnels established
    std::atomic<std::uint64_t> refused{0};  // answered 400 or 403
};

/// A running proxy. Dropping it stops the accept loop and every connection, logs "egress proxy
/// stopped" with the counts and takes its port out of the own-port set.
class Egress {
public:
    /// Listens on 127.0.0.1 (a port the system chooses) on `executor` and serves `allowed`
    /// (folded to lower case) through `connector`, timed on `timer`. Gives the proxy and its
    /// port, or the bind's error text.
    static std::expected<std::pair<Egress, std::uint16_t>, std::string> start(
        std::vector<std::string> allowed, boost::asio::any_io_executor executor,
        Connector connector = internet_connector(),
        gate::Timer const& timer = gate::steady_timer());

    Egress(Egress&&) noexcept = default;
    Egress& operator=(Egress&&) noexcept = default;
    ~Egress();

    std::uint64_t allowed() const { return counts_->allowed; }

    std::uint64_t refused() const { return counts_->refused; }

private:
    Egress(norvo_link::CancelToken token, std::shared_ptr<Counts> counts, exposures::OwnPort own)
        : token_(std::move(token)), counts_(std::move(counts)), own_(std::move(own)) {}

    norvo_link::CancelToken token_;
    std::shared_ptr<Counts> counts_;
    std::optional<exposures::OwnPort> own_;
};

}  // namespace norvo_machine::egress
