#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "support/bytes.hpp"
#include "update/helper_request_store.hpp"

namespace {

using namespace norvo_update;
using namespace norvo_update::helper;
using norvo_base::testing::TempDir;
using norvo_update::testing::slurp;

HelperRequest request() {
    HelperRequest r;
    r.request_id = "r1";
    r.transaction_id = "t1";
    r.component = "machine";
    r.journal_path = "/cfg/update-journal.json";
    r.expected_program = "/opt/norvo/norvo";
    r.backup_path = "/opt/norvo/norvo.old-t1";
    r.reconcile_lock_path = "/tmp/daemon.reconcile.lock";
    r.controller_pid = 42;
    r.created_at_unix = 1000;
    return r;
}

HelperLaunchRecord launch_record(TempDir const& dir) {
    HelperLaunchRecord r;
    r.request_id = "r1";
    r.transaction_id = "t1";
    r.owner_kind = OwnerKind::systemd;
    r.owner_id = "norvo-update-t1.service";
    r.stdout_path = dir / "requests/.t1-updater.out.log";
    r.stderr_path = dir / "requests/.t1-updater.err.log";
    r.launched_at_unix = 1001;
    return r;
}

TEST(HelperResults, AreWrittenOnceWithNullsForWhatIsAbsent) {
    TempDir dir;
    HelperRequestStore store(dir / "requests/r.json");
    auto result =
        HelperResult::completed(request(), HelperOutcome::failed, std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(store.publish_result(*result));
    auto const path = dir / "requests/.r1.result.json";
    auto const first = slurp(path);
    EXPECT_NE(first.find("\"final_state\": null"), std::string::npos) << first;
    EXPECT_NE(first.find("\"error\": null"), std::string::npos) << first;
    EXPECT_EQ(norvo_update::testing::mode_of(dir / "requests"), 0700u);
    auto second = HelperResult::completed(request(), HelperOutcome::succeeded,
                                          TransactionState::committed, std::nullopt);
    EXPECT_EQ(store.publish_result(*second).error().message(),
              "helper request: helper result path is already occupied: " + path.string());
    EXPECT_EQ(slurp(path), first);
    EXPECT_EQ(store.read_result("r1"), *result);

    HelperRequestStore dangling(dir / "other/r.json");
    std::filesystem::create_directories(dir / "other");
    ::chmod((dir / "other").c_str(), 0700);
    std::filesystem::create_symlink(dir / "missing", dir / "other/.r1.result.json");
    EXPECT_FALSE(dangling.publish_result(*result));
}

TEST(HelperResults, ErrorTextsAreBoundedAndPrintable) {
    struct Case {
        std::string error;
        bool accepted;
    };

    for (auto const& c : std::vector<Case>{{std::string(8192, 'e'), true},
                                           {std::string(8193, 'e'), false},
                                           {"two\nlines", false},
                                           {"a\ttab", false}}) {
        auto result =
            HelperResult::completed(request(), HelperOutcome::failed, std::nullopt, c.error);
        EXPECT_EQ(result.has_value(), c.accepted) << c.error.size();
        if (!c.accepted) {
            EXPECT_EQ(result.error().message(),
                      "helper request: helper result error must be printable and at most 8192 "
                      "bytes");
        }
    }
}

TEST(HelperResults, AFolderOthersMayWriteIsRefused) {
    TempDir dir;
    std::filesystem::create_directories(dir / "requests");
    ::chmod((dir / "requests").c_str(), 0775);
    HelperRequestStore store(dir / "requests/r.json");
    auto result =
        HelperResult::completed(request(), HelperOutcome::failed, std::nullopt, std::nullopt);
    EXPECT_EQ(store.publish_result(*result).error().message(),
              "helper request: helper result directory is writable by group or others");
    EXPECT_FALSE(std::filesystem::exists(dir / "requests/.r1.result.json"));
}

TEST(HelperLaunchRecords, PublishReadDiscard) {
    TempDir dir;
    HelperRequestStore store(dir / "requests/r.json");
    auto const record = launch_record(dir);
    ASSERT_TRUE(store.publish_launch_record(record));
    EXPECT_FALSE(store.publish_launch_record(record));
    EXPECT_EQ(store.read_launch_record("r1"), record);
    EXPECT_TRUE(record.validate_against_request(request()));

    auto portable = record;
    portable.owner_kind = OwnerKind::portable;
    portable.request_id = "r2";
    EXPECT_EQ(store.publish_launch_record(portable).error().message(),
              "helper request: helper launch record has an unsupported native owner kind");

    auto renamed = record;
    renamed.request_id = "r3";
    ASSERT_TRUE(store.publish_launch_record(renamed));
    std::filesystem::rename(dir / "requests/.r3.launch.json", dir / "requests/.r4.launch.json");
    EXPECT_EQ(store.read_launch_record("r4").error().message(),
              "helper request: helper launch record request id does not match its path");

    ASSERT_TRUE(store.discard_launch_record("r1"));
    ASSERT_TRUE(store.discard_launch_record("r1"));
    EXPECT_FALSE(store.read_launch_record("r1"));
}

}  // namespace
