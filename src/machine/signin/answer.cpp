#include "machine/signin/answer.hpp"

#include "json/codec.hpp"

namespace norvo_machine::signin {

namespace setup = norvo_wire::setup;

template <class Answer>
SignInResult<Answer> read_answer(std::uint16_t status, std::string_view body) {
    if (status >= 200 && status <= 299) {
        auto answer = norvo_json::decode<Answer>(body);
        if (!answer) {
            return std::unexpected(SignInError::unreadable(status));
        }
        return std::move(*answer);
    }
    auto refusal = norvo_json::decode<setup::Refusal>(body);
    if (!refusal) {
        return std::unexpected(SignInError::unreadable(status));
    }
    return std::unexpected(SignInError::refused(std::move(*refusal)));
}

template SignInResult<setup::CodeSent> read_answer(std::uint16_t, std::string_view);
template SignInResult<setup::SignedIn> read_answer(std::uint16_t, std::string_view);
template SignInResult<setup::Left> read_answer(std::uint16_t, std::string_view);

}  // namespace norvo_machine::signin
