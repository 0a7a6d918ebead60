#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "store/connection.hpp"
#include "store/store_error.hpp"

namespace norvo_store {

/// Ordered SQL scripts: script i takes the schema from version i to i + 1, so the version a
/// program knows is their number.
using Migrations = std::span<std::string_view const>;

/// The database's schema version, SQLite's user_version.
Result<std::uint32_t> read_user_version(Connection& conn);

namespace migrate {

/// Brings the schema to the known version. Everything happens in one immediate transaction,
/// which takes the write lock before the version is read, so that two programs opening the
/// same file cannot both run the same scripts: the second waits (within the busy timeout) and
/// then finds the schema current. Fails with newer_schema when the database is past the known
/// version (nothing changed) and with sqlite when a script fails (rolled back: version and data
/// as before).
Result<void> run(Connection& conn, Migrations scripts);

}  // namespace migrate

}  // namespace norvo_store
