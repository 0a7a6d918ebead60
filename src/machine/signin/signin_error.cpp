#include "machine/signin/signin_error.hpp"

#include <fmt/format.h>

namespace norvo_machine::signin {

norvo_wire::setup::Refusal const* SignInError::refusal() const {
    if (auto const* r = std::get_if<Refused>(&v)) {
        return &r->refusal;
    }
    return nullptr;
}

std::string SignInError::message() const {
    if (auto const* r = std::get_if<Refused>(&v)) {
        return r->refusal.message;
    }
    if (auto const* u = std::get_if<Unreachable>(&v)) {
        return fmt::format("the entrance could not be reached: {}", u->text);
    }
    return fmt::format("the entrance answered {}, which this program does not read",
                       std::get<Unreadable>(v).status);
}

}  // namespace norvo_machine::signin
