#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "json/codec.hpp"

/// The server's answers to the sign-in requests, read from the whole body of an HTTP answer.
/// Unknown keys are skipped.
///
/// Each record has two written forms: the Codec writes the keys in declared order, leaving
/// absent values out; `to_value` gives the object that the sign-in and sign-out commands print
/// as one line for the desktop app, with its keys in alphabetical order.
namespace norvo_wire::setup {

/// The code of a refusal. Any other word fails the reading of the whole refusal.
enum class SetupError : std::uint8_t {
    BadRequest,
    BadSignature,
    BadEmail,
    WrongCode,
    AttemptExpired,
    /// This machine's key is already added; `base_url` may name where.
    Admitted,
    Elsewhere,
    Suspended,
    RateLimited,
    DailyCap,
    /// Also what the sign-in command prints when the entrance was unreachable.
    Unavailable,
};

std::string_view word(SetupError code);

/// The letter with a code was sent. Both numbers are in the server's own units.
struct CodeSent {
    std::optional<std::uint64_t> expires_in{};
    std::optional<std::uint64_t> resend_in{};

    bool operator==(CodeSent const&) const = default;
};

/// The machine is now added to the account.
struct Added {
    /// The link address the machine uses from now on.
    std::string server{};
    /// The web address of the server's pages.
    std::string base_url{};
    std::string contour_name{};
    std::string email{};

    bool operator==(Added const&) const = default;
};

/// The account asks for a second factor; `attempt` goes back with the authenticator code.
struct SecondFactor {
    std::string attempt{};

    bool operator==(SecondFactor const&) const = default;
};

/// The code was accepted: read from one object whose "state" ("added" or "second_factor")
/// names the variant, with the variant's keys beside it.
using SignedIn = std::variant<Added, SecondFactor>;

/// The answer to leaving.
struct Left {
    bool left = false;

    bool operator==(Left const&) const = default;
};

/// The server refused the request.
struct Refusal {
    SetupError error = SetupError::Unavailable;
    /// A sentence for the person.
    std::string message{};
    std::optional<std::uint64_t> retry_after{};
    std::optional<std::string> base_url{};

    bool operator==(Refusal const&) const = default;
};

/// The printed forms, keys in alphabetical order. CodeSent carries both keys, null when
/// absent; a Refusal carries retry_after and base_url only when present.
boost::json::value to_value(CodeSent const& v);
boost::json::value to_value(SignedIn const& v);
boost::json::value to_value(Left const& v);
boost::json::value to_value(Refusal const& v);

void describe(std::string& out, SetupError v);
void describe(std::string& out, CodeSent const& v);
void describe(std::string& out, Added const& v);
void describe(std::string& out, SecondFactor const& v);
void describe(std::string& out, SignedIn const& v);
void describe(std::string& out, Left const& v);
void describe(std::string& out, Refusal const& v);

}  // namespace norvo_wire::setup

template <>
struct norvo_json::Codec<norvo_wire::setup::SetupError> {
    static Result<norvo_wire::setup::SetupError> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::setup::SetupError c) {
        w.string(norvo_wire::setup::word(c));
    }
};

/// Keys in order: expires_in, resend_in; missing or null reads as none.
template <>
struct norvo_json::Codec<norvo_wire::setup::CodeSent> {
    static Result<norvo_wire::setup::CodeSent> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::setup::CodeSent const& v);
};

/// "state" first, then server, base_url, contour_name, email or attempt; all required.
template <>
struct norvo_json::Codec<norvo_wire::setup::SignedIn> {
    static Result<norvo_wire::setup::SignedIn> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::setup::SignedIn const& v);
};

/// The one key "left", a required boolean.
template <>
struct norvo_json::Codec<norvo_wire::setup::Left> {
    static Result<norvo_wire::setup::Left> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::setup::Left const& v);
};

/// Keys in order: error, message (both required), retry_after, base_url (missing or null
/// reads as none; left out when none).
template <>
struct norvo_json::Codec<norvo_wire::setup::Refusal> {
    static Result<norvo_wire::setup::Refusal> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::setup::Refusal const& v);
};
