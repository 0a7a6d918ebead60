#include "machine/link/exit_status.hpp"

namespace norvo_machine::link {

bool kept_at_stop(LinkError const& error, bool move_allowed) {
    switch (error.kind) {
        case LinkErrorKind::refused:
        case LinkErrorKind::over_plan:
            return false;
        case LinkErrorKind::moved:
            return !move_allowed;
        default:
            return true;
    }
}

std::expected<std::uint8_t, LinkError> exit_status(std::optional<LinkError> kept,
                                                   std::optional<bool> installed) {
    if (installed.value_or(false)) {
        return new_program_status;
    }
    if (kept) {
        return std::unexpected(std::move(*kept));
    }
    return 0;
}

}  // namespace norvo_machine::link
