/*
 * Drives the updater's `run` against an `Installation` built anew for each case, and judges it by
 * what remains: journal state, published result, live and backup programs, printed output and the
 * log of systemctl calls. A case first arranges the program files, journal and request, starts the
 * service if the update must take over a running one, and then runs the request. Apply cases begin
 * from a journal in `staged_health_checked`; recover cases begin from a journal and files that
 * look like an interrupted update. Two tables cover early refusals and recovery decisions, and the
 * last test repeats a whole apply with one file-system step failing each time.
 */
#include <gtest/gtest.h>

#include "base/testing/files.hpp"
#include "lifecycle/instance_lock.hpp"
#include "platform/sys_capture.hpp"
#include "platform/sys_proc.hpp"
#include "updater/commands.hpp"
#include "updater/tests/support/installation.hpp"

namespace norvo_updater {
namespace {

using norvo_update::helper::HelperAction;
using norvo_update::helper::HelperOutcome;
using testing::Installation;
using testing::read_text;
using S = norvo_update::TransactionState;

// Uses the context exactly as the installation supplies it. A test that must change the context
// first, such as the one that swaps in a failing file system, calls `run` itself.
Outcome run_request(Installation& inst) {
    auto context = inst.context();
    return run(context, norvo_updater::Run{inst.request_path()});
}

// Matches a substring within a single line. An empty list gives false, so a negative check with
// this also passes when the log holds no calls at all.
bool contains(std::vector<std::string> const& lines, std::string const& part) {
    for (auto const& line : lines) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// On Linux this link names the file the process was started from, and a process whose file has
// been replaced no longer reads as the plain live path. Equality with the live path therefore
// shows that the service runs the file now standing there. An unreadable link gives an empty
// string, which fails such a comparison.
std::string program_of(int pid) {
    auto target = norvo_platform::sys::readlink("/proc/" + std::to_string(pid) + "/exe");
    return target ? *target : std::string();
}

TEST(UpdaterRun, AppliesTheStagedProgramAndCommits) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    inst.start_service();
    // Kept so that a restart can be told from a service that was left running: the process after
    // the update must have another pid.
    auto const before = inst.service_pid();
    ASSERT_TRUE(before);

    auto ran = run_request(inst);

    // The streamed message is evaluated only when the assertion fails, so `error()` is not asked
    // of a successful run.
    ASSERT_TRUE(ran) << ran.error() << inst.err();
    EXPECT_EQ(inst.load().state, S::committed);
    // The two macros are paths of test programs, so these checks compare file contents: the new
    // program is live and the one it replaced is at the backup path.
    EXPECT_EQ(read_text(inst.live()), read_text(NORVO_TEST_SERVICE_NEW));
    EXPECT_EQ(read_text(inst.backup()), read_text(NORVO_TEST_SERVICE_OLD));
    auto result = inst.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, HelperOutcome::succeeded);
    EXPECT_EQ(result->final_state, S::committed);
    EXPECT_FALSE(result->error);
    EXPECT_EQ(inst.out(), "updated transaction=tx1 component=machine version=0.1.26 live=" +
                              inst.live().string() + " backup=" + inst.backup().string() + "\n");
    auto const after = inst.service_pid();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
    EXPECT_EQ(program_of(*after), inst.live().string());
    EXPECT_TRUE(contains(inst.log("systemctl"), "stop norvo-machine.service"));
    // The request stays claimed; a run needs no launch record.
    EXPECT_TRUE(std::filesystem::exists(inst.requests() / ".r1.claimed"));
    EXPECT_FALSE(std::filesystem::exists(inst.request_path()));
}

// The manager names a main process that has ended by the time its program is looked at (a
// crashing program under load): the unit is looked at again, not refused as another program's.
TEST(UpdaterRun, AMainProcessThatEndsAsItIsLookedAtIsLookedAtAgain) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    inst.start_service();
    testing::write_text(inst.bin() / "show-ended", "1\n", std::filesystem::perms(0644));

    auto ran = run_request(inst);

    ASSERT_TRUE(ran) << ran.error() << inst.err();
    EXPECT_EQ(inst.load().state, S::committed);
    EXPECT_EQ(read_text(inst.live()), read_text(NORVO_TEST_SERVICE_NEW));
    // The file held 1 before the run. Finding 0 shows that the ended process really was reported
    // once, so the test cannot pass without meeting the case.
    EXPECT_EQ(read_text(inst.bin() / "show-ended"), "0\n");
}

// The script answers `--version` with 0.1.26, which gets it through the staged health check, and
// exits 1 for anything else. The failure thus comes after the old program has been swapped out,
// which is the point where a rollback has to put it back.
TEST(UpdaterRun, ANewProgramThatNeverBecomesReadyIsRolledBack) {
    Installation inst;
    // Answers its version, but ends at once under the manager.
    testing::write_text(inst.staged(),
                        "#!/bin/sh\n[ \"$1\" = --version ] && exec echo norvo 0.1.26\nexit 1\n",
                        testing::program_perms);
    inst.prepare(S::staged_health_checked);
    inst.start_service();

    auto ran = run_request(inst);

    // A rollback that works is still a failed run: the error is the readiness failure, and the
    // published result pairs `failed` with `rolled_back`.
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().find("post-restart readiness failed: systemd readiness did not converge "
                               "after 20 attempts"),
              std::string::npos)
        << ran.error();
    EXPECT_EQ(inst.load().state, S::rolled_back) << inst.err();
    EXPECT_EQ(read_text(inst.live()), read_text(NORVO_TEST_SERVICE_OLD));
    auto result = inst.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, HelperOutcome::failed);
    EXPECT_EQ(result->final_state, S::rolled_back);
    ASSERT_TRUE(result->error);
    EXPECT_EQ(*result->error, ran.error());
    auto const pid = inst.service_pid();
    ASSERT_TRUE(pid);
    // The live file was just shown to hold the old bytes, so this proves that the old program is
    // running again and not merely restored on disk.
    EXPECT_EQ(program_of(*pid), inst.live().string());
    EXPECT_NE(inst.err().find("norvo-updater: request r1 remains claimed at "), std::string::npos);
}

// Ownership goes by the path of the running program, not by its contents. The check comes before
// the stop, so a mismatch leaves the other program running and the live file unreplaced.
TEST(UpdaterRun, AUnitRunningAnotherProgramIsNeverStopped) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    // The unit runs the same bytes, but from another file than the one the update replaces.
    testing::write_text(inst.bin() / ("unit." + inst.unit) / "exec", NORVO_TEST_SERVICE_OLD,
                        std::filesystem::perms(0644));
    inst.start_service();

    auto ran = run_request(inst);

    ASSERT_FALSE(ran);
    // Kept without the outer prefix because the text is expected in two forms: the journal stores
    // it bare, while the run's error has "apply update transaction: " in front.
    std::string const refusal =
        "owner handoff: quiesce failed: systemd unit "
        "`norvo-machine.service` is not owned by the expected program " +
        inst.live().string();
    EXPECT_EQ(ran.error(), "apply update transaction: " + refusal);
    auto const journal = inst.load();
    // Nothing was activated, yet the state is `failed` and not `rolled_back`. A later recovery of
    // such a journal asks for manual intervention, as the "Failed" row of the recovery table
    // shows.
    EXPECT_EQ(journal.state, S::failed);
    EXPECT_EQ(journal.failure, refusal);
    // Only a stop is ruled out here; the unit may have been queried, so the log need not be empty.
    EXPECT_FALSE(contains(inst.log("systemctl"), "stop "));
    EXPECT_EQ(read_text(inst.live()), read_text(NORVO_TEST_SERVICE_OLD));
    EXPECT_FALSE(std::filesystem::exists(inst.backup()));
}

TEST(UpdaterRun, ABusyLockPublishesAFailedResult) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    // The handle stays in a local until the test ends, so the lock is still held while the run
    // tries to take it. The run reports it as another process's although this same process holds
    // it.
    auto held = norvo_lifecycle::InstanceLock::try_acquire(
        inst.lock(), norvo_lifecycle::LockMetadata{.component = "other", .pid = 1});
    ASSERT_TRUE(held);

    auto ran = run_request(inst);

    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "update/reconcile lock is already owned by another process");
    auto result = inst.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, HelperOutcome::failed);
    // The run was turned away before it changed the journal, so the result repeats the state that
    // the journal already had.
    EXPECT_EQ(result->final_state, S::staged_health_checked);
    // Compares an optional with a string, which also fails if the result carries no error.
    EXPECT_EQ(result->error, ran.error());
    EXPECT_TRUE(inst.log("systemctl").empty());
}

TEST(UpdaterRun, ARequestClaimedByAnotherRunIsLeftAlone) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    // Claims the request ahead of the run, as a competing updater would.
    ASSERT_TRUE(inst.store().claim());

    auto ran = run_request(inst);

    ASSERT_FALSE(ran);
    // `rfind` with position 0 tests for a prefix; what follows the prefix is left open.
    EXPECT_EQ(ran.error().rfind("claim helper request: ", 0), 0u) << ran.error();
    // No result may appear, not even a failed one. Publication is refused once a result exists, so
    // one written here would keep the run that holds the claim from publishing its own.
    EXPECT_FALSE(std::filesystem::exists(inst.requests() / ".r1.result.json"));
    EXPECT_EQ(inst.load().state, S::staged_health_checked);
}

TEST(UpdaterRun, AMissingJournalPublishesAFailedResultWithoutAFinalState) {
    Installation inst;
    inst.prepare(S::staged_health_checked);
    // Removed after `prepare`, so the request is still valid and can be claimed, and the first
    // thing to fail is reading the journal.
    std::filesystem::remove(inst.journal_path());
    auto ran = run_request(inst);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().rfind("read update journal: ", 0), 0u) << ran.error();
    auto result = inst.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, HelperOutcome::failed);
    // With no journal there is no state to report, so the field stays empty instead of naming a
    // made-up one.
    EXPECT_FALSE(result->final_state);
}

TEST(UpdaterRun, TheCopyADesktopAppCarriesIsNotAppliedAlone) {
    std::string const why =
        "~/.local/bin/norvo is the copy the NORVO app carries; the app and the program update "
        "together, not as a single file";
    Installation inst;
    inst.refuse_single_file(why);
    inst.prepare(S::staged_health_checked);
    auto ran = run_request(inst);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), why);
    // The refusal comes before the journal moves and before systemctl is called, so the staged
    // update stays as it was.
    EXPECT_EQ(inst.load().state, S::staged_health_checked);
    EXPECT_TRUE(inst.log("systemctl").empty());

    // A recovery of the same installation is not held back.
    Installation again;
    again.refuse_single_file(why);
    again.prepare(S::staged, HelperAction::recover);
    EXPECT_TRUE(run_request(again));
    EXPECT_EQ(again.load().state, S::rolled_back);
}

// One row for each check that must fail before the service is handed over.
struct Refusal {
    std::string name;
    // Both the state the journal starts in and the one it must still have after the refusal.
    S state;
    std::string staged_text;  // empty: the 0.1.26 service
    std::string message;      // how the error begins
};

class UpdaterApplyRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(UpdaterApplyRefusal, FailsBeforeTheOwnerIsTouched) {
    auto const& c = GetParam();
    Installation inst;
    if (!c.staged_text.empty()) {
        testing::write_text(inst.staged(), c.staged_text, testing::program_perms);
    }
    inst.prepare(c.state);
    auto ran = run_request(inst);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().rfind(c.message, 0), 0u) << ran.error();
    EXPECT_EQ(inst.load().state, c.state);
    // An empty log means that the unit was not even queried, which is stricter than finding no
    // stop.
    EXPECT_TRUE(inst.log("systemctl").empty());
    auto result = inst.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, HelperOutcome::failed);
    EXPECT_EQ(result->final_state, c.state);
}

// The two scripts fail at different points: "OtherVersion" exits with 0 but prints 0.1.24, so the
// comparison of versions refuses it, while "FailingProgram" exits with 3, so the health check
// itself fails. The row names become part of the test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterApplyRefusal,
    ::testing::Values(Refusal{"WrongState", S::quiesce_requested, "",
                              "apply helper requires staged_health_checked, got QuiesceRequested"},
                      Refusal{"OtherVersion", S::staged_health_checked,
                              "#!/bin/sh\necho norvo 0.1.24\n",
                              "staged helper artifact did not report expected version \"0.1.26\""},
                      Refusal{"FailingProgram", S::staged_health_checked,
                              "#!/bin/sh\necho broken >&2\nexit 3\n",
                              "staged health check: health check failed at "}),
    [](auto const& info) { return info.param.name; });

struct Recovery {
    std::string name;
    S state;
    // Whether a backup stood there before this update: false means that the update made it itself,
    // true that it was found there, and empty that the journal does not say.
    std::optional<bool> backup_preexisting;
    bool live_is_new;     // the live file is the staged program
    bool backup_is_old;   // the old program stands at the backup path
    std::string outcome;  // the printed outcome, or empty when the recovery fails
    // Empty when the run must succeed. The "Failed" row sets both this and `outcome`: the outcome
    // is printed and the run still returns an error.
    std::string error;    // the run's error
    S final_state;
    // Whether any systemctl call is expected in the log.
    bool owner_touched;
};

class UpdaterRecover : public ::testing::TestWithParam<Recovery> {};

TEST_P(UpdaterRecover, SettlesTheJournalAsTheTableSays) {
    auto const& c = GetParam();
    Installation inst;
    // Built by hand instead of with `prepare`, because the backup fact has to be in the journal
    // before it is saved.
    auto journal = inst.journal(c.state);
    journal.backup_preexisting = c.backup_preexisting;
    inst.save(journal);
    inst.publish(inst.request(HelperAction::recover));
    // The backup must be copied before the live file is overwritten below; in the other order it
    // would hold the new program.
    if (c.backup_is_old) {
        testing::copy_program(inst.live(), inst.backup());
    }
    if (c.live_is_new) {
        testing::copy_program(inst.staged(), inst.live());
    }

    auto ran = run_request(inst);

    if (c.error.empty()) {
        EXPECT_TRUE(ran) << ran.error() << inst.err();
    } else {
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error(), c.error);
    }
    if (!c.outcome.empty()) {
        EXPECT_EQ(inst.out(),
                  "recovered transaction=tx1 component=machine outcome=" + c.outcome + "\n");
    }
    EXPECT_EQ(inst.load().state, c.final_state);
    EXPECT_EQ(!inst.log("systemctl").empty(), c.owner_touched);
    auto result = inst.result();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->final_state, c.final_state);
    // Rows that roll back without touching the unit are left out. This test does not start the
    // service, so a pid found here comes from the recovery having started it.
    if (c.final_state == S::rolled_back && c.owner_touched) {
        EXPECT_EQ(read_text(inst.live()), read_text(NORVO_TEST_SERVICE_OLD));
        auto pid = inst.service_pid();
        ASSERT_TRUE(pid);
        EXPECT_EQ(program_of(*pid), inst.live().string());
    }
}

// An activation stopped between the backup link and the rename: the live file is the old
// program under two names, with the new one's copy beside it. Recovery keeps one old program.
TEST(UpdaterRecoverLinkedNotRenamed, LeavesOnlyTheOldProgram) {
    Installation inst;
    auto journal = inst.journal(S::activation_started);
    journal.backup_preexisting = false;
    inst.save(journal);
    inst.publish(inst.request(HelperAction::recover));
    // A hard link, not a copy as in the table: both names lead to the same file. The false
    // `backup_preexisting` marks the backup name as this update's own.
    std::filesystem::create_hard_link(inst.live(), inst.backup());
    testing::copy_program(inst.staged(), inst.live().parent_path() / "norvo.new-tx1");

    auto ran = run_request(inst);

    ASSERT_TRUE(ran) << ran.error() << inst.err();
    EXPECT_EQ(inst.out(), "recovered transaction=tx1 component=machine outcome=RolledBack\n");
    EXPECT_EQ(inst.load().state, S::rolled_back);
    EXPECT_EQ(read_text(inst.live()), read_text(NORVO_TEST_SERVICE_OLD));
    // The live name must be the only one left in the directory, so the unused copy with the
    // transaction id in its name has to be gone too.
    EXPECT_EQ(norvo_base::testing::names_in(inst.live().parent_path()),
              std::vector<std::string>{"norvo"});
    auto pid = inst.service_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(program_of(*pid), inst.live().string());
}

std::string const manual = "update recovery requires manual intervention";

// With a new live file and an old backup, the backup fact decides: false ("OwnBackupRolledBack")
// restores the backup, while empty ("NoBackupFact") and true ("ForeignBackupAmbiguous") are
// refused, since the backup cannot be tied to this update. Without a backup, an old live file only
// needs its service back, but a new one leaves nothing to restore. A refused recovery keeps its
// state and does not call systemctl. "Staged" closes without touching the unit; "QuiesceRequested"
// touches it, since the service may already have been stopped.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterRecover,
    ::testing::Values(
        Recovery{"Committed", S::committed, false, true, false, "AlreadyTerminal", "", S::committed,
                 false},
        Recovery{"RolledBack", S::rolled_back, false, false, false, "AlreadyTerminal", "",
                 S::rolled_back, false},
        Recovery{"Failed", S::failed, false, false, false, "RequiresManualIntervention", manual,
                 S::failed, false},
        Recovery{"Staged", S::staged, std::nullopt, false, false, "RolledBack", "", S::rolled_back,
                 false},
        Recovery{"QuiesceRequested", S::quiesce_requested, std::nullopt, false, false, "RolledBack",
                 "", S::rolled_back, true},
        Recovery{"NoBackupFact", S::activation_started, std::nullopt, true, true, "",
                 "recover update transaction: recovery: journal has no backup ownership fact; "
                 "manual recovery is required",
                 S::activation_started, false},
        Recovery{"OwnBackupRolledBack", S::activation_complete, false, true, true, "RolledBack", "",
                 S::rolled_back, true},
        Recovery{"NoBackupButOldLive", S::activation_started, false, false, false, "RolledBack", "",
                 S::rolled_back, true},
        Recovery{"NoBackupAndNewLive", S::owner_restart_requested, false, true, false, "",
                 "recover update transaction: recovery: activation backup is missing and live "
                 "digest is not the recorded old generation",
                 S::owner_restart_requested, false},
        Recovery{"ForeignBackupAmbiguous", S::activation_complete, true, true, true, "",
                 "recover update transaction: recovery: pre-existing activation backup is "
                 "present but live digest is ambiguous",
                 S::activation_complete, false}),
    [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace norvo_updater

namespace norvo_updater {
namespace {

TEST(UpdaterResultError, DropsControlCharactersAndKeepsAtMost2048Characters) {
    // Control characters are removed, not replaced by spaces, so "one", "line" and "two" run
    // together, while the ordinary space before "end" stays.
    EXPECT_EQ(result_error("line one\nline\ttwo\r\x7f end"), "line onelinetwo end");
    EXPECT_EQ(result_error(std::string(5000, 'x')).size(), 2048u);
    // Characters, not bytes: "é" is two bytes.
    std::string accents;
    // Makes 3000 characters in 6000 bytes. Keeping 2048 characters leaves 4096 bytes; a limit
    // counted in bytes would leave 2048.
    for (int i = 0; i < 3000; ++i) {
        accents += "\xc3\xa9";
    }
    EXPECT_EQ(result_error(accents).size(), 2 * 2048u);
    // A C1 control character is dropped too.
    EXPECT_EQ(result_error("a\xc2\x85"
                           "b"),
              "ab");
    EXPECT_EQ(result_error("\n\t"), "");
}

TEST(UpdaterRun, AResultThatCannotBePublishedStillEndsTheRunAndSaysWhereTheRequestIs) {
    Installation inst;
    // This state makes the run fail with a known error, so the test can tell that error from the
    // later failure to publish.
    inst.prepare(S::quiesce_requested);
    // A result already there refuses the publication.
    auto earlier = norvo_update::helper::HelperResult::completed(
        inst.request(), HelperOutcome::succeeded, S::committed, std::nullopt);
    ASSERT_TRUE(inst.store().publish_result(*earlier));

    auto ran = run_request(inst);

    ASSERT_FALSE(ran);
    // The failed publication goes to the error output only; the run still returns the reason it
    // failed in the first place.
    EXPECT_EQ(ran.error(), "apply helper requires staged_health_checked, got QuiesceRequested");
    EXPECT_NE(inst.err().find("norvo-updater: could not persist result for request r1: publish "
                              "helper result: "),
              std::string::npos)
        << inst.err();
    EXPECT_NE(inst.err().find("norvo-updater: request r1 remains claimed at " +
                              (inst.requests() / ".r1.claimed").string() + ": apply helper"),
              std::string::npos)
        << inst.err();
    // The result that was there first must survive unchanged.
    EXPECT_EQ(inst.result(), earlier);
}

}  // namespace
}  // namespace norvo_updater

#include "base/testing/fault_plan.hpp"
#include "update/tests/support/faulty_file_system.hpp"

namespace norvo_updater {
namespace {

// Fails each file-system step of a whole apply that changes something, in turn: whatever failed,
// the journal still reads, the live program is the old or the new one whole, a committed journal
// means the new one, and no half-made file is left beside it.
TEST(UpdaterRun, AFailureAtAnyFileStepLosesNothing) {
    // Has no upper bound of its own: once `n` is past the last changing step of an apply, the plan
    // does not fire and the loop ends. Each round has a new installation, so damage from one
    // failure cannot carry over to the next.
    for (int n = 0;; ++n) {
        SCOPED_TRACE("step " + std::to_string(n));
        Installation inst;
        inst.prepare(S::staged_health_checked);
        inst.start_service();
        norvo_base::testing::FaultPlan plan(n);
        norvo_update::testing::FaultyFileSystem faulty(
            plan, norvo_update::testing::FaultyFileSystem::Steps::changes_only);
        auto context = inst.context();
        // The context holds only a pointer, so `faulty` and the plan must outlive the run.
        context.fs = &faulty;

        auto ran = run(context, norvo_updater::Run{inst.request_path()});

        if (!plan.fired()) {
            ASSERT_TRUE(ran) << ran.error();
            // Guards against an empty test. If the run bypassed the failing file system, the plan
            // would not fire at step 0 and the loop would end having tried nothing.
            EXPECT_GT(n, 10);
            EXPECT_EQ(inst.load().state, S::committed);
            break;
        }
        SCOPED_TRACE("failed " + plan.failed_step());
        // A run may get over a failed step and still report success, but then the journal must be
        // committed.
        EXPECT_FALSE(ran && inst.load().state != S::committed);
        auto const journal = inst.load();
        auto const live = read_text(inst.live());
        // Whole contents are compared, so a truncated or mixed file matches neither program and
        // fails the check below.
        bool const old_live = live == read_text(NORVO_TEST_SERVICE_OLD);
        bool const new_live = live == read_text(NORVO_TEST_SERVICE_NEW);
        EXPECT_TRUE(old_live || new_live);
        if (journal.state == S::committed || journal.state == S::post_restart_health_checked) {
            EXPECT_TRUE(new_live);
        }
        // Relies on the order of the enumerators: states up to `quiesce_requested` precede
        // activation, so the old program must still be live. Moving an enumerator changes what
        // this covers. States that neither condition matches may have either program.
        if (journal.state == S::rolled_back || journal.state <= S::quiesce_requested) {
            EXPECT_TRUE(old_live);
        }
        for (auto const& entry : std::filesystem::directory_iterator(inst.live().parent_path())) {
            auto const name = entry.path().filename().string();
            // A leftover copy such as `norvo.new-tx1` fails here; the backup and names beginning
            // with `norvo.failed` are allowed to remain.
            EXPECT_TRUE(name == "norvo" || name == "norvo.prev" || name.starts_with("norvo.failed"))
                << name;
        }
        // A request either still waits or is claimed; never lost.
        EXPECT_TRUE(std::filesystem::exists(inst.request_path()) ||
                    std::filesystem::exists(inst.requests() / ".r1.claimed"));
        // Stops the loop if the plan were to fire in every round, which would otherwise run
        // forever.
        ASSERT_LT(n, 500);
    }
}

}  // namespace
}  // namespace norvo_updater
