#include "store/migrate.hpp"

#include <fmt/format.h>
#include <limits>

#include "base/result.hpp"

namespace norvo_store {

Result<std::uint32_t> read_user_version(Connection& conn) {
    auto stmt = NORVO_TRY_MAP(conn.prepare("PRAGMA user_version"), StoreError::sqlite);
    bool row = NORVO_TRY_MAP(stmt.step(), StoreError::sqlite);
    if (!row) {
        return std::unexpected(StoreError::sqlite({.text = "PRAGMA user_version gave no row"}));
    }
    // SQLite keeps a signed 32-bit number; a negative one is no version of ours.
    auto version = stmt.column_int64(0);
    if (version < 0 || version > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(StoreError::sqlite(
            {.text = fmt::format("user_version {} is not a schema version", version)}));
    }
    return static_cast<std::uint32_t>(version);
}

namespace migrate {

namespace {

Result<void> apply(Connection& conn, Migrations scripts) {
    auto known = static_cast<std::uint32_t>(scripts.size());
    auto found = NORVO_TRY(read_user_version(conn));
    if (found > known) {
        return std::unexpected(StoreError::newer_schema(found, known));
    }
    if (found == known) {
        // Current: writing the same version again would start the write-ahead log, which
        // syncs it and its folder at every start.
        return {};
    }
    for (auto i = found; i < known; ++i) {
        NORVO_TRY_MAP(conn.execute_batch(scripts[i]), StoreError::sqlite);
    }
    // The version is our own number, not an outside value; PRAGMA takes no parameters.
    NORVO_TRY_MAP(conn.execute_batch(fmt::format("PRAGMA user_version = {}", known)),
                  StoreError::sqlite);
    return {};
}

}  // namespace

Result<void> run(Connection& conn, Migrations scripts) {
    NORVO_TRY_MAP(conn.execute_batch("BEGIN IMMEDIATE"), StoreError::sqlite);
    auto applied = apply(conn, scripts);
    if (applied) {
        if (auto committed = conn.execute_batch("COMMIT"); !committed) {
            applied = std::unexpected(StoreError::sqlite(std::move(committed).error()));
        }
    }
    if (!applied && conn.in_transaction()) {
        (void)conn.execute_batch("ROLLBACK");
    }
    return applied;
}

}  // namespace migrate

}  // namespace norvo_store
