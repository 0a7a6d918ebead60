#include "machine/link/address.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace norvo_machine::link {
namespace {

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

}  // namespace norvo_machine::link
