#pragma once

#include <cstdint>
#include <string>

#include "json/error.hpp"

namespace norvo_wire {

/// What went wrong while coding a link message.
enum class WireErrorKind {
    Json,             // the JSON reader or writer refused the text or a value
    BadFrame,         // a binary stream frame is malformed
    MessageTooLarge,  // the text is longer than one message may be
};

/// The error of the link's message coding: the envelope's encoder and decoder, and the binary
/// stream frame decoder.
struct WireError {
    WireErrorKind kind = WireErrorKind::Json;
    norvo_json::Error json{};  // set for Json
    std::string reason{};      // set for BadFrame: a fixed text such as "shorter than header"
    std::uint64_t size = 0;    // set for MessageTooLarge: the text's length in bytes

    static WireError from_json(norvo_json::Error error);
    static WireError bad_frame(std::string reason);
    static WireError too_large(std::uint64_t size);

    /// "json: {}", "binary frame: {}" or "{} bytes is more than one message may hold (16777216)".
    std::string message() const;
};

}  // namespace norvo_wire
