#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Launchd jobs declared: the domain of a job, the label rule that every launchctl argument
/// obeys, and the property list that declares a job, rendered from one fixed template.
namespace norvo_lifecycle::launchd {

using Text = std::expected<void, std::string>;

/// A launchd domain: a user's graphical session or the system.
struct LaunchdScope {
    enum class Kind : std::uint8_t { gui, system };
    Kind kind = Kind::system;
    std::uint32_t uid = 0;  // for gui

    static LaunchdScope gui(std::uint32_t uid) { return {Kind::gui, uid}; }

    static LaunchdScope system() { return {Kind::system, 0}; }

    /// "system" or "gui/{uid}".
    std::string domain() const;
    /// The domain, "/", the label; the label is not checked here.
    std::string target(std::string_view label) const;
    /// "Gui { uid: 501 }" or "System".
    std::string debug_text() const;

    friend bool operator==(LaunchdScope const&, LaunchdScope const&) = default;
};

/// Whether no character is in U+0000..U+001F or U+007F..U+009F.
bool is_control_free(std::string_view text);

/// Not empty, no leading "-", no "/" and control-free; else "launchd label must be non-empty,
/// relative, and control-free".
Text validate_label(std::string_view label);

/// {"print", target}, after the label rule.
std::expected<std::vector<std::string>, std::string> print_args(LaunchdScope const& scope,
                                                                std::string_view label);

/// The content of one job declaration.
struct LaunchdPlistSpec {
    std::string label;
    std::vector<std::string> program_arguments{};
    std::optional<std::string> session_type{};
    std::optional<std::string> bundle_identifier{};
    std::optional<std::string> process_type{};
    bool run_at_load = false;
    bool restart_on_failure = false;
    std::uint32_t throttle_interval = 0;
    std::filesystem::path stdout_path{};
    std::filesystem::path stderr_path{};
};

/// The five XML characters & < > " ' as entities; nothing else changes.
std::string escape_xml(std::string_view text);

/// The property list as UTF-8 text, every line ending in a line feed, or the first refusal of
/// the label, the arguments, the two log paths and the optional texts.
std::expected<std::string, std::string> render_plist(LaunchdPlistSpec const& spec);

}  // namespace norvo_lifecycle::launchd
