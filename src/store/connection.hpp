#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "store/sqlite_error.hpp"
#include "store/statement.hpp"

struct sqlite3;

namespace norvo_store {

/// One open SQLite connection. Move-only; destroying it closes the database. A connection is
/// used by one thread at a time.
class Connection {
public:
    /// Opens `path` with sqlite3_open_v2 `flags` (SQLITE_OPEN_*). A path holding a NUL byte is
    /// refused before SQLite sees it.
    static SqliteResult<Connection> open(std::filesystem::path const& path, int flags);

    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection();

    /// Runs every statement of `sql` in order; stops at the first failure.
    SqliteResult<void> execute_batch(std::string_view sql);

    /// Compiles the first statement of `sql`. Outside values go in through its bind calls.
    SqliteResult<Statement> prepare(std::string_view sql);

    /// The connection's own compiled copy of `sql`, prepared on first use and kept until the
    /// connection closes, reset and with its parameters cleared. The statement stays owned by the
    /// connection; the pointer is good until the next call of `cached` with the same text.
    SqliteResult<Statement*> cached(std::string_view sql);

    /// How long a statement that meets another connection's lock keeps retrying.
    void set_busy_timeout(std::chrono::milliseconds timeout);

    /// Whether a transaction is open.
    bool in_transaction() const;

    std::int64_t last_insert_rowid() const;
    /// Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;

    /// The connection's current error, for failures of calls made on handle() directly.
    SqliteError last_error() const;

    sqlite3* handle() const { return db_; }

private:
    explicit Connection(sqlite3* db) : db_(db) {}

    void close();

    sqlite3* db_ = nullptr;
    // Statements are finalized before the database closes.
    std::unique_ptr<std::map<std::string, Statement, std::less<>>> cache_{};
};

}  // namespace norvo_store
