#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <netdb.h>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace norvo_base {

/// What a name lookup gives: the host's TCP endpoints, or the resolver's message.
using LookupAnswer = std::expected<std::vector<boost::asio::ip::tcp::endpoint>, std::string>;

/// The system's getaddrinfo, or a stand-in of the same shape.
using GetAddrInfo = int (*)(char const*, char const*, addrinfo const*, addrinfo**);

/// One getaddrinfo of `host`, blocking: the TCP endpoints of `port`, of the address families
/// the machine has configured, or the resolver's message.
LookupAnswer look_up(std::string const& host, std::uint16_t port,
                     GetAddrInfo getaddrinfo = ::getaddrinfo);

/// Runs `look_up` on the process's pool for name lookups and waits for it at most `bound`;
/// nullopt when no answer came by then or the caller was cancelled. A lookup cannot be
/// interrupted: it runs on, and its answer goes nowhere.
boost::asio::awaitable<std::optional<LookupAnswer>> look_up_within(
    std::function<LookupAnswer()> look_up, std::chrono::steady_clock::duration bound);

}  // namespace norvo_base
