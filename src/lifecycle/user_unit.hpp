#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lifecycle/systemctl.hpp"

/// The machine service's systemd user unit: its text, and its installation with
/// `systemctl --user`.
namespace norvo_lifecycle::setup {

inline constexpr std::string_view unit_name = "norvo-machine.service";
inline constexpr std::string_view launchd_label = "example.norvo.machine";

/// A failure of the unit functions.
struct SetupError {
    struct Write {
        std::filesystem::path path;
        std::string source;  // the I/O error's text
    };

    struct Unquotable {
        std::string what;  // "the program path", "the config folder"
        std::string value;
        std::string why = "spaces, quotes or `%`";
        std::string remedy{};  // what to do instead, when there is a way
    };

    struct Systemctl {
        std::string args;  // the arguments after --user, joined by spaces
        std::string reason;
    };

    std::variant<Write, Unquotable, Systemctl> v;

    /// "{path}: {source}", "{what} \"{value}\" cannot be written into a systemd unit ({why})"
    /// with "; {remedy}" when there is one, or "systemctl --user {args}: {reason}".
    std::string message() const;
};

template <class T>
using SetupResult = std::expected<T, SetupError>;

/// The path as it may stand unquoted in a unit: refused when it is not absolute (the service
/// runs in another folder), is not UTF-8 (the unit would name another file), holds white space
/// or one of " ' \ % $.
SetupResult<std::string> word(std::string_view what, std::filesystem::path const& path);

/// The 13-line unit that runs `executable run --config-dir config`.
SetupResult<std::string> render_user_unit(std::filesystem::path const& executable,
                                          std::filesystem::path const& config);

/// Runs `systemctl --user` with `args` through `runner`; a failure to start or a non-zero exit
/// is `Systemctl`, with the trimmed standard error as the reason.
SetupResult<void> systemctl(CommandRunner const& runner, std::vector<std::string> const& args);

/// Installs norvo-machine.service in `folder` and (re)starts it. True when the file already
/// held exactly `text` (then only "enable --now" runs); false when it was written and the
/// daemon reloaded, the unit enabled and restarted.
SetupResult<bool> install_user_unit(CommandRunner const& runner,
                                    std::filesystem::path const& folder, std::string_view text);

/// Library/LaunchAgents/example.norvo.machine.plist under `home`.
std::filesystem::path launch_agent_plist(std::filesystem::path const& home);

/// Restarts the running service. On Linux: `systemctl --user restart norvo-machine.service`,
/// whether or not the unit exists; failing to start it is its I/O text, a non-zero exit its
/// trimmed standard error.
std::expected<void, std::string> restart_service(CommandRunner const& runner);

}  // namespace norvo_lifecycle::setup
