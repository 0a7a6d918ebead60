/*
 * Follows one helper request through claiming and requeueing in a real temporary folder. The
 * fixture publishes a request, claim() moves it to a hidden claimed name and writes a claim record
 * beside it, and requeue_claim() puts it back and removes both. The tests check that existing
 * files are not overwritten, that wrong ownership, a group-writable mode or a link stops a claim,
 * and that two processes cannot both win. They share the fixture's store, so the file names follow
 * from the request id r1.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "support/bytes.hpp"
#include "update/helper_request_store.hpp"

namespace {

using namespace norvo_update;
using namespace norvo_update::helper;
using norvo_base::testing::TempDir;
using norvo_update::testing::slurp;

// The values are fixed, the creation time included, so two calls compare equal and a stored
// request can be checked against a fresh one.
HelperRequest request(std::string id = "r1") {
    HelperRequest r;
    r.request_id = std::move(id);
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

// Members are initialised in declaration order, and folder needs dir while store needs folder, so
// the order must stay.
struct Claims : ::testing::Test {
    TempDir dir;
    std::filesystem::path folder = dir / "requests";
    HelperRequestStore store{folder / "r.json"};

    void SetUp() override { ASSERT_TRUE(store.publish(request())); }

    bool exists(std::string const& name) const {
        struct stat st {};

        // lstat looks at the name itself, so a link counts as present even when its target is
        // missing.
        return ::lstat((folder / name).c_str(), &st) == 0;
    }
};

TEST_F(Claims, ClaimRenamesTheRequestAndWritesTheRecordOnce) {
    auto claimed = store.claim();
    ASSERT_TRUE(claimed) << claimed.error().message();
    EXPECT_EQ(claimed->request, request());
    EXPECT_EQ(claimed->claimed_path, folder / ".r1.claimed");
    EXPECT_FALSE(exists("r.json"));
    auto record = store.read_claim("r1");
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->claimer_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(store.read_claimed("r1"), request());

    // The first claim moved r.json away, so the second fails on the missing request path and not
    // on the claimed file.
    auto again = store.claim();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, UpdateError::Kind::Io);
    EXPECT_EQ(again.error().path, store.path());
}

TEST_F(Claims, AnExistingClaimedFileIsNeverReplaced) {
    dir.write("requests/.r1.claimed", "planted");
    auto claimed = store.claim();
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().kind, UpdateError::Kind::Io);
    // Both files must survive: the one in the way keeps its text, and the request remains
    // available under its own name.
    EXPECT_EQ(slurp(folder / ".r1.claimed"), "planted");
    EXPECT_TRUE(exists("r.json"));
}

TEST_F(Claims, AnOldRecordStaysAndTheClaimFails) {
    dir.write("requests/.r1.claim.json", "old");
    auto claimed = store.claim();
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().message(),
              "helper request: helper result path is already occupied: " +
                  (folder / ".r1.claim.json").string());
    EXPECT_EQ(slurp(folder / ".r1.claim.json"), "old");
}

TEST_F(Claims, AsRootAFolderOrRequestAnotherUserOwnsIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give files away";
    }
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(store.claim().error().message(),
              "helper request: helper request file can be changed by another user: " +
                  std::filesystem::canonical(folder).string());
    EXPECT_TRUE(exists("r.json"));
    // The folder goes back to root first. Otherwise the next claim would be refused for the folder
    // again and never show the check on the request file.
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(store.path().c_str(), 65534, 65534), 0);
    EXPECT_EQ(store.claim().error().message(),
              "helper request: helper request file can be changed by another user: " +
                  store.path().string());
    EXPECT_TRUE(exists("r.json"));
    EXPECT_FALSE(exists(".r1.claimed"));
}

TEST_F(Claims, RefusedRequestsAreNotRenamed) {
    ::chmod(store.path().c_str(), 0620);
    EXPECT_EQ(store.claim().error().message(),
              "helper request: helper request file is writable by group or others");
    ::chmod(store.path().c_str(), 0600);
    std::filesystem::remove(store.path());
    std::filesystem::create_symlink(dir / "elsewhere.json", store.path());
    // The link's target exists, so the failure comes from refusing the link and not from a missing
    // file.
    dir.write("elsewhere.json", "{}");
    auto through_link = store.claim();
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().kind, UpdateError::Kind::Io);
    EXPECT_TRUE(exists("r.json"));
    EXPECT_FALSE(exists(".r1.claimed"));
}

TEST_F(Claims, OfTwoClaimersOneWins) {
    int wins = 0;
    int losses = 0;
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
        pid_t pid = ::fork();
        // The child leaves through _exit so that no destructors run in it. TempDir's cleanup in
        // one child could otherwise delete the folder the other is still using.
        if (pid == 0) {
            ::_exit(store.claim() ? 0 : 1);
        }
        pids.push_back(pid);
    }
    // Both children are awaited before counting. One that ended by a signal counts as a loss,
    // since only a normal exit with status 0 is a win.
    for (auto pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? wins : losses) += 1;
    }
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(losses, 1);
    EXPECT_TRUE(store.read_claim("r1"));
}

TEST_F(Claims, RequeueGates) {
    ASSERT_TRUE(store.claim());
    // Only the creation time differs, 1001 against 1000, which shows that matching ids are not
    // enough for a requeue.
    auto other = request();
    other.created_at_unix = 1001;
    EXPECT_EQ(store.requeue_claim(other).error().message(),
              "helper request: claimed request does not match the requeue request");

    // Each obstacle is removed before the next is set up, so every refusal has one cause and the
    // final requeue starts with none left.
    dir.write("requests/.r1.result.json", "{}");
    EXPECT_EQ(store.requeue_claim(request()).error().message(),
              "helper request: helper result already exists; refusing to requeue the claim");
    std::filesystem::remove(folder / ".r1.result.json");

    // The link points nowhere, yet its name is taken. A check that followed links would see a free
    // path here.
    std::filesystem::create_symlink(dir / "missing", store.path());
    EXPECT_EQ(store.requeue_claim(request()).error().message(),
              "helper request: cannot requeue a claim while the request path is occupied");
    std::filesystem::remove(store.path());

    ASSERT_TRUE(store.requeue_claim(request()));
    EXPECT_TRUE(exists("r.json"));
    EXPECT_FALSE(exists(".r1.claimed"));
    EXPECT_FALSE(exists(".r1.claim.json"));
    EXPECT_EQ(store.read(), request());
}

TEST_F(Claims, ClaimRecordTexts) {
    ASSERT_TRUE(store.claim());
    auto record = *store.read_claim("r1");

    struct Case {
        std::function<void(HelperClaim&)> change;
        std::string error;
    };

    std::vector<Case> const cases = {
        {[](auto& c) { c.claimer_pid = 0; }, "claimer_pid must be greater than zero"},
        {[](auto& c) { c.claimed_at_unix = 0; }, "claimed_at_unix must be greater than zero"},
        {[](auto& c) {
             // Schema and protocol are both wrong and the expected text names the schema, so that
             // is checked first.
             c.schema_version = 2;
             c.protocol = "x";
         },
         "unsupported helper claim schema 2"},
        {[](auto& c) { c.request_id = "r2"; }, "claim metadata request id does not match its path"},
    };
    for (auto const& c : cases) {
        auto changed = record;
        c.change(changed);
        std::filesystem::remove(folder / ".r1.claim.json");
        // serialise() writes the altered record without objecting, which leaves the refusal to
        // read_claim().
        dir.write("requests/.r1.claim.json", *serialise(changed));
        auto read = store.read_claim("r1");
        ASSERT_FALSE(read) << c.error;
        EXPECT_EQ(read.error().message(), "helper request: " + c.error);
    }
}

}  // namespace
