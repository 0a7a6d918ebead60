#pragma once

#include <optional>
#include <string>
#include <string_view>

/// Pure text functions between a server's link address, its web base and its page addresses.
/// They do no I/O, check no host and never fail.
namespace norvo_wire::setup {

/// The link address for a web address: trailing "/" removed, "https://" becomes "wss://",
/// "http://" becomes "ws://", anything else is kept whole after "ws://"; then "/ws/machine".
std::string machine_link(std::string_view address);

}  // namespace norvo_wire::setup

namespace norvo_wire::links {

/// The page addresses built from one web base B (without trailing "/").
struct Links {
    std::string home_page{};     // B + "/"
    std::string agents_page{};   // B + "/m/all/agents"
    std::string connect_page{};  // B + "/m/all/agents/connect"
    std::string sign_in_page{};  // B + "/sign-in"
    std::string mcp_endpoint{};  // B + "/mcp"
    std::string link_address{};  // the link form of B + "/ws/machine"

    bool operator==(Links const&) const = default;
};

/// The web base of a link address: "ws://host..." gives "http://host", "wss://host..." gives
/// "https://host"; none for any other scheme or an empty host. The path is dropped.
std::optional<std::string> base_of_server(std::string_view address);

/// The six addresses of a web base. The link form of a base without "://" is "wss://" and the
/// base; of an "http" base "ws://"; of any other scheme "wss://".
Links links(std::string_view base);

/// The host part of an address (after "://" when there is one, up to the next "/"), as a view
/// into `address`; possibly empty.
std::string_view host_of(std::string_view address);

}  // namespace norvo_wire::links
