#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "wire/signin_replies.hpp"

namespace norvo_machine::signin {

/// The one failure of a request to the sign-in entrance.
struct SignInError {
    struct Refused {
        norvo_wire::setup::Refusal refusal;
    };

    struct Unreachable {
        std::string text;
    };

    struct Unreadable {
        std::uint16_t status = 0;
    };

    std::variant<Refused, Unreachable, Unreadable> v;

    static SignInError refused(norvo_wire::setup::Refusal refusal) {
        return {Refused{std::move(refusal)}};
    }

    static SignInError unreachable(std::string text) { return {Unreachable{std::move(text)}}; }

    static SignInError unreadable(std::uint16_t status) { return {Unreadable{status}}; }

    /// The refusal, when the entrance refused.
    norvo_wire::setup::Refusal const* refusal() const;

    /// The refusal's message; "the entrance could not be reached: {}"; or "the entrance
    /// answered {}, which this program does not read".
    std::string message() const;
};

template <class T>
using SignInResult = std::expected<T, SignInError>;

}  // namespace norvo_machine::signin
