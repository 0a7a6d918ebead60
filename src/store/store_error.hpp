#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/sys.hpp"
#include "store/sqlite_error.hpp"

namespace norvo_store {

enum class StoreErrorKind {
    sqlite,        // SQLite refused a call
    newer_schema,  // the database was written by a newer program
    older_schema,  // the database is behind and this caller may not migrate it
    file,          // the database's files could not be made private
    stopped,       // the store thread has ended
    thread,        // the store thread could not be started
};

/// The SQLite store's failure. Distinct from the key store's error of the same name.
struct StoreError {
    StoreErrorKind kind;
    SqliteError sqlite_error{};       // sqlite
    std::uint32_t found = 0;          // newer_schema, older_schema: the database's version
    std::uint32_t known = 0;          // newer_schema, older_schema: this program's version
    norvo_platform::sys::Error io{};  // file, thread

    static StoreError sqlite(SqliteError error);
    static StoreError newer_schema(std::uint32_t found, std::uint32_t known);
    static StoreError older_schema(std::uint32_t found, std::uint32_t known);
    static StoreError file(norvo_platform::sys::Error error);
    static StoreError stopped();
    static StoreError thread(norvo_platform::sys::Error error);

    /// "sqlite: {}", "database is from a newer program (schema {}, this program knows {})",
    /// "database is at schema {}, this program knows {}: start the server of this version once
    /// to migrate it (a command beside the server never migrates)", "database file: {}",
    /// "store thread has stopped" or "store thread: {}".
    std::string message() const;
};

template <class T>
using Result = std::expected<T, StoreError>;

}  // namespace norvo_store
