/*
 * Builds each wire error with its kind and the one detail field that kind uses, leaving the others
 * at their defaults, so the text is chosen by kind alone.
 */
#include "wire/wire_error.hpp"

#include <fmt/format.h>

#include "wire/envelope.hpp"

namespace norvo_wire {

WireError WireError::from_json(norvo_json::Error error) {
    return WireError{.kind = WireErrorKind::Json, .json = std::move(error)};
}

WireError WireError::bad_frame(std::string reason) {
    return WireError{.kind = WireErrorKind::BadFrame, .reason = std::move(reason)};
}

WireError WireError::too_large(std::uint64_t size) {
    return WireError{.kind = WireErrorKind::MessageTooLarge, .size = size};
}

std::string WireError::message() const {
    switch (kind) {
        case WireErrorKind::Json:
            return fmt::format("json: {}", json.message());
        case WireErrorKind::BadFrame:
            return fmt::format("binary frame: {}", reason);
        // A size of 16777217 gives "16777217 bytes is more than one message may hold (16777216)".
        case WireErrorKind::MessageTooLarge:
            return fmt::format("{} bytes is more than one message may hold ({})", size,
                               MAX_MESSAGE_BYTES);
    }
    // Reached only when kind holds a value outside the three enumerators, since every case
    // returns.
    return "unknown wire error";
}

}  // namespace norvo_wire
