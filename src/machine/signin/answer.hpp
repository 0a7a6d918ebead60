#pragma once

#include <cstdint>
#include <string_view>

#include "machine/signin/signin_error.hpp"
#include "wire/signin_replies.hpp"

namespace norvo_machine::signin {

/// How one entrance answer reads: a 2xx status as `Answer` (CodeSent, SignedIn or Left), else
/// as a refusal. A body that is not the expected record is `Unreadable` with the status.
template <class Answer>
SignInResult<Answer> read_answer(std::uint16_t status, std::string_view body);

}  // namespace norvo_machine::signin
