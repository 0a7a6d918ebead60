/*
 * Builds the three kinds of ceiling.json failure and turns each into the text shown to a person.
 * The factories set `path` only for failures tied to a file.
 */
#include "machine/ceiling/apply_error.hpp"

#include <fmt/format.h>

namespace norvo_machine::ceiling {

ApplyError ApplyError::rejected(std::string message) {
    return ApplyError{.kind = ApplyErrorKind::rejected, .reason = std::move(message)};
}

ApplyError ApplyError::bad_file(std::filesystem::path path, std::string message) {
    return ApplyError{
        .kind = ApplyErrorKind::bad_file, .path = std::move(path), .reason = std::move(message)};
}

ApplyError ApplyError::access(std::filesystem::path path, std::string error) {
    return ApplyError{
        .kind = ApplyErrorKind::access, .path = std::move(path), .reason = std::move(error)};
}

std::string ApplyError::message() const {
    switch (kind) {
        // A rejected request has an empty path, so it must not get the path prefix.
        case ApplyErrorKind::rejected:
            return reason;
        case ApplyErrorKind::bad_file:
            return fmt::format("{}: {}; fix the file by hand, then apply again", path.string(),
                               reason);
        // Leaves the switch for the return below, which also gives the function a result after the
        // switch.
        case ApplyErrorKind::access:
            break;
    }
    return fmt::format("{}: {}", path.string(), reason);
}

}  // namespace norvo_machine::ceiling
