/*
 * Pairs a code for each refusal of a send with the sentence that reports it. Codes that wrap a
 * credit error carry its text, filled in by the factories; for the others message() supplies a
 * fixed sentence.
 */
#pragma once

#include <cstdint>
#include <string>

#include "wire/credit.hpp"

/// The refusals of the send side of the link.
namespace norvo_link::send {

enum class Code : std::uint8_t {
    LinkRetired = 0,
    BadRegistration = 1,
    Credit = 2,
    OutOfOrder = 3,
    Write = 4,
    BadSize = 5,
    Cancelled = 6,
    PeerReset = 7,
};

struct Error {
    Code code;
    // Left empty for the other codes, whose message() never reads it.
    std::string text{};  // the wrapped text of Credit and Write

    static Error credit(norvo_wire::stream::credit::Error e) {
        return Error{Code::Credit, std::string(e.message())};
    }

    // Takes the same error type as credit(), so only the code tells a failed write from a credit
    // refusal; the text may be identical.
    static Error write(norvo_wire::stream::credit::Error e) {
        return Error{Code::Write, std::string(e.message())};
    }

    std::string message() const {
        switch (code) {
            case Code::LinkRetired:
                return "send link retired";
            case Code::BadRegistration:
                return "duplicate or invalid send registration";
            case Code::OutOfOrder:
                return "frame is not the next frame of the exact channel";
            case Code::BadSize:
                return "invalid charged frame size";
            case Code::Cancelled:
                return "reserved send cancelled";
            case Code::PeerReset:
                return "stream reset by peer";
            case Code::Credit:
            case Code::Write:
                return text;
        }
        // Covers a value outside the enumerators, which the fixed underlying type permits:
        // static_cast<Code>(8) matches no case and gives "send error".
        return "send error";
    }
};

}  // namespace norvo_link::send
