#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace norvo_usage {

/// A running SHA-256, fed part by part. Small parts are gathered in the object and hashed in one
/// call: most hashes here are of a few short parts (an event's key), where a digest call per
/// part would cost more than the hashing.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256 const&) = delete;
    Sha256& operator=(Sha256 const&) = delete;

    void update(std::span<std::byte const> bytes);
    void update(std::string_view text);
    /// The 32-byte digest; call once.
    std::array<std::uint8_t, 32> finish();

private:
    struct Ctx;

    // Hands the gathered bytes to the running digest, which it starts on first use.
    void flush();

    std::unique_ptr<Ctx> ctx_;
    std::array<std::byte, 256> gathered_;
    std::size_t used_ = 0;
};

/// The first 16 bytes of a digest: the form of every identity and tail hash here.
using Digest16 = std::array<std::uint8_t, 16>;

Digest16 first16(std::array<std::uint8_t, 32> const& digest);

}  // namespace norvo_usage
