/*
 * Describes a receive failure as a kind plus, for the kinds that wrap another failure, its text.
 * The static factories fill that text, while the other kinds need nothing but the kind and get a
 * fixed sentence when message() is called. Code that reacts to a failure can therefore branch on
 * the kind without parsing the sentence.
 */
#pragma once

#include <string>

#include "wire/credit.hpp"
#include "wire/opening.hpp"
#include "wire/wire_error.hpp"

/// The failures of the receive side of the link's streams.
namespace norvo_link::receive {

enum class Kind {
    Opening,
    Credit,
    Wire,
    NoConsumer,
    ConsumerUnavailable,
    LinkRetired,
    OwnerMismatch,
    BadDisposal,
    CreditNotQueued,
    Reset,
    ResetControl,
};

// An aggregate, so Error{Kind::Reset} is complete: text stays empty and message() answers "stream
// reset" without reading it.
struct Error {
    Kind kind;
    std::string text{};  // the wrapped text of Opening, Credit, Wire and ResetControl

    // The text is taken while the source error is at hand, so the result keeps no reference to it.
    static Error opening(norvo_wire::stream::opening::Error const& e) {
        return Error{Kind::Opening, e.message()};
    }

    static Error credit(norvo_wire::stream::credit::Error e) {
        return Error{Kind::Credit, std::string(e.message())};
    }

    static Error wire(norvo_wire::WireError const& e) { return Error{Kind::Wire, e.message()}; }

    static Error reset_control(std::string text) {
        return Error{Kind::ResetControl, std::move(text)};
    }

    std::string message() const {
        switch (kind) {
            case Kind::NoConsumer:
                return "stream frame has no admitted machine consumer";
            case Kind::ConsumerUnavailable:
                return "stream consumer is unavailable";
            case Kind::LinkRetired:
                return "stream link retired";
            case Kind::OwnerMismatch:
                return "stream opening owner mismatch";
            case Kind::BadDisposal:
                return "invalid or duplicate stream disposal";
            case Kind::CreditNotQueued:
                return "stream credit could not be queued";
            case Kind::Reset:
                return "stream reset";
            // These kinds have no sentence of their own: one built without its factory and without
            // text yields an empty message.
            case Kind::Opening:
            case Kind::Credit:
            case Kind::Wire:
            case Kind::ResetControl:
                return text;
        }
        // Reached only when kind matches no case above, so a new enumerator without a case ends up
        // with this generic text.
        return "receive error";
    }
};

inline constexpr char const* UNEXPECTED_RESET_WRITE = "unexpected reset control write state";
inline constexpr char const* ACK_WITHOUT_REQUEST =
    "reset acknowledgement has no started local request";
inline constexpr char const* DUPLICATE_RESET_DISPOSAL = "invalid or duplicate reset owner disposal";

}  // namespace norvo_link::receive
