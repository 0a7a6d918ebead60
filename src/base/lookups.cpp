#include "base/lookups.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/blocking_pool.hpp"

namespace norvo_base {

LookupAnswer look_up(std::string const& host, std::uint16_t port, GetAddrInfo getaddrinfo) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    auto const service = std::to_string(port);
    int const rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        return std::unexpected(rc == EAI_SYSTEM ? std::string(std::strerror(errno))
                                                : std::string(::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    for (auto const* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
            boost::asio::ip::tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
            endpoint.resize(a->ai_addrlen);
            endpoints.push_back(endpoint);
        }
    }
    return endpoints;
}

// The one place that waits for a lookup: GCC 12 gives a coroutine's frame fields names of each
// translation unit's own, and a link-time optimised program would see one frame type for each
// that waited for the same answer type.
boost::asio::awaitable<std::optional<LookupAnswer>> look_up_within(
    std::function<LookupAnswer()> look_up, std::chrono::steady_clock::duration bound) {
    return run_blocking_within(std::move(look_up), bound, BlockingPool::lookups());
}

}  // namespace norvo_base
