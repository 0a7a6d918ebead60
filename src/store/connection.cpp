/*
 * Wraps one SQLite handle from open to close and turns its failures into SqliteError values.
 * Statements come either from prepare, owned by the caller, or from cached, owned by a map inside
 * the connection. Closing drops that map first, then the handle.
 */
#include "store/connection.hpp"

#include <sqlite3.h>
#include <string>
#include <utility>

namespace norvo_store {

namespace {

SqliteError error_of(sqlite3* db) {
    return SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

}  // namespace

SqliteResult<Connection> Connection::open(std::filesystem::path const& path, int flags) {
    auto const& name = path.native();
    // c_str() would end at the NUL, so SQLite would open a different, shorter path.
    if (name.find('\0') != std::string::npos) {
        return std::unexpected(SqliteError{SQLITE_MISUSE, "the database path holds a NUL byte"});
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    // Without a handle there is no connection to ask for a message, so the text comes from the
    // result code alone.
    if (db == nullptr) {
        return std::unexpected(SqliteError{rc, sqlite3_errstr(rc)});
    }
    Connection conn(db);  // closes the handle on failure too
    if (rc != SQLITE_OK) {
        // The error copies SQLite's message before conn is destroyed and closes the handle that
        // owns it.
        return std::unexpected(error_of(db));
    }
    sqlite3_extended_result_codes(db, 1);
    return conn;
}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = std::exchange(o.db_, nullptr);
        cache_ = std::move(o.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
    // Finalizes the cached statements while their database is still open.
    cache_.reset();
    // close_v2 finishes the close once the last statement is finalized, so a statement that
    // outlives its connection cannot leave it half-open.
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

// Map nodes stay put, so adding other texts or moving the connection leaves earlier pointers good.
// The key is the exact text: a change in spacing makes a second entry.
SqliteResult<Statement*> Connection::cached(std::string_view sql) {
    if (!cache_) {
        cache_ = std::make_unique<std::map<std::string, Statement, std::less<>>>();
    }
    auto it = cache_->find(sql);
    if (it == cache_->end()) {
        auto stmt = prepare(sql);
        if (!stmt) {
            return std::unexpected(std::move(stmt).error());
        }
        it = cache_->emplace(std::string(sql), std::move(*stmt)).first;
    } else {
        // A statement left mid-way by an earlier failure starts again; its old failure was
        // already reported.
        (void)it->second.reset();
        it->second.clear_bindings();
    }
    return &it->second;
}

SqliteResult<void> Connection::execute_batch(std::string_view sql) {
    // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        SqliteError error{sqlite3_extended_errcode(db_),
                          message != nullptr ? message : sqlite3_errstr(rc)};
        sqlite3_free(message);
        return std::unexpected(std::move(error));
    }
    return {};
}

SqliteResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    // The length is passed, so no NUL is needed. The tail is not asked for: of "SELECT 1; SELECT
    // 2" only the first is compiled.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return std::unexpected(error_of(db_));
    }
    // Empty or comment-only text compiles without error but yields no statement.
    if (stmt == nullptr) {
        return std::unexpected(SqliteError{SQLITE_MISUSE, "no statement to prepare"});
    }
    return Statement(stmt);
}

void Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
}

// SQLite turns autocommit off at BEGIN and on again at COMMIT or ROLLBACK.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

SqliteError Connection::last_error() const { return error_of(db_); }

}  // namespace norvo_store
