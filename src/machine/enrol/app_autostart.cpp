/*
 * Makes the session's autostart entry for the desktop app agree with the startup policy.
 * `apply_app_autostart` asks `app_start_refusal` first: a refusal leads to removing the entry,
 * otherwise the text from `render_app_autostart` is written, with both paths passed through
 * `exec_word`. Failures are not returned as errors but as a line to show, with its warning flag
 * set.
 */
#include "machine/enrol/app_autostart.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "platform/os_error.hpp"
#include "platform/replace_file.hpp"
#include "platform/sys.hpp"
#include "platform/sys_host.hpp"

namespace norvo_machine::enrol {

namespace {

// One word of the entry's Exec line, written as it is: the desktop entry's quoting and its
// field codes (`%`) are never needed for a path of these characters.
std::expected<std::string, std::string> exec_word(std::string_view what,
                                                  std::filesystem::path const& path) {
    auto const& bytes = path.native();
    // The path is made printable first, since it may be refused for the very reason that it is not
    // UTF-8.
    auto refuse = [&](std::string_view why) {
        return std::unexpected(fmt::format("{} {} cannot be written into an autostart entry ({})",
                                           what, norvo_base::quoted(norvo_base::utf8::lossy(bytes)),
                                           why));
    };
    if (!norvo_base::utf8::is_valid(bytes)) {
        return refuse("it is not UTF-8");
    }
    if (!path.is_absolute()) {
        return refuse("it is not an absolute path");
    }
    // The bytes are taken as unsigned so that letters outside ASCII pass: "é" is 0xC3 0xA9, which
    // as signed values would be negative and count as control characters.
    for (unsigned char c : bytes) {
        if (c < 0x20 || c == 0x7f || c == ' ' || c == '"' || c == '\'' || c == '\\' || c == '%' ||
            c == '$' || c == '`') {
            return refuse("spaces, quotes, `\\`, `%`, `$` or control characters");
        }
    }
    return bytes;
}

}  // namespace

std::filesystem::path app_beside(std::filesystem::path const& norvo) {
    auto beside = norvo.parent_path() / "norvo-app";
    // Fails when there is no such file. The unresolved path is then given back, so that
    // `apply_app_autostart` can name the place where the app is missing.
    if (auto real = norvo_platform::sys::realpath(beside)) {
        return std::move(*real);
    }
    return beside;
}

std::filesystem::path app_autostart_path(std::filesystem::path const& canonical_config) {
    // For `/home/u/.config/norvo` this is `/home/u/.config/autostart/norvo-app.desktop`. The
    // folder must come without a trailing slash, or its parent would be the folder itself.
    return canonical_config.parent_path() / "autostart" / std::string(app_autostart_name);
}

std::optional<std::string_view> app_start_refusal(config::GuiPolicy const& gui) {
    // The order decides which setting is named when several forbid the start: a disabled GUI comes
    // before the other two.
    if (!gui.enabled) {
        return "gui.enabled is false";
    }
    if (!gui.autostart) {
        return "gui.autostart is false";
    }
    if (gui.launch == config::GuiLaunchMode::manual) {
        return "gui.launch is manual";
    }
    return std::nullopt;
}

std::expected<std::string, std::string> render_app_autostart(std::filesystem::path const& app,
                                                             std::filesystem::path const& config) {
    auto program = exec_word("the app's path", app);
    if (!program) {
        return std::unexpected(std::move(program).error());
    }
    auto folder = exec_word("the config folder", config);
    if (!folder) {
        return std::unexpected(std::move(folder).error());
    }
    // Neither word can hold a space, a quote or a `%`, so the Exec line splits into exactly the
    // program and its three arguments.
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=NORVO\n"
        "Comment=The desktop app of NORVO: tray, window, permissions\n"
        "Exec={} --background --config-dir {}\n"
        "Terminal=false\n"
        "NoDisplay=true\n"
        "X-GNOME-Autostart-enabled=true\n",
        *program, *folder);
}

AppStart apply_app_autostart(config::GuiPolicy const& gui, std::filesystem::path const& app,
                             std::filesystem::path const& canonical_config,
                             std::filesystem::path const& config) {
    auto const entry = app_autostart_path(canonical_config);
    if (auto const refusal = app_start_refusal(gui)) {
        // The policy says no: an entry left from before would still start it.
        if (auto removed = norvo_platform::sys::unlink(entry);
            !removed && removed.error().code != ENOENT) {
            // Only a failure to remove an existing entry gets here. ENOENT is the wanted state
            // already and falls through to the plain line below.
            return {true, fmt::format("not started on its own ({} in machine.json), but {} stays "
                                      "({}); remove it",
                                      *refusal, entry.string(),
                                      norvo_platform::os_error_text(removed.error().code))};
        }
        return {false, fmt::format("not started on its own ({} in machine.json); start it with "
                                   "norvo-app",
                                   *refusal)};
    }
    std::error_code ec;
    // Follows links, and is false for a folder or a missing file. An error goes into `ec` instead
    // of being thrown and counts as "not there".
    if (!std::filesystem::is_regular_file(app, ec)) {
        return {true, fmt::format("{} is not there, so nothing starts the desktop app; put "
                                  "norvo-app beside norvo and run norvo setup again",
                                  app.string())};
    }
    // Rendered before the folder is made, so a path that cannot be written leaves the disk
    // untouched.
    auto text = render_app_autostart(app, config);
    if (!text) {
        return {true, fmt::format("not started on its own: {}", text.error())};
    }
    auto const folder = entry.parent_path();
    // A folder that exists already is no error, and the call clears whatever the check above left
    // in `ec`.
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return {true, fmt::format("not started on its own: {}: {}", folder.string(),
                                  norvo_platform::os_error_text(ec.value()))};
    }
    // Replaced whole, a link at the name replaced, not written through; the session reads it.
    if (auto written = norvo_platform::replace_file(entry, *text, {.mode = 0644});
        !written && !written.error().in_place()) {
        // An error whose `in_place()` is true does not count as a failure here; the line below
        // then reports the start as usual.
        return {true, fmt::format("not started on its own: {}", written.error().message())};
    }
    return {false, fmt::format("starts with your desktop session ({}); start it now with "
                               "norvo-app",
                               entry.string())};
}

}  // namespace norvo_machine::enrol
