#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>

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

/// The program (required), every argument naming an existing regular file, and every pin
/// entry (required), each by its real path. Protected system files are left out.
std::expected<Pins, PinError> hash(LocalTool const& tool);

/// Pins a file or every file below a folder; a missing path is an error when `required`.
std::expected<void, PinError> add(Pins& pins, std::filesystem::path const& path, bool required);

/// Pins one file.
std::expected<void, PinError> file(Pins& pins, std::filesystem::path const& path);

}  // namespace norvo_local_tool::pin
