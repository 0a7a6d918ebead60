#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "update/release.hpp"

namespace norvo_update::release {

/// A release that an accepted key signed, with the id of the first signature that verified.
struct Verified {
    Release release;
    std::string key_id;
};

/// The release-signing keys a build accepts, by id. Never changes once built.
class ReleaseKeys {
public:
    using PublicKey = std::array<std::uint8_t, 32>;

    /// Builds the set from (id, 64 hexadecimal digits) pairs; a later pair with the same id
    /// wins. The first bad pair's `Key` error ends the build.
    static ReleaseResult<ReleaseKeys> from_hex(
        std::vector<std::pair<std::string, std::string>> const& pairs);

    /// Proves that an accepted key signed `document` (the whole of release.json) and reads the
    /// signed release, which has passed `Release::validate`. Reads nothing but its arguments.
    ReleaseResult<Verified> verify(std::string_view document) const;

    std::map<std::string, PublicKey> const& keys() const { return keys_; }

private:
    std::map<std::string, PublicKey> keys_;
};

namespace detail {

/// Whether 32 bytes are the compressed encoding of a point of the Ed25519 curve, decoded as
/// RFC 8032 section 5.1.3 says.
bool is_curve_point(std::array<std::uint8_t, 32> const& key);

/// Ed25519 verification of a 64-byte signature over `message`.
bool verify_ed25519(std::array<std::uint8_t, 32> const& key,
                    std::span<std::uint8_t const> signature, std::string_view message);

}  // namespace detail

}  // namespace norvo_update::release
