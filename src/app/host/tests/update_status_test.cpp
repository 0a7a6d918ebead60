/*
 * Checks how the update journal on disk is turned into the status shown to the user. The cases are
 * a missing journal, an unreadable one and a newly made one, each read from its own temporary
 * directory.
 */
#include "app/host/update_status.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "update/journal_store.hpp"

namespace norvo_app_host::update_status {
namespace {

namespace u = norvo_local_api::answer::update;

TEST(UpdateStatus, WithoutOrWithABrokenJournal) {
    norvo_base::testing::TempDir dir;
    auto none = read(dir.path(), false, "development_executable", "0.1.25");
    EXPECT_EQ(none.availability, u::Availability::unavailable);
    EXPECT_EQ(none.message, "The update service has not produced a transaction yet.");
    EXPECT_EQ(none.installed.owner, "gui");
    EXPECT_EQ(none.installed.artifact, "development_executable");
    // Stops the test here if the optional is empty, since the next line dereferences it.
    ASSERT_TRUE(none.restart);
    EXPECT_EQ(none.restart->readiness, "not_applicable");
    // The file now exists but does not parse, which must give `failed` rather than the
    // `unavailable` of a missing file.
    dir.write("update-journal.json", "{not json");
    auto broken = read(dir.path(), true, "macos_bundle", "0.1.25");
    EXPECT_EQ(broken.availability, u::Availability::failed);
    EXPECT_EQ(broken.message,
              "The update journal could not be read safely. Open the log before retrying.");
    EXPECT_TRUE(broken.installed.signed_);
}

TEST(UpdateStatus, AJournalGivesTheCandidateAndTransaction) {
    norvo_base::testing::TempDir dir;
    auto journal = norvo_update::UpdateJournal::make("tx1", "app", "0.1.24", "0.1.26");
    // Saved under the file name that read() looks for in the directory it is given.
    ASSERT_TRUE(norvo_update::JournalStore(dir / "update-journal.json").save(journal));
    auto s = read(dir.path(), false, "development_executable", "0.1.25");
    // A journal that has only been made is in phase "discovered", which is reported as still
    // checking, with neither apply nor rollback on offer.
    EXPECT_EQ(s.availability, u::Availability::checking);
    EXPECT_EQ(s.message, "Checking the signed release metadata.");
    ASSERT_TRUE(s.candidate);
    // The candidate comes from the journal, not from the 0.1.25 passed to read(): its version is
    // the last argument of make() and its release id the first.
    EXPECT_EQ(s.candidate->version, "0.1.26");
    EXPECT_EQ(s.candidate->release_id, "tx1");
    EXPECT_TRUE(s.candidate->requires_restart);
    ASSERT_TRUE(s.transaction);
    EXPECT_EQ(s.transaction->phase, "discovered");
    EXPECT_FALSE(s.transaction->can_apply);
    EXPECT_FALSE(s.transaction->can_rollback);
    EXPECT_FALSE(s.recovery);
    EXPECT_FALSE(s.restart->required);
}

}  // namespace
}  // namespace norvo_app_host::update_status
