#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "wire/session_file.hpp"

/// The runs that the desktop app's agent dock writes to its log.
namespace norvo_machine::sessions::dock {

/// The rows of a dock log's text, in the order of their "open" lines; `log_path` is the log's
/// path as text, which each row's path starts with.
std::vector<norvo_wire::SessionFile> parse(std::string_view text, std::string_view log_path);

/// The rows of the dock log at `path`: its last 4 MiB, the first partial line dropped when the
/// log is longer. None when it cannot be read.
std::vector<norvo_wire::SessionFile> rows(std::filesystem::path const& path);

}  // namespace norvo_machine::sessions::dock
