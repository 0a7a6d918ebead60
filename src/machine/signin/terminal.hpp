#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "machine/signin/about.hpp"
#include "machine/signin/door.hpp"
#include "wire/signin_replies.hpp"

/// Signing in at a terminal: questions on `err`, answers read a line at a time from `in`.
namespace norvo_machine::signin {

inline constexpr std::string_view email_prompt =
    "Email for your NORVO account (a new address makes one): ";
inline constexpr std::string_view letter_prompt = "Code from the letter: ";
inline constexpr std::string_view factor_prompt = "Code from your authenticator app: ";

/// Writes `prompt`, reads one line and gives it trimmed of white space. The end of input
/// before any byte, a read failure and text that is not UTF-8 are `Unreachable` ("the terminal
/// closed", "the terminal: {}").
SignInResult<std::string> ask(std::istream& in, std::ostream& err, std::string_view prompt);

/// The whole sign-in: the address (asked again after `bad_email`), the letter code and, when
/// the account asks for one, the authenticator code (each up to three tries on `wrong_code`).
/// Gives the added machine, or the first failure that ends the flow.
boost::asio::awaitable<SignInResult<norvo_wire::setup::Added>> at_terminal(Door const& door,
                                                                           About const& about,
                                                                           std::istream& in,
                                                                           std::ostream& err);

}  // namespace norvo_machine::signin
