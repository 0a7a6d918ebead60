#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lifecycle/launchd_job.hpp"

/// Which job launchd has and which program really runs under it, from outside evidence only;
/// and the code signature of a program file.
namespace norvo_lifecycle::launchd {

/// Runs `launchctl print` for the job: nothing when launchd does not know it. With `proof` and
/// a pid, the live executable (from ps) must match what launchd declares, and then replaces
/// the evidence's `program`.
std::expected<std::optional<LaunchdJobEvidence>, std::string> inspect_optional_with_process_proof(
    Tools const& tools, LaunchdScope const& scope, std::string_view label, bool proof);

/// `ps -p PID -o comm=`: the absolute executable of the process. "cannot inspect pid 0", "ps
/// could not run: {}", "ps could not inspect pid {}: {}" or the parse's error.
std::expected<std::string, std::string> process_executable(Tools const& tools, std::uint32_t pid);

/// The one non-blank line of ps's output, trimmed, absolute and control-free.
std::expected<std::string, std::string> parse_process_executable(std::string_view out);

/// The live path must be absolute and, when launchd declares a program, the same path.
Text verify_live_executable(std::uint32_t pid, std::optional<std::string> const& declared,
                            std::string_view live);

/// `codesign --verify --strict`, then the designated requirement from `codesign -dr -`.
std::expected<std::optional<std::string>, std::string> verify_code_signature(
    Tools const& tools, std::filesystem::path const& program);

/// The first non-blank text after "designated => " or "# designated => " at a line's start.
std::optional<std::string> parse_designated_requirement(std::string_view text);

/// "unknown" for none or a blank text, "ad_hoc" for a "cdhash " requirement, else the text.
std::string signature_display(std::optional<std::string> const& requirement);

}  // namespace norvo_lifecycle::launchd
