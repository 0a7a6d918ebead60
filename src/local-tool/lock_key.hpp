#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "keystore/material.hpp"
#include "local-tool/canon.hpp"

namespace norvo_local_tool {

/// The key that seals approvals in capabilities.lock: HMAC-SHA256 with the machine's 32-byte
/// capabilities key. It is never written anywhere, and it shows its bytes to nothing.
class LockKey {
public:
    explicit LockKey(norvo_keystore::Material secret) : secret_(std::move(secret)) {}

    explicit LockKey(std::array<std::uint8_t, 32> const& secret);

    /// HMAC-SHA256 of `bytes`.
    canon::Digest sign(std::string_view bytes) const;

    /// Whether `tag` is the tag of `bytes`, compared in constant time.
    bool verify(std::string_view bytes, std::string_view tag) const;

private:
    norvo_keystore::Material secret_;
};

using LockKeyPtr = std::shared_ptr<LockKey const>;

}  // namespace norvo_local_tool
