#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/json/value.hpp>

#include "seal/keys.hpp"
#include "seal/primitives.hpp"
#include "seal/replies.hpp"
#include "seal/seal_error.hpp"

/// A tool call sealed end to end for this machine. The token reads
/// "norvo-sealed.v1." S "." E "." C: the sender's X25519 key, the call's one-time X25519 key
/// and the AES-256-GCM ciphertext (with its tag) of the JSON object {"ts", "args"}, each in
/// unpadded base64url. The call's keys come from HKDF-SHA256 over the two shared secrets, bound
/// to this machine, the tool and both keys.
namespace norvo_seal {

/// What a call is bound to besides the keys; both texts are borrowed.
struct CallBinding {
    std::string_view machine_text;  // the identity public key in base64url, as hello sends it
    std::string_view tool_name;
};

/// An opened call.
struct OpenedCall {
    boost::json::value args;
    Key sender_key{};     // the caller's public key
    Key ephemeral_key{};  // the call's one-time key: its replay identity
    std::uint64_t ts = 0;
    Replies replies;
};

/// The call key (opens the call) and the reply key (seals what goes back).
struct CallKeys {
    WipedKey call;
    WipedKey reply;
};

/// The sender's key of a sealed payload, read without opening it: nothing unless the payload
/// begins with the prefix and its first part decodes to exactly 32 bytes.
std::optional<Key> sender_of(std::string_view payload);

/// Opens a sealed call with the machine's box secret. Fails with, in this order of checking:
/// `NotSealed` (prefix or part count), `BadKey` (S or E: "not base64url", "not 32 bytes",
/// "low-order point"), `BadKey` ("not base64url") for C, `DoesNotOpen`, `NotCall`. Freshness
/// and replays are the `ReplayGuard`'s to check afterwards.
SealResult<OpenedCall> open_call(Keys const& keys, CallBinding binding, std::string_view payload);

/// The call and reply keys from the input key material (d1 then d2), the binding, both keys of
/// the token and the machine's own box public key.
CallKeys derive(std::span<unsigned char const> ikm, CallBinding binding, Key const& sender,
                Key const& ephemeral, Key const& own_public);

}  // namespace norvo_seal
