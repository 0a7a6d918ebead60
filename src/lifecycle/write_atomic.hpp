#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace norvo_lifecycle {

/// A failure of write_atomic: a sentence naming the file and, where there is one, the system
/// error as its cause.
struct WriteError {
    std::string message;
    std::string cause{};

    /// The message, then ": " and the cause when there is one.
    std::string display() const;
};

/// Replaces `destination` with `bytes` so that it holds either its old content or all of the
/// new, through norvo_platform::replace_file (mode 0644: the service manager reads it). Creates
/// the folder when missing. Fails with "generated plist has no parent: {}", "create
/// generated plist directory {}", "generated plist has no file name: {}", "create temporary
/// plist for {}", "write temporary plist for {}", "sync temporary plist for {}" or "replace
/// generated plist {}", the temporary file removed after each, and "sync generated plist
/// directory {}" when the folder cannot be flushed after the rename.
std::expected<void, WriteError> write_atomic(std::filesystem::path const& destination,
                                             std::string_view bytes);

}  // namespace norvo_lifecycle
