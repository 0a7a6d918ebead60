#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "store/store_error.hpp"
#include "usage/event.hpp"
#include "wire/usage_slice.hpp"

/// The usage ledger `usage.db`: every event read so far (one row per key), the read position of
/// every log file, and the (agent, hour) pairs still to be sent. Plain functions over an open
/// connection; the usage service runs each on the store thread. SQLite failures come back as
/// the store's "sqlite: {}" error; `record` and `take` then leave the database as it was.
namespace norvo_machine::usage::ledger {

using norvo_store::Connection;
using norvo_store::Result;
using norvo_usage::FileHash;
using norvo_usage::UsageEvent;

/// The ledger's schema scripts, in order; a current database is at version 3.
extern std::array<std::string_view, 3> const migrations;

/// Settings for a connection that only these functions use, such as the usage service's own:
/// CHECK constraints are left out of its statements for good, as the writes below leave them
/// out while they run (they bind only the enumerations' own names to checked columns). A write
/// then finds them off and keeps its statements, where turning them off and on again around it
/// makes SQLite compile every statement of the connection again at its next use.
Result<void> dedicate(Connection& conn);

/// The saved read position of one log file.
struct FileCursor {
    std::uint32_t reader_version = 1;
    std::uint64_t offset = 0;
    norvo_usage::Digest16 tail{};
    std::uint64_t lines = 0;
    std::optional<std::string> state{};

    bool operator==(FileCursor const&) const = default;
};

/// Merges the events into the ledger by key, marks their hours pending and saves the cursor,
/// all in one transaction. A merged row keeps the earlier time, the larger counts and the newer
/// non-null texts; both its stored hour and the new event's hour become pending.
Result<void> record(Connection& conn, FileHash const& file, std::string_view agent,
                    std::string_view source, FileCursor const& cursor,
                    std::span<UsageEvent const> events);

/// One file's new events and the cursor after them, as a scan gathers them.
struct FileLines {
    FileHash file;
    std::string agent{};
    std::string source{};
    FileCursor cursor{};
    std::vector<UsageEvent> events{};
};

/// When the commit of a write copies the write-ahead log into the database.
enum class Copy {
    /// Once the log has grown past a few thousand pages, as every write does.
    when_full,
    /// Not at this commit, unless the log has grown very large: more turns of one long read
    /// follow, and each copy would write most of the key index again and sync both files.
    later,
    /// All of the log after this commit, and its file emptied when the write made it large:
    /// the end of a long read, or a write large enough that the next small one would find the
    /// log nearly full.
    all,
};

/// Records each read as `record` does, all in one transaction: every read, or on failure none.
/// A file may come more than once, in the order it was read. `copy` says when the commit copies
/// the write-ahead log into the database; a failure of that copy after the commit is no failure
/// of the call (the rows are in, and a later commit copies them).
Result<void> record_all(Connection& conn, std::span<FileLines const> reads,
                        Copy copy = Copy::when_full);

/// One step of a fed write: its next read, or its end.
struct Fed {
    /// The next read, to stay in place until the write ends; null at the end.
    FileLines const* read = nullptr;
    /// At the end: when the commit copies the write-ahead log into the database.
    Copy copy = Copy::when_full;
    /// At the end: the reads stopped short, and nothing of them is to be written.
    bool abandoned = false;
};

/// Gives a fed write its steps. Called on the write's thread with its connection, inside the
/// write's transaction; it may run statements of its own there meanwhile, which find every
/// cursor as it was before the write, as the write saves them at its end.
using Feed = std::function<Fed(Connection& conn)>;

/// `record_all` of the reads that `feed` gives, in the order it gives them, until it gives the
/// end and its `copy`: the events of each read are written as it comes, and the statements run
/// and the rows left are those of one `record_all` of all of them. An end that is `abandoned`
/// fails the call and writes nothing. On any failure `feed` is still called until it gives the
/// end, and nothing is written.
Result<void> record_fed(Connection& conn, Feed const& feed);

/// The file's cursor; nothing when there is none or it cannot be trusted (a negative offset or
/// line count, a tail that is not 16 bytes).
Result<std::optional<FileCursor>> cursor(Connection& conn, FileHash const& file);

/// The cursor of each file, as `cursor` gives it, all read in one read transaction.
Result<std::vector<std::optional<FileCursor>>> cursors(Connection& conn,
                                                       std::span<FileHash const> files);

struct EventsRead {
    std::vector<UsageEvent> events{};
    std::uint64_t skipped = 0;  // rows of the window that could not be rebuilt
};

/// The events with since <= at < until, by time. Rows that cannot be rebuilt are counted and
/// passed over; a column of an unexpected storage class fails the call.
Result<EventsRead> events(Connection& conn, std::int64_t since, std::int64_t until);

/// At most `limit` pending (agent, hour) pairs, oldest hour first and agents in text order,
/// each rolled up from every stored event of that agent and hour and removed from the pending
/// set, in one transaction. A pending pair that is no valid agent and hour is dropped without a
/// slice.
Result<std::vector<norvo_wire::UsageSlice>> take(Connection& conn, std::uint64_t limit);

/// Marks the agent and hour of each slice pending again. No transaction: a failure leaves the
/// pairs marked before it.
Result<void> put_back(Connection& conn, std::span<norvo_wire::UsageSlice const> slices);

/// Marks pending every (agent, hour) with an event at or after `since` (Unix milliseconds);
/// returns how many pairs were not pending before.
Result<std::uint64_t> resend_since(Connection& conn, std::int64_t since);

struct Totals {
    std::uint64_t events = 0;
    std::uint64_t files = 0;
};

Result<Totals> totals(Connection& conn);

std::optional<norvo_usage::Granularity> granularity_of(std::string_view text);
std::optional<norvo_usage::AtQuality> ts_quality_of(std::string_view text);
std::optional<norvo_usage::TokenQuality> quality_of(std::string_view text);
std::optional<norvo_usage::CostUnit> unit_of(std::string_view text);

/// A count as SQLite keeps it: at most 2^63 - 1.
std::int64_t stored(std::uint64_t count);

}  // namespace norvo_machine::usage::ledger
