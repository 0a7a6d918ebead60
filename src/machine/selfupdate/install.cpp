/*
 * Puts an accepted release in place of the installed program, either as a single file or together
 * with the desktop app that carries it. Both flows fetch the artifact, run the new program for its
 * version, compare signing requirements, raise the accepted-version record, keep a copy of the old
 * program and open a trial before a rename changes the program. The install lock covers all of
 * this. Failures along the way must drop the staged file, which a destructor does in the app flow
 * and a closure in the single-file flow.
 */
#include "machine/selfupdate/install.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <sys/stat.h>
#include <vector>

#include "base/quoted.hpp"
#include "machine/selfupdate/files.hpp"
#include "machine/selfupdate/state.hpp"
#include "observe/log.hpp"
#include "platform/sys_capture.hpp"
#include "update/digest.hpp"
#include "update/temporary_file.hpp"

namespace norvo_machine::selfupdate {

namespace {

// Text of whitespace alone gives an empty string, which later fails the version comparison like a
// wrong answer.
std::string trimmed(std::string text) {
    auto const first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) {
        return {};
    }
    auto const last = text.find_last_not_of(" \t\r\n\f\v");
    // Both positions are inclusive, hence the one: for two spaces, "ab" and a newline, first is 2,
    // last is 3 and the length is 2.
    return text.substr(first, last - first + 1);
}

}  // namespace

// The digest has two layers: an error when the file could not be read, and an empty value when it
// is absent. Both end as an error here, so a caller never compares an empty requirement.
std::expected<std::string, std::string> DigestSigner::requirement(
    std::filesystem::path const& program) const {
    auto digest = norvo_update::digest_file_if_present(program);
    if (!digest) {
        return std::unexpected(digest.error().message());
    }
    if (!*digest) {
        return std::unexpected(fmt::format("{} has no designated requirement", program.string()));
    }
    // This text carries no certificate clause, so same_signer does not hold two such digests
    // against each other; they differ between any two builds.
    return fmt::format("cdhash H\"{}\"", **digest);
}

// Actually starts the program, so callers run it only after the download's checks have passed.
std::expected<std::string, std::string> run_version(std::filesystem::path const& program) {
    norvo_platform::sys::CaptureOptions options;
    options.timeout = std::chrono::seconds(10);
    auto ran = norvo_platform::sys::capture(program, {"--version"}, options);
    if (!ran) {
        // The error code is an errno value; the timeout gets its own sentence and the others get
        // the system's text.
        if (ran.error().code == ETIMEDOUT) {
            return std::unexpected("no answer within 10 s");
        }
        return std::unexpected(std::string(std::strerror(ran.error().code)));
    }
    // Checked before the exit code, because a killed program has no exit code of its own. Signal 9
    // reads "exit signal: 9 (SIGKILL)"; a number without a name gives "SIG?".
    if (ran->signal != 0) {
        char const* name = sigabbrev_np(ran->signal);
        return std::unexpected(
            fmt::format("exit signal: {} (SIG{})", ran->signal, name != nullptr ? name : "?"));
    }
    if (ran->exit_code != 0) {
        return std::unexpected(fmt::format("exit exit status: {}", ran->exit_code));
    }
    return trimmed(std::move(ran->output));
}

// The requirements are compared only when the installed one names a certificate's organizational
// unit, and then they must match exactly, character for character. An installed program without
// that clause can be followed by any requirement.
std::optional<std::string> same_signer(std::string const& installed, std::string const& next) {
    if (installed.find("certificate leaf[subject.OU]") != std::string::npos && installed != next) {
        return fmt::format(
            "the installed program requires `{}`, the new one `{}`; replacing it "
            "would lose the keychain keys and the privacy grants",
            installed, next);
    }
    return std::nullopt;
}

std::string utc(std::uint64_t unix_seconds) {
    using namespace std::chrono;
    // The calendar of std::chrono reaches about 32,767 years either way.
    constexpr std::uint64_t last = 253402300799ull * 3;
    // The bound is three times the last second of the year 9999, about the year 26,060, so both
    // the signed cast and the calendar year fit.
    if (unix_seconds > last) {
        return std::to_string(unix_seconds);
    }
    sys_seconds const at{seconds(static_cast<std::int64_t>(unix_seconds))};
    // Splits the time into whole days and the rest of the day: 90061 is day 1 plus 3661 seconds
    // and prints as "1970-01-02 01:01 UTC", with the odd second dropped.
    auto const day = floor<days>(at);
    year_month_day const date{day};
    hh_mm_ss const time{at - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       time.hours().count(), time.minutes().count());
}

// Beside the program, so that the final rename stays within one folder and can replace the file in
// one step. The prefix and suffix must keep matching the test in clear_leftovers, or a killed
// install's file would stay.
std::filesystem::path staged_path(std::filesystem::path const& program,
                                  std::string const& version) {
    return program.parent_path() / fmt::format(".norvo-{}.new", version);
}

std::filesystem::path kept_path(std::filesystem::path const& program) {
    // Appends to the file name without a separator or a change of extension: "/opt/norvo" gives
    // "/opt/norvo.prev".
    auto out = program;
    out += ".prev";
    return out;
}

void clear_leftovers(std::filesystem::path const& program, norvo_update::FileSystem const& fs) {
    auto const folder = program.parent_path();
    auto const kept = kept_path(program).filename().native();
    auto const legacy = kept + ".tmp";
    std::error_code ec;
    std::vector<std::filesystem::path> left;
    // An unreadable folder sets the error code and ends the loop, leaving whatever was collected
    // up to then.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        auto const name = it->path().filename().native();
        bool const staged = name.starts_with(".norvo-") && name.ends_with(".new");
        if (!staged && name != legacy && !norvo_update::is_temporary_for(name, kept)) {
            continue;
        }
        // Tested without following links, so a symbolic link or a folder with a matching name is
        // left alone. Paths are collected first and removed after the walk, so the folder does not
        // change under the iterator.
        if (auto st = fs.lstat(it->path()); st && S_ISREG(st->st_mode)) {
            left.push_back(it->path());
        }
    }
    for (auto const& path : left) {
        (void)fs.unlink(path);
    }
}

std::filesystem::path work_folder(std::filesystem::path const& app, std::string const& version) {
    return app.parent_path() / fmt::format(".norvo-update-{}", version);
}

namespace {

namespace desktop = norvo_update_macos::desktop;
namespace bundle = norvo_update_macos::app_bundle;

using Installed = std::expected<std::string, std::string>;

constexpr std::string_view target = "norvo::selfupdate";

// However the app flow ends, its staged program and its work folder go.
class AppLeftovers {
public:
    AppLeftovers(norvo_update::FileSystem const& fs, std::filesystem::path staged,
                 std::filesystem::path work)
        : fs_(fs), staged_(std::move(staged)), work_(std::move(work)) {}

    AppLeftovers(AppLeftovers const&) = delete;
    AppLeftovers& operator=(AppLeftovers const&) = delete;

    // Runs on success too: by then the rename has taken the staged name away, and the failed
    // unlink is ignored.
    ~AppLeftovers() {
        (void)fs_.unlink(staged_);
        // The error-code form keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(work_, ignored);
    }

private:
    // Only a reference, so the file system must outlive the install.
    norvo_update::FileSystem const& fs_;
    std::filesystem::path staged_;
    std::filesystem::path work_;
};

// The app and the program it carries, replaced together.
boost::asio::awaitable<Installed> install_app(std::filesystem::path const& config,
                                              std::filesystem::path const& program,
                                              std::filesystem::path const& app,
                                              Accepted const& accepted, InstallDeps const& deps) {
    auto const& fs = *deps.fs;
    if (!accepted.app) {
        co_return std::unexpected("the release names no app for this Mac");
    }
    auto const& artifact = *accepted.app;
    // Notarization is asked of macOS artifacts only, while the archive format is required on any
    // platform.
    if ((artifact.platform == "macos" && !artifact.notarized) || artifact.format != "app-zip") {
        co_return std::unexpected(
            fmt::format("the release's app {} is not a notarized app-zip", artifact.id));
    }
    auto parsed = norvo_update::release::Version::from_str(accepted.release.version);
    if (!parsed) {
        co_return std::unexpected(parsed.error().message());
    }
    // Printed back from the parsed form, so the paths, the version comparison and the trial all
    // use one spelling.
    auto const version = parsed->to_string();
    if (!app.has_parent_path()) {
        co_return std::unexpected(fmt::format("{} has no folder", app.string()));
    }
    auto const work = work_folder(app, version);
    std::error_code ignored;
    // Starts from an empty folder, so that files of an interrupted attempt at the same version
    // cannot mix with the new app.
    std::filesystem::remove_all(work, ignored);
    if (auto made = fs.mkdir_all(work, 0777); !made) {
        co_return std::unexpected(
            fmt::format("create {}: {}", work.string(), made.error().message()));
    }
    if (!program.has_parent_path()) {
        // The cleanup object does not exist yet, so this exit removes the work folder by hand.
        std::filesystem::remove_all(work, ignored);
        co_return std::unexpected(fmt::format("{} has no folder", program.string()));
    }
    auto const staged = staged_path(program, version);
    // From here each exit, including an exception, removes the staged program and the work folder.
    AppLeftovers leftovers(fs, staged, work);

    auto const archive = work / "app.zip";
    FetchOptions options{accepted.stage, deps.timeout};
    auto fetched = co_await fetch_checked(artifact, options, archive, 0600, fs);
    if (!fetched) {
        co_return std::unexpected(fetched.error());
    }
    auto unpacked = bundle::unpack(archive, work / "unpacked", deps.tools);
    if (!unpacked) {
        co_return std::unexpected(unpacked.error());
    }
    auto const new_app = *unpacked;
    // Has to come before the version call below, which executes a program from inside this bundle.
    if (auto verified = bundle::verify(new_app, version, deps.tools, deps.app_signer); !verified) {
        co_return std::unexpected(verified.error());
    }
    auto const carried = new_app / "Contents" / "Helpers" / "norvo";
    auto answer = deps.version(carried);
    if (!answer) {
        co_return std::unexpected(
            fmt::format("the new app's program does not start: {}", answer.error()));
    }
    // The space after the version keeps "norvo 1.2.30" from passing for 1.2.3. Since the answer
    // was trimmed, it also means that some text must follow the version.
    if (!answer->starts_with(fmt::format("norvo {} ", version))) {
        co_return std::unexpected(fmt::format("the new app's program says {}, not {}",
                                              norvo_base::quoted(*answer), version));
    }
    auto installed_requirement = deps.signer->requirement(program);
    if (!installed_requirement) {
        co_return std::unexpected(installed_requirement.error());
    }
    auto new_requirement = deps.signer->requirement(carried);
    if (!new_requirement) {
        co_return std::unexpected(new_requirement.error());
    }
    if (auto differs = same_signer(*installed_requirement, *new_requirement)) {
        co_return std::unexpected(fmt::format(
            "the new app's program is not signed like the installed one: {}", *differs));
    }
    // Copied while the new app still lies in the work folder, and before anything installed is
    // touched, so a full disk stops the update early.
    if (auto copied = files::copy_durably(carried, staged, fs); !copied) {
        co_return std::unexpected(copied.error());
    }
    // The last step before the installed app changes. The record only rises, so it stays raised
    // even if a later step fails.
    if (auto recorded = record_accepted(config, accepted.release.metadata_version, fs); !recorded) {
        co_return std::unexpected(recorded.error());
    }
    if (auto swapped = bundle::swap(app, new_app); !swapped) {
        co_return std::unexpected(swapped.error());
    }
    // From here a failure puts the old app back, so that the app and the program stay of one
    // release.
    auto undo = [&](std::string text) -> Installed {
        (void)bundle::put_back(app);
        return std::unexpected(std::move(text));
    };
    // Copied rather than moved, so the program's own path stays filled until the rename replaces
    // it.
    auto const kept = kept_path(program);
    if (auto copied = files::copy_durably(program, kept, fs); !copied) {
        co_return undo(fmt::format("replace {}: {}", program.string(), copied.error()));
    }
    // The trial is open before the program changes, as in the single-file flow.
    if (auto opened = record::begin_trial(config, version, app.string(), fs); !opened) {
        (void)record::end_trial(config);
        co_return undo(opened.error());
    }
    // The staged file replaces the program in one step. On failure the trial is closed before the
    // old app is put back.
    if (auto renamed = fs.rename(staged, program); !renamed) {
        (void)record::end_trial(config);
        co_return undo(fmt::format("replace {}: {}", program.string(), renamed.error().message()));
    }
    (void)files::sync_folder_of(program, fs);
    // App and program are both in place by now, so a failure here is only logged and the install
    // still succeeds. A false answer means no restart took place and logs nothing.
    auto restarted = bundle::restart_window(config / "app.sock", app, deps.tools, deps.sleep);
    if (!restarted) {
        NORVO_WARN(target, "the window was not restarted; it runs the new app when reopened",
                   {"error", restarted.error()});
    } else if (*restarted) {
        NORVO_INFO(target, "the window restarted on the new app");
    }
    co_return version;
}

}  // namespace

// Takes its arguments by value because a coroutine may outlive the caller's expressions;
// install_app can borrow them by reference since it is awaited from this frame.
boost::asio::awaitable<std::expected<std::string, std::string>> install(
    std::filesystem::path config, std::filesystem::path program, Accepted accepted,
    InstallDeps deps) {
    using Result = std::expected<std::string, std::string>;
    auto const& fs = *deps.fs;
    auto const kind = deps.layout(program);
    if (auto const* deferred = std::get_if<desktop::Deferred>(&kind)) {
        co_return std::unexpected(deferred->sentence);
    }
    // Stands before the split, so the app flow also needs a notarized program artifact on macOS.
    if (accepted.machine.platform == "macos" && !accepted.machine.notarized) {
        co_return std::unexpected("macOS update payload lacks notarization evidence");
    }
    // One install at a time: another one's staged file, kept copy and trial are its own.
    std::optional<InstallLock> own_lock;
    if (!deps.lock) {
        auto taken = InstallLock::take(config);
        if (!taken) {
            co_return std::unexpected(std::move(taken).error());
        }
        // Lives in the coroutine's frame and is therefore held across the downloads until the
        // install ends. A lock passed in by the caller is held the same way through the
        // dependencies.
        own_lock.emplace(std::move(*taken));
    }
    if (auto const* app = std::get_if<desktop::DesktopApp>(&kind)) {
        auto const app_path = app->app;
        auto done = co_await install_app(config, program, app_path, accepted, deps);
        co_return done;
    }
    auto parsed = norvo_update::release::Version::from_str(accepted.release.version);
    if (!parsed) {
        co_return std::unexpected(parsed.error().message());
    }
    auto const version = parsed->to_string();
    if (!program.has_parent_path()) {
        co_return std::unexpected(fmt::format("{} has no folder", program.string()));
    }
    // Only correct under the lock, because the name patterns would also match the staged file of
    // another running install.
    clear_leftovers(program, fs);
    auto const staged = staged_path(program, version);
    FetchOptions options{accepted.stage, deps.timeout};
    // Executable from the start, since the version call below runs the file. A failed fetch
    // removes its own file, so the exit after it needs no cleanup.
    auto fetched = co_await fetch_checked(accepted.machine, options, staged, 0755, fs);
    if (!fetched) {
        co_return std::unexpected(fetched.error());
    }
    // From here every failure before the replacing rename removes the staged file.
    auto refuse = [&](std::string text) -> Result {
        (void)fs.unlink(staged);
        return std::unexpected(std::move(text));
    };
    auto answer = deps.version(staged);
    if (!answer) {
        co_return refuse(fmt::format("the downloaded program does not start: {}", answer.error()));
    }
    // The same prefix rule as in the app flow, trailing space included.
    if (!answer->starts_with(fmt::format("norvo {} ", version))) {
        co_return refuse(fmt::format("the downloaded program says {}, not {}",
                                     norvo_base::quoted(*answer), version));
    }
    auto installed_requirement = deps.signer->requirement(program);
    if (!installed_requirement) {
        co_return refuse(installed_requirement.error());
    }
    auto new_requirement = deps.signer->requirement(staged);
    if (!new_requirement) {
        co_return refuse(
            fmt::format("the downloaded program is not signed like the installed "
                        "one: {}",
                        new_requirement.error()));
    }
    if (auto differs = same_signer(*installed_requirement, *new_requirement)) {
        co_return refuse(fmt::format(
            "the downloaded program is not signed like the installed one: {}", *differs));
    }
    // The layout may have changed while the program was fetched and checked.
    if (!std::holds_alternative<desktop::SingleFile>(deps.layout(program))) {
        co_return refuse(std::string(desktop::layout_unknown));
    }
    // Placed after the last check, so a refused download does not raise the record.
    if (auto recorded = record_accepted(config, accepted.release.metadata_version, fs); !recorded) {
        co_return refuse(recorded.error());
    }
    auto const kept = kept_path(program);
    // The copy is built under a temporary name, so a failure here leaves the previously kept
    // program as it was.
    if (auto copied = files::copy_durably(program, kept, fs); !copied) {
        co_return refuse(fmt::format("keep {}: {}", kept.string(), copied.error()));
    }
    // The trial is open before the program changes: a loss of power in between leaves a trial
    // of a version that does not run, which the next start ends.
    if (auto opened = record::begin_trial(config, version, std::nullopt, fs); !opened) {
        (void)record::end_trial(config);
        co_return refuse(opened.error());
    }
    // The program's path holds the old file or the new one at each moment. A process already
    // running keeps executing the old file until it restarts.
    if (auto renamed = fs.rename(staged, program); !renamed) {
        (void)record::end_trial(config);
        co_return refuse(
            fmt::format("replace {}: {}", program.string(), renamed.error().message()));
    }
    (void)files::sync_folder_of(program, fs);
    // The rename has used up the staged file, so nothing is left to remove.
    co_return version;
}

}  // namespace norvo_machine::selfupdate
