/*
 * Runs whole updates against a temporary installation and checks three things together: the live
 * file, the journal on disk and the calls the owner received. Installation sets up the old program
 * and a staged new one, and ready() brings a transaction to the point where it can be applied. The
 * first tests follow single outcomes, and the later ones check refusals. The last two repeat the
 * update with a fault or a crash at step 0, 1, 2 and so on, until a run gets through untouched.
 */
#include "update/transaction.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "support/bytes.hpp"
#include "support/fake_owner.hpp"
#include "support/faulty_file_system.hpp"
#include "support/journal_fixture.hpp"
#include "update/digest.hpp"

namespace {

using namespace norvo_update;
using norvo_base::testing::FaultPlan;
using norvo_base::testing::mode_of;
using norvo_base::testing::TempDir;
using norvo_update::testing::FakeOwner;
using norvo_update::testing::FaultyFileSystem;
using norvo_update::testing::slurp;
using norvo_update::testing::StringReader;
using S = TransactionState;

// The two programs differ in content, so one comparison tells which is live, and a half-written
// file equals neither.
std::string const old_program = "#!/bin/sh\necho old\n";
std::string const new_program = "#!/bin/sh\necho new 0.1.25\n";

/// An installation under a temporary root with the old program live and the new one staged.
struct Installation {
    TempDir dir;
    // Members are initialised in the order they are declared, and each path is built from one
    // above it: dir, then root, then the rest. Keep that order when adding fields.
    std::filesystem::path root = dir / "root";
    std::filesystem::path live = root / "bin" / "norvo";
    std::filesystem::path backup = root / "bin" / "norvo.old-t1";
    std::filesystem::path journal_path = dir / "config" / "update-journal.json";
    InstallationIdentity identity = norvo_update::testing::identity_at(root);
    StagedArtifact staged;

    Installation() {
        dir.write("root/bin/norvo", old_program, std::filesystem::perms(0755));
        // Digest and length are computed from new_program, so the staged file matches its target;
        // a test that wants a mismatch alters the file afterwards.
        ArtifactTarget target{.component = "machine",
                              .platform = "macos",
                              .architecture = "x86_64",
                              .format = "single-file",
                              .version = "0.1.25",
                              .url = "https://dl.example/v/0.1.25/norvo",
                              .sha256 = sha256_hex(new_program),
                              .length = new_program.size()};
        StringReader reader(new_program);
        staged = NORVO_MUST(
            ArtifactStager(StagingLayout{root}).stage_reader_for_transaction(target, "t1", reader));
    }

    UpdateJournal journal() const {
        return NORVO_MUST(
            UpdateJournal::with_context(UpdateJournal::make("t1", "machine", "0.1.24", "0.1.25"),
                                        norvo_update::testing::context_for(identity)));
    }

    /// A transaction brought to `staged_health_checked` with its plan recorded.
    UpdateTransaction ready(SingleFileActivation const& activation,
                            FileSystem const& fs = real_file_system()) const {
        // Goes through the states one by one because advance() refuses to skip any. The staged
        // artifact can be recorded only from staged on.
        auto t = NORVO_MUST(UpdateTransaction::begin(JournalStore(journal_path, fs), journal()));
        for (auto s : {S::metadata_verified, S::downloading, S::artifact_verified, S::staged}) {
            NORVO_MUST(t.advance(s));
        }
        NORVO_MUST(t.record_staged_artifact(staged));
        NORVO_MUST(t.advance(S::staged_health_checked));
        // The plan hashes the live file as it is now, so a test that changes or removes that file
        // must do it before calling ready().
        NORVO_MUST(t.record_activation_plan(activation));
        return t;
    }

    std::string live_text() const { return slurp(live); }
};

TEST(UpdateTransaction, ASuccessfulApplyCommitsWithTheNewProgramLive) {
    Installation inst;
    SingleFileActivation activation(inst.live, inst.backup, "t1");
    auto t = inst.ready(activation);
    // The plan was recorded before apply: it holds the digest of the old program and the fact that
    // no backup was there yet.
    EXPECT_EQ(t.journal().old_digest, sha256_hex(old_program));
    EXPECT_EQ(t.journal().backup_preexisting, false);
    FakeOwner owner;
    auto r = t.apply_single_file_with_owner(activation, inst.identity, inst.staged, owner);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->backup_path, inst.backup);
    EXPECT_EQ(inst.live_text(), new_program);
    EXPECT_EQ(mode_of(inst.live), 0755);
    EXPECT_EQ(slurp(inst.backup), old_program);
    EXPECT_EQ(t.journal().state, S::committed);
    EXPECT_EQ(JournalStore(inst.journal_path).load()->state, S::committed);
    // One restart only, and readiness is asked for the new version: nothing was rolled back.
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"quiesce", "restart", "wait_ready 0.1.25"}));
}

TEST(UpdateTransaction, AFailedRestartRollsBackAndKeepsTheNewProgramAtTheFailedPath) {
    Installation inst;
    SingleFileActivation activation(inst.live, inst.backup, "t1");
    auto t = inst.ready(activation);
    FakeOwner owner;
    // Only the first restart fails. The second one, made after the rollback to bring the old
    // program back, succeeds.
    owner.restart_failures = 1;
    auto r = t.apply_single_file_with_owner(activation, inst.identity, inst.staged, owner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "owner handoff: restart failed: job would not start");
    EXPECT_EQ(t.journal().state, S::rolled_back);
    // This path goes from owner_restart_requested straight to rolled_back without passing through
    // failed, so no failure text is stored; the caller has it in the returned error.
    EXPECT_EQ(t.journal().failure, std::nullopt);
    EXPECT_EQ(inst.live_text(), old_program);
    EXPECT_EQ(slurp(activation.failed_path()), new_program);
    EXPECT_FALSE(std::filesystem::exists(inst.backup));
    // Two restarts, but a single wait_ready, for the old version: the new program never got as far
    // as a readiness check.
    EXPECT_EQ(owner.calls,
              (std::vector<std::string>{"quiesce", "restart", "restart", "wait_ready 0.1.24"}));
}

TEST(UpdateTransaction, AFailedQuiesceFailsAndTouchesNothing) {
    Installation inst;
    SingleFileActivation activation(inst.live, inst.backup, "t1");
    auto t = inst.ready(activation);
    FakeOwner owner;
    owner.quiesce_failure = "busy";
    auto r = t.apply_single_file_with_owner(activation, inst.identity, inst.staged, owner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "owner handoff: quiesce failed: busy");
    // The state is failed and not rolled_back, because the live file was never touched and there
    // is nothing to undo.
    EXPECT_EQ(t.journal().state, S::failed);
    EXPECT_EQ(t.journal().failure, "owner handoff: quiesce failed: busy");
    EXPECT_EQ(inst.live_text(), old_program);
    EXPECT_FALSE(std::filesystem::exists(inst.backup));
}

TEST(UpdateTransaction, AnAlteredStagedFileIsNotInstalled) {
    Installation inst;
    SingleFileActivation activation(inst.live, inst.backup, "t1");
    auto t = inst.ready(activation);
    // The altered script has 26 bytes, as many as the new program, so a length check alone would
    // let it pass and the digest has to catch it.
    inst.dir.write(std::filesystem::relative(inst.staged.path, inst.dir.path()),
                   "#!/bin/sh\necho EVIL 0.1.2\n", std::filesystem::perms(0755));
    FakeOwner owner;
    auto r = t.apply_single_file_with_owner(activation, inst.identity, inst.staged, owner);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, UpdateError::Kind::DigestMismatch);
    EXPECT_EQ(inst.live_text(), old_program);
    EXPECT_FALSE(std::filesystem::exists(activation.temporary_path()));
    EXPECT_EQ(t.journal().state, S::rolled_back);
    // Here the text is kept, unlike after a failed restart: the journal went through failed first,
    // and the move to rolled_back leaves the reason in place.
    EXPECT_EQ(t.journal().failure, r.error().message());
    // The owner had already been quiesced, so it is restarted and checked on the old version
    // although no program was replaced.
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"quiesce", "restart", "wait_ready 0.1.24"}));
}

TEST(UpdateTransaction, AFirstInstallWhoseRestartFailsEndsFailedWithTheNewFile) {
    Installation inst;
    // Removed before ready(), so that the plan finds no old program and the activation has nothing
    // to back up.
    std::filesystem::remove(inst.live);
    SingleFileActivation activation(inst.live, inst.backup, "t1");
    auto t = inst.ready(activation);
    FakeOwner owner;
    owner.restart_failures = 1;
    auto r = t.apply_single_file_with_owner(activation, inst.identity, inst.staged, owner);
    ASSERT_FALSE(r);
    // With no backup there is no rollback: the new file stays live and the journal ends as failed.
    EXPECT_EQ(t.journal().state, S::failed);
    EXPECT_EQ(inst.live_text(), new_program);
    // A rollback asked for directly is refused too, instead of removing the only program there is.
    EXPECT_EQ(SingleFileActivation(inst.live, inst.backup, "t1")
                  .rollback(inst.identity)
                  .error()
                  .message(),
              "activation: rollback backup is missing: " + inst.backup.string());
}

TEST(UpdateTransaction, AdvanceEnforcesTheOrder) {
    Installation inst;
    auto t = NORVO_MUST(UpdateTransaction::begin(JournalStore(inst.journal_path), inst.journal()));
    EXPECT_EQ(t.advance(S::discovered).error().message(),
              "invalid transaction transition: Discovered -> Discovered");
    // Skips metadata_verified, the state that has to come after discovered.
    EXPECT_EQ(t.advance(S::downloading).error().kind, UpdateError::Kind::InvalidTransition);
    ASSERT_TRUE(t.fail("first"));
    EXPECT_EQ(t.fail("second").error().message(),
              "invalid transaction transition: Failed -> Failed");
    EXPECT_EQ(t.journal().failure, "first");
    EXPECT_EQ(t.advance(S::metadata_verified).error().kind, UpdateError::Kind::InvalidTransition);
    // rolled_back is the one state that advance() still accepts after failed, and the first reason
    // survives the move.
    ASSERT_TRUE(t.advance(S::rolled_back));
    EXPECT_EQ(t.journal().failure, "first");
    // A refused move must not write: the file is compared byte for byte before and after.
    auto on_disk = slurp(inst.journal_path);
    EXPECT_FALSE(t.advance(S::failed));
    EXPECT_EQ(slurp(inst.journal_path), on_disk);

    // The journal on disk is now rolled_back, a finished update, so begin() may replace it.
    auto u = NORVO_MUST(UpdateTransaction::begin(JournalStore(inst.journal_path), inst.journal()));
    StagedArtifact other = inst.staged;
    other.version = "9.9.9";
    for (auto s : {S::metadata_verified, S::downloading, S::artifact_verified, S::staged}) {
        ASSERT_TRUE(u.advance(s));
    }
    EXPECT_EQ(u.record_staged_artifact(other).error().message(),
              "journal: staged artifact does not match the transaction component/version");
    // The state is checked before the contents, so an empty result is enough to get this error.
    EXPECT_EQ(u.record_activation_result({}).error().message(),
              "journal: activation result cannot be recorded in state Staged");
}

// A crash right after the backup link leaves live and backup as two names of the old
// program, and the copy of the new one beside them: the rollback keeps only the old program.
TEST(SingleFileActivation, ARollbackAfterACrashBetweenTheLinkAndTheRenameKeepsOnlyTheOldProgram) {
    // The position of the link step is found by a dry run instead of being written down, so the
    // test still hits it when steps are added before it. The dry run has its own installation
    // because it really activates.
    int link_step = -1;
    {
        Installation dry;
        FaultPlan counting;
        FaultyFileSystem fs(counting);
        ASSERT_TRUE(SingleFileActivation(dry.live, dry.backup, "t1", fs)
                        .activate(dry.identity, dry.staged));
        auto const steps = counting.steps();
        auto const at = std::find(steps.begin(), steps.end(), "link");
        ASSERT_NE(at, steps.end());
        // Steps count from 0: if link were the fourth name in the list, link_step would be 3, and
        // the plan would end the child right after that call.
        link_step = static_cast<int>(at - steps.begin());
    }
    Installation inst;
    SingleFileActivation activation(inst.live, inst.backup, "t1");
    // The plan ends the whole process, so the crash happens in a child; the parent sees its files
    // on the shared disk.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must not return from this block, or it would run the rest of the test and the
    // destructor of inst in a second process.
    if (pid == 0) {
        FaultPlan plan(FaultPlan::Options{.crash_after = link_step});
        FaultyFileSystem fs(plan);
        (void)SingleFileActivation(inst.live, inst.backup, "t1", fs)
            .activate(inst.identity, inst.staged);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 0 would mean that the activation ran to its end and the crash point was never
    // reached.
    ASSERT_EQ(WEXITSTATUS(status), FaultPlan::crash_status);
    // Both names lead to the same file here, which shows that the crash fell between the link and
    // the rename.
    ASSERT_TRUE(std::filesystem::equivalent(inst.live, inst.backup));
    ASSERT_TRUE(std::filesystem::exists(activation.temporary_path()));

    ASSERT_TRUE(activation.rollback(inst.identity));

    EXPECT_EQ(inst.live_text(), old_program);
    // POSIX rename does nothing when both names are links to one file, so renaming the backup over
    // the live path would leave both. A count of 1 shows that the second name is gone.
    EXPECT_EQ(std::filesystem::hard_link_count(inst.live), 1u);
    std::vector<std::string> names;
    for (auto const& e : std::filesystem::directory_iterator(inst.live.parent_path())) {
        names.push_back(e.path().filename().string());
    }
    // The copy of the new program must be gone as well, and nothing may be left at the failed
    // path.
    EXPECT_EQ(names, std::vector<std::string>{"norvo"});
}

TEST(SingleFileActivation, RefusesPathsOutsideTheRootAndBadIds) {
    Installation inst;

    struct Case {
        std::filesystem::path live;
        std::string id;
        std::string error;
    };

    // The first path begins with the root as text but leaves it through "..", so comparing
    // prefixes would not be enough. The backup path is the same in each case; only the live path
    // and the id change.
    std::vector<Case> const cases = {
        {inst.root / ".." / "x", "t1",
         "activation: live and backup paths must be inside the installation root"},
        {"bin/norvo", "t1",
         "activation: live and backup paths must be inside the installation root"},
        {inst.backup, "t1", "activation: live and backup paths must differ"},
        {inst.live, "..", "unsafe transaction_id path segment: \"..\""},
        {inst.live, "a/b", "unsafe transaction_id path segment: \"a/b\""},
        {inst.staged.path, "t1", "activation: staged artifact must not be the live or backup path"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.live.string() + " " + c.id);
        auto r =
            SingleFileActivation(c.live, inst.backup, c.id).activate(inst.identity, inst.staged);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    // The kind of owner is checked for a rollback too: files that belong to a package manager are
    // not changed from here.
    auto packaged = inst.identity;
    packaged.owner_kind = OwnerKind::package_manager;
    EXPECT_EQ(SingleFileActivation(inst.live, inst.backup, "t1").rollback(packaged).error().kind,
              UpdateError::Kind::UnsupportedActivation);
    // One check after all the refusals: none of them may have touched the live program.
    EXPECT_EQ(inst.live_text(), old_program);
}

TEST(SingleFileActivation, RefusesAnExistingBackupOrTemporaryFile) {
    Installation inst;
    // This file was there before the activation, so it may not be overwritten or taken for the
    // backup of this transaction.
    inst.dir.write("root/bin/norvo.old-t1", "someone's");
    SingleFileActivation activation(inst.live, inst.backup, "t1");
    EXPECT_EQ(activation.activate(inst.identity, inst.staged).error().message(),
              "activation: activation backup already exists: " + inst.backup.string());
    EXPECT_FALSE(std::filesystem::exists(activation.temporary_path()));
    EXPECT_EQ(slurp(inst.backup), "someone's");
    EXPECT_EQ(inst.live_text(), old_program);

    // The backup has to go first, otherwise its error would hide the one for the temporary file.
    std::filesystem::remove(inst.backup);
    inst.dir.write("root/bin/norvo.new-t1", "leftover");
    EXPECT_EQ(activation.activate(inst.identity, inst.staged).error().message(),
              "activation: activation temporary path already exists: " +
                  activation.temporary_path().string());
    // The suffix takes the place of an extension: tool.bin becomes tool.new-T, while norvo, which
    // has none, becomes norvo.new-t1.
    EXPECT_EQ(SingleFileActivation(inst.root / "tool.bin", inst.backup, "T").temporary_path(),
              inst.root / "tool.new-T");
}

// After any fault, the live path holds the old or the new program whole, and the journal's end
// agrees with it.
TEST(UpdateTransaction, AFaultAtAnyStepEndsConsistently) {
    // n is the step that fails. Each round needs a fresh installation, since the one before may
    // have changed the files.
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        Installation inst;
        SingleFileActivation plain(inst.live, inst.backup, "t1");
        // Prepared on the real calls, so that the steps counted below start with the second
        // begin().
        auto t = inst.ready(plain);
        FaultPlan plan(n);
        FaultyFileSystem fs(plan);
        // The same transaction, its store and activation on the faulty calls.
        auto store = JournalStore(inst.journal_path, fs);
        auto begun = UpdateTransaction::begin(store, t.journal());
        // begin() touches only the journal, so after a fault there the old program is live and
        // some readable journal must remain.
        if (!begun) {
            ASSERT_TRUE(plan.fired());
            EXPECT_EQ(inst.live_text(), old_program);
            ASSERT_TRUE(JournalStore(inst.journal_path).load());
            continue;
        }
        auto& faulty = *begun;
        SingleFileActivation activation(inst.live, inst.backup, "t1", fs);
        FakeOwner owner;
        auto r = faulty.apply_single_file_with_owner(activation, inst.identity, inst.staged, owner);
        auto live = inst.live_text();
        ASSERT_TRUE(live == old_program || live == new_program);
        auto state = faulty.journal().state;
        // No fault fired, so n lies past the last step: the update must have succeeded, and the
        // loop ends.
        if (!plan.fired()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(state, S::committed);
            EXPECT_EQ(live, new_program);
            break;
        }
        // A fault in any step must reach the caller as an error, even when the rollback went well.
        ASSERT_FALSE(r) << plan.failed_step();
        if (state == S::rolled_back) {
            EXPECT_EQ(live, old_program) << plan.failed_step();
        }
        // If the new program stayed live after an error, the old one must still be there whole in
        // the backup.
        if (live == new_program) {
            EXPECT_EQ(slurp(inst.backup), old_program) << plan.failed_step();
        }
        auto loaded = JournalStore(inst.journal_path).load();
        ASSERT_TRUE(loaded) << loaded.error().message();
    }
}

TEST(UpdateTransaction, ACrashAtAnyStepLeavesTheOldOrNewProgramWhole) {
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        Installation inst;
        SingleFileActivation plain(inst.live, inst.backup, "t1");
        // Only the journal is kept from the prepared transaction; the child begins again from it
        // on the faulty calls.
        auto journal = inst.ready(plain).journal();
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FaultPlan plan(FaultPlan::Options{.crash_after = n});
            FaultyFileSystem fs(plan);
            auto t = UpdateTransaction::begin(JournalStore(inst.journal_path, fs), journal);
            if (t) {
                SingleFileActivation activation(inst.live, inst.backup, "t1", fs);
                FakeOwner owner;
                (void)t->apply_single_file_with_owner(activation, inst.identity, inst.staged,
                                                      owner);
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        auto live = inst.live_text();
        ASSERT_TRUE(live == old_program || live == new_program);
        // Read with the real calls: whichever step was the last, the journal must be whole and not
        // cut off.
        auto loaded = JournalStore(inst.journal_path).load();
        ASSERT_TRUE(loaded) << loaded.error().message();
        // Until the commit is on disk, a recovery may need the old program, so the backup must
        // hold it.
        if (live == new_program && loaded->state < S::committed) {
            EXPECT_EQ(slurp(inst.backup), old_program);
        }
        // The child reached its own _exit(0), so n lies past the last step and the update must be
        // committed.
        if (WEXITSTATUS(status) == 0) {
            EXPECT_EQ(loaded->state, S::committed);
            break;
        }
        ASSERT_EQ(WEXITSTATUS(status), FaultPlan::crash_status);
    }
}

}  // namespace
