/*
 * Owns one compiled SQLite statement and maps its C calls to typed results. Parameters are bound
 * first, step then moves from row to row, and the column readers look at the current row. reset
 * makes the statement ready to run again but keeps its bindings until clear_bindings.
 */
#include "store/statement.hpp"

#include <cstring>
#include <sqlite3.h>
#include <utility>

namespace norvo_store {

// The source is left null, which sqlite3_finalize accepts, so its destructor does nothing.
Statement::Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
    if (this != &o) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Reads the error from the connection, not from rc, so it must run before another call on that
// connection replaces it. The message is copied into the result.
SqliteResult<void> Statement::check(int rc) const {
    if (rc == SQLITE_OK) {
        return {};
    }
    sqlite3* db = sqlite3_db_handle(stmt_);
    return std::unexpected(SqliteError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)});
}

SqliteResult<void> Statement::bind_int64(int index, std::int64_t value) {
    return check(sqlite3_bind_int64(stmt_, index, value));
}

SqliteResult<void> Statement::bind_double(int index, double value) {
    return check(sqlite3_bind_double(stmt_, index, value));
}

SqliteResult<void> Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so value may die right after.
    // A view whose data() is null binds NULL, not empty text.
    return check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8));
}

SqliteResult<void> Statement::bind_blob(int index, std::span<std::byte const> value) {
    return check(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

// SQLITE_STATIC makes no copy: the bytes must stay alive and unchanged until the parameter is
// bound again or cleared, or the statement is finalized.
SqliteResult<void> Statement::bind_text_unowned(int index, std::string_view value) {
    return check(
        sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8));
}

SqliteResult<void> Statement::bind_blob_unowned(int index, std::span<std::byte const> value) {
    return check(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_STATIC));
}

SqliteResult<void> Statement::bind_null(int index) {
    return check(sqlite3_bind_null(stmt_, index));
}

// True means a row is ready to read, false that the statement has finished.
SqliteResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
        return true;
    }
    if (rc == SQLITE_DONE) {
        return false;
    }
    auto failed = check(rc);
    return std::unexpected(std::move(failed).error());
}

// sqlite3_reset repeats the error of the last failed step, so a failure here need not be a new
// one.
SqliteResult<void> Statement::reset() { return check(sqlite3_reset(stmt_)); }

void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

ColumnType Statement::column_type(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER:
            return ColumnType::integer;
        case SQLITE_FLOAT:
            return ColumnType::real;
        case SQLITE_TEXT:
            return ColumnType::text;
        case SQLITE_BLOB:
            return ColumnType::blob;
        // SQLITE_NULL lands here.
        default:
            return ColumnType::null;
    }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// SQLite converts other types: NULL reads as 0 and the text "12ab" as 12. Ask column_is_null first
// where that matters.
std::int64_t Statement::column_int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

double Statement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::column_text(int column) const {
    auto const* text = sqlite3_column_text(stmt_, column);
    // The size is read after the text, because fetching the text may convert the value and change
    // its byte count. Using it also keeps NUL bytes inside the text.
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    return text == nullptr ? std::string() : std::string(reinterpret_cast<char const*>(text), size);
}

// The view points into SQLite's own buffer and ends with the next step, reset or finalize, or a
// type conversion of the same column.
std::string_view Statement::column_text_view(int column) const {
    auto const* text = sqlite3_column_text(stmt_, column);
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    return text == nullptr ? std::string_view()
                           : std::string_view(reinterpret_cast<char const*>(text), size);
}

std::vector<std::byte> Statement::column_blob(int column) const {
    auto const* data = static_cast<std::byte const*>(sqlite3_column_blob(stmt_, column));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back as
    // an empty vector.
    return data == nullptr ? std::vector<std::byte>() : std::vector<std::byte>(data, data + size);
}

}  // namespace norvo_store
