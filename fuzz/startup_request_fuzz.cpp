// The one-run request pairs and server addresses: one pair a line. The request either fails or
// gives values that a second reading of the same pairs gives again; an address that passes the
// check has a host key equal to the host the URL parser finds, and is never a move to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/parse.hpp>

#include "machine/config/server_address.hpp"
#include "machine/config/startup.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    std::vector<std::string> pairs;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        pairs.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    auto once = norvo_machine::config::StartupRequest::from_pairs(pairs);
    auto twice = norvo_machine::config::StartupRequest::from_pairs(pairs);
    if (once.has_value() != twice.has_value() || (once && !(*once == *twice))) {
        std::abort();
    }

    for (auto const& address : pairs) {
        auto key = norvo_machine::config::host_key(address);
        if (!norvo_machine::config::check_server(address)) {
            continue;
        }
        auto url = boost::urls::parse_uri(address);
        if (!key || !url) {
            std::abort();
        }
        std::string host(url->encoded_host());
        if (host.size() >= 2 && host.front() == '[') {
            host = host.substr(1, host.size() - 2);
        }
        for (auto& c : host) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        if (*key != host || url->has_userinfo() ||
            norvo_machine::config::move_allowed(address, address)) {
            std::abort();
        }
    }
    return 0;
}
