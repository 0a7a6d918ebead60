/*
 * Plays the client's half of a sealed call for tests. seal_call agrees on two shared secrets with
 * the machine key, derives a call key and a reply key from them, and packs both public keys and
 * the ciphertext into one token. The reply key it returns is the one open_reply needs for the
 * answer.
 */
#include "seal/tests/support/mirror_sealer.hpp"

#include <array>

#include "base/assert.hpp"

namespace norvo_seal::testing {

MirrorCall seal_call(Key const& sender_secret, Key const& ephemeral_secret, Key const& machine_box,
                     CallBinding binding, std::string_view plaintext) {
    MirrorCall out;
    out.sender_public = x25519_public(sender_secret);
    out.ephemeral_public = x25519_public(ephemeral_secret);
    auto d1 = x25519(ephemeral_secret, machine_box);
    auto d2 = x25519(sender_secret, machine_box);
    NORVO_ASSERT(d1 && d2);
    // The order is part of the derivation: the ephemeral agreement fills bytes 0 to 31 and the
    // sender's bytes 32 to 63. Swapping them would give different keys.
    std::array<unsigned char, 64> ikm{};
    std::copy(d1->begin(), d1->end(), ikm.begin());
    std::copy(d2->begin(), d2->end(), ikm.begin() + 32);
    CallKeys keys = derive(ikm, binding, out.sender_public, out.ephemeral_public, machine_box);
    out.reply_key = keys.reply.bytes;
    auto sealed =
        aead_seal(keys.call.bytes, Nonce{},
                  {reinterpret_cast<unsigned char const*>(plaintext.data()), plaintext.size()});
    NORVO_ASSERT(sealed.has_value());
    out.token = std::string{token_prefix} + b64(out.sender_public) + "." +
                b64(out.ephemeral_public) + "." + b64(*sealed);
    return out;
}

std::optional<std::string> open_reply(Key const& reply_key, Nonce const& nonce,
                                      std::string_view token) {
    if (!token.starts_with(token_prefix)) {
        return std::nullopt;
    }
    // A reply holds one base64 field after the prefix, unlike the three dot-separated fields of a
    // call.
    auto sealed = unb64(token.substr(token_prefix.size()));
    if (!sealed) {
        return std::nullopt;
    }
    auto plain = aead_open(reply_key, nonce, *sealed);
    if (!plain) {
        return std::nullopt;
    }
    return std::string(plain->begin(), plain->end());
}

Key key_of(unsigned char fill) {
    Key key{};
    key.fill(fill);
    return key;
}

}  // namespace norvo_seal::testing
