#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norvo_update {

/// Runs `program --version` for at most `timeout` and looks for `expected` in what it printed:
/// nothing when it is there; otherwise the sentence that says what went wrong (the program did
/// not start, did not end in time, exited with a failure, or reported another version).
std::optional<std::string> version_fault(std::filesystem::path const& program,
                                         std::string_view expected,
                                         std::chrono::nanoseconds timeout);

}  // namespace norvo_update
