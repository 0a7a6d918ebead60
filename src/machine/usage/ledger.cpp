#include "machine/usage/ledger.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <malloc.h>
#include <set>
#include <sqlite3.h>
#include <vector>

#include "base/result.hpp"
#include "usage/rollup.hpp"

namespace norvo_machine::usage::ledger {

namespace {

using norvo_store::ColumnType;
using norvo_store::SqliteError;
using norvo_store::Statement;
using norvo_store::StoreError;
using namespace norvo_usage;

constexpr std::string_view migration_1 = R"sql(
CREATE TABLE events (
    key BLOB PRIMARY KEY,
    agent TEXT NOT NULL,
    agent_version TEXT,
    granularity TEXT NOT NULL CHECK (granularity IN ('request', 'turn', 'session_total')),
    at INTEGER NOT NULL,
    at_quality TEXT NOT NULL CHECK (at_quality IN ('exact', 'session_start', 'file_mtime')),
    session TEXT,
    parent_session TEXT,
    project TEXT,
    model TEXT,
    provider TEXT,
    input_uncached INTEGER NOT NULL,
    cache_read INTEGER NOT NULL,
    cache_write INTEGER NOT NULL,
    output INTEGER NOT NULL,
    reasoning INTEGER NOT NULL,
    token_quality TEXT NOT NULL,
    cost_amount INTEGER,
    cost_unit TEXT,
    source TEXT NOT NULL,
    reader TEXT NOT NULL,
    reader_version INTEGER NOT NULL,
    degraded INTEGER NOT NULL
) STRICT;
CREATE INDEX events_by_time ON events (agent, at);
CREATE TABLE cursors (
    file BLOB PRIMARY KEY,
    agent TEXT NOT NULL,
    source TEXT NOT NULL,
    reader_version INTEGER NOT NULL,
    offset INTEGER NOT NULL,
    tail_hash BLOB NOT NULL,
    lines INTEGER NOT NULL
) STRICT;
)sql";

constexpr std::string_view migration_2 = "ALTER TABLE cursors ADD COLUMN state TEXT;";

constexpr std::string_view migration_3 = R"sql(
CREATE TABLE unsent (
    agent TEXT NOT NULL,
    hour INTEGER NOT NULL,
    PRIMARY KEY (agent, hour)
) STRICT, WITHOUT ROWID;
INSERT OR IGNORE INTO unsent SELECT DISTINCT agent, (at / 3600000) * 3600 FROM events;
)sql";

constexpr std::string_view insert_event = R"sql(
INSERT INTO events (key, agent, agent_version, granularity, at, at_quality, session,
    parent_session, project, model, provider, input_uncached, cache_read, cache_write, output,
    reasoning, token_quality, cost_amount, cost_unit, source, reader, reader_version, degraded)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19,
    ?20, ?21, ?22, ?23)
ON CONFLICT (key) DO NOTHING
)sql";

// New rows one insert statement carries: a statement's run opens and closes its cursors on the
// table and both indexes, which costs about what the rows themselves cost.
constexpr std::size_t rows_per_insert = 64;
constexpr int event_params = 23;

// insert_event's columns over rows_per_insert rows; parameter 23 * k + i is column i of row k.
// OR FAIL: a row that breaks a constraint ends the statement and keeps the rows before it (the
// transaction then rolls back), so SQLite keeps no statement journal for it; under the default
// ABORT it copies every page the statement changes into one first.
std::string const insert_events = [] {
    auto const into = insert_event.find("INTO");
    std::string text = "INSERT OR FAIL ";
    text += insert_event.substr(into, insert_event.find("VALUES") - into);
    text += "VALUES ";
    for (std::size_t k = 0; k < rows_per_insert; ++k) {
        text += k == 0 ? "(" : ", (";
        for (int i = 0; i < event_params; ++i) {
            text += i == 0 ? "?" : ", ?";
        }
        text += ")";
    }
    text += "\nON CONFLICT (key) DO NOTHING";
    return text;
}();

// A key already stored: the row keeps the earlier time, the larger counts and the newer
// non-null texts.
constexpr std::string_view merge_event = R"sql(
UPDATE events SET
    at = min(at, ?2),
    input_uncached = max(input_uncached, ?3),
    cache_read = max(cache_read, ?4),
    cache_write = max(cache_write, ?5),
    output = max(output, ?6),
    reasoning = max(reasoning, ?7),
    agent_version = coalesce(?8, agent_version),
    model = coalesce(?9, model),
    project = coalesce(?10, project),
    cost_amount = coalesce(?11, cost_amount),
    cost_unit = coalesce(?12, cost_unit),
    reader_version = ?13,
    degraded = ?14
WHERE key = ?1
)sql";

constexpr std::string_view stored_row = "SELECT agent, at FROM events WHERE key = ?1";
constexpr std::string_view insert_unsent =
    "INSERT OR IGNORE INTO unsent (agent, hour) VALUES (?1, ?2)";
constexpr std::string_view save_cursor =
    "INSERT OR REPLACE INTO cursors (file, agent, source, reader_version, offset, tail_hash, "
    "lines, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr std::string_view select_cursor =
    "SELECT reader_version, offset, tail_hash, lines, state FROM cursors WHERE file = ?1";
constexpr std::string_view event_columns =
    "SELECT key, agent, agent_version, granularity, at, at_quality, session, parent_session, "
    "project, model, provider, input_uncached, cache_read, cache_write, output, reasoning, "
    "token_quality, cost_amount, cost_unit, source, reader, reader_version, degraded FROM events ";
std::string const select_events =
    std::string(event_columns) + "WHERE at >= ?1 AND at < ?2 ORDER BY at";
// One agent's hour, over the (agent, at) index.
std::string const select_agent_events =
    std::string(event_columns) + "WHERE agent = ?3 AND at >= ?1 AND at < ?2 ORDER BY at";
constexpr std::string_view select_unsent =
    "SELECT agent, hour FROM unsent ORDER BY hour, agent LIMIT ?1";
constexpr std::string_view delete_unsent = "DELETE FROM unsent WHERE agent = ?1 AND hour = ?2";

StoreError sql(SqliteError e) { return StoreError::sqlite(std::move(e)); }

// Resets a cached statement when the call is done with it, so that no read stays open.
struct Done {
    Statement* stmt;

    ~Done() { (void)stmt->reset(); }
};

Result<Statement*> cached(Connection& conn, std::string_view text) {
    return NORVO_TRY_MAP(conn.cached(text), sql);
}

Result<void> run(Statement& st) {
    NORVO_TRY_MAP(st.step(), sql);
    return {};
}

std::span<std::byte const> bytes(Digest16 const& d) { return std::as_bytes(std::span(d)); }

Result<void> bind_opt(Statement& st, int i, std::optional<std::string> const& v) {
    if (v) {
        NORVO_TRY_MAP(st.bind_text(i, *v), sql);
    } else {
        NORVO_TRY_MAP(st.bind_null(i), sql);
    }
    return {};
}

// The text in place, or nothing.
std::optional<std::string_view> view(std::optional<std::string> const& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

// Binds the text without a copy, or NULL: it must stay in place until the statement is reset.
Result<void> bind_opt_unowned(Statement& st, int i, std::optional<std::string_view> v) {
    if (v) {
        NORVO_TRY_MAP(st.bind_text_unowned(i, *v), sql);
    } else {
        NORVO_TRY_MAP(st.bind_null(i), sql);
    }
    return {};
}

Result<void> mark(Connection& conn, std::string_view agent, std::int64_t hour) {
    auto* st = NORVO_TRY(cached(conn, insert_unsent));
    Done done{st};
    NORVO_TRY_MAP(st->bind_text(1, agent), sql);
    NORVO_TRY_MAP(st->bind_int64(2, hour), sql);
    return run(*st);
}

// Runs `body` inside "BEGIN IMMEDIATE" ... "COMMIT": these calls read before they write, so the
// write lock is taken first. On any failure the transaction is rolled back.
template <class Body>
auto immediate(Connection& conn, Body body) -> decltype(body()) {
    if (auto begun = conn.execute_batch("BEGIN IMMEDIATE"); !begun) {
        if (conn.in_transaction()) {
            (void)conn.execute_batch("ROLLBACK");
        }
        return std::unexpected(sql(std::move(begun).error()));
    }
    auto result = body();
    if (result) {
        if (auto committed = conn.execute_batch("COMMIT"); !committed) {
            result = std::unexpected(sql(std::move(committed).error()));
        }
    }
    if (!result && conn.in_transaction()) {
        (void)conn.execute_batch("ROLLBACK");
    }
    return result;
}

// The value a pragma that reports one gives.
Result<std::int64_t> pragma_value(Connection& conn, std::string_view pragma) {
    auto* st = NORVO_TRY(cached(conn, pragma));
    Done done{st};
    if (!NORVO_TRY_MAP(st->step(), sql)) {
        return std::unexpected(sql(SqliteError{.text = fmt::format("{} gave no row", pragma)}));
    }
    return st->column_int64(0);
}

// The pages the write-ahead log may hold before a write copies them into the database. A scan
// changes pages all over the key and time indexes, most of them the same as the scan before;
// copying them out every 1,000 pages (SQLite's default) copies and syncs them after every scan.
constexpr std::int64_t checkpoint_pages = 4096;
// The page cache of the ledger's connection, in KiB. Every scan's keys land all over the key
// index, so a cache that holds the indexes spares reading most of their pages back at every
// scan; it fills only as far as the ledger's pages are read. 8 MiB holds the indexes of a ledger
// of a few hundred thousand events; more would be memory the service keeps for its whole life.
constexpr std::int64_t cache_kib = 8 << 10;
// The pages one write may change before SQLite spills changed pages into the log ahead of the
// commit. Once the indexes outgrow the cache, a turn of a first read changes more pages than the
// cache holds; spilled at the cache's size, most of them are written, read back and written again
// before the commit (about three pages written for each one changed at 1.2 M events). Only the
// write holds the pages above the cache's size: the commit frees them.
constexpr std::int64_t spill_pages = 8192;

// Runs `body` inside the write's transaction with settings for it. CHECK constraints are left
// out of the statements compiled meanwhile, and the connection's own setting is back before
// the transaction ends: the writes of `record` bind only the enumerations' own names to
// checked columns, so no check can fail there, and SQLite builds a temporary table for every
// IN list of a check at every row. The log's checkpoint window is widened to checkpoint_pages
// (the commit that ends the transaction is what checks it), the page cache to cache_kib and the
// pages a write may change before it spills to spill_pages; all three stay so. A failure of a
// setting fails the call.
template <class Body>
Result<void> with_write_settings(Connection& conn, Body body) {
    auto value = [&](std::string_view pragma) { return pragma_value(conn, pragma); };
    bool const checking = NORVO_TRY(value("PRAGMA ignore_check_constraints")) == 0;
    std::int64_t const window = NORVO_TRY(value("PRAGMA wal_autocheckpoint"));
    // A positive cache size counts pages, a negative one KiB.
    std::int64_t const cache = NORVO_TRY(value("PRAGMA cache_size"));
    // In pages: the larger of the spill threshold and the cache's size, or 0 with spilling off.
    std::int64_t const spill = NORVO_TRY(value("PRAGMA cache_spill"));
    std::string set;
    std::string restore;
    if (checking) {
        set += "PRAGMA ignore_check_constraints = ON;";
        restore += "PRAGMA ignore_check_constraints = OFF;";
    }
    if (window > 0 && window < checkpoint_pages) {
        set += fmt::format("PRAGMA wal_autocheckpoint = {};", checkpoint_pages);
    }
    if ((cache < 0 ? -cache : cache * 4) < cache_kib) {
        set += fmt::format("PRAGMA cache_size = {};", -cache_kib);
    }
    if (spill > 0 && spill < spill_pages) {
        set += fmt::format("PRAGMA cache_spill = {};", spill_pages);
    }
    if (!set.empty()) {
        NORVO_TRY_MAP(conn.execute_batch(set), sql);
    }
    auto result = body();
    if (!restore.empty()) {
        auto restored = conn.execute_batch(restore);
        if (result && !restored) {
            result = std::unexpected(sql(std::move(restored).error()));
        }
    }
    return result;
}

// The pages the log may hold while the turns of one long read follow each other. Once the key
// index outgrows a turn, each turn's commit changes most of its pages, and a copy of the log
// after each would write them all into the database again and sync both files; the read's end
// copies what the turns wrote once. The bound keeps the log's file within 1 GiB.
constexpr int turn_checkpoint_pages = 262'144;
// The page cache (KiB) and the spill threshold (pages) from a long read's first turn to its end.
// The turns insert keys all over the key index, and a cache smaller than the index reads most
// of its pages back at every turn; 64 MiB holds the key index of about a million and a half
// events. The read's end gives the memory back.
constexpr std::int64_t turn_cache_kib = 64 << 10;
constexpr std::int64_t turn_spill_pages = 16384;
// The largest log file a long read's end leaves for the next writes: a little more than the
// checkpoint window's pages.
constexpr std::int64_t log_file_bytes = 32 << 20;

// The settings of a turn (Copy::later) for the rest of the write and its commit: the page cache
// widened to turn_cache_kib, unless it is already, and the log's checkpoint window to
// turn_checkpoint_pages. Returns the window to set again after the commit (0: none).
Result<std::int64_t> turn_settings(Connection& conn, bool widened) {
    std::int64_t const window = NORVO_TRY(pragma_value(conn, "PRAGMA wal_autocheckpoint"));
    if (!widened) {
        NORVO_TRY_MAP(
            conn.execute_batch(fmt::format("PRAGMA cache_size = {}; PRAGMA cache_spill = {};",
                                           -turn_cache_kib, turn_spill_pages)),
            sql);
    }
    if (window > 0) {
        (void)sqlite3_wal_autocheckpoint(conn.handle(), turn_checkpoint_pages);
    }
    return window;
}

// After the commit of a write that is no turn: the log copied into the database as `copy` says,
// and the page cache narrowed again when a turn had widened it.
Result<void> after_commit(Connection& conn, Copy copy, bool committed, bool widened) {
    if (committed && copy == Copy::all) {
        int frames = 0;
        int copied = 0;
        int const rc = sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                                 &frames, &copied);
        std::int64_t const page = pragma_value(conn, "PRAGMA page_size").value_or(4096);
        if (rc == SQLITE_OK && frames == copied && frames * page > log_file_bytes) {
            (void)sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                            nullptr, nullptr);
        }
    }
    if (widened) {
        NORVO_TRY_MAP(
            conn.execute_batch(fmt::format("PRAGMA cache_size = {}; PRAGMA cache_spill = {};",
                                           -cache_kib, spill_pages)),
            sql);
    }
    return {};
}

// Runs the write `body` (one transaction) with the log's copy into the database as `copy` says.
// A turn also widens the page cache to turn_cache_kib until the read's end (or the next write
// that is no turn), so that the key index stays in memory from one turn to the next.
template <class Body>
Result<void> copying(Connection& conn, Copy copy, Body body) {
    std::int64_t const cache = NORVO_TRY(pragma_value(conn, "PRAGMA cache_size"));
    bool const widened = cache == -turn_cache_kib;
    if (copy == Copy::later) {
        std::int64_t const window = NORVO_TRY(turn_settings(conn, widened));
        auto result = body();
        if (window > 0) {
            (void)sqlite3_wal_autocheckpoint(conn.handle(), static_cast<int>(window));
        }
        return result;
    }
    auto result = body();
    auto after = after_commit(conn, copy, result.has_value(), widened);
    if (result && !after) {
        return after;
    }
    return result;
}

// Bytes the connection's page cache holds now.
std::int64_t cache_bytes(Connection& conn) {
    int now = 0;
    int highest = 0;
    if (sqlite3_db_status(conn.handle(), SQLITE_DBSTATUS_CACHE_USED, &now, &highest, 0) !=
        SQLITE_OK) {
        return 0;
    }
    return now;
}

// What a commit must free before the allocator is asked to give it back to the system.
constexpr std::int64_t give_back_bytes = 1 << 20;

// Runs the write `body` (one transaction) and, when its commit freed the pages it held above
// the cache's size, has the allocator give back the memory they took: it would otherwise keep
// them, and the service would stay that much larger for its whole life.
template <class Body>
Result<void> giving_back(Connection& conn, Body body) {
    std::int64_t held = 0;
    auto result = body(held);
    if (held - cache_bytes(conn) > give_back_bytes) {
#if defined(__GLIBC__)
        (void)malloc_trim(0);
#endif
    }
    return result;
}

using Hours = std::set<std::pair<std::string, std::int64_t>>;

// Adds the hour unless it is there, without making a node for an hour already met.
void add_hour(Hours& hours, std::pair<std::string, std::int64_t> hour) {
    if (!hours.contains(hour)) {
        hours.insert(std::move(hour));
    }
}

// The last event of each key met in one write: an open-addressing table of the keys in place,
// as a write meets tens of thousands of keys and a node for each costs an allocation and a
// cache miss at every lookup. The keys are digests already, so their first bytes hash them.
class Latest {
public:
    // Room for `keys` keys without growing.
    void reserve(std::size_t keys) {
        if (keys * 2 > slots_.size()) {
            grow(std::bit_ceil(std::max<std::size_t>(keys * 2, 64)));
        }
    }

    // The event recorded under `e`'s key and whether it is new (then it is `e`).
    std::pair<UsageEvent const**, bool> try_emplace(UsageEvent const& e) {
        if ((used_ + 1) * 2 > slots_.size()) {
            grow(std::max<std::size_t>(slots_.size() * 2, 64));
        }
        auto& slot = find(e.key.bytes());
        if (slot.event != nullptr) {
            return {&slot.event, false};
        }
        slot = {e.key.bytes(), &e};
        ++used_;
        return {&slot.event, true};
    }

private:
    struct Slot {
        Digest16 key{};
        UsageEvent const* event = nullptr;
    };

    Slot& find(Digest16 const& key) {
        std::size_t h = 0;
        std::memcpy(&h, key.data(), sizeof h);
        std::size_t const mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            auto& slot = slots_[i];
            if (slot.event == nullptr || slot.key == key) {
                return slot;
            }
        }
    }

    void grow(std::size_t size) {
        std::vector<Slot> old(size);
        old.swap(slots_);
        for (auto const& slot : old) {
            if (slot.event != nullptr) {
                find(slot.key) = slot;
            }
        }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// The write statements of one transaction, looked up once for all of its events: a lookup
// compares long statement texts and clears parameters that every use binds again. Each use
// binds every parameter and resets the statement when done.
struct Writes {
    Statement* insert = nullptr;
    Statement* insert_many = nullptr;
    Statement* stored = nullptr;
    Statement* merge = nullptr;
    Statement* cursor = nullptr;
};

Result<Writes> writes(Connection& conn) {
    Writes w;
    w.insert = NORVO_TRY(cached(conn, insert_event));
    w.insert_many = NORVO_TRY(cached(conn, insert_events));
    w.stored = NORVO_TRY(cached(conn, stored_row));
    w.merge = NORVO_TRY(cached(conn, merge_event));
    w.cursor = NORVO_TRY(cached(conn, save_cursor));
    return w;
}

// Merges `e` into the row of its key, which is stored; `hours` gathers the pending hours.
Result<void> merge_one(Writes const& w, UsageEvent const& e, Hours& hours) {
    // The row may stand in another hour (an earlier `at` is kept), and that hour's slice
    // changes too.
    {
        auto* st = w.stored;
        Done done{st};
        NORVO_TRY_MAP(st->bind_blob_unowned(1, bytes(e.key.bytes())), sql);
        if (NORVO_TRY_MAP(st->step(), sql)) {
            add_hour(hours, {st->column_text(0), hour_of(st->column_int64(1))});
        }
    }
    auto* st = w.merge;
    Done done{st};
    NORVO_TRY_MAP(st->bind_blob_unowned(1, bytes(e.key.bytes())), sql);
    NORVO_TRY_MAP(st->bind_int64(2, e.at), sql);
    NORVO_TRY_MAP(st->bind_int64(3, stored(e.tokens.input_uncached)), sql);
    NORVO_TRY_MAP(st->bind_int64(4, stored(e.tokens.cache_read)), sql);
    NORVO_TRY_MAP(st->bind_int64(5, stored(e.tokens.cache_write)), sql);
    NORVO_TRY_MAP(st->bind_int64(6, stored(e.tokens.output)), sql);
    NORVO_TRY_MAP(st->bind_int64(7, stored(e.tokens.reasoning)), sql);
    NORVO_TRY(bind_opt_unowned(*st, 8, view(e.agent_version)));
    NORVO_TRY(bind_opt_unowned(*st, 9, view(e.model)));
    NORVO_TRY(bind_opt_unowned(*st, 10, view(e.project)));
    if (e.cost) {
        NORVO_TRY_MAP(st->bind_int64(11, e.cost->amount), sql);
        NORVO_TRY_MAP(st->bind_text_unowned(12, norvo_wire::word(e.cost->unit)), sql);
    } else {
        NORVO_TRY_MAP(st->bind_null(11), sql);
        NORVO_TRY_MAP(st->bind_null(12), sql);
    }
    NORVO_TRY_MAP(st->bind_int64(13, e.provenance.reader_version), sql);
    NORVO_TRY_MAP(st->bind_int64(14, e.provenance.degraded ? 1 : 0), sql);
    return run(*st);
}

// The text of a session, or nothing.
std::optional<std::string_view> text_of(std::optional<norvo_usage::SessionRef> const& s) {
    return s ? std::optional<std::string_view>(s->text()) : std::nullopt;
}

// Binds the event's columns of insert_event to parameters first .. first + 22, the texts in
// place: `e` must stay until the statement is reset. `was`, when given, is the event whose
// columns the parameters hold now, bound in place from it and still there: a column it has the
// same is left as it is. Most columns of a log's events repeat from one row to the next.
Result<void> bind_event(Statement& st, int first, UsageEvent const& e,
                        UsageEvent const* was = nullptr) {
    int const b = first - 1;
    auto same = [&](auto part) { return was != nullptr && part(*was) == part(e); };
    auto text = [&](int i, auto part) -> Result<void> {
        if (!same(part)) {
            NORVO_TRY_MAP(st.bind_text_unowned(b + i, std::string_view(part(e))), sql);
        }
        return {};
    };
    auto opt_text = [&](int i, auto part) -> Result<void> {
        if (!same(part)) {
            NORVO_TRY(bind_opt_unowned(st, b + i, part(e)));
        }
        return {};
    };
    auto integer = [&](int i, auto part) -> Result<void> {
        if (!same(part)) {
            NORVO_TRY_MAP(st.bind_int64(b + i, part(e)), sql);
        }
        return {};
    };
    using E = UsageEvent;
    NORVO_TRY_MAP(st.bind_blob_unowned(b + 1, bytes(e.key.bytes())), sql);
    NORVO_TRY(text(2, [](E const& x) -> std::string_view { return x.agent.text(); }));
    NORVO_TRY(opt_text(3, [](E const& x) { return view(x.agent_version); }));
    NORVO_TRY(text(4, [](E const& x) { return name(x.granularity); }));
    NORVO_TRY(integer(5, [](E const& x) { return x.at; }));
    NORVO_TRY(text(6, [](E const& x) { return name(x.at_quality); }));
    NORVO_TRY(opt_text(7, [](E const& x) { return text_of(x.session); }));
    NORVO_TRY(opt_text(8, [](E const& x) { return text_of(x.parent_session); }));
    NORVO_TRY(opt_text(9, [](E const& x) { return view(x.project); }));
    NORVO_TRY(opt_text(10, [](E const& x) { return view(x.model); }));
    NORVO_TRY(opt_text(11, [](E const& x) { return view(x.provider); }));
    NORVO_TRY(integer(12, [](E const& x) { return stored(x.tokens.input_uncached); }));
    NORVO_TRY(integer(13, [](E const& x) { return stored(x.tokens.cache_read); }));
    NORVO_TRY(integer(14, [](E const& x) { return stored(x.tokens.cache_write); }));
    NORVO_TRY(integer(15, [](E const& x) { return stored(x.tokens.output); }));
    NORVO_TRY(integer(16, [](E const& x) { return stored(x.tokens.reasoning); }));
    NORVO_TRY(text(17, [](E const& x) { return norvo_wire::word(x.token_quality); }));
    if (!same([](E const& x) { return x.cost; })) {
        if (e.cost) {
            NORVO_TRY_MAP(st.bind_int64(b + 18, e.cost->amount), sql);
            NORVO_TRY_MAP(st.bind_text_unowned(b + 19, norvo_wire::word(e.cost->unit)), sql);
        } else {
            NORVO_TRY_MAP(st.bind_null(b + 18), sql);
            NORVO_TRY_MAP(st.bind_null(b + 19), sql);
        }
    }
    NORVO_TRY(text(20, [](E const& x) { return x.provenance.source.name(); }));
    NORVO_TRY(text(21, [](E const& x) -> std::string_view { return x.provenance.reader.text(); }));
    NORVO_TRY(integer(22, [](E const& x) -> std::int64_t { return x.provenance.reader_version; }));
    NORVO_TRY(
        integer(23, [](E const& x) -> std::int64_t { return x.provenance.degraded ? 1 : 0; }));
    return {};
}

// Merges one event into its row; `hours` gathers the pending hours the call marks. A new key
// is inserted in one statement; a stored one is merged. Returns whether the key was new.
Result<bool> record_one(Connection& conn, Writes const& w, UsageEvent const& e, Hours& hours) {
    add_hour(hours, {e.agent.text(), hour_of(e.at)});
    bool inserted = false;
    {
        auto* st = w.insert;
        Done done{st};
        NORVO_TRY(bind_event(*st, 1, e));
        NORVO_TRY(run(*st));
        inserted = conn.changes() > 0;
    }
    if (!inserted) {
        NORVO_TRY(merge_one(w, e, hours));
    }
    return inserted;
}

// Merges the events in order, with what record_one one by one leaves. Runs of rows_per_insert
// go in one statement; when some of a run's keys were stored (or met twice), its new rows are
// in and record_one goes over the run: a row it meets again was made from that same event, and
// merging an event into its own row changes nothing. After such a run the next goes one by one,
// so a scan of stored keys does not pay for both.
// Where record_events left off in one write, so that the write can go on with more events: a
// call over a part of the events whose length is a multiple of rows_per_insert, then one over
// the rest, runs what one call over all of them runs.
struct Runs {
    bool together = true;
    // The event each row of insert_many holds the parameters of, from its last run in this write.
    std::array<UsageEvent const*, rows_per_insert> held{};
};

Result<void> record_events(Connection& conn, Writes const& w,
                           std::span<UsageEvent const* const> events, Hours& hours, Runs& runs) {
    bool& together = runs.together;
    auto& held = runs.held;
    for (std::size_t i = 0; i < events.size();) {
        auto const part = events.subspan(i, std::min(rows_per_insert, events.size() - i));
        i += part.size();
        if (together && part.size() == rows_per_insert) {
            {
                auto* st = w.insert_many;
                Done done{st};
                for (std::size_t k = 0; k < part.size(); ++k) {
                    NORVO_TRY(
                        bind_event(*st, 1 + static_cast<int>(k) * event_params, *part[k], held[k]));
                    held[k] = part[k];
                }
                NORVO_TRY(run(*st));
                together = conn.changes() == static_cast<std::int64_t>(part.size());
            }
            if (together) {
                for (auto const* e : part) {
                    add_hour(hours, {e->agent.text(), hour_of(e->at)});
                }
                continue;
            }
        }
        together = true;
        for (auto const* e : part) {
            together = NORVO_TRY(record_one(conn, w, *e, hours)) && together;
        }
    }
    return {};
}

std::int64_t times_1000(std::int64_t v) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(v, std::int64_t{1000}, &out)) {
        return v < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

std::string_view type_name(ColumnType t) {
    switch (t) {
        case ColumnType::integer:
            return "an integer";
        case ColumnType::real:
            return "a real number";
        case ColumnType::text:
            return "text";
        case ColumnType::blob:
            return "a blob";
        case ColumnType::null:
            return "NULL";
    }
    return "a value";
}

// The checks of one row's storage classes: a column that cannot be read as its type ends the
// call.
struct Columns {
    Statement const& st;

    Result<void> expect(int column, ColumnType type, bool nullable) const {
        auto t = st.column_type(column);
        if (t == type || (nullable && t == ColumnType::null)) {
            return {};
        }
        return std::unexpected(
            sql(SqliteError{.code = 20,  // SQLITE_MISMATCH
                            .text = fmt::format("events column {} holds {} where {} is expected",
                                                column, type_name(t), type_name(type))}));
    }

    Result<std::optional<std::string>> text(int column) const {
        NORVO_TRY(expect(column, ColumnType::text, true));
        if (st.column_is_null(column)) {
            return std::optional<std::string>{};
        }
        return std::optional<std::string>(st.column_text(column));
    }

    Result<std::string> required_text(int column) const {
        NORVO_TRY(expect(column, ColumnType::text, false));
        return st.column_text(column);
    }

    Result<std::optional<std::int64_t>> integer(int column, bool nullable) const {
        NORVO_TRY(expect(column, ColumnType::integer, nullable));
        if (st.column_is_null(column)) {
            return std::optional<std::int64_t>{};
        }
        return std::optional<std::int64_t>(st.column_int64(column));
    }
};

std::uint64_t count_of(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

std::optional<SessionRef> session_of(std::optional<std::string> const& v) {
    return v ? SessionRef::if_valid(*v) : std::nullopt;
}

// One row as an event; nothing when the row cannot be rebuilt.
Result<std::optional<UsageEvent>> row_event(Statement const& st) {
    Columns c{st};
    NORVO_TRY(c.expect(0, ColumnType::blob, false));
    auto key_bytes = st.column_blob(0);
    auto agent_text = NORVO_TRY(c.required_text(1));
    auto agent_version = NORVO_TRY(c.text(2));
    auto granularity_text = NORVO_TRY(c.required_text(3));
    auto at = *NORVO_TRY(c.integer(4, false));
    auto at_quality_text = NORVO_TRY(c.required_text(5));
    auto session = NORVO_TRY(c.text(6));
    auto parent = NORVO_TRY(c.text(7));
    auto project = NORVO_TRY(c.text(8));
    auto model = NORVO_TRY(c.text(9));
    auto provider = NORVO_TRY(c.text(10));
    std::int64_t counts[5];
    for (int i = 0; i < 5; ++i) {
        counts[i] = *NORVO_TRY(c.integer(11 + i, false));
    }
    auto quality_text = NORVO_TRY(c.required_text(16));
    auto cost_amount = NORVO_TRY(c.integer(17, true));
    auto cost_unit = NORVO_TRY(c.text(18));
    auto source = NORVO_TRY(c.required_text(19));
    auto reader = NORVO_TRY(c.required_text(20));
    auto reader_version = *NORVO_TRY(c.integer(21, false));
    auto degraded = *NORVO_TRY(c.integer(22, false));

    using None = std::optional<UsageEvent>;
    if (key_bytes.size() != 16 || at < 0 || reader_version < 0 ||
        reader_version > std::numeric_limits<std::uint32_t>::max()) {
        return None{};
    }
    auto agent = AgentId::make(agent_text);
    auto granularity = granularity_of(granularity_text);
    auto at_quality = ts_quality_of(at_quality_text);
    auto quality = quality_of(quality_text);
    if (!agent || !granularity || !at_quality || !quality) {
        return None{};
    }
    std::optional<ReportedCost> cost;
    if (cost_amount && cost_unit) {
        auto unit = unit_of(*cost_unit);
        if (!unit) {
            return None{};
        }
        cost = ReportedCost{.amount = *cost_amount, .unit = *unit};
    }
    auto source_id = SourceId::make(*agent, source);
    auto reader_id = ReaderId::make(reader);
    if (!source_id || !reader_id) {
        return None{};
    }
    Digest16 key{};
    std::memcpy(key.data(), key_bytes.data(), key.size());
    return std::optional<UsageEvent>(UsageEvent{
        .key = EventKey::from_bytes(key),
        .agent = std::move(*agent),
        .agent_version = std::move(agent_version),
        .granularity = *granularity,
        .at = at,
        .at_quality = *at_quality,
        .session = session_of(session),
        .parent_session = session_of(parent),
        .project = std::move(project),
        .model = std::move(model),
        .provider = std::move(provider),
        .tokens = Tokens{.input_uncached = count_of(counts[0]),
                         .cache_read = count_of(counts[1]),
                         .cache_write = count_of(counts[2]),
                         .output = count_of(counts[3]),
                         .reasoning = count_of(counts[4])},
        .token_quality = *quality,
        .cost = cost,
        .provenance = Provenance{.source = std::move(*source_id),
                                 .reader = std::move(*reader_id),
                                 .reader_version = static_cast<std::uint32_t>(reader_version),
                                 .degraded = degraded != 0},
    });
}

Result<EventsRead> read_events(Statement& st) {
    EventsRead out;
    while (NORVO_TRY_MAP(st.step(), sql)) {
        auto e = NORVO_TRY(row_event(st));
        if (e) {
            out.events.push_back(std::move(*e));
        } else {
            ++out.skipped;
        }
    }
    return out;
}

}  // namespace

std::array<std::string_view, 3> const migrations = {migration_1, migration_2, migration_3};

Result<void> dedicate(Connection& conn) {
    NORVO_TRY_MAP(conn.execute_batch("PRAGMA ignore_check_constraints = ON"), sql);
    return {};
}

std::int64_t stored(std::uint64_t count) {
    return count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(count);
}

namespace {

// Adds the file's events to `pending`, but for one equal to the last event of its key in this
// write: it would change nothing, as the row already has the earlier time, the larger counts
// and the newer texts of both, and its hours are gathered. Logs repeat a request on several
// lines.
void gather(std::span<UsageEvent const> events, Latest& latest,
            std::vector<UsageEvent const*>& pending) {
    for (auto const& e : events) {
        auto [last, fresh] = latest.try_emplace(e);
        if (!fresh) {
            if (**last == e) {
                continue;
            }
            *last = &e;
        }
        pending.push_back(&e);
    }
}

Result<void> save(Writes const& w, FileHash const& file, std::string_view agent,
                  std::string_view source, FileCursor const& cursor) {
    auto* st = w.cursor;
    Done done{st};
    NORVO_TRY_MAP(st->bind_blob(1, bytes(file.bytes())), sql);
    NORVO_TRY_MAP(st->bind_text(2, agent), sql);
    NORVO_TRY_MAP(st->bind_text(3, source), sql);
    NORVO_TRY_MAP(st->bind_int64(4, cursor.reader_version), sql);
    NORVO_TRY_MAP(st->bind_int64(5, stored(cursor.offset)), sql);
    NORVO_TRY_MAP(st->bind_blob(6, bytes(cursor.tail)), sql);
    NORVO_TRY_MAP(st->bind_int64(7, stored(cursor.lines)), sql);
    NORVO_TRY(bind_opt(*st, 8, cursor.state));
    return run(*st);
}

// Each pending hour is marked once, however many of the events fall in it.
Result<void> mark_all(Connection& conn, Hours const& hours) {
    for (auto const& [agent, hour] : hours) {
        NORVO_TRY(mark(conn, agent, hour));
    }
    return {};
}

// One write's reads as they come: each read's events are gathered as record_all gathers them
// and written in the same runs of rows_per_insert (a run short of full waits for the next read),
// and the cursors and pending hours go in at the end, so that the statements run and the rows
// they leave are those of one record_all of all the reads. The reads stay in place until then.
class Recording {
public:
    Recording(Connection& conn, Writes const& w) : conn_(conn), w_(w) {}

    void reserve(std::size_t events) {
        latest_.reserve(events);
        pending_.reserve(events);
    }

    Result<void> add(FileLines const& r) {
        reads_.push_back(&r);
        gather(r.events, latest_, pending_);
        std::size_t const full = (pending_.size() - written_) / rows_per_insert * rows_per_insert;
        NORVO_TRY(
            record_events(conn_, w_, std::span(pending_).subspan(written_, full), hours_, runs_));
        written_ += full;
        return {};
    }

    Result<void> finish() {
        NORVO_TRY(record_events(conn_, w_, std::span(pending_).subspan(written_), hours_, runs_));
        written_ = pending_.size();
        for (auto const* r : reads_) {
            NORVO_TRY(save(w_, r->file, r->agent, r->source, r->cursor));
        }
        return mark_all(conn_, hours_);
    }

private:
    Connection& conn_;
    Writes const& w_;
    Hours hours_;
    Latest latest_;
    std::vector<UsageEvent const*> pending_;
    std::size_t written_ = 0;  // of pending_
    Runs runs_;
    std::vector<FileLines const*> reads_;
};

}  // namespace

Result<void> record(Connection& conn, FileHash const& file, std::string_view agent,
                    std::string_view source, FileCursor const& cursor,
                    std::span<UsageEvent const> events) {
    return giving_back(conn, [&](std::int64_t& held) {
        return immediate(conn, [&]() -> Result<void> {
            return with_write_settings(conn, [&]() -> Result<void> {
                Hours hours;
                Latest latest;
                std::vector<UsageEvent const*> pending;
                latest.reserve(events.size());
                pending.reserve(events.size());
                gather(events, latest, pending);
                auto const w = NORVO_TRY(writes(conn));
                Runs runs;
                NORVO_TRY(record_events(conn, w, pending, hours, runs));
                NORVO_TRY(save(w, file, agent, source, cursor));
                NORVO_TRY(mark_all(conn, hours));
                held = cache_bytes(conn);
                return {};
            });
        });
    });
}

Result<void> record_all(Connection& conn, std::span<FileLines const> reads, Copy copy) {
    return giving_back(conn, [&](std::int64_t& held) {
        return copying(conn, copy, [&] {
            return immediate(conn, [&]() -> Result<void> {
                return with_write_settings(conn, [&]() -> Result<void> {
                    auto const w = NORVO_TRY(writes(conn));
                    Recording recording(conn, w);
                    std::size_t count = 0;
                    for (auto const& r : reads) {
                        count += r.events.size();
                    }
                    recording.reserve(count);
                    for (auto const& r : reads) {
                        NORVO_TRY(recording.add(r));
                    }
                    NORVO_TRY(recording.finish());
                    held = cache_bytes(conn);
                    return {};
                });
            });
        });
    });
}

Result<void> record_fed(Connection& conn, Feed const& feed) {
    bool ended = false;
    bool abandoned = false;
    Copy copy = Copy::when_full;
    auto next = [&]() -> FileLines const* {
        Fed f = feed(conn);
        if (f.read == nullptr) {
            ended = true;
            abandoned = f.abandoned;
            copy = f.copy;
        }
        return f.read;
    };
    auto result = giving_back(conn, [&](std::int64_t& held) -> Result<void> {
        std::int64_t const cache = NORVO_TRY(pragma_value(conn, "PRAGMA cache_size"));
        bool const widened = cache == -turn_cache_kib;
        std::int64_t window = 0;
        auto const written = immediate(conn, [&]() -> Result<void> {
            return with_write_settings(conn, [&]() -> Result<void> {
                auto const w = NORVO_TRY(writes(conn));
                Recording recording(conn, w);
                for (auto const* r = next(); r != nullptr; r = next()) {
                    NORVO_TRY(recording.add(*r));
                }
                if (abandoned) {
                    return std::unexpected(
                        sql(SqliteError{.code = 4,  // SQLITE_ABORT
                                        .text = "the reads of the write ended before the write"}));
                }
                if (copy == Copy::later) {
                    window = NORVO_TRY(turn_settings(conn, widened));
                }
                NORVO_TRY(recording.finish());
                held = cache_bytes(conn);
                return {};
            });
        });
        if (window > 0) {
            (void)sqlite3_wal_autocheckpoint(conn.handle(), static_cast<int>(window));
        }
        if (copy == Copy::later) {
            return written;
        }
        auto after = after_commit(conn, copy, written.has_value(), widened);
        if (written && !after) {
            return after;
        }
        return written;
    });
    while (!ended) {
        (void)next();
    }
    return result;
}

Result<std::optional<FileCursor>> cursor(Connection& conn, FileHash const& file) {
    auto* st = NORVO_TRY(cached(conn, select_cursor));
    Done done{st};
    NORVO_TRY_MAP(st->bind_blob(1, bytes(file.bytes())), sql);
    if (!NORVO_TRY_MAP(st->step(), sql)) {
        return std::optional<FileCursor>{};
    }
    auto version = st->column_int64(0);
    auto offset = st->column_int64(1);
    auto tail = st->column_blob(2);
    auto lines = st->column_int64(3);
    if (offset < 0 || lines < 0 || tail.size() != 16 || version < 0 ||
        version > std::numeric_limits<std::uint32_t>::max()) {
        return std::optional<FileCursor>{};
    }
    FileCursor c{.reader_version = static_cast<std::uint32_t>(version),
                 .offset = static_cast<std::uint64_t>(offset),
                 .lines = static_cast<std::uint64_t>(lines)};
    std::memcpy(c.tail.data(), tail.data(), c.tail.size());
    if (st->column_type(4) == ColumnType::text) {
        c.state = st->column_text(4);
    }
    return std::optional<FileCursor>(std::move(c));
}

Result<std::vector<std::optional<FileCursor>>> cursors(Connection& conn,
                                                       std::span<FileHash const> files) {
    // One read transaction takes the database's locks once for every file, where each lookup
    // alone would take and drop them.
    bool const outer = !conn.in_transaction();
    if (outer) {
        NORVO_TRY_MAP(conn.execute_batch("BEGIN"), sql);
    }
    std::vector<std::optional<FileCursor>> out;
    out.reserve(files.size());
    Result<void> read{};
    for (auto const& f : files) {
        auto c = cursor(conn, f);
        if (!c) {
            read = std::unexpected(std::move(c).error());
            break;
        }
        out.push_back(std::move(*c));
    }
    if (outer) {
        auto ended = conn.execute_batch("COMMIT");
        if (!ended && conn.in_transaction()) {
            (void)conn.execute_batch("ROLLBACK");
        }
        if (read && !ended) {
            read = std::unexpected(sql(std::move(ended).error()));
        }
    }
    NORVO_TRY(std::move(read));
    return out;
}

Result<EventsRead> events(Connection& conn, std::int64_t since, std::int64_t until) {
    auto* st = NORVO_TRY(cached(conn, select_events));
    Done done{st};
    NORVO_TRY_MAP(st->bind_int64(1, since), sql);
    NORVO_TRY_MAP(st->bind_int64(2, until), sql);
    return read_events(*st);
}

Result<std::vector<norvo_wire::UsageSlice>> take(Connection& conn, std::uint64_t limit) {
    return immediate(conn, [&]() -> Result<std::vector<norvo_wire::UsageSlice>> {
        std::vector<std::pair<std::string, std::int64_t>> pairs;
        {
            auto* st = NORVO_TRY(cached(conn, select_unsent));
            Done done{st};
            NORVO_TRY_MAP(st->bind_int64(1, stored(limit)), sql);
            while (NORVO_TRY_MAP(st->step(), sql)) {
                pairs.emplace_back(st->column_text(0), st->column_int64(1));
            }
        }
        std::vector<norvo_wire::UsageSlice> out;
        for (auto const& [agent_text, hour_secs] : pairs) {
            auto agent = AgentId::make(agent_text);
            auto hour = norvo_wire::UtcHour::make(hour_secs);
            if (agent && hour) {
                auto* st = NORVO_TRY(cached(conn, select_agent_events));
                Done done{st};
                NORVO_TRY_MAP(st->bind_int64(1, times_1000(hour_secs)), sql);
                NORVO_TRY_MAP(st->bind_int64(2, times_1000(hour_secs + 3600)), sql);
                NORVO_TRY_MAP(st->bind_text(3, agent_text), sql);
                auto read = NORVO_TRY(read_events(*st));
                std::erase_if(read.events,
                              [&](UsageEvent const& e) { return e.agent.text() != agent_text; });
                auto slices = rollup::rollup(read.events);
                auto it = std::find_if(slices.begin(), slices.end(),
                                       [&](auto const& s) { return s.hour == *hour; });
                out.push_back(it != slices.end()
                                  ? std::move(*it)
                                  : norvo_wire::UsageSlice{.agent = *agent, .hour = *hour});
            }
            // A pair that is no agent and hour came from outside the ledger; it is dropped.
            auto* del = NORVO_TRY(cached(conn, delete_unsent));
            Done done{del};
            NORVO_TRY_MAP(del->bind_text(1, agent_text), sql);
            NORVO_TRY_MAP(del->bind_int64(2, hour_secs), sql);
            NORVO_TRY(run(*del));
        }
        return out;
    });
}

Result<void> put_back(Connection& conn, std::span<norvo_wire::UsageSlice const> slices) {
    for (auto const& s : slices) {
        NORVO_TRY(mark(conn, s.agent.text(), s.hour.secs()));
    }
    return {};
}

Result<std::uint64_t> resend_since(Connection& conn, std::int64_t since) {
    auto* st = NORVO_TRY(cached(conn,
                                "INSERT OR IGNORE INTO unsent SELECT DISTINCT agent, "
                                "(at / 3600000) * 3600 FROM events WHERE at >= ?1"));
    Done done{st};
    NORVO_TRY_MAP(st->bind_int64(1, since), sql);
    NORVO_TRY(run(*st));
    return static_cast<std::uint64_t>(conn.changes());
}

Result<Totals> totals(Connection& conn) {
    Totals t;
    for (auto [text, out] : {std::pair{"SELECT count(*) FROM events", &t.events},
                             std::pair{"SELECT count(*) FROM cursors", &t.files}}) {
        auto* st = NORVO_TRY(cached(conn, text));
        Done done{st};
        if (NORVO_TRY_MAP(st->step(), sql)) {
            *out = count_of(st->column_int64(0));
        }
    }
    return t;
}

std::optional<Granularity> granularity_of(std::string_view text) {
    for (auto g : {Granularity::request, Granularity::turn, Granularity::session_total}) {
        if (name(g) == text) {
            return g;
        }
    }
    return std::nullopt;
}

std::optional<AtQuality> ts_quality_of(std::string_view text) {
    for (auto q : {AtQuality::exact, AtQuality::session_start, AtQuality::file_mtime}) {
        if (name(q) == text) {
            return q;
        }
    }
    return std::nullopt;
}

std::optional<TokenQuality> quality_of(std::string_view text) {
    for (auto q : {TokenQuality::Absent, TokenQuality::Estimated, TokenQuality::Derived,
                   TokenQuality::Reported, TokenQuality::Unknown}) {
        if (norvo_wire::word(q) == text) {
            return q;
        }
    }
    return std::nullopt;
}

std::optional<CostUnit> unit_of(std::string_view text) {
    for (auto u : {CostUnit::MicroUsd, CostUnit::Credits, CostUnit::NanoAiu, CostUnit::Other}) {
        if (norvo_wire::word(u) == text) {
            return u;
        }
    }
    return std::nullopt;
}

}  // namespace norvo_machine::usage::ledger
