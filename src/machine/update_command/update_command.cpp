/*
 * Implements the update commands on top of the self-update object, streams and clock in UpdateRun.
 * The plain form checks, then locates the program, asks whether it may be replaced, and installs;
 * the stage form replaces the check with accepting a local folder. The on-demand form asks the
 * running service over control.sock and falls back to the plain form if none runs. In the three
 * updating commands 0 is success, 4 means nothing was installed though a release is at hand, and 1
 * is a failure already printed; returned errors are left for the caller to print.
 */
#include "machine/update_command/update_command.hpp"

#include <chrono>
#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "machine/control_client/client.hpp"
#include "platform/os.hpp"
#include "platform/own_file.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::update_command {

namespace {

using Result = std::expected<int, std::string>;

// Sixteen minutes. The service may download and install before it answers, so a short limit would
// abandon a request that is still making progress.
constexpr auto now_read_timeout = std::chrono::seconds{960};

// Adds context to a lookup failure: an error "not found" becomes "where this program is: not
// found".
std::expected<std::filesystem::path, std::string> program_of(UpdateRun& run) {
    auto path = run.program_path();
    if (!path) {
        return std::unexpected(fmt::format("where this program is: {}", path.error()));
    }
    return path;
}

// Whether status.json says that an installation was recorded at or after `since`.
bool installed_since(std::filesystem::path const& config, std::uint64_t since) {
    auto text = norvo_platform::read_regular_file(config / "status.json");
    // An unreadable file and an absent one both mean that no installation is on record.
    if (!text || !*text) {
        return false;
    }
    // With an error code, parse reports malformed text instead of throwing, so a damaged status
    // file simply counts as no record.
    boost::system::error_code ec;
    auto value = boost::json::parse(**text, ec);
    if (ec || !value.is_object()) {
        return false;
    }
    auto const* update = value.as_object().if_contains("update");
    if (update == nullptr || !update->is_object()) {
        return false;
    }
    auto const* state = update->as_object().if_contains("state");
    auto const* checked = update->as_object().if_contains("checked_at");
    if (state == nullptr || !state->is_string() || state->as_string() != "installed" ||
        checked == nullptr) {
        return false;
    }
    // Boost.JSON parses an integer such as 1000000 as signed and uses the unsigned kind only for
    // values too large for that, so both are accepted. Negative and fractional values are
    // rejected, which also keeps the cast from wrapping.
    std::uint64_t at = 0;
    if (checked->is_uint64()) {
        at = checked->as_uint64();
    } else if (checked->is_int64() && checked->as_int64() >= 0) {
        at = static_cast<std::uint64_t>(checked->as_int64());
    } else {
        return false;
    }
    // Times are whole seconds, so equality must count: an installation can finish in the same
    // second the request was sent.
    return at >= since;
}

// A failure to fetch the release document names the address first ("{url}: connect: ...",
// "{url}: no answer within 30 s", "{url}: HTTP 502"); the others (another update running, a
// document refused) say what to do themselves.
bool names_an_address(std::string_view error) {
    return error.starts_with("https://") || error.starts_with("http://");
}

}  // namespace

// `check` only reports and never installs. The lookup result has two layers: an error if it
// failed, and an empty value if nothing newer is published.
Result update_command(std::filesystem::path const& config, bool check, UpdateRun& run) {
    auto found = run.self.check(config);
    if (!found && !names_an_address(found.error())) {
        return std::unexpected(std::move(found).error());
    }
    if (!found) {
        return std::unexpected(fmt::format(
            "could not check for updates ({}); check the network or proxy and run {} again",
            found.error(), check ? "norvo update --check" : "norvo update"));
    }
    auto const current = run.self.installed();
    if (!*found) {
        run.out << fmt::format("norvo {} is the newest release\n", current);
        return 0;
    }
    auto const& release = **found;
    // Returns before the program path is looked up, so a check still works where that path cannot
    // be determined.
    if (check) {
        run.out << fmt::format("norvo {} is published; this is {}. Install it: norvo update\n",
                               release.version(), current);
        return 4;
    }
    auto program = program_of(run);
    if (!program) {
        return std::unexpected(std::move(program).error());
    }
    // A value here is the reason against installing. It is asked before anything is downloaded,
    // and it is an outcome with status 4 rather than an error.
    if (auto reason = run.self.cannot_install(*program)) {
        run.out << fmt::format("norvo {} is published; this is {}. Not installed: {}\n",
                               release.version(), current, *reason);
        return 4;
    }
    run.out << fmt::format("Downloading norvo {}\n", release.version());
    // Installing can take a while, so the line is pushed out first; otherwise it could sit in the
    // buffer until the work is over.
    run.out.flush();
    auto installed = run.self.install(release, *program);
    if (!installed) {
        return std::unexpected(std::move(installed).error());
    }
    run.out << fmt::format("Installed norvo {} as {} (the previous one is {}.prev)\n", *installed,
                           program->string(), program->string());
    run.out << "A running `norvo run` uses it after its next restart.\n";
    return 0;
}

// Installs from a local folder without asking what is published, so the same version can be
// installed again. The stage has to be accepted first, because the accepted release is what gets
// installed.
Result update_from_command(std::filesystem::path const& config, std::filesystem::path const& stage,
                           bool again, UpdateRun& run) {
    auto accepted = run.self.accept_stage(config, stage, again);
    if (!accepted) {
        return std::unexpected(std::move(accepted).error());
    }
    auto program = program_of(run);
    if (!program) {
        return std::unexpected(std::move(program).error());
    }
    // The same question as in the plain form, but the message names no published version, since
    // none was looked up.
    if (auto reason = run.self.cannot_install(*program)) {
        run.out << fmt::format("Not installed: {}\n", *reason);
        return 4;
    }
    run.out << fmt::format("Installing norvo {} from {}\n", accepted->version(), stage.string());
    run.out.flush();
    auto installed = run.self.install(*accepted, *program);
    if (!installed) {
        return std::unexpected(std::move(installed).error());
    }
    run.out << fmt::format(
        "Installed norvo {}; a running `norvo run` uses it after its next restart.\n", *installed);
    return 0;
}

// A service that answers decides the sentence and the exit code through now_sentence and
// now_exit_code. Without an answer, status.json is the only evidence of what happened.
Result update_now_command(std::filesystem::path const& config, UpdateRun& run) {
    using control_client::CallErrorKind;
    auto client = control_client::Client::connect(config / "control.sock", "norvo update --now");
    if (!client) {
        // Only an absent service leads to a direct update. If one runs but cannot be reached
        // properly, updating behind its back is avoided: a refusal is printed with status 1, and
        // an I/O failure leaves the switch to become a returned error.
        switch (client.error().kind) {
            case CallErrorKind::not_running:
                run.out << "No norvo is running here; updating this program directly\n";
                return update_command(config, false, run);
            case CallErrorKind::tool:
                run.err << fmt::format("norvo: {}\n", client.error().message());
                return 1;
            case CallErrorKind::io:
                break;
        }
        return std::unexpected(fmt::format("cannot establish local control before updating: {}",
                                           client.error().message()));
    }
    // Has to be set before the call, whose read may wait for a whole installation.
    if (auto set = client->io().set_read_timeout(now_read_timeout); !set) {
        return std::unexpected(set.error().message());
    }
    // An installation recorded from this second on answers this request; an older one does
    // not, however recent.
    auto const sent_at = run.unix_now();
    auto answer = client->call("update.check", boost::json::object{});
    if (answer) {
        run.out << run.self.now_sentence(*answer) << '\n';
        return run.self.now_exit_code(*answer);
    }
    auto const& error = answer.error();
    // A tool error is a real answer from the service, so it ends here and status.json is not
    // consulted.
    if (error.kind == CallErrorKind::tool) {
        // The service does not know update.check, so asking again would not help; the user is sent
        // to the plain form, which does not need the service.
        if (error.tool.code == norvo_tools::ErrorCode::unknown_tool) {
            run.err << "norvo: the running program is older and cannot update on request; run "
                       "`norvo update`, then restart it\n";
        } else {
            run.err << fmt::format("norvo: {}\n", error.tool.message);
        }
        return 1;
    }
    // A service that installs a release restarts, and may close the connection first.
    if (installed_since(config, sent_at)) {
        // Reached without an answer but with a fresh record. For a request sent at 1000000, a
        // record at 1000000 succeeds and one at 999970 does not.
        run.out << "Installed a newer release; the program restarts on it now\n";
        return 0;
    }
    run.err << fmt::format(
        "norvo: the program closed the connection before it answered ({}): see `norvo update "
        "--status`\n",
        error.message());
    return 1;
}

// Reads the records and prints them, changing nothing. Missing records get their own wording
// instead of an error, so the result is 0 in each case.
int update_status_command(std::filesystem::path const& config,
                          std::optional<std::filesystem::path> const& log, UpdateRun& run) {
    auto& self = run.self;
    run.out << fmt::format("this program   norvo {}\n", self.installed());
    if (auto status = self.load_status(config)) {
        // Each part of the record is optional. State "failed", version 0.2.0 and error "download
        // failed" without a time give "?: failed 0.2.0 (download failed)".
        std::string line =
            fmt::format("last check     {}: {}",
                        status->checked_at ? self.utc(*status->checked_at) : std::string("?"),
                        status->state.value_or("?"));
        if (status->version) {
            line += " " + *status->version;
        }
        if (status->error) {
            line += " (" + *status->error + ")";
        }
        run.out << line << '\n';
    } else {
        run.out << "last check     none yet by this version\n";
    }
    if (auto next = self.next_check(config)) {
        run.out << fmt::format("next check     {} (or now: norvo update --now)\n", self.utc(*next));
    } else {
        run.out << "next check     unknown: no `norvo run` has scheduled one\n";
    }
    if (auto trial = self.trial(config)) {
        // The 2 and the 5 are literals in this call, not values from the trial record; only the
        // version and the start count come from there.
        run.out << fmt::format(
            "on trial       {}, started {} of {} times; healthy after {} min online\n",
            trial->version, trial->starts, 2, 5);
    } else {
        run.out << "on trial       nothing\n";
    }
    // The line is left out when nothing was skipped, unlike the ones above, which print a
    // placeholder.
    if (auto skipped = self.skipped(config); !skipped.empty()) {
        run.out << fmt::format("skipped        {}\n", fmt::join(skipped, ", "));
    }
    // The service's log is the systemd journal on Linux, where no log file is written.
    if (norvo_platform::built_os == norvo_platform::Os::linux_) {
        run.out << "log            journalctl --user -u norvo-machine | grep update\n";
    } else if (log) {
        // Outside Linux the line needs a log path from the caller and is omitted without one; on
        // Linux a given path is ignored.
        run.out << fmt::format("log            grep 'update' {}\n", log->string());
    }
    return 0;
}

}  // namespace norvo_machine::update_command
