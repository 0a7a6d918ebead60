#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo_machine::egress {

/// The entry of `allowed` (names folded to lower case) that the request head asks for, or
/// none. Only "CONNECT {host}:443 HTTP/1.x" passes: three parts split at single spaces, the
/// method in upper case, a port of ASCII digits reading as 443 (0443 too), a host that is not an
/// IP address and equals an allowed name after ASCII lower-casing. No wildcards, no suffixes.
std::optional<std::string> admitted(std::string_view head, std::vector<std::string> const& allowed);

/// The head's first line, without its line end.
std::string_view first_line(std::string_view head);

}  // namespace norvo_machine::egress
