/*
 * Replaces an app bundle by running system tools and renaming folders, and returns failures as
 * sentences. unpack yields the bundle path that verify checks; swap looks at neither signature nor
 * version, so verify has to come first. swap and put_back share no state in memory: the folder
 * named by prev_of is what links them. restart_window talks to the running window over a Unix
 * socket, then launches the bundle.
 */
#include "update-macos/app_bundle.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/quoted.hpp"
#include "base/utf8.hpp"
#include "base/white_space.hpp"
#include "platform/sys_capture.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_update_macos::app_bundle {

namespace {

namespace fs = std::filesystem;

// Code 2, for example, gives "No such file or directory (os error 2)".
std::string os_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::string os_text(std::error_code const& ec) { return os_text(ec.value()); }

std::string trimmed(std::string_view text) { return std::string(norvo_base::trim_space(text)); }

bool exists_following_links(fs::path const& path) {
    struct stat st {};

    return ::stat(path.c_str(), &st) == 0;
}

// Follows links, so a link to a folder counts; a failed stat reads as no folder.
bool is_folder(fs::path const& path) {
    struct stat st {};

    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A plain rename: it fails across volumes instead of copying, and also when a non-empty folder
// already stands at `to`. Callers therefore clear the target name first.
std::expected<void, std::string> move_to(fs::path const& from, fs::path const& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return std::unexpected(os_text(errno));
    }
    return {};
}

}  // namespace

std::string Command::debug() const {
    std::string out = norvo_base::quoted(program.native());
    for (auto const& a : args) {
        out += ' ';
        out += norvo_base::quoted(a);
    }
    return out;
}

std::expected<std::string, std::string> run(Command const& command) {
    norvo_platform::sys::CaptureOptions options;
    options.output_limit = 16 * 1024 * 1024;
    // Needed by verify, because codesign prints its description of a signature on the standard
    // error.
    options.keep_error_output = true;
    options.pace = [] { return true; };  // no time limit
    auto ran = norvo_platform::sys::capture(command.program, command.args, options);
    if (!ran) {
        return std::unexpected(fmt::format("{}: {}", command.debug(), os_text(ran.error().code)));
    }
    auto text = norvo_base::utf8::lossy(ran->output) + norvo_base::utf8::lossy(ran->error_output);
    // Tested before the exit code, since a process ended by a signal has no exit status of its
    // own. Signal 9 reads "signal: 9 (SIGKILL)"; a number without a known name shows "SIG?".
    if (ran->signal != 0) {
        char const* name = sigabbrev_np(ran->signal);
        return std::unexpected(fmt::format("{} ended with signal: {} (SIG{}): {}", command.debug(),
                                           ran->signal, name != nullptr ? name : "?",
                                           trimmed(text)));
    }
    if (ran->exit_code != 0) {
        return std::unexpected(fmt::format("{} ended with exit status: {}: {}", command.debug(),
                                           ran->exit_code, trimmed(text)));
    }
    return text;
}

std::expected<fs::path, std::string> unpack(fs::path const& archive, fs::path const& destination,
                                            Tools const& tools) {
    auto ran = run({tools.ditto, {"-x", "-k", archive.native(), destination.native()}});
    if (!ran) {
        return std::unexpected(std::move(ran).error());
    }
    auto app = destination / "norvo.app";
    // A successful ditto only shows that the archive was extracted, not that it held a bundle of
    // this name.
    if (!is_folder(app)) {
        return std::unexpected(fmt::format("{} holds no norvo.app", archive.string()));
    }
    return app;
}

std::expected<void, std::string> verify(fs::path const& app, std::string_view expected_version,
                                        Tools const& tools, Signer const& signer) {
    // This proves the bundle intact under some signature; whose signature it is gets settled by
    // the next step.
    if (auto ran = run({tools.codesign, {"--verify", "--deep", "--strict", app.native()}}); !ran) {
        return std::unexpected(std::move(ran).error());
    }
    auto described = run({tools.codesign, {"-dv", app.native()}});
    if (!described) {
        return std::unexpected(std::move(described).error());
    }
    std::vector<std::string> lines;
    std::string_view rest = *described;
    // Splits into trimmed lines: "a\nb" and "a\nb\n" both give "a" and "b", so a missing last
    // newline loses nothing.
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        lines.push_back(trimmed(rest.substr(0, end)));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    for (auto const& wanted :
         {"Identifier=" + signer.bundle_identifier, "TeamIdentifier=" + signer.team_identifier}) {
        // Compares whole lines, because "Identifier=X" is also the tail of "TeamIdentifier=X" and
        // a substring search would confuse the two.
        if (std::find(lines.begin(), lines.end(), wanted) == lines.end()) {
            return std::unexpected(fmt::format("{} is not signed as {}", app.string(), wanted));
        }
    }
    auto version = run(
        {tools.plist_buddy,
         {"-c", "Print :CFBundleShortVersionString", (app / "Contents" / "Info.plist").native()}});
    if (!version) {
        return std::unexpected(std::move(version).error());
    }
    auto const says = trimmed(*version);
    // The texts must be equal once trimmed: "1.2" does not match "1.2.0".
    if (says != expected_version) {
        return std::unexpected(
            fmt::format("{} says {}, not {}", app.string(), says, expected_version));
    }
    if (auto ran = run({tools.spctl, {"-a", "-t", "exec", app.native()}}); !ran) {
        return std::unexpected(std::move(ran).error());
    }
    return {};
}

// "/x/norvo.app" gives "/x/norvo.app.prev", in the same folder, so swapping needs only renames
// there.
fs::path prev_of(fs::path const& app) {
    if (!app.has_filename()) {
        return app / ".prev";
    }
    auto kept = app;
    kept.replace_filename(app.filename().native() + ".prev");
    return kept;
}

std::expected<void, std::string> swap(fs::path const& live, fs::path const& new_app) {
    auto const kept = prev_of(live);
    // An older kept bundle would block the rename below. If it cannot be removed, the live bundle
    // has not been touched yet.
    if (exists_following_links(kept)) {
        std::error_code ec;
        fs::remove_all(kept, ec);
        if (ec) {
            return std::unexpected(fmt::format("remove {}: {}", kept.string(), os_text(ec)));
        }
    }
    // From here until the next rename succeeds, nothing stands at `live`.
    if (auto r = move_to(live, kept); !r) {
        return std::unexpected(fmt::format("keep {}: {}", kept.string(), r.error()));
    }
    // On failure the kept bundle is renamed back; that result is dropped, so the sentence returned
    // tells why the placement failed.
    if (auto r = move_to(new_app, live); !r) {
        (void)move_to(kept, live);
        return std::unexpected(fmt::format("put the new app at {}: {}", live.string(), r.error()));
    }
    return {};
}

std::expected<void, std::string> put_back(fs::path const& live) {
    auto const kept = prev_of(live);
    // Checked before anything moves, so a missing kept bundle leaves the live one where it is.
    if (!is_folder(kept)) {
        return std::unexpected(fmt::format("{} is missing", kept.string()));
    }
    auto const failed = live.parent_path() / ".norvo-app-failed.app";
    std::error_code ignored;
    // Clears what an earlier attempt may have left. An error can be ignored here: a non-empty
    // leftover makes the next rename fail, and that is reported.
    fs::remove_all(failed, ignored);
    if (auto r = move_to(live, failed); !r) {
        return std::unexpected(fmt::format("move {} aside: {}", live.string(), r.error()));
    }
    if (auto r = move_to(kept, live); !r) {
        return std::unexpected(fmt::format("put {} back: {}", kept.string(), r.error()));
    }
    // The old bundle is already back, so a failed clean-up does not change the outcome.
    fs::remove_all(failed, ignored);
    return {};
}

// False means there was no window to ask, and `app` is then not started. An error means that a
// connected window did not agree or that the launch failed.
std::expected<bool, std::string> restart_window(fs::path const& socket, fs::path const& app,
                                                Tools const& tools, Sleep const& sleep) {
    auto const& name = socket.native();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The longest name that passes has 103 bytes. The zero-initialised address supplies the
    // terminator that the memcpy below does not copy.
    if (name.find('\0') != std::string::npos || name.size() >= 104 ||
        name.size() >= sizeof address.sun_path) {
        return false;
    }
    norvo_platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        return false;
    }
    std::memcpy(address.sun_path, name.data(), name.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        return false;
    }
    // Bounds each blocking send or receive to 2 seconds, so a silent window cannot hold the caller
    // forever.
    timeval limit{.tv_sec = 2, .tv_usec = 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    std::string_view const line = "replace\n";
    for (std::size_t sent = 0; sent < line.size();) {
        // May take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer into an
        // error return instead of a SIGPIPE.
        auto n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(fmt::format("ask the window to quit: {}", os_text(errno)));
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[8192];
    for (;;) {
        auto n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of stream, a timeout and other errors all stop the reading; whatever has arrived is
        // then judged as the answer.
        if (n <= 0) {
            break;
        }
        answer.append(buf, static_cast<std::size_t>(n));
        if (auto nl = answer.find('\n'); nl != std::string::npos) {
            answer.resize(nl);
            break;
        }
    }
    fd.reset();
    // Invalid UTF-8 counts as an empty answer, which the comparison below refuses.
    if (!norvo_base::utf8::is_valid(answer)) {
        answer.clear();
    }
    auto const said = trimmed(answer);
    if (said != "replacing") {
        return std::unexpected(
            fmt::format("the window answered {} to replace", norvo_base::quoted(said)));
    }
    // Calling an empty std::function would throw, so a real sleep stands in for it.
    auto const pause =
        sleep ? sleep : Sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    // 40 looks with 250 ms between them make the 10 s limit. A failing stat ends the wait early;
    // running out is no error, and the app is opened all the same.
    for (int waits = 0; waits < 40; ++waits) {
        struct stat st {};

        if (::stat(socket.c_str(), &st) != 0) {
            break;
        }
        pause(std::chrono::milliseconds(250));
    }
    // -g leaves the app behind the current window. What follows --args goes to the app itself, so
    // "--background" must stay last.
    auto opened = run({tools.open, {"-g", app.native(), "--args", "--background"}});
    if (!opened) {
        return std::unexpected(std::move(opened).error());
    }
    return true;
}

}  // namespace norvo_update_macos::app_bundle
