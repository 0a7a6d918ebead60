/*
 * Drives the user's systemd unit through `systemctl --user` and, when there is no unit file to
 * start, through the norvo program's own setup. `restart_agent` is a ladder: restart, then reload
 * and start if the unit file is found, then a setup run, and the first rung that works gives the
 * report. A command that cannot be run at all ends the ladder at once, while a restart that ran
 * and exited non-zero moves on to the next rung. Nothing is kept between calls.
 */
#include "app/host/machine_service.hpp"

#include <fmt/format.h>

namespace norvo_app_host::machine_service {

namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
    auto const blank = " \t\r\n\f\v";
    auto b = s.find_first_not_of(blank);
    if (b == std::string_view::npos) {
        return {};
    }
    return s.substr(b, s.find_last_not_of(blank) - b + 1);
}

// The last line with something on it, from the end of `text`.
std::string last_words(std::string_view text) {
    // Cuts lines off the back until one is not blank: "a\nb\n\n" loses two empty tails and gives
    // "b".
    while (!text.empty()) {
        auto at = text.rfind('\n');
        std::string_view line = at == std::string_view::npos ? text : text.substr(at + 1);
        if (!trim(line).empty()) {
            return std::string(trim(line));
        }
        text = at == std::string_view::npos ? std::string_view{} : text.substr(0, at);
    }
    return {};
}

}  // namespace

bool running(norvo_lifecycle::setup::CommandRunner const& runner) {
    auto r = runner.run("systemctl", {"--user", "is-active", "--quiet", std::string(unit)});
    // A runner error counts as not running, the same as a non-zero exit.
    return r && r->exit_code == 0;
}

std::expected<bool, std::string> kickstart(norvo_lifecycle::setup::CommandRunner const& runner) {
    auto r = runner.run("systemctl", {"--user", "restart", std::string(unit)});
    if (!r) {
        return std::unexpected(fmt::format("systemctl: {}", r.error()));
    }
    return r->exit_code == 0;
}

std::expected<std::string, std::string> restart_agent(
    norvo_lifecycle::setup::CommandRunner const& runner, std::optional<fs::path> const& home,
    std::optional<fs::path> const& program, fs::path const& config_dir, bool default_config_dir) {
    auto kicked = kickstart(runner);
    if (!kicked) {
        return std::unexpected(kicked.error());
    }
    if (*kicked) {
        return fmt::format("restarted {}", unit);
    }
    std::error_code ec;
    // The `ec` overload does not throw; a file system error reads as no unit file and leads on to
    // setup.
    if (home && fs::exists(*home / ".config/systemd/user" / unit, ec)) {
        // The reload comes first so that systemd knows a unit file written since it last read its
        // units.
        for (auto const& args : {std::vector<std::string>{"--user", "daemon-reload"},
                                 std::vector<std::string>{"--user", "start", std::string(unit)}}) {
            auto r = runner.run("systemctl", args);
            if (!r) {
                return std::unexpected(fmt::format("systemctl: {}", r.error()));
            }
            if (r->exit_code != 0) {
                return std::unexpected(
                    fmt::format("systemctl {} failed: {}", args[1], trim(r->stderr_text)));
            }
        }
        return fmt::format("started {}", unit);
    }
    if (!program) {
        return std::unexpected(std::string("the norvo program is not installed"));
    }
    std::vector<std::string> args;
    if (!default_config_dir) {
        args = {"--config-dir", config_dir.string()};
    }
    args.insert(args.end(), {"setup", "--install-profile", "cli"});
    auto r = runner.run(program->string(), args);
    if (!r) {
        return std::unexpected(fmt::format("norvo setup could not start: {}", r.error()));
    }
    if (r->exit_code != 0) {
        // Standard error goes last, so its final non-blank line wins and standard output counts
        // only when standard error is blank.
        std::string why = last_words(r->stdout_text + "\n" + r->stderr_text);
        return std::unexpected(why.empty() ? std::string("norvo setup did not finish") : why);
    }
    return fmt::format("installed and started {}", unit);
}

}  // namespace norvo_app_host::machine_service
