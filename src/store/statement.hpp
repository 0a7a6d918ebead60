#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/sqlite_error.hpp"

struct sqlite3_stmt;

namespace norvo_store {

/// The storage class of a result column's value.
enum class ColumnType { integer, real, text, blob, null };

/// A compiled statement. Parameters are numbered from 1 (?1, ?2, ...), columns from 0.
class Statement {
public:
    Statement(Statement&& o) noexcept;
    Statement& operator=(Statement&& o) noexcept;
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    ~Statement();

    SqliteResult<void> bind_int64(int index, std::int64_t value);
    SqliteResult<void> bind_double(int index, double value);
    SqliteResult<void> bind_text(int index, std::string_view value);
    SqliteResult<void> bind_blob(int index, std::span<std::byte const> value);
    SqliteResult<void> bind_null(int index);
    /// bind_text and bind_blob without a copy: the bytes must stay in place and unchanged until
    /// the statement is reset, for writes that bind many values per row.
    SqliteResult<void> bind_text_unowned(int index, std::string_view value);
    SqliteResult<void> bind_blob_unowned(int index, std::span<std::byte const> value);

    /// Runs the statement to its next row: true when a row is ready, false when it is done.
    SqliteResult<bool> step();
    /// Makes the statement ready to run again; the bound values stay.
    SqliteResult<void> reset();
    /// Sets every parameter back to NULL.
    void clear_bindings();

    int column_count() const;
    bool column_is_null(int column) const;
    /// The storage class of the column's value in the current row.
    ColumnType column_type(int column) const;
    std::int64_t column_int64(int column) const;
    double column_double(int column) const;
    std::string column_text(int column) const;
    /// The column's text without a copy; good until the next step, reset or column call.
    std::string_view column_text_view(int column) const;
    std::vector<std::byte> column_blob(int column) const;

private:
    friend class Connection;

    explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}

    SqliteResult<void> check(int rc) const;

    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace norvo_store
