/*
 * Checks statements against a real database: reuse through Connection::cached, the storage class
 * reported for each column, and parameters bound without a copy. Cached statements come back as
 * pointers that the connection keeps, whereas prepare() gives a Statement that the caller owns.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/testing/temp_dir.hpp"
#include "store/connection.hpp"

namespace norvo_store {
namespace {

TEST(StatementCache, GivesTheSameStatementBackResetAndCleared) {
    norvo_base::testing::TempDir dir;
    auto conn =
        NORVO_MUST(Connection::open(dir / "c.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    NORVO_MUST(conn.execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);"));
    auto* first = NORVO_MUST(conn.cached("SELECT x FROM t WHERE x >= ?1 ORDER BY x"));
    // With ?1 = 2 the query matches rows 2 and 3, and the single step below stops on 2.
    NORVO_MUST(first->bind_int64(1, 2));
    ASSERT_TRUE(NORVO_MUST(first->step()));  // left mid-way on purpose
    EXPECT_EQ(first->column_int64(0), 2);
    // The same SQL text must find the same entry. If it were not reset, the next step would give
    // 3; if it were reset but kept its binding, it would give 2.
    auto* again = NORVO_MUST(conn.cached("SELECT x FROM t WHERE x >= ?1 ORDER BY x"));
    EXPECT_EQ(again, first);
    // Reset, and the parameter is NULL again: no row is >= NULL.
    EXPECT_FALSE(NORVO_MUST(again->step()));
    // SQL that does not compile gives an error rather than a pointer.
    EXPECT_FALSE(conn.cached("SELECT nonsense FROM nowhere"));
}

TEST(StatementCache, TellsTheStorageClassOfEachColumn) {
    norvo_base::testing::TempDir dir;
    auto conn =
        NORVO_MUST(Connection::open(dir / "c.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    // One literal for each of SQLite's five storage classes, in the order checked below.
    auto st = NORVO_MUST(conn.prepare("SELECT 1, 1.5, 'a', x'00', NULL"));
    ASSERT_TRUE(NORVO_MUST(st.step()));
    EXPECT_EQ(st.column_type(0), ColumnType::integer);
    EXPECT_EQ(st.column_type(1), ColumnType::real);
    EXPECT_EQ(st.column_type(2), ColumnType::text);
    EXPECT_EQ(st.column_type(3), ColumnType::blob);
    EXPECT_EQ(st.column_type(4), ColumnType::null);
    EXPECT_EQ(st.column_text_view(2), "a");
}

// Values bound in place are stored as bound; each row keeps its own copy once it is written,
// whatever the buffer holds afterwards.
TEST(StatementCache, StoresTextAndBlobsBoundInPlace) {
    norvo_base::testing::TempDir dir;
    auto conn =
        NORVO_MUST(Connection::open(dir / "c.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    NORVO_MUST(conn.execute_batch("CREATE TABLE t (s TEXT, b BLOB)"));
    auto* insert = NORVO_MUST(conn.cached("INSERT INTO t VALUES (?1, ?2)"));
    std::string text = "first";
    std::vector<std::byte> blob{std::byte{1}, std::byte{2}};
    for (int round = 0; round < 2; ++round) {
        // SQLite keeps the address of these bytes, so `text` and `blob` must not change before the
        // reset below.
        NORVO_MUST(insert->bind_text_unowned(1, text));
        NORVO_MUST(insert->bind_blob_unowned(2, blob));
        // An INSERT has no result rows: false means that it ran to its end and the row is written.
        EXPECT_FALSE(NORVO_MUST(insert->step()));
        NORVO_MUST(insert->reset());
        // Allowed only after the reset. The longer text may also move the string's buffer, so the
        // next round has to bind again.
        text = "second, longer than the first";
        blob = {std::byte{3}};
    }
    // The rowid order is the order of insertion, so the first round's values come first.
    auto st = NORVO_MUST(conn.prepare("SELECT s, b FROM t ORDER BY rowid"));
    ASSERT_TRUE(NORVO_MUST(st.step()));
    EXPECT_EQ(st.column_text(0), "first");
    EXPECT_EQ(st.column_blob(1), (std::vector<std::byte>{std::byte{1}, std::byte{2}}));
    ASSERT_TRUE(NORVO_MUST(st.step()));
    EXPECT_EQ(st.column_text(0), "second, longer than the first");
    EXPECT_EQ(st.column_blob(1), std::vector<std::byte>{std::byte{3}});
}

}  // namespace
}  // namespace norvo_store
