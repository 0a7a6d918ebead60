/*
 * Runs the sign-in as up to three question loops in one coroutine: the address, the letter code
 * and, when `verify` gives a `SecondFactor` instead of an `Added`, the authenticator code. The
 * address from the first loop goes into `verify`, and the attempt string from its reply goes into
 * `second_factor`. Each loop asks again on one refusal code and hands other errors to the caller.
 * Answers are read through `ask`, whose failure also ends the flow.
 */
#include "machine/signin/terminal.hpp"

#include "base/utf8.hpp"
#include "base/white_space.hpp"

namespace norvo_machine::signin {

namespace setup = norvo_wire::setup;

namespace {

// Limit for each code loop separately; the address loop has no limit.
constexpr int tries = 3;

// True implies that `refusal()` is not null, and the callers rely on this when they read
// `refusal()->message` afterwards.
bool refused_with(SignInError const& e, setup::SetupError code) {
    auto const* r = e.refusal();
    return r != nullptr && r->error == code;
}

void notice(std::ostream& err, std::string_view text) {
    err << text << '\n';
    err.flush();
}

}  // namespace

SignInResult<std::string> ask(std::istream& in, std::ostream& err, std::string_view prompt) {
    err << prompt;
    err.flush();
    err.clear();  // a failure to show the question is not the answer's failure
    std::string line;
    std::getline(in, line);
    if (in.bad()) {
        return std::unexpected(SignInError::unreachable("the terminal: input/output error"));
    }
    // Both conditions are needed. A last line without a newline sets eof but still holds text, so
    // it counts as an answer; a bare newline gives an empty line without eof and passes as an
    // empty answer.
    if (line.empty() && in.eof()) {
        return std::unexpected(SignInError::unreachable("the terminal closed"));
    }
    if (!norvo_base::utf8::is_valid(line)) {
        return std::unexpected(
            SignInError::unreachable("the terminal: stream did not contain valid UTF-8"));
    }
    return std::string(norvo_base::trim_space(line));
}

boost::asio::awaitable<SignInResult<setup::Added>> at_terminal(Door const& door, About const& about,
                                                               std::istream& in,
                                                               std::ostream& err) {
    std::string email;
    for (;;) {
        auto asked = ask(in, err, email_prompt);
        if (!asked) {
            co_return std::unexpected(std::move(asked).error());
        }
        email = std::move(*asked);
        auto sent = co_await door.send_code(email);
        if (sent) {
            notice(err, "We sent a code to " + email + ".");
            break;
        }
        if (!refused_with(sent.error(), setup::SetupError::BadEmail)) {
            co_return std::unexpected(std::move(sent).error());
        }
        notice(err, sent.error().refusal()->message);
    }

    std::string attempt;
    for (int wrong = 0;;) {
        auto code = ask(in, err, letter_prompt);
        if (!code) {
            co_return std::unexpected(std::move(code).error());
        }
        auto verified = co_await door.verify(email, *code, about);
        if (verified) {
            if (auto* added = std::get_if<setup::Added>(&*verified)) {
                co_return std::move(*added);
            }
            attempt = std::get<setup::SecondFactor>(*verified).attempt;
            break;
        }
        // With `tries` at 3, refusals at `wrong` 0 and 1 ask again; at 2 the test 2 + 1 >= 3 holds
        // and the third refusal is returned without a notice.
        if (!refused_with(verified.error(), setup::SetupError::WrongCode) || wrong + 1 >= tries) {
            co_return std::unexpected(std::move(verified).error());
        }
        ++wrong;
        notice(err, verified.error().refusal()->message);
    }

    // Counts afresh, so wrong letter codes do not use up tries here. `attempt` stays the same for
    // each try.
    for (int wrong = 0;;) {
        auto code = ask(in, err, factor_prompt);
        if (!code) {
            co_return std::unexpected(std::move(code).error());
        }
        auto added = co_await door.second_factor(attempt, *code);
        if (added) {
            co_return std::move(*added);
        }
        if (!refused_with(added.error(), setup::SetupError::WrongCode) || wrong + 1 >= tries) {
            co_return std::unexpected(std::move(added).error());
        }
        ++wrong;
        notice(err, added.error().refusal()->message);
    }
}

}  // namespace norvo_machine::signin
