/*
 * Opens real database files through Store::open_file and checks what is left on disk: settings,
 * file modes, schema version, rows and backups. Scripts are cut short to play an older program, or
 * broken to make a migration fail. Results are read either through a job on the store's own
 * connection, needed for per-connection settings, or by path. A store closes its connection on its
 * own detached thread, so tests that need the file closed at a known moment use a plain connection
 * in a block instead.
 */
#include <array>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "base/testing/temp_dir.hpp"
#include "store/migrate.hpp"
#include "store/store.hpp"
#include "store/tests/support/call_blocking.hpp"
#include "store/tests/support/db.hpp"

namespace norvo_store {
namespace {

using norvo_base::testing::TempDir;
using test_support::mode_of;
using test_support::names_in;
using test_support::query_int;
using test_support::query_ints;

// Each script notes itself in `history`, so a script that ran twice or not at all shows.
constexpr std::array<std::string_view, 3> scripts{
    "CREATE TABLE history (step INTEGER NOT NULL); INSERT INTO history VALUES (0);",
    "CREATE TABLE usage (id INTEGER PRIMARY KEY, tokens INTEGER NOT NULL);"
    "INSERT INTO history VALUES (1);",
    "ALTER TABLE usage ADD COLUMN model TEXT; INSERT INTO history VALUES (2);",
};

// Plays an older program that knows just the first `n` scripts; `n` may be at most 3.
Migrations first(std::size_t n) { return Migrations(scripts).first(n); }

// Gives the number as a Result, so that a job can unwrap it with NORVO_TRY like its other steps.
Result<std::int64_t> int_of(Connection& conn, std::string_view sql) {
    return test_support::query_int(conn, sql);
}

// A database at version 2 that holds one row of usage.
std::filesystem::path at_version_two(TempDir const& dir, std::string const& folder = "data") {
    std::filesystem::create_directory(dir / folder);
    auto path = dir / folder / "usage.db";
    // The file is new, so its version is 0 and both scripts run without a backup.
    auto store = NORVO_MUST(Store::open_file(path, first(2), MayMigrate::yes));
    NORVO_MUST(test_support::call_blocking(store, [](Connection& c) -> Result<int> {
        NORVO_TRY_MAP(c.execute_batch("INSERT INTO usage (tokens) VALUES (7)"), StoreError::sqlite);
        return 0;
    }));
    // The last handle goes away here, but the detached thread may still be closing its connection
    // when the caller opens the path again. The busy timeout in open_file covers a lock held
    // during that moment.
    return path;
}

TEST(OpenFile, ANewFileRunsEveryScriptInOneGoAndIsPrivate) {
    TempDir dir;
    auto path = dir / "usage.db";
    // `no` does not stop the scripts here: open_file refuses only a version above 0 and below the
    // known one, and a new file is at 0.
    auto store = Store::open_file(path, scripts, MayMigrate::no);
    ASSERT_TRUE(store) << store.error().message();

    EXPECT_EQ(NORVO_MUST(test_support::call_blocking(
                  *store, [](Connection& c) { return read_user_version(c); })),
              3u);
    // foreign_keys and synchronous belong to a connection, not to the file, so they must be asked
    // for on the store's own connection.
    auto settings =
        NORVO_MUST(test_support::call_blocking(*store, [](Connection& c) -> Result<std::string> {
            auto fk = NORVO_TRY(int_of(c, "PRAGMA foreign_keys"));
            auto sync = NORVO_TRY(int_of(c, "PRAGMA synchronous"));
            auto stmt = NORVO_TRY_MAP(c.prepare("PRAGMA journal_mode"), StoreError::sqlite);
            NORVO_TRY_MAP(stmt.step(), StoreError::sqlite);
            return stmt.column_text(0) + " fk=" + std::to_string(fk) +
                   " sync=" + std::to_string(sync);
        }));
    // A synchronous value of 1 is NORMAL.
    EXPECT_EQ(settings, "wal fk=1 sync=1");
    EXPECT_EQ(query_ints(path, "SELECT step FROM history"), (std::vector<std::int64_t>{0, 1, 2}));

    // The store must still be open at this point: the write-ahead files exist while a connection
    // uses them, and the last one to close normally removes them. They appear after open_file's
    // first make_private, which is why it makes a second call.
    for (auto const* suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        auto file = path;
        file += suffix;
        EXPECT_EQ(mode_of(file), 0600);
    }
    // A new database has nothing to back up.
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"usage.db", "usage.db-shm", "usage.db-wal"}));
}

TEST(OpenFile, ACurrentDatabaseRunsNoScriptAgain) {
    TempDir dir;
    auto path = dir / "usage.db";
    NORVO_MUST(Store::open_file(path, scripts, MayMigrate::yes));
    // Found and known are both 3, so open_file takes neither the refusal nor the backup branch,
    // and `no` is enough.
    auto again = Store::open_file(path, scripts, MayMigrate::no);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(query_ints(path, "SELECT step FROM history"), (std::vector<std::int64_t>{0, 1, 2}));
    EXPECT_EQ(query_int(path, "PRAGMA user_version"), 3);
    EXPECT_FALSE(std::filesystem::exists(dir / "usage.db.3.bak"));
}

// Opening a database that is already current writes nothing: the write-ahead log stays empty.
TEST(OpenFile, ACurrentDatabaseIsOpenedWithoutAWrite) {
    TempDir dir;
    auto path = dir / "usage.db";
    {
        // A plain connection closes at the end of this block, on this thread. A Store would close
        // later on its own thread, and the log might still be there at the check below.
        auto conn = NORVO_MUST(Connection::open(
            path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
        NORVO_MUST(conn.execute_batch("PRAGMA journal_mode = WAL"));
        NORVO_MUST(migrate::run(conn, scripts));
    }
    auto wal = path;
    wal += "-wal";
    // With no log left from the set-up, whatever the log holds later was written by open_file or
    // the job after it.
    ASSERT_FALSE(std::filesystem::exists(wal));
    auto store = Store::open_file(path, scripts, MayMigrate::no);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(NORVO_MUST(test_support::call_blocking(
                  *store, [](Connection& c) { return read_user_version(c); })),
              3u);
    // Reading in write-ahead mode creates the log file but leaves it empty, while a committed
    // write appends to it. Even setting user_version to 3 again in its own commit would show here.
    EXPECT_EQ(std::filesystem::file_size(wal), 0u);
}

TEST(OpenFile, BacksUpAnOlderDatabaseBeforeMigratingIt) {
    TempDir dir;
    // A quote in the folder's name: the backup's path must reach SQLite as a value, not as SQL.
    auto path = at_version_two(dir, "o'brien");
    auto folder = path.parent_path();
    // The first two names are stale backups of this database and must go, the second in spite of
    // its upper-case ending. The third has the very name the new backup needs. The last two,
    // another database's backup and a file without the ending, must survive.
    for (auto const* name : {"usage.db.1.bak", "usage.db.old.BAK", "usage.db.2.bak",
                             "other.db.1.bak", "usage.db.txt"}) {
        std::ofstream(folder / name) << "old";
    }

    auto store = Store::open_file(path, scripts, MayMigrate::yes);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(query_int(path, "PRAGMA user_version"), 3);
    EXPECT_EQ(query_ints(path, "SELECT step FROM history"), (std::vector<std::int64_t>{0, 1, 2}));

    // Exactly one backup of this database is left: the copy at version 2, private.
    auto names = names_in(folder);
    // The store is still open, so its write-ahead files may stand beside the database; they say
    // nothing about backups.
    std::erase_if(names, [](auto const& n) { return n.ends_with("-wal") || n.ends_with("-shm"); });
    EXPECT_EQ(names, (std::vector<std::string>{"other.db.1.bak", "usage.db", "usage.db.2.bak",
                                               "usage.db.txt"}));
    auto backup = folder / "usage.db.2.bak";
    EXPECT_EQ(mode_of(backup), 0600);
    // Version 2 and a history without step 2 show that the copy was taken before the migration.
    // The planted file held only the text "old", so an answer at all means that it was replaced.
    EXPECT_EQ(query_int(backup, "PRAGMA user_version"), 2);
    EXPECT_EQ(query_int(backup, "SELECT tokens FROM usage"), 7);
    EXPECT_EQ(query_ints(backup, "SELECT step FROM history"), (std::vector<std::int64_t>{0, 1}));
}

TEST(OpenFile, BacksUpToTheExactFileWhenThePathIsNotUtf8) {
    TempDir dir;
    // The byte 0xE9 followed by nothing is not valid UTF-8. A path converted on its way to SQLite
    // could name a different folder.
    auto path = at_version_two(dir, "caf\xe9");
    ASSERT_TRUE(Store::open_file(path, scripts, MayMigrate::yes));
    auto backup = path.parent_path() / "usage.db.2.bak";
    EXPECT_EQ(mode_of(backup), 0600);
    EXPECT_EQ(query_int(backup, "SELECT tokens FROM usage"), 7);
    // A single entry, with its bytes unchanged, shows that nothing was created under a converted
    // name.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"caf\xe9"}));
}

TEST(OpenFile, RefusesAnOlderDatabaseWhenItMayNotMigrate) {
    TempDir dir;
    auto path = at_version_two(dir);
    // Found is 2 and known is 3, the one range in which `may_migrate` matters.
    auto store = Store::open_file(path, scripts, MayMigrate::no);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreErrorKind::older_schema);
    EXPECT_EQ(store.error().message(),
              "database is at schema 2, this program knows 3: start the server of this version "
              "once to migrate it (a command beside the server never migrates)");
    EXPECT_EQ(query_int(path, "PRAGMA user_version"), 2);
    // The refusal comes before the backup step, so a caller that may not migrate leaves no copy
    // behind either.
    EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "usage.db.2.bak"));
}

TEST(OpenFile, RefusesADatabaseOfANewerProgram) {
    TempDir dir;
    auto path = dir / "usage.db";
    {
        // The block closes this connection before the store opens the file.
        auto conn = test_support::open_raw(path);
        NORVO_MUST(conn.execute_batch("CREATE TABLE future (x); PRAGMA user_version = 4;"));
    }
    // Version 4 is not below 3, so open_file never looks at `may`; the refusal comes from
    // migrate::run inside Store::start and must be the same for both values.
    for (auto may : {MayMigrate::no, MayMigrate::yes}) {
        auto store = Store::open_file(path, scripts, may);
        ASSERT_FALSE(store);
        EXPECT_EQ(store.error().kind, StoreErrorKind::newer_schema);
        EXPECT_EQ(store.error().message(),
                  "database is from a newer program (schema 4, this program knows 3)");
    }
    EXPECT_EQ(query_int(path, "PRAGMA user_version"), 4);
    // The first script would have created `history`; its absence shows that no script ran.
    EXPECT_EQ(query_int(path, "SELECT count(*) FROM sqlite_schema WHERE name = 'history'"), 0);
}

TEST(OpenFile, AFailedScriptLeavesTheVersionAndTheDataAsTheyWere) {
    TempDir dir;
    auto path = at_version_two(dir);
    // The script changes data before it fails.
    std::array<std::string_view, 3> broken{
        scripts[0], scripts[1],
        "INSERT INTO history VALUES (2); UPDATE usage SET tokens = 0; CREATE TABLE half ("};

    // The version goes from 2 towards 3, so scripts[2] is the only one that runs, and it breaks at
    // the unfinished CREATE TABLE.
    auto store = Store::open_file(path, broken, MayMigrate::yes);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreErrorKind::sqlite);
    EXPECT_TRUE(store.error().message().starts_with("sqlite: ")) << store.error().message();
    // All three values need a rollback: without one, history would hold a 2 and tokens would be 0.
    EXPECT_EQ(query_int(path, "PRAGMA user_version"), 2);
    EXPECT_EQ(query_ints(path, "SELECT step FROM history"), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(query_int(path, "SELECT tokens FROM usage"), 7);
    // The backup stays for the user.
    EXPECT_EQ(query_int(path.parent_path() / "usage.db.2.bak", "SELECT tokens FROM usage"), 7);
}

TEST(OpenFile, ANewFileWithAFailingScriptKeepsNoneOfTheScripts) {
    TempDir dir;
    auto path = dir / "usage.db";
    // The first script is sound and the second names a missing table, so the failure comes after
    // `history` has been created.
    std::array<std::string_view, 2> broken{scripts[0], "SELECT * FROM nowhere"};
    auto store = Store::open_file(path, broken, MayMigrate::yes);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "sqlite: no such table: nowhere");
    EXPECT_EQ(query_int(path, "PRAGMA user_version"), 0);
    // SQLite's schema changes are transactional, so undoing the whole run removes the table as
    // well. Had each script committed by itself, the count would be 1 and the version could be 1.
    EXPECT_EQ(query_int(path, "SELECT count(*) FROM sqlite_schema"), 0);
}

TEST(OpenFile, WaitsForAnotherProgramThatHoldsTheFile) {
    TempDir dir;
    auto path = dir / "usage.db";
    auto other = test_support::open_raw(path);
    // CREATE TABLE commits by itself before BEGIN EXCLUSIVE, which then keeps other connections
    // from reading as well as writing.
    NORVO_MUST(other.execute_batch("CREATE TABLE theirs (x); BEGIN EXCLUSIVE;"));

    auto opened = std::async(std::launch::async,
                             [&] { return Store::open_file(path, scripts, MayMigrate::yes); });
    // Give the opening time to meet the lock; without waiting for it, it would fail at once.
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    NORVO_MUST(other.execute_batch("COMMIT"));
    auto store = opened.get();
    ASSERT_TRUE(store) << store.error().message();
    // A table alone does not make the database "older": its version was still 0, so all three
    // scripts ran beside `theirs`.
    EXPECT_EQ(query_int(path, "PRAGMA user_version"), 3);
}

TEST(OpenFile, APathWithANulByteIsASqliteError) {
    // The explicit length of 14 keeps the NUL and the ".db" after it; without it the string would
    // end at "/tmp/usage", a valid path.
    auto store = Store::open_file(std::string("/tmp/usage\0.db", 14), scripts, MayMigrate::yes);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, StoreErrorKind::sqlite);
    EXPECT_TRUE(store.error().message().starts_with("sqlite: ")) << store.error().message();
}

TEST(OpenFile, AFileThatIsNoDatabaseIsASqliteError) {
    TempDir dir;
    auto path = dir / "usage.db";
    // SQLite reads the header only when a statement first needs the file, so opening can succeed
    // and the error then comes from a later step of the set-up.
    std::ofstream(path) << std::string(4096, 'x');
    auto store = Store::open_file(path, scripts, MayMigrate::yes);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), "sqlite: file is not a database");
}

}  // namespace
}  // namespace norvo_store
