/*
 * Checks what startup recovery does with an update journal left on disk: roll it back, defer,
 * report it, refuse it or leave it alone. The fixture sets up a temporary config folder and the
 * paths of the journal and the lock; a test then typically saves a journal in some state, may take
 * the lock itself, and calls `recover_startup_update`. Outcomes are read from the returned value
 * or error, from the journal loaded again, and from the captured log events.
 */
#include "machine/service_lifecycle/startup_recovery.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "lifecycle/instance_lock.hpp"
#include "update/journal_store.hpp"
#include "update/tests/support/journal_fixture.hpp"

namespace norvo_machine::service_lifecycle {
namespace {

using norvo_update::TransactionState;
using S = TransactionState;

// Flattens a call to one string of level, message and journal path, so comparing the whole vector
// checks the level, the wording, the order and the number of events at once.
struct CapturedLog final : RecoveryLog {
    std::vector<std::string> events;

    void warn(std::string_view message, std::filesystem::path const& journal) override {
        events.push_back("warn " + std::string(message) + " journal=" + journal.string());
    }

    void error(std::string_view message, std::filesystem::path const& journal) override {
        events.push_back("error " + std::string(message) + " journal=" + journal.string());
    }
};

class RecoveryTest : public ::testing::Test {
protected:
    // Creates the config folder but neither the canonical folder nor a lock file, so a test that
    // never calls `hold` can take an absent `lock_path_` as a sign that recovery made no lock
    // file.
    RecoveryTest() {
        facts_.dirs.config = tmp_ / "config";
        facts_.dirs.canonical = tmp_ / "canonical";
        std::filesystem::create_directories(facts_.dirs.config);
        journal_path_ = facts_.dirs.config / "update-journal.json";
        lock_path_ = *facts_.dirs.canonical / "daemon.reconcile.lock";
    }

    // `lock` falls back to the fixture's own lock path because recovery refuses a journal that
    // names another one.
    void write_journal(S state, std::string component = "machine",
                       std::optional<std::filesystem::path> lock = std::nullopt) {
        auto context =
            norvo_update::testing::context_for(norvo_update::testing::identity_at("/opt/n"));
        context.reconcile_lock_path = lock.value_or(lock_path_);
        auto journal = *norvo_update::UpdateJournal::with_context(
            norvo_update::UpdateJournal::make("t1", std::move(component), "0.1.24", "0.1.25"),
            context);
        journal.state = state;
        ASSERT_TRUE(norvo_update::JournalStore(journal_path_).save(journal));
    }

    // Loads the journal from disk again, so it shows what recovery persisted. A journal must have
    // been saved before.
    S state() { return norvo_update::JournalStore(journal_path_).load()->state; }

    // The caller keeps the result in a variable for as long as recovery has to find the lock busy.
    std::expected<norvo_lifecycle::InstanceLock, norvo_lifecycle::AcquireError> hold() {
        return norvo_lifecycle::InstanceLock::try_acquire(
            lock_path_, norvo_lifecycle::LockMetadata{.component = "update:daemon", .pid = 1});
    }

    std::string journal_field() const { return " journal=" + journal_path_.string(); }

    norvo_base::testing::TempDir tmp_;
    norvo_platform::Facts facts_{};
    std::filesystem::path journal_path_;
    std::filesystem::path lock_path_;
    CapturedLog log_;
};

TEST_F(RecoveryTest, NoJournalDoesNothing) {
    EXPECT_TRUE(recover_startup_update(facts_, log_));
    EXPECT_TRUE(log_.events.empty());
    EXPECT_FALSE(std::filesystem::exists(lock_path_));
}

TEST_F(RecoveryTest, AFolderAtTheJournalPathIsAnError) {
    std::filesystem::create_directory(journal_path_);
    EXPECT_EQ(recover_startup_update(facts_, log_).error(),
              "startup update journal is not a regular file");
}

TEST_F(RecoveryTest, BeforeActivationAFreeLockRollsBack) {
    write_journal(S::staged_health_checked);
    ASSERT_TRUE(recover_startup_update(facts_, log_));
    EXPECT_EQ(state(), S::rolled_back);
    EXPECT_EQ(log_.events,
              (std::vector<std::string>{
                  "warn startup update journal rolled back before activation" + journal_field()}));
}

// The holder is this same process, and recovery still has to see the lock as busy and leave the
// journal's state alone.
TEST_F(RecoveryTest, BeforeActivationAHeldLockDefers) {
    write_journal(S::staged_health_checked);
    auto held = hold();
    ASSERT_TRUE(held);
    ASSERT_TRUE(recover_startup_update(facts_, log_));
    EXPECT_EQ(state(), S::staged_health_checked);
    EXPECT_EQ(log_.events,
              (std::vector<std::string>{
                  "warn startup update recovery deferred because the update lock is busy" +
                  journal_field()}));
}

TEST_F(RecoveryTest, PastTheBoundaryIsAnErrorOnlyWhenNoUpdateHoldsTheLock) {
    write_journal(S::activation_complete);
    EXPECT_EQ(recover_startup_update(facts_, log_).error(),
              "startup update journal crossed the activation boundary; external updater helper or "
              "manual recovery is required");
    EXPECT_EQ(state(), S::activation_complete);
    // The error case must log nothing: the exact comparison below expects a single event from both
    // calls together.
    EXPECT_TRUE(log_.events.empty());

    // The update that holds the lock across its restart is still at work.
    auto held = hold();
    ASSERT_TRUE(held);
    ASSERT_TRUE(recover_startup_update(facts_, log_));
    EXPECT_EQ(log_.events,
              (std::vector<std::string>{
                  "warn startup update recovery deferred because the update lock is busy" +
                  journal_field()}));
}

// The journal is reported through `error`, yet the call itself succeeds, unlike the case past the
// activation boundary, which returns an error.
TEST_F(RecoveryTest, AFailedJournalIsReportedAndKept) {
    write_journal(S::failed);
    ASSERT_TRUE(recover_startup_update(facts_, log_));
    EXPECT_EQ(state(), S::failed);
    EXPECT_EQ(
        log_.events,
        (std::vector<std::string>{"error startup update journal is failed; external recovery or "
                                  "operator action is required" +
                                  journal_field()}));
}

TEST_F(RecoveryTest, EndedJournalsNeedNoLock) {
    for (auto s : {S::committed, S::rolled_back}) {
        // The component `app` is refused in an unfinished journal, so success here shows that an
        // ended state is settled before ownership counts.
        write_journal(s, "app");
        ASSERT_TRUE(recover_startup_update(facts_, log_));
    }
    EXPECT_TRUE(log_.events.empty());
    EXPECT_FALSE(std::filesystem::exists(lock_path_));
}

TEST_F(RecoveryTest, RefusesAnotherComponentOrAnotherLock) {
    write_journal(S::staged, "app");
    EXPECT_EQ(recover_startup_update(facts_, log_).error(),
              "startup update journal component `app` is not owned by the machine daemon");
    // Now the component is right and the lock path differs, so this refusal cannot come from the
    // component check.
    write_journal(S::staged, "machine", tmp_ / "elsewhere/daemon.reconcile.lock");
    EXPECT_EQ(recover_startup_update(facts_, log_).error(),
              "startup update journal names a different reconciliation lock");
    EXPECT_EQ(state(), S::staged);
}

TEST_F(RecoveryTest, WithoutACanonicalFolderThereIsNoLockPath) {
    write_journal(S::staged);
    facts_.dirs.canonical.reset();
    EXPECT_EQ(recover_startup_update(facts_, log_).error(),
              "no canonical config folder for service ownership");
}

TEST_F(RecoveryTest, AJournalGoneUnderTheLockIsNoChange) {
    // Calls the locked step directly with no journal saved, which stands for a journal that
    // vanishes between the first look and the taking of the lock.
    EXPECT_TRUE(rollback_startup_update_locked(journal_path_, lock_path_, log_));
    EXPECT_TRUE(log_.events.empty());
}

}  // namespace
}  // namespace norvo_machine::service_lifecycle
