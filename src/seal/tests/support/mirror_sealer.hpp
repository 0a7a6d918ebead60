#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "seal/primitives.hpp"
#include "seal/sealed_call.hpp"

/// The caller's side of sealed calls, as a client of the server computes it: a test seals a
/// call for a machine and reads what the machine sealed back.
namespace norvo_seal::testing {

struct MirrorCall {
    std::string token;
    Key sender_public{};
    Key ephemeral_public{};
    Key reply_key{};
};

/// Seals `plaintext` (normally {"ts", "args"} JSON) from the sender's secret with a one-time
/// secret for the machine whose box public key is `machine_box`.
MirrorCall seal_call(Key const& sender_secret, Key const& ephemeral_secret, Key const& machine_box,
                     CallBinding binding, std::string_view plaintext);

/// The bytes of a reply token sealed under `reply_key` and `nonce`, or nothing.
std::optional<std::string> open_reply(Key const& reply_key, Nonce const& nonce,
                                      std::string_view token);

/// A key with every byte `fill`, for tests that need distinct fixed secrets.
Key key_of(unsigned char fill);

}  // namespace norvo_seal::testing
