#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace norvo_update::release {

struct ReleaseError;

/// A release version "major.minor.patch", ordered number by number.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;

    /// Reads exactly three dot-separated decimal numbers without leading zeros; anything else is
    /// `ReleaseError::Version` holding the whole text.
    static std::expected<Version, ReleaseError> from_str(std::string_view text);

    std::string to_string() const;

    friend auto operator<=>(Version const&, Version const&) = default;
};

}  // namespace norvo_update::release
