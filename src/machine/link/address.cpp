#include "machine/link/address.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/blocking_pool.hpp"

namespace norvo_machine::link {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Made outside the coroutine: GCC 12 miscompiles lambdas that capture by move inside one. A
// resolver's blocking lookup calls getaddrinfo on the calling thread and starts no thread.
auto look_up_job(net::any_io_executor executor, std::string host, std::string port) {
    return [executor = std::move(executor), host = std::move(host), port = std::move(port)] {
        tcp::resolver resolver(executor);
        error_code ec;
        auto results = resolver.resolve(host, port, ec);
        return std::pair{ec, std::move(results)};
    };
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

bool visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

std::expected<Address, CarrierError> address(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) {
        return std::unexpected(CarrierError::protocol(parsed.error().message()));
    }
    boost::urls::url_view const& u = *parsed;
    if (!u.has_authority()) {
        return std::unexpected(CarrierError::protocol("no host"));
    }
    // The URL library reads "127.0.0.1.example" as the IPv4 host 127.0.0.1 followed by the
    // path ".example"; after an authority a path must start with "/", so such a text is
    // refused rather than dialled somewhere it does not name.
    if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/')) {
        return std::unexpected(CarrierError::protocol("invalid authority"));
    }
    std::string authority(u.encoded_host_and_port());
    std::string host(u.encoded_host());
    if (host.empty() || !visible_ascii(authority)) {
        return std::unexpected(CarrierError::protocol("no host"));
    }
    while (!host.empty() && host.front() == '[') {
        host.erase(host.begin());
    }
    while (!host.empty() && host.back() == ']') {
        host.pop_back();
    }
    std::string scheme(u.scheme());
    std::string folded = lower(scheme);
    if (folded == "http" || folded == "https") {
        scheme = folded;
    }
    return Address{
        .scheme = std::move(scheme), .host = std::move(host), .authority = std::move(authority)};
}

std::expected<std::string, CarrierError> header_value(std::string_view text) {
    bool ok = std::all_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c != 127);
    });
    if (!ok) {
        return std::unexpected(CarrierError::protocol("failed to parse header value"));
    }
    return std::string(text);
}

net::awaitable<std::expected<tcp::resolver::results_type, error_code>> look_up(std::string host,
                                                                               std::string port) {
    auto executor = co_await net::this_coro::executor;
    auto found =
        co_await norvo_base::run_blocking(look_up_job(executor, std::move(host), std::move(port)),
                                          norvo_base::BlockingPool::lookups());
    if (!found) {
        co_return std::unexpected(net::error::make_error_code(net::error::operation_aborted));
    }
    auto [ec, results] = std::move(*found);
    if (ec) {
        co_return std::unexpected(ec);
    }
    co_return std::move(results);
}

}  // namespace norvo_machine::link
