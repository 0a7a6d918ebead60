#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wire/body.hpp"
#include "wire/wire_error.hpp"

namespace norvo_wire {

/// The value of "v" in every envelope this program writes.
inline constexpr std::uint16_t WIRE_VERSION = 1;

/// The longest text of one message, inclusive: 16 MiB of UTF-8.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16'777'216;

/// One text message of the link: the header ("v", "epoch", optional "id") and one body, whose
/// "t" and keys stand in the same JSON object as the header. A copy is a deep copy.
struct Envelope {
    std::uint16_t v = WIRE_VERSION;
    std::uint64_t epoch = 0;            // the link's generation; hello carries 0
    std::optional<std::uint64_t> id{};  // the request identity, left out when absent
    Body body{};

    /// Reads one received text. Fails with MessageTooLarge, before parsing anything, when the
    /// text is longer than MAX_MESSAGE_BYTES; with Json for every other problem: malformed
    /// JSON, a top level that is not an object, a key given twice anywhere, a missing "v",
    /// "epoch" or "t", a value of the wrong type or width, or a body that breaks its kind's
    /// rules. A "t" that names no kind gives `Unknown`.
    static std::expected<Envelope, WireError> from_json(std::string_view text);

    /// Writes the compact text: "v", "epoch", "id" when present, "t", then the kind's keys in
    /// their fixed order with its omissions. Fails with MessageTooLarge when the text is longer
    /// than MAX_MESSAGE_BYTES; nothing is returned then.
    std::expected<std::string, WireError> to_json() const;

    bool operator==(Envelope const&) const = default;
};

}  // namespace norvo_wire
