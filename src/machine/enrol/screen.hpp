#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lifecycle/systemctl.hpp"
#include "machine/config/environment.hpp"
#include "machine/config/policy.hpp"

/// What `norvo setup` prints: step lines, the working line its result replaces, the ending
/// block and the commands menu; and the two decisions they show: where the ending points and
/// whether the desktop app is opened.
namespace norvo_machine::enrol::screen {

/// How the screens are written: colour escapes only on a colour terminal, Unicode marks only
/// for a UTF-8 locale, the working line erased in place only on a terminal.
struct Style {
    bool colour = false;
    bool utf8 = false;
    bool terminal = false;

    /// Colour when standard output is a terminal, NO_COLOR is unset or empty, CLICOLOR is not
    /// "0" and TERM is not "dumb"; UTF-8 from the first of LC_ALL, LC_CTYPE and LANG that is
    /// set and not empty.
    static Style of(config::Environment const& env, bool stdout_terminal);
};

/// Whether the locale takes UTF-8.
bool utf8_locale(config::Environment const& env);

std::string step(Style const& s, bool warning, std::string_view label, std::string_view detail);
std::string service_result(Style const& s, bool warning, std::string_view label,
                           std::string_view detail);
std::string working(Style const& s, std::string_view label, std::string_view detail);
std::string link(Style const& s, std::string_view label, std::string_view value);
std::string menu(Style const& s);

/// Where the ending points: the owner's page (ending with "/"), or a self-hosted server with
/// the machine's key.
struct Page {
    std::string address;
};

struct Server {
    std::string server;
    std::string key;
};

using Place = std::variant<Page, Server>;

/// The page form when `server` belongs to the same hosted service as `entrance`, else the
/// server form.
Place place_of(std::string_view entrance, std::string_view server, std::string_view key);

/// The App step's outcomes, in order.
enum class AppOutcome {
    policy_disabled,
    manual_launch,
    launch_deferred,
    session_unknown,
    session_unavailable,
    app_not_found,
    launch_requested,
    launch_failed,
    policy_unknown,
};

std::string_view name(AppOutcome o);
std::string_view detail(AppOutcome o);
/// Whether the outcome shows the warning mark.
bool warns(AppOutcome o);

struct NotRunning {};

struct SetUp {};

using State = std::variant<NotRunning, SetUp, AppOutcome>;

/// The ending block.
std::string ending(Style const& s, Place const& place, State const& state, std::string_view docs,
                   std::string_view website, std::optional<std::string_view> note);

/// The metrics notice of the ending.
inline constexpr std::string_view metrics_note =
    "NORVO counts how many calls your agents make per day, by kind, to improve the product; not "
    "commands, files or output. Turn off: norvo config set metrics false";

/// The first directory of: the bundle that holds the program, ~/Applications/norvo.app,
/// /Applications/norvo.app.
std::optional<std::filesystem::path> app_bundle(std::optional<std::filesystem::path> const& own,
                                                std::filesystem::path const& home);

/// Logs "setup app outcome" with stage "app" and the outcome's name: at warn for the outcomes
/// that need the person's attention, else at info.
void log_app_outcome(AppOutcome o);

/// Decides the App step and, when everything allows it, runs `open -a {bundle}` through
/// `runner`.
AppOutcome app_step(config::GuiPolicy const& policy, bool interactive, int session,
                    std::optional<std::filesystem::path> const& bundle,
                    norvo_lifecycle::setup::CommandRunner const& runner);

}  // namespace norvo_machine::enrol::screen
