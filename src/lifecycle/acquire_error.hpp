#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lifecycle/lock_metadata.hpp"
#include "platform/sys.hpp"

namespace norvo_lifecycle {

enum class AcquireErrorKind {
    busy,  // another open file holds the lock
    io,    // the folder, the file or the lock call failed
};

/// Why an instance lock could not be taken.
struct AcquireError {
    AcquireErrorKind kind;
    std::filesystem::path path;            // the lock file
    std::optional<LockMetadata> holder{};  // busy: the holder's record, when readable
    norvo_platform::sys::Error io{};       // io: the failure

    static AcquireError busy(std::filesystem::path path, std::optional<LockMetadata> holder);
    static AcquireError from_io(std::filesystem::path path, norvo_platform::sys::Error io);

    /// busy: "another process owns {path}", then " ({component} pid {pid})" when the holder's
    /// record was read; io: "{path}: {error}".
    std::string message() const;
};

}  // namespace norvo_lifecycle
