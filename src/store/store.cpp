#include "store/store.hpp"

#include <chrono>
#include <sqlite3.h>
#include <system_error>
#include <thread>

#include "base/result.hpp"
#include "platform/sys_thread.hpp"
#include "store/backup.hpp"
#include "store/make_private.hpp"

namespace norvo_store {

namespace sys = norvo_platform::sys;

namespace {

constexpr auto busy_timeout = std::chrono::seconds{5};

// Runs the queued jobs until every sender is gone. Work that throws ends the thread early, as
// a crash of the thread would: its own caller and every queued and later one get `stopped`.
void serve(std::shared_ptr<detail::JobQueue> queue, Connection conn) {
    (void)sys::set_thread_name("norvo-store");
    for (;;) {
        detail::JobPtr job = queue->pop();
        if (!job) {
            break;
        }
        try {
            job->run(conn);
        } catch (...) {
            break;
        }
    }
    auto left = queue->stop();
    left.clear();
    // The connection closes as this frame ends.
}

Result<void> pragma(Connection& conn, char const* sql) {
    // A pragma that reports its new value (journal_mode) answers with a row.
    auto stmt = NORVO_TRY_MAP(conn.prepare(sql), StoreError::sqlite);
    for (;;) {
        bool row = NORVO_TRY_MAP(stmt.step(), StoreError::sqlite);
        if (!row) {
            return {};
        }
    }
}

}  // namespace

Result<Store> Store::open_file(std::filesystem::path const& path, Migrations migrations,
                               MayMigrate may_migrate) {
    // One thread at a time uses the connection, so SQLite's own mutex is left out.
    auto conn = NORVO_TRY_MAP(Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                         SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX),
                              StoreError::sqlite);
    // Another program may hold the file for a moment (a checkpoint as it closes, say): the
    // set-up below waits for it as every later statement does, rather than failing at once.
    conn.set_busy_timeout(busy_timeout);
    NORVO_TRY_MAP(make_private(path), StoreError::file);
    NORVO_TRY(pragma(conn, "PRAGMA journal_mode = WAL"));
    NORVO_TRY(pragma(conn, "PRAGMA synchronous = NORMAL"));

    auto found = NORVO_TRY(read_user_version(conn));
    auto known = static_cast<std::uint32_t>(migrations.size());
    if (found > 0 && found < known) {
        if (may_migrate == MayMigrate::no) {
            return std::unexpected(StoreError::older_schema(found, known));
        }
        NORVO_TRY(backup_before_migration(conn, path, found));
    }
    // The write-ahead files exist by now.
    NORVO_TRY_MAP(make_private(path), StoreError::file);
    return start(std::move(conn), migrations);
}

Result<Store> Store::start(Connection&& given, Migrations migrations) {
    // Ours from here on, so that a failure below closes it.
    Connection conn = std::move(given);
    NORVO_TRY(pragma(conn, "PRAGMA foreign_keys = ON"));
    conn.set_busy_timeout(busy_timeout);
    NORVO_TRY(migrate::run(conn, migrations));

    auto queue = std::make_shared<detail::JobQueue>();
    try {
        std::thread(serve, queue, std::move(conn)).detach();
    } catch (std::system_error const& e) {
        return std::unexpected(
            StoreError::thread(sys::Error::from_errno("spawn thread", e.code().value())));
    }
    return Store(std::make_shared<detail::Sender>(std::move(queue)));
}

}  // namespace norvo_store
