#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <sys/types.h>

#include "local-tool/canon.hpp"
#include "local-tool/local_tool.hpp"

namespace norvo_local_tool::pin {

inline constexpr std::size_t max_pins = 1000;

/// Orders paths component by component, so a/b comes before a.b.
struct PathOrder {
    bool operator()(std::filesystem::path const& a, std::filesystem::path const& b) const {
        return a.compare(b) < 0;
    }
};

/// A tool's pinned files: real path to the SHA-256 of the contents.
using Pins = std::map<std::filesystem::path, canon::Digest, PathOrder>;

enum class PinErrorKind { missing, io, not_utf8, too_many };

struct PinError {
    PinErrorKind kind;
    std::filesystem::path path{};
    std::string error{};

    /// "{} does not exist", "reading {}: {}", "{} is not valid UTF-8, which the lock cannot
    /// record", "more than 1000 files to pin".
    std::string message() const;
};

/// Whether a file at its real path is a protected system file for a service run by
/// `service_user`: it and every folder above it are root's and writable by nobody else, and
/// root is not that user (a root service's own files are never taken as the system's).
bool protected_by_system(std::filesystem::path const& real, uid_t service_user);

/// The program (required), every argument naming an existing regular file, and every pin
/// entry (required), each by its real path. Protected system files are left out; the service
/// user is this process's effective user unless given.
std::expected<Pins, PinError> hash(LocalTool const& tool);
std::expected<Pins, PinError> hash(LocalTool const& tool, uid_t service_user);

/// Pins a file or every file below a folder; a missing path is an error when `required`.
std::expected<void, PinError> add(Pins& pins, std::filesystem::path const& path, bool required,
                                  uid_t service_user);

/// Pins one file.
std::expected<void, PinError> file(Pins& pins, std::filesystem::path const& path,
                                   uid_t service_user);

}  // namespace norvo_local_tool::pin
