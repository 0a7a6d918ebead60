/*
 * Lets tests look into a store's database through a raw connection of their own; sqlite results
 * pass through NORVO_MUST, so the helpers return plain values.
 */
#include "store/tests/support/db.hpp"

#include <algorithm>
#include <sqlite3.h>

#include "base/result.hpp"

namespace norvo_store::test_support {

Connection open_raw(std::filesystem::path const& path) {
    auto conn = NORVO_MUST(Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    // A store whose last handle just went may still be closing the file.
    conn.set_busy_timeout(std::chrono::seconds{5});
    return conn;
}

// Collects column 0 of each row, in the order the SQL gives them; no rows yield an empty vector.
std::vector<std::int64_t> query_ints(Connection& conn, std::string_view sql) {
    auto stmt = NORVO_MUST(conn.prepare(sql));
    std::vector<std::int64_t> out;
    while (NORVO_MUST(stmt.step())) {
        out.push_back(stmt.column_int64(0));
    }
    return out;
}

// Takes the first row's value. No rows give -1, so a stored -1 looks the same as an empty result.
std::int64_t query_int(Connection& conn, std::string_view sql) {
    auto values = query_ints(conn, sql);
    return values.empty() ? -1 : values.front();
}

std::int64_t query_int(std::filesystem::path const& path, std::string_view sql) {
    auto conn = open_raw(path);
    return query_int(conn, sql);
}

std::vector<std::int64_t> query_ints(std::filesystem::path const& path, std::string_view sql) {
    auto conn = open_raw(path);
    return query_ints(conn, sql);
}

}  // namespace norvo_store::test_support
