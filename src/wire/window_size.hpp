#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "json/codec.hpp"

namespace norvo_wire {

/// A receive window in bytes: how much data the other side may send before credit comes back.
/// Always within 1,024 to 262,144 bytes.
class WindowSize {
public:
    static constexpr std::uint32_t min_bytes = 1024;
    static constexpr std::uint32_t max_bytes = 262144;

    /// The smallest window.
    constexpr WindowSize() = default;

    /// The window of `bytes`, or none outside 1,024 to 262,144.
    static constexpr std::optional<WindowSize> of(std::uint64_t bytes) {
        if (bytes < min_bytes || bytes > max_bytes) {
            return std::nullopt;
        }
        return WindowSize(static_cast<std::uint32_t>(bytes));
    }

    constexpr std::uint32_t bytes() const { return bytes_; }

    constexpr auto operator<=>(WindowSize const&) const = default;

private:
    constexpr explicit WindowSize(std::uint32_t bytes) : bytes_(bytes) {}

    std::uint32_t bytes_ = min_bytes;
};

/// The number of bytes.
void describe(std::string& out, WindowSize v);

}  // namespace norvo_wire

/// A JSON integer; any integer outside the range fails with "invalid receive window".
template <>
struct norvo_json::Codec<norvo_wire::WindowSize> {
    static Result<norvo_wire::WindowSize> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::WindowSize v) { w.number(std::uint64_t{v.bytes()}); }
};
