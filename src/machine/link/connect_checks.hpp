#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "machine/identity/identity.hpp"
#include "machine/link/carrier_error.hpp"
#include "machine/link/link_error.hpp"

/// The parts of opening a link that need no network: which addresses may be dialled, the
/// signed upgrade headers, and how a refused upgrade reads.
namespace norvo_machine::link {

/// The subprotocol both sides must agree on.
inline constexpr std::string_view subprotocol = "norvo.v1";

/// The largest link message, in both directions.
inline constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;

/// Whether `url` needs TLS: true for wss://, false for a plain ws:// to this machine itself
/// (the host localhost, an IPv4 address in 127.0.0.0/8 or ::1). Fails with `BadUrl`: the
/// address reader's text, "plain ws:// only to this machine itself; use wss://{host}", or
/// "scheme \"…\", expected wss://".
std::expected<bool, LinkError> check_url(std::string_view url);

/// "norvo.v1 machine-auth", the authority and the Unix seconds, one a line, no final newline.
std::string auth_text(std::string_view authority, std::uint64_t unix_seconds);

struct Header {
    std::string_view name;
    std::string value;
};

/// x-norvo-key, x-norvo-ts and x-norvo-sig in this order: the identity's public key, the
/// seconds, and the identity's signature over `auth_text`, both keys in unpadded base64url.
std::vector<Header> auth_headers(identity::Identity const& identity, std::string_view authority,
                                 std::uint64_t unix_seconds);

/// The plan refusal in a refused upgrade's JSON body: an `error` object with `code`
/// "quota_exceeded" and `details` naming `resource` "computers", a string `plan`, and `used`
/// and `allowed` that fit in 32 unsigned bits. Nothing for any other body.
std::optional<LinkError> over_plan(std::string_view body);

/// The `message` of the `error` object in a refused upgrade's JSON body, cut to 200 printable
/// ASCII characters (others shown as '?'); nothing when the body has none.
std::optional<std::string> server_message(std::string_view body);

/// How a failed dial ends the attempt: 308 with a location is `Moved`, 308 without one a
/// protocol error, 401 and 403 `Refused` (401 with what the server said and this computer's
/// clock, 403 with a plan refusal body `OverPlan`); any other
/// status and every other carrier failure is `Carrier`.
LinkError dial_failure(CarrierError error);

}  // namespace norvo_machine::link
