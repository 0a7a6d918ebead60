/*
 * Holds the written forms of the sign-in answers: JSON read from the server, JSON written back in
 * declared order, the sorted object for printing, and debug text. The error word table serves
 * reading, writing and printing alike, so a code has one spelling in all of them. `SignedIn`
 * differs from the other records: its "state" key is looked at first and decides which further
 * keys are needed.
 */
#include "wire/signin_replies.hpp"

#include "wire/debug.hpp"
#include "wire/detail/words.hpp"

namespace norvo_wire::setup {

namespace {

// Indexed by the value of `SetupError`, as is the name table below, so entries and enumerators
// must change together and in the same order.
constexpr std::string_view error_words[] = {
    "bad_request", "bad_signature", "bad_email",    "wrong_code", "attempt_expired", "admitted",
    "elsewhere",   "suspended",     "rate_limited", "daily_cap",  "unavailable"};
constexpr std::string_view error_names[] = {
    "BadRequest", "BadSignature", "BadEmail",    "WrongCode", "AttemptExpired", "Admitted",
    "Elsewhere",  "Suspended",    "RateLimited", "DailyCap",  "Unavailable"};

// Turns an absent value into an explicit null, which keeps the key in the printed object. A
// `CodeSent` with only `expires_in` 600 prints as {"expires_in":600,"resend_in":null}.
template <class T>
boost::json::value optional_value(std::optional<T> const& v) {
    if (!v) {
        return nullptr;
    }
    return boost::json::value(*v);
}

}  // namespace

std::string_view word(SetupError code) { return error_words[static_cast<std::size_t>(code)]; }

// boost::json::object keeps insertion order, so each printed form inserts its keys sorted.

boost::json::value to_value(CodeSent const& v) {
    boost::json::object o;
    o["expires_in"] = optional_value(v.expires_in);
    o["resend_in"] = optional_value(v.resend_in);
    return o;
}

boost::json::value to_value(SignedIn const& v) {
    boost::json::object o;
    // "state" comes last in both branches because it sorts after the other keys; the Codec writes
    // it first.
    if (auto const* added = std::get_if<Added>(&v)) {
        o["base_url"] = added->base_url;
        o["contour_name"] = added->contour_name;
        o["email"] = added->email;
        o["server"] = added->server;
        o["state"] = "added";
    } else {
        o["attempt"] = std::get<SecondFactor>(v).attempt;
        o["state"] = "second_factor";
    }
    return o;
}

boost::json::value to_value(Left const& v) { return boost::json::object{{"left", v.left}}; }

boost::json::value to_value(Refusal const& v) {
    boost::json::object o;
    // The optional keys are inserted where they sort, "base_url" before "error" and "retry_after"
    // after "message", so the two checks cannot be merged. A rate limit with a wait of 30 and no
    // address prints only "error", "message" and "retry_after".
    if (v.base_url) {
        o["base_url"] = *v.base_url;
    }
    o["error"] = word(v.error);
    o["message"] = v.message;
    if (v.retry_after) {
        o["retry_after"] = *v.retry_after;
    }
    return o;
}

void describe(std::string& out, SetupError v) { out += error_names[static_cast<std::size_t>(v)]; }

void describe(std::string& out, CodeSent const& v) {
    debug::Fields(out, "CodeSent")
        .field("expires_in", v.expires_in)
        .field("resend_in", v.resend_in);
}

void describe(std::string& out, Added const& v) {
    debug::Fields(out, "Added")
        .field("server", v.server)
        .field("base_url", v.base_url)
        .field("contour_name", v.contour_name)
        .field("email", v.email);
}

void describe(std::string& out, SecondFactor const& v) {
    debug::Fields(out, "SecondFactor").field("attempt", v.attempt);
}

void describe(std::string& out, SignedIn const& v) {
    // Picks the overload for the variant held, so the text starts with "Added" or "SecondFactor"
    // and never mentions `SignedIn`.
    std::visit([&](auto const& state) { describe(out, state); }, v);
}

void describe(std::string& out, Left const& v) { debug::Fields(out, "Left").field("left", v.left); }

void describe(std::string& out, Refusal const& v) {
    debug::Fields(out, "Refusal")
        .field("error", v.error)
        .field("message", v.message)
        .field("retry_after", v.retry_after)
        .field("base_url", v.base_url);
}

}  // namespace norvo_wire::setup

namespace norvo_json {

namespace {

using namespace norvo_wire::setup;

constexpr std::string_view code_sent_fields[] = {"expires_in", "resend_in"};
// The order matters: the reader of `SignedIn` takes position 0 as `Added` and the other position
// as `SecondFactor`.
constexpr std::string_view states[] = {"added", "second_factor"};
// The keys of both variants together, since the object is opened before its "state" is known.
constexpr std::string_view signed_in_fields[] = {"state",        "server", "base_url",
                                                 "contour_name", "email",  "attempt"};
constexpr std::string_view left_fields[] = {"left"};
constexpr std::string_view refusal_fields[] = {"error", "message", "retry_after", "base_url"};

}  // namespace

Result<SetupError> Codec<SetupError>::read(boost::json::value const& v) {
    return norvo_wire::detail::read_word<SetupError>(v, norvo_wire::setup::error_words);
}

// Both keys are optional and unknown ones are skipped, so an object that has neither, even a
// refusal's, reads as an empty `CodeSent`. The caller has to know from elsewhere which kind of
// answer it holds.
Result<CodeSent> Codec<CodeSent>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct CodeSent", code_sent_fields));
    CodeSent c;
    c.expires_in = NORVO_TRY(o.optional<std::uint64_t>("expires_in"));
    c.resend_in = NORVO_TRY(o.optional<std::uint64_t>("resend_in"));
    return c;
}

void Codec<CodeSent>::write(Writer& w, CodeSent const& v) {
    w.begin_object();
    w.field("expires_in", v.expires_in);
    w.field("resend_in", v.resend_in);
    w.end_object();
}

Result<SignedIn> Codec<SignedIn>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "internally tagged enum SignedIn", signed_in_fields));
    // Fetched as a raw value, because it is matched against `states` and not read as a string; the
    // missing key therefore needs its own error here.
    auto const* state = o.find("state");
    if (state == nullptr) {
        return std::unexpected(missing_field("state"));
    }
    auto index = read_variant(*state, states);
    if (!index) {
        // `read_variant` sees only the value, so the key it belongs to is added to the error here.
        return std::unexpected(std::move(index).error().in_key("state"));
    }
    // From here on only the chosen variant's keys are required. An "added" object without "email"
    // fails, while a stray "attempt" beside it is not looked at.
    if (*index == 0) {
        Added a;
        a.server = NORVO_TRY(o.required<std::string>("server"));
        a.base_url = NORVO_TRY(o.required<std::string>("base_url"));
        a.contour_name = NORVO_TRY(o.required<std::string>("contour_name"));
        a.email = NORVO_TRY(o.required<std::string>("email"));
        return SignedIn(std::move(a));
    }
    SecondFactor s;
    s.attempt = NORVO_TRY(o.required<std::string>("attempt"));
    return SignedIn(std::move(s));
}

// Mirrors the reader: the word written for "state" must be the one in `states` for the same
// variant, or the output could not be read back as what it was.
void Codec<SignedIn>::write(Writer& w, SignedIn const& v) {
    w.begin_object();
    if (auto const* added = std::get_if<Added>(&v)) {
        w.field("state", "added");
        w.field("server", added->server);
        w.field("base_url", added->base_url);
        w.field("contour_name", added->contour_name);
        w.field("email", added->email);
    } else {
        w.field("state", "second_factor");
        w.field("attempt", std::get<SecondFactor>(v).attempt);
    }
    w.end_object();
}

Result<Left> Codec<Left>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct Left", left_fields));
    Left l;
    l.left = NORVO_TRY(o.required<bool>("left"));
    return l;
}

void Codec<Left>::write(Writer& w, Left const& v) {
    w.begin_object();
    w.field("left", v.left);
    w.end_object();
}

Result<Refusal> Codec<Refusal>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct Refusal", refusal_fields));
    Refusal r;
    // Required, so the default `Unavailable` of a fresh `Refusal` does not survive a successful
    // reading; a missing code is a failure and not an unavailable server.
    r.error = NORVO_TRY(o.required<SetupError>("error"));
    r.message = NORVO_TRY(o.required<std::string>("message"));
    r.retry_after = NORVO_TRY(o.optional<std::uint64_t>("retry_after"));
    r.base_url = NORVO_TRY(o.optional<std::string>("base_url"));
    return r;
}

void Codec<Refusal>::write(Writer& w, Refusal const& v) {
    w.begin_object();
    w.field("error", v.error);
    w.field("message", v.message);
    // Passed on without a check, unlike in `to_value`: here `field` itself leaves an absent value
    // out.
    w.field("retry_after", v.retry_after);
    w.field("base_url", v.base_url);
    w.end_object();
}

}  // namespace norvo_json
