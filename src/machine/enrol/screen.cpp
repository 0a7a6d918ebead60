#include "machine/enrol/screen.hpp"

#include <fmt/format.h>
#include <system_error>

#include "machine/config/server_address.hpp"
#include "observe/log.hpp"
#include "wire/server_links.hpp"

namespace norvo_machine::enrol::screen {
namespace {

constexpr std::string_view reset = "\x1b[0m";

std::string styled(Style const& s, std::string_view code, std::string_view text) {
    if (!s.colour) {
        return std::string(text);
    }
    return fmt::format("\x1b[{}m{}{}", code, text, reset);
}

std::string bold(Style const& s, std::string_view t) { return styled(s, "1", t); }

std::string dim(Style const& s, std::string_view t) { return styled(s, "2", t); }

std::string cyan(Style const& s, std::string_view t) { return styled(s, "36", t); }

std::string padded(std::string_view text, std::size_t width) {
    return fmt::format("{:<{}}", text, width);
}

std::string lower(std::string s) {
    for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

}  // namespace

bool utf8_locale(config::Environment const& env) {
    for (auto const* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        auto v = env.get(name);
        if (v && !v->empty()) {
            auto l = lower(*v);
            return l.find("utf-8") != std::string::npos || l.find("utf8") != std::string::npos;
        }
    }
    return false;
}

Style Style::of(config::Environment const& env, bool stdout_terminal) {
    bool colour = stdout_terminal;
    if (auto v = env.get("NO_COLOR"); v && !v->empty()) {
        colour = false;
    }
    if (env.get("CLICOLOR") == std::optional<std::string>("0")) {
        colour = false;
    }
    if (env.get("TERM") == std::optional<std::string>("dumb")) {
        colour = false;
    }
    return Style{.colour = colour, .utf8 = utf8_locale(env), .terminal = stdout_terminal};
}

std::string step(Style const& s, bool warning, std::string_view label, std::string_view detail) {
    auto mark = warning ? styled(s, "1;33", "!") : styled(s, "1;32", s.utf8 ? "✓" : "+");
    return fmt::format("  {} {} {}\n", mark, bold(s, padded(label, 11)), detail);
}

std::string service_result(Style const& s, bool warning, std::string_view label,
                           std::string_view detail) {
    return (s.terminal ? std::string("\r\x1b[2K") : std::string("\n")) +
           step(s, warning, label, detail);
}

std::string working(Style const& s, std::string_view label, std::string_view detail) {
    return fmt::format("  {} {} {}", dim(s, s.utf8 ? "…" : "."), bold(s, padded(label, 11)),
                       dim(s, detail));
}

std::string link(Style const& s, std::string_view label, std::string_view value) {
    return fmt::format("    {} {}\n", dim(s, padded(label, 16)), cyan(s, value));
}

std::string menu(Style const& s) {
    std::string out = "\n  Commands:\n";
    for (auto [command, what] : {std::pair{"norvo update", "install the newest release now"},
                                 std::pair{"norvo config show", "this machine's settings"},
                                 std::pair{"norvo signout", "take this computer off your account"},
                                 std::pair{"norvo help", "every command"}}) {
        out += fmt::format("    {} {}\n", cyan(s, padded(command, 18)), dim(s, what));
    }
    return out;
}

Place place_of(std::string_view entrance, std::string_view server, std::string_view key) {
    auto const link_address = norvo_wire::setup::machine_link(entrance);
    auto const base = norvo_wire::links::base_of_server(server);
    if (base && config::move_allowed(link_address, server)) {
        return Page{*base + "/"};
    }
    return Server{std::string(server), std::string(key)};
}

std::string_view name(AppOutcome o) {
    static constexpr std::string_view names[] = {
        "policy_disabled",  "manual_launch",       "launch_deferred",
        "session_unknown",  "session_unavailable", "app_not_found",
        "launch_requested", "launch_failed",       "policy_unknown"};
    return names[static_cast<int>(o)];
}

std::string_view detail(AppOutcome o) {
    static constexpr std::string_view details[] = {
        "disabled by your settings",
        "automatic launch disabled by your settings",
        "launch deferred; open the app from your desktop",
        "graphical session not confirmed; open NORVO from your desktop",
        "no available console session; open NORVO after logging in",
        "menu-bar app not found; this command installs the background program",
        "launch requested; tray and helper readiness not checked",
        "could not open the menu-bar app; try opening it from your desktop",
        "could not read the app startup settings; run norvo config show"};
    return details[static_cast<int>(o)];
}

bool warns(AppOutcome o) {
    return o != AppOutcome::policy_disabled && o != AppOutcome::manual_launch;
}

std::string ending(Style const& s, Place const& place, State const& state, std::string_view docs,
                   std::string_view website, std::optional<std::string_view> note) {
    std::string out = "\n";
    bool const not_running = std::holds_alternative<NotRunning>(state);
    bool const set_up = std::holds_alternative<SetUp>(state);
    if (auto const* page = std::get_if<Page>(&place)) {
        if (not_running) {
            out +=
                "  " + bold(s, "NORVO is signed in.") + " It goes online once it runs: norvo run\n";
        } else if (set_up) {
            out += "  " + bold(s, "NORVO service is set up.") + " Open your page:\n";
        } else {
            out += "  " + bold(s, "NORVO background service is set up.") +
                   " See the App step above. Open your page:\n";
        }
        out += link(s, "Your machines", page->address);
        auto base = page->address;
        while (!base.empty() && base.back() == '/') {
            base.pop_back();
        }
        out += link(s, "Connect an agent", norvo_wire::links::links(base).connect_page);
    } else {
        auto const& server = std::get<Server>(place);
        std::string_view headline =
            not_running ? "NORVO service is not running. Start it with norvo run."
            : set_up    ? "NORVO service is set up."
                        : "NORVO background service is set up. See the App step above.";
        out += "  " + bold(s, headline) + " Next, on the server:\n";
        out +=
            "    " +
            cyan(s, fmt::format("norvo-server machine admit {} --contour <address>", server.key)) +
            "\n";
        out += link(s, "Server", server.server);
    }
    out += link(s, "Docs", docs);
    out += link(s, "Website", website);
    if (note) {
        out += "\n  " + dim(s, *note) + "\n";
    }
    return out;
}

std::optional<std::filesystem::path> app_bundle(std::optional<std::filesystem::path> const& own,
                                                std::filesystem::path const& home) {
    std::vector<std::filesystem::path> candidates;
    if (own) {
        candidates.push_back(*own);
    }
    candidates.push_back(home / "Applications" / "norvo.app");
    candidates.push_back("/Applications/norvo.app");
    for (auto const& c : candidates) {
        std::error_code ec;
        if (std::filesystem::is_directory(c, ec)) {
            return c;
        }
    }
    return std::nullopt;
}

void log_app_outcome(AppOutcome o) {
    bool const warn = o == AppOutcome::session_unknown || o == AppOutcome::app_not_found ||
                      o == AppOutcome::launch_failed || o == AppOutcome::policy_unknown;
    if (warn) {
        NORVO_WARN("norvo_machine::setup", "setup app outcome", {"stage", "app"},
                   {"reason", name(o)});
    } else {
        NORVO_INFO("norvo_machine::setup", "setup app outcome", {"stage", "app"},
                   {"reason", name(o)});
    }
}

AppOutcome app_step(config::GuiPolicy const& policy, bool interactive, int session,
                    std::optional<std::filesystem::path> const& bundle,
                    norvo_lifecycle::setup::CommandRunner const& runner) {
    if (!policy.enabled) {
        return AppOutcome::policy_disabled;
    }
    if (!policy.autostart || policy.launch == config::GuiLaunchMode::manual) {
        return AppOutcome::manual_launch;
    }
    if (!bundle) {
        return AppOutcome::app_not_found;
    }
    if (policy.launch == config::GuiLaunchMode::login || !interactive) {
        return AppOutcome::launch_deferred;
    }
    if (session != 0) {
        return session == 4 ? AppOutcome::session_unknown : AppOutcome::session_unavailable;
    }
    auto opened = runner.run("open", {"-a", bundle->string()});
    return opened && opened->exit_code == 0 ? AppOutcome::launch_requested
                                            : AppOutcome::launch_failed;
}

}  // namespace norvo_machine::enrol::screen
