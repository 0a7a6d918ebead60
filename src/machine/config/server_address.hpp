#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

/// Server addresses in machine.json: which are machine link addresses, and when the machine may
/// follow the server to another one.
///
/// Addresses are read with Boost.URL, as the dialler reads them, so the host judged here is the
/// host the link connects to. An authority with user information is refused: with it, text
/// before an "@" could pass for a host that is never dialled.
namespace norvo_machine::config {

/// The domain under which the hosted service gives out machine addresses, and the one it used
/// before.
inline constexpr std::string_view hosted_machine_domain = "machines.norvo.example";
inline constexpr std::string_view former_hosted_domain = "norvo.example";

/// The dialler's own rules for an address it can read, shared by the link and `config set`:
/// plain ws:// only to this machine itself (localhost, 127.0.0.0/8 or ::1), and a written port
/// from 1 to 65535. Nothing when `url` passes or cannot be read; else the reason, "plain ws://
/// only to this machine itself; use wss://{host}", "port {port} is not in 1 to 65535" or "no
/// port after the colon".
std::optional<std::string> dial_refusal(std::string_view url);

/// Passes "ws://" or "wss://" (lower case), a host with an optional port and no user
/// information, the path "/ws/machine", and no query or fragment. Otherwise fails with
/// "{text}: give the machine address, wss://<address>.{hosted domain}/ws/machine", or with
/// "bad server address: {dial_refusal}" as the link would refuse it.
std::expected<void, std::string> check_server(std::string_view text);

/// The comparison key of an address: the host it dials, ASCII lower-cased, without port or
/// IPv6 brackets. Nothing when the text has no "://" or is not an address with a host.
std::optional<std::string> host_key(std::string_view address);

/// Whether the machine may follow the server from `current` to `proposed`: both hosts share a
/// parent domain that itself holds a dot (or move from the former hosted domain to an 8
/// character name under the current one), the proposed address is "wss://" and passes
/// check_server, and the hosts differ.
bool move_allowed(std::string_view current, std::string_view proposed);

}  // namespace norvo_machine::config
