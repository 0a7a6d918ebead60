#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "local-tool/canon.hpp"

namespace norvo_local_tool {

/// The key that seals approvals in capabilities.lock: HMAC-SHA256 with the machine's 32-byte
/// capabilities key. It is never written anywhere.
class LockKey {
public:
    explicit LockKey(std::array<std::uint8_t, 32> secret) : secret_(secret) {}

    /// HMAC-SHA256 of `bytes`.
    canon::Digest tag(std::string_view bytes) const;

    /// Whether `tag` is the tag of `bytes`, compared in constant time.
    bool verify(std::string_view bytes, std::string_view tag) const;

private:
    std::array<std::uint8_t, 32> secret_;
};

using LockKeyPtr = std::shared_ptr<LockKey const>;

}  // namespace norvo_local_tool
