/*
 * Checks how migrate::run decides which scripts to apply, from the database's user_version against
 * the number of scripts given. One test races two connections to the same file, with a busy
 * handler that shows when the second meets the first's lock. The others run on one connection and
 * look at the rows, the version and whether a transaction stayed open.
 */
#include "store/migrate.hpp"

#include <array>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

#include "base/result.hpp"
#include "base/testing/temp_dir.hpp"
#include "store/tests/support/db.hpp"

namespace norvo_store {
namespace {

using test_support::query_ints;

// Each script adds its own index to `history`, so the rows show which scripts ran and in what
// order.
constexpr std::array<std::string_view, 2> scripts{
    "CREATE TABLE history (step INTEGER NOT NULL); INSERT INTO history VALUES (0);",
    "INSERT INTO history VALUES (1);",
};

// Tells the test the first time the connection meets another's lock, and keeps retrying.
struct BusyWatch {
    // Set on the migrating thread and polled by the test's thread, hence atomic.
    std::atomic<bool> blocked{false};
};

// SQLite passes the number of earlier calls for the same lock; 1 asks it to try again, 0 makes the
// statement fail as busy. At 1 ms or more per call, 5000 tries give the first program at least 5
// s.
int on_busy(void* arg, int tries) {
    auto* watch = static_cast<BusyWatch*>(arg);
    watch->blocked.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds{1});
    // A lock that never goes away must fail the test, not hang it.
    return tries < 5000 ? 1 : 0;
}

TEST(Migrate, ASecondProgramWaitsForTheFirstAndDoesNotMigrateAgain) {
    norvo_base::testing::TempDir dir;
    auto path = dir / "usage.db";
    auto first = test_support::open_raw(path);
    auto second = test_support::open_raw(path);
    NORVO_MUST(first.execute_batch("PRAGMA journal_mode = WAL"));

    // The first program is half-way through its migration when the second starts its own.
    NORVO_MUST(first.execute_batch("BEGIN IMMEDIATE"));
    NORVO_MUST(first.execute_batch(scripts[0]));
    NORVO_MUST(first.execute_batch(scripts[1]));
    NORVO_MUST(first.execute_batch("PRAGMA user_version = 2"));

    BusyWatch watch;
    std::atomic<bool> finished{false};
    // Must be in place before the thread starts, or the second could fail on the lock before the
    // handler is there.
    sqlite3_busy_handler(second.handle(), on_busy, &watch);
    auto migrated = std::async(std::launch::async, [&] {
        auto r = migrate::run(second, scripts);
        finished.store(true);
        return r;
    });

    // Wait until the second meets the lock, or gives up without waiting for it.
    while (!watch.blocked.load() && !finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    // Until this commit the second connection can see only version 0. A version read before the
    // lock was obtained and trusted afterwards would run the scripts again, and CREATE TABLE would
    // fail on the existing table.
    NORVO_MUST(first.execute_batch("COMMIT"));
    auto r = migrated.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(query_ints(path, "SELECT step FROM history"), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(test_support::query_int(path, "PRAGMA user_version"), 2);
}

TEST(Migrate, RunsOnlyTheScriptsPastTheFoundVersion) {
    norvo_base::testing::TempDir dir;
    auto path = dir / "usage.db";
    auto conn = test_support::open_raw(path);
    ASSERT_TRUE(migrate::run(conn, std::span(scripts).first(1)));
    // The version is 1 here, so only scripts[1] runs; the third call finds version 2 and runs
    // nothing.
    ASSERT_TRUE(migrate::run(conn, scripts));
    ASSERT_TRUE(migrate::run(conn, scripts));
    EXPECT_EQ(query_ints(conn, "SELECT step FROM history"), (std::vector<std::int64_t>{0, 1}));
    EXPECT_FALSE(conn.in_transaction());
}

TEST(Migrate, ANewerSchemaChangesNothingAndLeavesNoTransactionOpen) {
    norvo_base::testing::TempDir dir;
    auto conn = test_support::open_raw(dir / "usage.db");
    // Version 3 is one more than the two scripts account for.
    NORVO_MUST(conn.execute_batch("PRAGMA user_version = 3"));
    auto r = migrate::run(conn, scripts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StoreErrorKind::newer_schema);
    EXPECT_EQ(r.error().found, 3u);
    EXPECT_EQ(r.error().known, 2u);
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_EQ(test_support::query_int(conn, "PRAGMA user_version"), 3);
}

}  // namespace
}  // namespace norvo_store
