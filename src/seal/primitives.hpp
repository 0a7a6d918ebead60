#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "seal/seal_error.hpp"

/// The building blocks of sealed calls, each a published primitive: base64url (RFC 4648
/// section 5, unpadded and canonical), X25519 (RFC 7748), HKDF-SHA256 (RFC 5869) and
/// AES-256-GCM with a 96-bit nonce and a 128-bit tag.
namespace norvo_seal {

using Key = std::array<unsigned char, 32>;
using Nonce = std::array<unsigned char, 12>;

inline constexpr std::string_view token_prefix = "norvo-sealed.v1.";
inline constexpr std::size_t tag_size = 16;

/// The bytes in unpadded base64url.
std::string b64(std::span<unsigned char const> bytes);

/// The bytes of canonical unpadded base64url text, or `BadKey` ("not base64url").
SealResult<std::vector<unsigned char>> unb64(std::string_view text);

/// Decodes a 32-byte key: `BadKey` with "not base64url" or "not 32 bytes".
SealResult<Key> unb64_key(std::string_view text);

/// X25519 of the (clamped) secret scalar and the peer's public u-coordinate. Nothing when the
/// result is all zeros, which a low-order peer key produces.
std::optional<Key> x25519(std::span<unsigned char const, 32> secret,
                          std::span<unsigned char const, 32> peer);

/// The public key of an X25519 secret: X25519 of the secret and the base point 9.
Key x25519_public(std::span<unsigned char const, 32> secret);

/// HKDF-SHA256 (extract then expand) of `ikm` with `salt` (empty: 32 zero bytes) and `info`,
/// `length` bytes of output (at most 255 * 32).
std::vector<unsigned char> hkdf_sha256(std::span<unsigned char const> salt,
                                       std::span<unsigned char const> ikm,
                                       std::span<unsigned char const> info, std::size_t length);

/// AES-256-GCM without associated data: the ciphertext followed by the 16-byte tag, or
/// `TooLarge` past the 2^36 - 32 bytes one nonce may seal.
SealResult<std::vector<unsigned char>> aead_seal(std::span<unsigned char const, 32> key,
                                                 Nonce const& nonce,
                                                 std::span<unsigned char const> plaintext);

/// Opens what `aead_seal` made: `DoesNotOpen` when the input is shorter than the tag or the
/// tag does not verify (compared in constant time); the bytes decrypted so far are wiped then.
SealResult<std::vector<unsigned char>> aead_open(std::span<unsigned char const, 32> key,
                                                 Nonce const& nonce,
                                                 std::span<unsigned char const> sealed);

/// Overwrites `bytes` with zeros in a way the compiler keeps.
void wipe(std::span<unsigned char> bytes);

/// A key that is wiped when it goes.
struct WipedKey {
    Key bytes{};

    WipedKey() = default;

    explicit WipedKey(Key const& k) : bytes(k) {}

    WipedKey(WipedKey const& other) = default;
    WipedKey& operator=(WipedKey const& other) = default;

    ~WipedKey() { wipe(bytes); }
};

}  // namespace norvo_seal
