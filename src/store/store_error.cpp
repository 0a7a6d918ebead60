/*
 * Builds the store's error values and turns them into text. Each factory sets `kind` plus the
 * fields that belong to that kind and leaves the rest at their defaults; message() switches on
 * `kind` and reads just those fields. An error put together by hand must keep the same pairing, or
 * its text describes default values.
 */
#include "store/store_error.hpp"

#include <fmt/format.h>

namespace norvo_store {

StoreError StoreError::sqlite(SqliteError error) {
    return StoreError{.kind = StoreErrorKind::sqlite, .sqlite_error = std::move(error)};
}

// Both arguments have the same type, so the compiler cannot catch a swap: the database's version
// goes first, the program's second.
StoreError StoreError::newer_schema(std::uint32_t found, std::uint32_t known) {
    return StoreError{.kind = StoreErrorKind::newer_schema, .found = found, .known = known};
}

StoreError StoreError::older_schema(std::uint32_t found, std::uint32_t known) {
    return StoreError{.kind = StoreErrorKind::older_schema, .found = found, .known = known};
}

StoreError StoreError::file(norvo_platform::sys::Error error) {
    return StoreError{.kind = StoreErrorKind::file, .io = std::move(error)};
}

StoreError StoreError::stopped() { return StoreError{.kind = StoreErrorKind::stopped}; }

StoreError StoreError::thread(norvo_platform::sys::Error error) {
    return StoreError{.kind = StoreErrorKind::thread, .io = std::move(error)};
}

std::string StoreError::message() const {
    switch (kind) {
        case StoreErrorKind::sqlite:
            return fmt::format("sqlite: {}", sqlite_error.message());
        case StoreErrorKind::newer_schema:
            return fmt::format(
                "database is from a newer program (schema {}, this program knows {})", found,
                known);
        case StoreErrorKind::older_schema:
            return fmt::format(
                "database is at schema {}, this program knows {}: start the server of this "
                "version once to migrate it (a command beside the server never migrates)",
                found, known);
        case StoreErrorKind::file:
            return fmt::format("database file: {}", io.message());
        case StoreErrorKind::stopped:
            return "store thread has stopped";
        case StoreErrorKind::thread:
            return fmt::format("store thread: {}", io.message());
    }
    // Reached only when `kind` holds a value without a case above. With no default label, a
    // compiler can warn about a new kind that has no text yet.
    return {};
}

}  // namespace norvo_store
