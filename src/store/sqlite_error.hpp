#pragma once

#include <expected>
#include <string>

namespace norvo_store {

/// A failure reported by SQLite.
struct SqliteError {
    int code = 0;  // SQLite's extended result code (SQLITE_BUSY, SQLITE_CONSTRAINT_UNIQUE, ...)
    std::string text{};  // SQLite's own sentence ("no such table: t")

    std::string message() const { return text; }
};

template <class T>
using SqliteResult = std::expected<T, SqliteError>;

}  // namespace norvo_store
