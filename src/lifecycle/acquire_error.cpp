/*
 * Builds the two kinds of lock failure and turns either into one line of text. Each factory fills
 * only the fields of its kind, and message() chooses by kind which of them to read.
 */
#include "lifecycle/acquire_error.hpp"

#include <fmt/format.h>

namespace norvo_lifecycle {

AcquireError AcquireError::busy(std::filesystem::path path, std::optional<LockMetadata> holder) {
    return AcquireError{
        .kind = AcquireErrorKind::busy, .path = std::move(path), .holder = std::move(holder)};
}

AcquireError AcquireError::from_io(std::filesystem::path path, norvo_platform::sys::Error io) {
    return AcquireError{.kind = AcquireErrorKind::io, .path = std::move(path), .io = std::move(io)};
}

std::string AcquireError::message() const {
    switch (kind) {
        case AcquireErrorKind::busy:
            if (holder) {
                return fmt::format("another process owns {} ({} pid {})", path.string(),
                                   holder->component, holder->pid);
            }
            return fmt::format("another process owns {}", path.string());
        case AcquireErrorKind::io: {
            // The error names its own path only when that adds something (the folder, say).
            auto error = io;
            // An error on the lock file itself would name the same path twice. Only the local copy
            // is cleared, so io keeps its path for other readers.
            if (error.path == path.native()) {
                error.path.clear();
            }
            return fmt::format("{}: {}", path.string(), error.message());
        }
    }
    // Both kinds return above; this covers a value outside the enum.
    return {};
}

}  // namespace norvo_lifecycle
