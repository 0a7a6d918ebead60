// The updater as its own process: the program's exit statuses, and whole updates where the
// fake systemd starts the helper's `run` as a real child.
#include <gtest/gtest.h>
#include <thread>

#include "platform/sys_capture.hpp"
#include "platform/sys_proc.hpp"
#include "updater/tests/support/installation.hpp"

namespace norvo_updater {
namespace {

namespace fs = std::filesystem;
using norvo_update::helper::HelperOutcome;
using testing::Installation;
using testing::read_text;
using S = norvo_update::TransactionState;

// Runs the program to its end and returns its exit status and both output streams. A nonzero
// status is an ordinary result here; only a failure to run or capture the child throws.
norvo_platform::sys::Captured updater(std::filesystem::path const& program,
                                      std::vector<std::string> args,
                                      std::optional<fs::path> fake_bin = std::nullopt) {
    // The child alone gets the fake manager's folder, through env(1).
    std::vector<std::string> argv;
    // env takes leading NAME=value words as variables and runs the first word that is not one, so
    // this must come before the program. Without a folder, env just runs the program.
    if (fake_bin) {
        argv.push_back("NORVO_UPDATER_TEST_BIN=" + fake_bin->native());
    }
    argv.push_back(program.native());
    argv.insert(argv.end(), args.begin(), args.end());
    // The limit of 60 seconds keeps a hung child from blocking the tests for good, and error
    // output must be asked for because the tests compare it.
    auto ran = norvo_platform::sys::capture(
        "/usr/bin/env", argv,
        {.timeout = std::chrono::milliseconds{60'000}, .keep_error_output = true});
    if (!ran) {
        throw std::runtime_error(ran.error().message());
    }
    return *ran;
}

// Waits, within a generous bound, until `done` holds; the tests then look at what it left.
template <class F>
bool eventually(F done) {
    // Up to 3000 looks with 20 ms after each make about a minute. The condition is tried before
    // the first sleep, so one that already holds costs no wait.
    for (int i = 0; i < 3000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    return false;
}

// An empty `err` matches whatever was written, since an empty string is found at position 0.
struct ExitCase {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
};

class UpdaterProgramExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(UpdaterProgramExit, EndsWithTheStatusOfItsOutcome) {
    auto const& c = GetParam();
    auto ran = updater(NORVO_UPDATER_PROGRAM, c.args);
    EXPECT_EQ(ran.exit_code, c.status);
    EXPECT_NE(ran.error_output.find(c.err), std::string::npos) << ran.error_output;
}

// A command line that is refused ends with 2, a command that was understood but failed with 1.
// "ZeroSeconds" names a request that does not exist and still gets the message about the seconds,
// which shows that the limit is checked before the request is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterProgramExit,
    ::testing::Values(ExitCase{"NoArguments", {}, 2, "Usage: norvo-updater"},
                      ExitCase{"Version", {"--version"}, 2, "--version"},
                      ExitCase{"Help", {"help"}, 0, ""},
                      ExitCase{"ZeroSeconds",
                               {"requeue", "/nonexistent/r.json", "--request-id", "r1",
                                "--stale-after-seconds", "0"},
                               1,
                               "Error: stale_after_seconds must be greater than zero\n"},
                      ExitCase{"MissingRequest",
                               {"inspect", "/nonexistent/r.json"},
                               1,
                               "Error: read helper request: "}),
    [](auto const& info) { return info.param.name; });

TEST(UpdaterProgram, InspectOfAnUnreadableJournalPrintsNothing) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    // The request stays, so inspect gets past reading it and fails at the journal. Standard output
    // must still be empty: the request's line is not printed until the journal has been read too.
    fs::remove(inst.journal_path());
    auto ran = updater(NORVO_UPDATER_PROGRAM, {"inspect", inst.request_path().native()});
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_TRUE(ran.output.empty());
    EXPECT_EQ(ran.error_output.rfind("Error: read update journal: ", 0), 0u) << ran.error_output;
}

TEST(UpdaterProgram, LaunchStartsAHelperThatCommitsAndRemovesItsUnit) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    inst.start_service();

    // Launch returns once the unit is started, so `ran` tells only of the start. What the helper
    // did has to be read from the files it leaves.
    auto ran =
        updater(NORVO_UPDATER_TEST_PROGRAM, {"launch", inst.request_path().native()}, inst.bin());

    ASSERT_EQ(ran.exit_code, 0) << ran.error_output;
    EXPECT_EQ(ran.output,
              "launched request=r1 transaction=tx1 manager=systemd "
              "label=norvo-update-tx1.service plist=none\n");
    // The result file is the sign that the helper has settled the update, so the result, journal
    // and live program are read only after it appears.
    ASSERT_TRUE(eventually([&] { return fs::exists(inst.requests() / ".r1.result.json"); }));
    auto result = inst.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, HelperOutcome::succeeded) << result->error.value_or("");
    EXPECT_EQ(result->final_state, S::committed);
    EXPECT_EQ(inst.load().state, S::committed);
    EXPECT_EQ(read_text(inst.live()), read_text(NORVO_TEST_SERVICE_NEW));
    // The helper's unit goes once the helper has ended.
    EXPECT_TRUE(eventually([&] { return !inst.unit_loaded("norvo-update-tx1.service"); }));
    auto const out = read_text(inst.requests() / ".tx1-updater.out.log");
    EXPECT_NE(out.find("updated transaction=tx1 component=machine version=0.1.26"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("cleaned request=r1 manager=systemd owner=norvo-update-tx1.service"),
              std::string::npos)
        << out << read_text(inst.requests() / ".tx1-updater.err.log");
}

TEST(UpdaterProgram, ANewProgramNeverReadyLeavesTheOldOneRunning) {
    Installation inst;
    // This script gives the expected version when asked and exits with 1 otherwise, so it passes
    // for the new release but cannot stay up as a service.
    testing::write_text(inst.staged(),
                        "#!/bin/sh\n[ \"$1\" = --version ] && exec echo norvo 0.1.26\nexit 1\n",
                        testing::program_perms);
    inst.prepare(S::staged_health_checked);
    inst.start_service();

    auto ran =
        updater(NORVO_UPDATER_TEST_PROGRAM, {"launch", inst.request_path().native()}, inst.bin());

    // Still 0, because launch does not wait for the update; the failure shows only in the helper's
    // result.
    ASSERT_EQ(ran.exit_code, 0) << ran.error_output;
    ASSERT_TRUE(eventually([&] { return fs::exists(inst.requests() / ".r1.result.json"); }));
    auto result = inst.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, HelperOutcome::failed);
    EXPECT_EQ(result->final_state, S::rolled_back);
    EXPECT_EQ(read_text(inst.live()), read_text(NORVO_TEST_SERVICE_OLD));
    auto pid = inst.service_pid();
    ASSERT_TRUE(pid);
    // The file's content shows that the old program was put back, this link that it is the one
    // running. For a process whose file has been replaced, Linux adds " (deleted)" to the link,
    // and the comparison would fail.
    EXPECT_EQ(*norvo_platform::sys::readlink("/proc/" + std::to_string(*pid) + "/exe"),
              inst.live().string());
    EXPECT_TRUE(eventually([&] { return !inst.unit_loaded("norvo-update-tx1.service"); }));
    // After a failed update the request stays claimed, and the helper's error log says where.
    EXPECT_NE(read_text(inst.requests() / ".tx1-updater.err.log").find("remains claimed at"),
              std::string::npos);
}

TEST(UpdaterProgram, OfTwoRunsOnOneRequestOnlyOneClaimsIt) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    inst.start_service();
    // Each thread writes its own variable, and both are read only after the joins. Threads are
    // needed because updater() blocks until its child ends.
    norvo_platform::sys::Captured first, second;
    std::thread a([&] {
        first =
            updater(NORVO_UPDATER_TEST_PROGRAM, {"run", inst.request_path().native()}, inst.bin());
    });
    std::thread b([&] {
        second =
            updater(NORVO_UPDATER_TEST_PROGRAM, {"run", inst.request_path().native()}, inst.bin());
    });
    a.join();
    b.join();
    // Either run may win. If both failed, `winner` is the second and its status check fails; if
    // both succeeded, `loser` is the second and the check for 1 fails.
    auto const& winner = first.exit_code == 0 ? first : second;
    auto const& loser = first.exit_code == 0 ? second : first;
    EXPECT_EQ(winner.exit_code, 0) << winner.error_output;
    EXPECT_EQ(loser.exit_code, 1);
    // The loser must stop at the claim itself, before it prints or changes anything, so the result
    // and the journal below are the winner's alone.
    EXPECT_EQ(loser.error_output.rfind("Error: claim helper request: ", 0), 0u)
        << loser.error_output;
    EXPECT_TRUE(loser.output.empty());
    auto result = inst.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, HelperOutcome::succeeded);
    EXPECT_EQ(inst.load().state, S::committed);
}

}  // namespace
}  // namespace norvo_updater
