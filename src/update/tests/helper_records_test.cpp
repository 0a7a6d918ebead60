/*
 * Exercises the result and launch record files a HelperRequestStore keeps beside its request, and
 * the write_private_atomic function for private files. Records are built from fixed values,
 * published under a name made from the request id, read back, and then published again or altered
 * to provoke a refusal. Expected error texts are compared in full in most places, so rewording a
 * message breaks these tests. The last test replays one write with a fault at each file system
 * step to see what remains on disk.
 */
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "support/bytes.hpp"
#include "support/faulty_file_system.hpp"
#include "update/helper_request_store.hpp"

namespace {

using namespace norvo_update;
using namespace norvo_update::helper;
using norvo_base::testing::TempDir;
using norvo_update::testing::slurp;

// The ids r1 and t1 must agree with those in launch_record(), since the two are checked against
// each other below.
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

// A record that validates as it stands. declaration_path is left unset, and the log paths lie
// under the temporary folder, which makes them absolute as validation demands.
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
    // The ids of the result come from the request passed in, which is why the file below is named
    // after r1.
    auto result =
        HelperResult::completed(request(), HelperOutcome::failed, std::nullopt, std::nullopt);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_TRUE(store.publish_result(*result));
    auto const path = dir / "requests/.r1.result.json";
    auto const first = slurp(path);
    // An absent value is written out as null and its key is kept, so a reader finds the same keys
    // in every result.
    EXPECT_NE(first.find("\"final_state\": null"), std::string::npos) << first;
    EXPECT_NE(first.find("\"error\": null"), std::string::npos) << first;
    // Nothing in the test made this folder. Publishing created it, open to its owner alone.
    EXPECT_EQ(norvo_base::testing::mode_of(dir / "requests"), 0700);
    // This result differs in outcome and state, so an overwrite would show when the text is
    // compared with the first one.
    auto second = HelperResult::completed(request(), HelperOutcome::succeeded,
                                          TransactionState::committed, std::nullopt);
    EXPECT_EQ(store.publish_result(*second).error().message(),
              "helper request: helper result path is already occupied: " + path.string());
    EXPECT_EQ(slurp(path), first);
    EXPECT_EQ(store.read_result("r1"), *result);

    // A dangling link occupies the result name. The folder is set to 0700 so that its mode cannot
    // be the ground for refusal, and the write must neither follow nor replace the link.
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

    // 8192 bytes is the longest text accepted and one more is refused. Line feeds and tabs are
    // refused at any length, because the text must be printable.
    for (auto const& c : std::vector<Case>{{std::string(8192, 'e'), true},
                                           {std::string(8193, 'e'), false},
                                           {"two\nlines", false},
                                           {"a\ttab", false}}) {
        // completed() already refuses a bad error text, so no invalid result object comes into
        // being and nothing needs to be published to see the failure.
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
    // The group write bit in 0775 is enough for a refusal, and it comes before a result file
    // appears.
    EXPECT_EQ(store.publish_result(*result).error().message(),
              "helper request: helper result directory is writable by group or others");
    EXPECT_FALSE(std::filesystem::exists(dir / "requests/.r1.result.json"));
}

TEST(HelperLaunchRecords, PublishReadDiscard) {
    TempDir dir;
    HelperRequestStore store(dir / "requests/r.json");
    auto const record = launch_record(dir);
    ASSERT_TRUE(store.publish_launch_record(record));
    // Even an identical record is refused the second time: a launch record is written once and not
    // updated.
    EXPECT_FALSE(store.publish_launch_record(record));
    EXPECT_EQ(store.read_launch_record("r1"), record);
    EXPECT_TRUE(record.validate_against_request(request()));

    auto portable = record;
    portable.owner_kind = OwnerKind::portable;
    // The new id gives this record a free file name, so the refusal must come from the owner kind
    // and not from the r1 file already there.
    portable.request_id = "r2";
    EXPECT_EQ(store.publish_launch_record(portable).error().message(),
              "helper request: helper launch record has an unsupported native owner kind");

    auto renamed = record;
    // The record is published properly as r3 and its file then renamed to r4. Reading must compare
    // the id inside with the name asked for, or a moved file would pass as another request's
    // record.
    renamed.request_id = "r3";
    ASSERT_TRUE(store.publish_launch_record(renamed));
    std::filesystem::rename(dir / "requests/.r3.launch.json", dir / "requests/.r4.launch.json");
    EXPECT_EQ(store.read_launch_record("r4").error().message(),
              "helper request: helper launch record request id does not match its path");

    ASSERT_TRUE(store.discard_launch_record("r1"));
    // Discarding a record that is already gone succeeds, so a cleanup may be repeated without
    // checking first.
    ASSERT_TRUE(store.discard_launch_record("r1"));
    EXPECT_FALSE(store.read_launch_record("r1"));
}

TEST(HelperLaunchRecords, ValidationTable) {
    struct Case {
        std::string name;
        std::function<void(HelperLaunchRecord&)> change;
        std::string message;  // empty: valid
    };

    // Each entry changes one field of a valid record, so each message has one possible cause. A
    // path such as /a/../err.log is absolute and still refused, because parent components are
    // checked separately.
    std::vector<Case> const cases = {
        {"as made", [](auto&) {}, ""},
        {"no declaration", [](auto& r) { r.declaration_path = std::nullopt; }, ""},
        {"declaration", [](auto& r) { r.declaration_path = "/l/.t1-updater.plist"; }, ""},
        {"task scheduler", [](auto& r) { r.owner_kind = OwnerKind::task_scheduler; }, ""},
        {"schema", [](auto& r) { r.schema_version = 2; },
         "unsupported helper launch record schema 2"},
        {"protocol", [](auto& r) { r.protocol = "x/2"; },
         "unsupported helper launch record protocol `x/2`"},
        {"request id", [](auto& r) { r.request_id = ".."; },
         "request_id contains an unsafe segment"},
        {"transaction id", [](auto& r) { r.transaction_id = "a/b"; },
         "transaction_id contains an unsafe segment"},
        {"empty owner", [](auto& r) { r.owner_id = ""; },
         "helper launch owner_id must be non-empty and control-free"},
        {"owner line break", [](auto& r) { r.owner_id = "a\nb"; },
         "helper launch owner_id must be non-empty and control-free"},
        {"scm", [](auto& r) { r.owner_kind = OwnerKind::scm; },
         "helper launch record has an unsupported native owner kind"},
        {"package manager", [](auto& r) { r.owner_kind = OwnerKind::package_manager; },
         "helper launch record has an unsupported native owner kind"},
        {"relative stdout", [](auto& r) { r.stdout_path = "out.log"; },
         "helper launch stdout_path must be absolute and safe"},
        {"stderr with ..", [](auto& r) { r.stderr_path = "/a/../err.log"; },
         "helper launch stderr_path must be absolute and safe"},
        {"declaration with ..", [](auto& r) { r.declaration_path = "/a/../x.plist"; },
         "helper launch declaration_path must be absolute and safe"},
        {"launched at zero", [](auto& r) { r.launched_at_unix = 0; },
         "helper launch launched_at_unix must be greater than zero"},
    };
    TempDir dir;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that no change carries over into the next.
        auto record = launch_record(dir);
        c.change(record);
        auto r = record.validate();
        if (c.message.empty()) {
            EXPECT_TRUE(r) << r.error().message();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "helper request: " + c.message);
        }
    }
    auto other = launch_record(dir);
    other.transaction_id = "t2";
    EXPECT_EQ(other.validate_against_request(request()).error().message(),
              "helper request: helper launch record transaction_id does not match request");
    // Now both ids are wrong and the message names request_id, so that one is compared before
    // transaction_id.
    other.request_id = "r2";
    EXPECT_EQ(other.validate_against_request(request()).error().message(),
              "helper request: helper launch record request_id does not match request");
}

TEST(HelperLaunchRecords, AreStoredPrivatelyWithoutATrailingLineFeedAndReadStrictly) {
    TempDir dir;
    HelperRequestStore store(dir / "requests/r.json");
    ASSERT_TRUE(store.publish_launch_record(launch_record(dir)));
    auto const path = dir / "requests/.r1.launch.json";
    auto const text = slurp(path);
    // rfind with position 0 can match only at the start, which makes this a prefix check. It fixes
    // the two-space indent and schema_version as the first key.
    EXPECT_EQ(text.rfind("{\n  \"schema_version\": 1,\n", 0), 0u) << text;
    EXPECT_NE(text.find("\"declaration_path\": null"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(norvo_base::testing::mode_of(path), 0600);

    // An array is an accepted form for a record, but one element is too few. Mode 0600 keeps the
    // permission check from failing first.
    dir.write("requests/.r5.launch.json", "[1]", std::filesystem::perms(0600));
    auto short_array = store.read_launch_record("r5");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().kind, UpdateError::Kind::Json);
    dir.write("requests/.r6.launch.json", "7", std::filesystem::perms(0600));
    EXPECT_NE(store.read_launch_record("r6").error().message().find("struct HelperLaunchRecord"),
              std::string::npos);
    // The text holds request id r1 under the name r7, and the mode works out to 0664. Both are
    // faults, and the expected message shows that the mode is checked before the content.
    dir.write("requests/.r7.launch.json", text, std::filesystem::perms(0644 | 0020));
    EXPECT_EQ(store.read_launch_record("r7").error().message(),
              "helper request: helper launch record file is writable by group or others");
    EXPECT_EQ(store.read_launch_record("r8").error().kind, UpdateError::Kind::Io);
}

TEST(PrivateAtomicWrite, ALeftoverTemporaryOfAKilledWriterGoesWithTheNextWrite) {
    TempDir dir;
    std::filesystem::create_directories(dir / "requests");
    ::chmod((dir / "requests").c_str(), 0700);
    auto const target = dir / "requests/.r1.result.json";
    // A temporary is named after its target, with a leading dot, sixteen hex digits and .tmp. The
    // next write to the same target clears files of that form.
    auto const leftover = dir.write("requests/..r1.result.json.0123456789abcdef.tmp", "half");
    // The temporary name of a guessable writer is no longer a trap: a link there is not used.
    auto const old_style = dir / ("requests/..r1.result.json.tmp-" + std::to_string(::getpid()));
    std::filesystem::create_symlink(dir / "elsewhere", old_style);
    ASSERT_TRUE(write_private_atomic(target, "{}"));
    EXPECT_EQ(slurp(target), "{}");
    EXPECT_EQ(norvo_base::testing::mode_of(target), 0600);
    EXPECT_FALSE(std::filesystem::exists(leftover));
    // Had the write gone through the planted link, this file would exist. The link stays because
    // its name is not of the form that is cleared.
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
    EXPECT_TRUE(std::filesystem::is_symlink(old_style));
    // The parent component is refused with kind Helper, not Io: the rule concerns the path's
    // spelling and does not depend on what exists.
    EXPECT_EQ(write_private_atomic(dir / "requests/../x", "{}").error().kind,
              UpdateError::Kind::Helper);
    EXPECT_EQ(write_private_atomic("relative/x", "{}").error().message(),
              "helper request: helper request store path must be absolute");
}

TEST(PrivateAtomicWrite, AFailedStepLeavesNoTemporaryAndTheTargetOnlyOnceLinked) {
    std::vector<std::string> steps;
    {
        // A first run without a fault records the names of the steps, so the loop below adapts
        // when the write gains or loses one.
        TempDir dry;
        norvo_base::testing::FaultPlan plan;
        norvo_update::testing::FaultyFileSystem counting(plan);
        ASSERT_TRUE(write_private_atomic(dry / "requests/.r1.result.json", "{}", counting));
        steps = plan.steps();
    }
    auto const link = std::find(steps.begin(), steps.end(), "link") - steps.begin();
    // find() returns the end position when no step is called link, which would make the index
    // equal to the size and the comparison below meaningless.
    ASSERT_LT(link, static_cast<long>(steps.size()));
    for (int step = 0; step < static_cast<int>(steps.size()); ++step) {
        SCOPED_TRACE(steps[step]);
        // Each fault gets an empty folder, so whatever is found afterwards was left by this one
        // write.
        TempDir dir;
        auto const target = dir / "requests/.r1.result.json";
        norvo_base::testing::FaultPlan plan(step);
        norvo_update::testing::FaultyFileSystem faulty(plan);
        auto r = write_private_atomic(target, "{}", faulty);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, UpdateError::Kind::Io);
        // If link were step 5, a fault at step 5 would leave no target but one at step 6 would
        // leave it in place, though the call still reports an error. A caller therefore cannot
        // take an error to mean that the file is absent.
        EXPECT_EQ(std::filesystem::exists(target), step > link);
        // An early fault can strike before the folder is made, and directory_iterator would throw
        // on a missing one.
        if (std::filesystem::exists(dir / "requests")) {
            for (auto const& e : std::filesystem::directory_iterator(dir / "requests")) {
                EXPECT_EQ(e.path(), target);
            }
        }
    }
}

}  // namespace
