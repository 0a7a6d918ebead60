#include "machine/link/link_state.hpp"

#include <fmt/format.h>

namespace norvo_machine::link {

std::string LinkState::debug() const {
    if (std::holds_alternative<Connecting>(value)) {
        return "Connecting";
    }
    if (std::holds_alternative<Down>(value)) {
        return "Down";
    }
    auto const& up = std::get<Up>(value);
    std::string contour = "None";
    if (up.contour) {
        std::string described;
        norvo_wire::describe(described, *up.contour);
        contour = fmt::format("Some({})", described);
    }
    return fmt::format("Up {{ epoch: {}, contour: {} }}", up.epoch, contour);
}

}  // namespace norvo_machine::link
