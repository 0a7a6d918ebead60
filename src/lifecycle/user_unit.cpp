#include "lifecycle/user_unit.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sstream>
#include <system_error>

#include "base/quoted.hpp"
#include "base/result.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "platform/os_error.hpp"
#include "platform/own_file.hpp"
#include "platform/replace_file.hpp"
#include "platform/sys.hpp"

namespace norvo_lifecycle::setup {
namespace {

constexpr std::string_view unit_template =
    "[Unit]\n"
    "Description=norvo v2 machine link\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "@NORVO_USER_DIRECTIVE@\n"
    "ExecStart=@NORVO_EXECUTABLE@ run --config-dir @NORVO_CONFIG_DIR@\n"
    "Restart=@NORVO_RESTART@\n"
    "RestartSec=5\n"
    "NoNewPrivileges=true\n"
    // The service holds each run's processes in a cgroup of its own below the service's.
    "Delegate=yes\n"
    "\n"
    "[Install]\n"
    "WantedBy=@NORVO_WANTED_BY@\n";

void replace(std::string& text, std::string_view placeholder, std::string_view value) {
    auto at = text.find(placeholder);
    if (at != std::string::npos) {
        text.replace(at, placeholder.size(), value);
    }
}

std::string joined(std::vector<std::string> const& args) {
    std::string out;
    for (auto const& a : args) {
        if (!out.empty()) {
            out += ' ';
        }
        out += a;
    }
    return out;
}

}  // namespace

std::string SetupError::message() const {
    if (auto const* w = std::get_if<Write>(&v)) {
        return fmt::format("{}: {}", w->path.string(), w->source);
    }
    if (auto const* u = std::get_if<Unquotable>(&v)) {
        auto text = fmt::format("{} {} cannot be written into a systemd unit ({})", u->what,
                                norvo_base::quoted(u->value), u->why);
        if (!u->remedy.empty()) {
            text += "; " + u->remedy;
        }
        return text;
    }
    auto const& s = std::get<Systemctl>(v);
    return fmt::format("systemctl --user {}: {}", s.args, s.reason);
}

SetupResult<std::string> word(std::string_view what, std::filesystem::path const& path) {
    auto const& bytes = path.native();
    // The program and the folder can be moved to a path the unit can hold; `fit` says what
    // such a path is.
    auto refuse = [&](std::string_view why, std::string_view fit = {}) -> SetupResult<std::string> {
        std::string remedy;
        if (!fit.empty()) {
            remedy = what == "the program path"
                         ? fmt::format(
                               "move norvo to a folder whose path {}, such as "
                               "~/.local/bin, and run it from there",
                               fit)
                         : fmt::format("name a config folder whose path {} with --config-dir", fit);
        }
        return std::unexpected(
            SetupError{SetupError::Unquotable{std::string(what), norvo_base::utf8::lossy(bytes),
                                              std::string(why), std::move(remedy)}});
    };
    if (!norvo_base::utf8::is_valid(bytes)) {
        return refuse("it is not UTF-8", "is UTF-8");
    }
    bool const unquotable = bytes.empty() || norvo_base::find_space(bytes).second != 0 ||
                            bytes.find_first_of("\"'\\%$") != std::string::npos;
    if (unquotable) {
        return refuse("spaces, quotes or `%`", "has none of them");
    }
    if (!path.is_absolute()) {
        return refuse("it is not an absolute path");
    }
    return bytes;
}

SetupResult<std::string> render_user_unit(std::filesystem::path const& executable,
                                          std::filesystem::path const& config) {
    std::string text(unit_template);
    replace(text, "@NORVO_USER_DIRECTIVE@\n", "");
    replace(text, "@NORVO_EXECUTABLE@", NORVO_TRY(word("the program path", executable)));
    replace(text, "@NORVO_CONFIG_DIR@", NORVO_TRY(word("the config folder", config)));
    replace(text, "@NORVO_RESTART@", "on-failure");
    replace(text, "@NORVO_WANTED_BY@", "default.target");
    return text;
}

SetupResult<void> systemctl(CommandRunner const& runner, std::vector<std::string> const& args) {
    std::vector<std::string> full{"--user"};
    full.insert(full.end(), args.begin(), args.end());
    auto outcome = runner.run("systemctl", full);
    if (!outcome) {
        return std::unexpected(SetupError{SetupError::Systemctl{joined(args), outcome.error()}});
    }
    if (outcome->exit_code != 0) {
        auto reason = norvo_base::utf8::lossy(outcome->stderr_text);
        return std::unexpected(SetupError{
            SetupError::Systemctl{joined(args), std::string(norvo_base::trim_space(reason))}});
    }
    return {};
}

SetupResult<bool> install_user_unit(CommandRunner const& runner,
                                    std::filesystem::path const& folder, std::string_view text) {
    auto const file = folder / unit_name;
    // Read without waiting on what is there: a FIFO at the unit's name cannot hang the set-up,
    // and anything but a regular file counts as not the same, to be replaced below.
    auto old = norvo_platform::read_regular_file(file);
    if (old && *old && **old == text) {
        NORVO_TRY(systemctl(runner, {"enable", "--now", std::string(unit_name)}));
        return true;
    }
    if (auto st = norvo_platform::sys::lstat(file); st && S_ISDIR(st->st_mode)) {
        return std::unexpected(SetupError{SetupError::Write{
            file,
            "a folder is where the unit file belongs; move it away and run norvo setup "
            "again"}});
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(
            SetupError{SetupError::Write{folder, norvo_platform::os_error_text(ec.value())}});
    }
    // Replaced whole: a link at the unit's name is replaced, not written through. The service
    // manager reads the file, so it is not private. A unit in place but not flushed still runs.
    if (auto written = norvo_platform::replace_file(file, text, {.mode = 0644});
        !written && !written.error().in_place()) {
        return std::unexpected(SetupError{
            SetupError::Write{file, norvo_platform::os_error_text(written.error().error.code)}});
    }
    NORVO_TRY(systemctl(runner, {"daemon-reload"}));
    NORVO_TRY(systemctl(runner, {"enable", std::string(unit_name)}));
    NORVO_TRY(systemctl(runner, {"restart", std::string(unit_name)}));
    return false;
}

std::filesystem::path launch_agent_plist(std::filesystem::path const& home) {
    return home / "Library" / "LaunchAgents" / fmt::format("{}.plist", launchd_label);
}

std::expected<void, std::string> restart_service(CommandRunner const& runner) {
    auto outcome = runner.run("systemctl", {"--user", "restart", std::string(unit_name)});
    if (!outcome) {
        return std::unexpected(outcome.error());
    }
    if (outcome->exit_code != 0) {
        return std::unexpected(
            std::string(norvo_base::trim_space(norvo_base::utf8::lossy(outcome->stderr_text))));
    }
    return {};
}

}  // namespace norvo_lifecycle::setup
