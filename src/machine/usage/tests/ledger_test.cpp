#include "machine/usage/ledger.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <sqlite3.h>
#include <sys/stat.h>

#include "base/result.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/usage/tests/support/ledger_db.hpp"
#include "store/store.hpp"
#include "store/tests/support/call_blocking.hpp"

namespace norvo_machine::usage::ledger {
namespace {

using norvo_base::testing::TempDir;
using norvo_usage::FileHash;
using norvo_usage::UsageEvent;
using testing::dump;
using testing::open_ledger;
using testing::request;

constexpr std::int64_t h10 = 1735725600;  // 2025-01-01T10:00:00Z

constexpr std::int64_t ms(std::int64_t hour_secs, int minute) {
    return (hour_secs + minute * 60) * 1000;
}

FileCursor some_cursor(std::uint64_t offset = 10) {
    return FileCursor{.offset = offset, .tail = {1, 2, 3}, .lines = 2, .state = "st"};
}

Result<void> put(Connection& c, std::vector<UsageEvent> const& events,
                 std::string_view file = "/f") {
    return record(c, FileHash::of_path(file), "codex", "sessions", some_cursor(), events);
}

std::vector<std::pair<std::string, std::int64_t>> taken(Connection& c, std::uint64_t limit = 200) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (auto const& s : NORVO_MUST(take(c, limit))) {
        out.emplace_back(s.agent.text(), s.hour.secs());
    }
    return out;
}

class Ledger : public ::testing::Test {
protected:
    TempDir dir;
    Connection conn = open_ledger(dir / "usage.db");
};

TEST_F(Ledger, MergesEventsOfOneKey) {
    auto first = request("codex", "r", ms(h10, 30), 5);
    first.model = "m1";
    first.tokens.output = 9;
    auto second = request("codex", "r", ms(h10, 10), 7);
    second.session = norvo_usage::SessionRef::if_valid("other");
    second.token_quality = norvo_usage::TokenQuality::Derived;
    ASSERT_TRUE(put(conn, {first}));
    ASSERT_TRUE(put(conn, {second}));
    auto read = NORVO_MUST(events(conn, 0, std::numeric_limits<std::int64_t>::max()));
    ASSERT_EQ(read.events.size(), 1u);
    auto const& e = read.events[0];
    EXPECT_EQ(e.at, ms(h10, 10));
    EXPECT_EQ(e.tokens.input_uncached, 7u);
    EXPECT_EQ(e.tokens.output, 9u);
    EXPECT_EQ(e.model, "m1");  // a NULL model keeps the stored one
    EXPECT_EQ(e.session->text(), "s1");
    EXPECT_EQ(e.token_quality, norvo_usage::TokenQuality::Reported);
    auto third = request("codex", "r", ms(h10, 40), 1);
    third.model = "m2";
    ASSERT_TRUE(put(conn, {third}));
    EXPECT_EQ(NORVO_MUST(events(conn, 0, ms(h10, 60))).events[0].model, "m2");
}

// Within one write, a key met again merges into the row the same write inserted, and every
// hour either event stood in becomes pending.
TEST_F(Ledger, MergesARepeatedKeyWithinOneWrite) {
    auto first = request("codex", "r", ms(h10 + 3600, 30), 5);
    first.model = "m1";
    auto second = request("codex", "r", ms(h10, 10), 3);
    second.tokens.output = 4;
    ASSERT_TRUE(put(conn, {first, second, request("codex", "other", ms(h10, 20), 1)}));
    auto read = NORVO_MUST(events(conn, 0, std::numeric_limits<std::int64_t>::max()));
    ASSERT_EQ(read.events.size(), 2u);
    auto const& e = read.events[0];
    EXPECT_EQ(e.at, ms(h10, 10));
    EXPECT_EQ(e.tokens.input_uncached, 5u);
    EXPECT_EQ(e.tokens.output, 4u);
    EXPECT_EQ(e.model, "m1");
    EXPECT_EQ(taken(conn), (std::vector<std::pair<std::string, std::int64_t>>{
                               {"codex", h10}, {"codex", h10 + 3600}}));
}

// A write leaves the connection checking constraints as it found it.
TEST_F(Ledger, AWriteLeavesTheConnectionsChecksAsItFoundThem) {
    constexpr char const* bad_row =
        "INSERT INTO events SELECT x'00112233445566778899aabbccddeeff', agent, agent_version, "
        "'Turn', at, at_quality, session, parent_session, project, model, provider, "
        "input_uncached, cache_read, cache_write, output, reasoning, token_quality, cost_amount, "
        "cost_unit, source, reader, reader_version, degraded FROM events LIMIT 1";
    ASSERT_TRUE(put(conn, {request("codex", "a", ms(h10, 0))}));
    auto refused = conn.execute_batch(bad_row);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("CHECK constraint failed"), std::string::npos);
    ASSERT_TRUE(conn.execute_batch("PRAGMA ignore_check_constraints = ON"));
    ASSERT_TRUE(put(conn, {request("codex", "b", ms(h10, 1))}));
    EXPECT_TRUE(conn.execute_batch(bad_row));
}

TEST_F(Ledger, StoresTheLargestCountAsTheSignedMaximum) {
    ASSERT_TRUE(put(conn, {request("codex", "r", ms(h10, 0), ~std::uint64_t{0})}));
    auto read = NORVO_MUST(events(conn, 0, ms(h10, 60)));
    EXPECT_EQ(read.events[0].tokens.input_uncached,
              static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

TEST_F(Ledger, TakesOldestHoursFirstAndAgentsInOrder) {
    ASSERT_TRUE(put(conn, {request("codex", "b", ms(h10 + 3600, 0))}));
    ASSERT_TRUE(record(conn, FileHash::of_path("/g"), "aider", "s", some_cursor(),
                       std::vector{request("aider", "a1", ms(h10 + 3600, 1)),
                                   request("aider", "a2", ms(h10, 1))}));
    EXPECT_TRUE(taken(conn, 0).empty());
    using P = std::pair<std::string, std::int64_t>;
    EXPECT_EQ(taken(conn),
              (std::vector<P>{{"aider", h10}, {"aider", h10 + 3600}, {"codex", h10 + 3600}}));
    EXPECT_TRUE(taken(conn).empty());
}

TEST_F(Ledger, RecomputesAHourPutBackAndGivesAnEmptySliceForAnotherAgentsHour) {
    ASSERT_TRUE(put(conn, {request("codex", "a", ms(h10, 0), 3)}));
    auto slices = NORVO_MUST(take(conn, 10));
    ASSERT_EQ(slices.size(), 1u);
    ASSERT_TRUE(put(conn, {request("codex", "b", ms(h10, 5), 4)}));
    (void)NORVO_MUST(take(conn, 10));
    ASSERT_TRUE(put_back(conn, slices));
    auto again = NORVO_MUST(take(conn, 10));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].buckets[0].tokens.input_uncached, 7u);
    ASSERT_TRUE(conn.execute_batch(
        "INSERT INTO unsent VALUES ('aider', 1735725600), ('Bad', 3600), ('codex', 5)"));
    auto other = NORVO_MUST(take(conn, 10));
    ASSERT_EQ(other.size(), 1u);  // the two invalid pairs give nothing and are dropped
    EXPECT_EQ(other[0].agent.text(), "aider");
    EXPECT_TRUE(other[0].buckets.empty());
    EXPECT_TRUE(taken(conn).empty());
}

TEST_F(Ledger, ResendsOnlyHoursNotPending) {
    ASSERT_TRUE(
        put(conn, {request("codex", "a", ms(h10, 0)), request("codex", "b", ms(h10 + 7200, 0))}));
    EXPECT_EQ(NORVO_MUST(resend_since(conn, ms(h10, 30))), 0u);
    (void)taken(conn);
    EXPECT_EQ(NORVO_MUST(resend_since(conn, ms(h10, 30))), 1u);
    EXPECT_EQ(taken(conn).size(), 1u);
}

TEST_F(Ledger, MarksTheHourAMergedRowLeft) {
    // One request read at 10:59 and at 11:01 from two files, in both orders: the last slices of
    // both hours hold it once, with its larger counts.
    for (bool early_first : {true, false}) {
        SCOPED_TRACE(early_first);
        TempDir d;
        auto c = open_ledger(d / "usage.db");
        auto early = request("codex", "r", ms(h10, 59), early_first ? 5 : 9);
        auto late = request("codex", "r", ms(h10 + 3600, 1), early_first ? 9 : 5);
        std::map<std::int64_t, std::uint64_t> last;
        auto collect = [&] {
            for (auto const& s : NORVO_MUST(take(c, 10))) {
                std::uint64_t sum = 0;
                for (auto const& b : s.buckets) {
                    sum += b.tokens.input_uncached;
                }
                last[s.hour.secs()] = sum;
            }
        };
        ASSERT_TRUE(put(c, {early_first ? early : late}, "/one"));
        collect();
        ASSERT_TRUE(put(c, {early_first ? late : early}, "/two"));
        collect();
        EXPECT_EQ(last[h10], 9u);
        EXPECT_EQ(last[h10 + 3600], 0u);
    }
}

TEST_F(Ledger, PassesOverRowsItCannotRebuild) {
    ASSERT_TRUE(put(conn, {request("codex", "good", ms(h10, 0))}));
    ASSERT_TRUE(conn.execute_batch(
        "PRAGMA ignore_check_constraints = ON;"
        "INSERT INTO events SELECT substr(key, 1, 15), agent, agent_version, granularity, at + 1, "
        "at_quality, session, parent_session, project, model, provider, input_uncached, "
        "cache_read, "
        "cache_write, output, reasoning, token_quality, cost_amount, cost_unit, source, reader, "
        "reader_version, degraded FROM events;"
        "INSERT INTO events SELECT x'00112233445566778899aabbccddeeff', agent, agent_version, "
        "'Turn', at + 2, at_quality, session, parent_session, project, model, provider, "
        "input_uncached, cache_read, cache_write, output, reasoning, token_quality, cost_amount, "
        "cost_unit, source, reader, reader_version, degraded FROM events WHERE length(key) = 16;"));
    auto read = NORVO_MUST(events(conn, 0, ms(h10, 60)));
    EXPECT_EQ(read.events.size(), 1u);
    EXPECT_EQ(read.skipped, 2u);
}

TEST_F(Ledger, KeepsCursorsAndDistrustsOddOnes) {
    auto file = FileHash::of_path("/f");
    EXPECT_FALSE(NORVO_MUST(cursor(conn, file)));
    ASSERT_TRUE(put(conn, {}));
    EXPECT_EQ(NORVO_MUST(cursor(conn, file)), some_cursor());
    ASSERT_TRUE(conn.execute_batch("UPDATE cursors SET tail_hash = zeroblob(32)"));
    EXPECT_FALSE(NORVO_MUST(cursor(conn, file)));
    ASSERT_TRUE(conn.execute_batch("UPDATE cursors SET tail_hash = zeroblob(16), offset = -1"));
    EXPECT_FALSE(NORVO_MUST(cursor(conn, file)));
    EXPECT_EQ(NORVO_MUST(totals(conn)).files, 1u);
}

// The cursors of many files read at once are each file's own, in the files' order, and the
// read leaves no transaction behind, nor ends one it was called in.
TEST_F(Ledger, ReadsTheCursorsOfManyFilesAsEachAlone) {
    ASSERT_TRUE(put(conn, {}, "/kept"));
    ASSERT_TRUE(
        record(conn, FileHash::of_path("/other"), "codex", "sessions", some_cursor(77), {}));
    ASSERT_TRUE(put(conn, {}, "/odd"));
    ASSERT_TRUE(
        conn.execute_batch("UPDATE cursors SET offset = -1 WHERE offset = 10 AND rowid = "
                           "(SELECT max(rowid) FROM cursors)"));
    std::vector<FileHash> const files = {FileHash::of_path("/other"), FileHash::of_path("/none"),
                                         FileHash::of_path("/odd"), FileHash::of_path("/kept"),
                                         FileHash::of_path("/other")};
    std::vector<std::optional<FileCursor>> alone;
    for (auto const& f : files) {
        alone.push_back(NORVO_MUST(cursor(conn, f)));
    }
    ASSERT_EQ(alone[0], some_cursor(77));
    ASSERT_FALSE(alone[1]);
    ASSERT_FALSE(alone[2]);
    ASSERT_EQ(alone[3], some_cursor());
    EXPECT_EQ(NORVO_MUST(cursors(conn, files)), alone);
    EXPECT_FALSE(conn.in_transaction());
    EXPECT_TRUE(NORVO_MUST(cursors(conn, {})).empty());

    ASSERT_TRUE(conn.execute_batch("BEGIN"));
    EXPECT_EQ(NORVO_MUST(cursors(conn, files)), alone);
    EXPECT_TRUE(conn.in_transaction());
    ASSERT_TRUE(conn.execute_batch("COMMIT"));

    ASSERT_TRUE(conn.execute_batch("DROP TABLE cursors"));
    EXPECT_FALSE(cursors(conn, files));
    EXPECT_FALSE(conn.in_transaction());
}

// record_all with its `n`th statement failed: whether it succeeded and whether the fault
// fired. Either way it leaves no transaction open.
std::pair<bool, bool> record_all_failing_at(Connection& c, std::span<FileLines const> reads,
                                            int n) {
    bool ok = false;
    bool fired = false;
    {
        testing::StatementFaults faults(c, n);
        ok = record_all(c, reads).has_value();
        fired = faults.fired();
    }
    EXPECT_FALSE(c.in_transaction());
    return {ok, fired};
}

TEST(LedgerFaults, AFailedStatementOfRecordOrTakeChangesNothing) {
    for (bool taking : {false, true}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE(::testing::Message()
                         << (taking ? "take" : "record") << " statement " << n);
            TempDir d;
            auto c = open_ledger(d / "usage.db");
            ASSERT_TRUE(put(c, {request("codex", "old", ms(h10, 0), 1)}));
            if (taking) {
                ASSERT_TRUE(put(c, {request("codex", "x", ms(h10 + 3600, 0))}, "/g"));
            }
            auto before = dump(c);
            bool ok = false;
            bool fired = false;
            {
                testing::StatementFaults faults(c, n);
                if (taking) {
                    ok = take(c, 10).has_value();
                } else {
                    ok = put(c,
                             {request("codex", "old", ms(h10, 0) - 1, 5),
                              request("codex", "new", ms(h10 + 3600, 0), 2)},
                             "/g")
                             .has_value();
                }
                fired = faults.fired();
            }
            if (!fired) {
                ASSERT_TRUE(ok);
                EXPECT_NE(dump(c), before);
                EXPECT_GT(n, 3);
                break;
            }
            EXPECT_FALSE(ok);
            EXPECT_FALSE(c.in_transaction());
            EXPECT_EQ(dump(c), before);
        }
    }
}

// A scan's reads of several files: after a failed statement at any step, the ledger holds all
// of them or none.
TEST(LedgerFaults, AFailedStatementOfAScansWriteLeavesAllOrNothing) {
    std::vector<FileLines> const reads{
        {.file = FileHash::of_path("/a"),
         .agent = "codex",
         .source = "sessions",
         .cursor = some_cursor(10),
         .events = {request("codex", "old", ms(h10, 0) - 1, 5)}},
        {.file = FileHash::of_path("/b"),
         .agent = "codex",
         .source = "sessions",
         .cursor = some_cursor(20),
         .events = {request("codex", "new", ms(h10 + 3600, 0), 2)}},
        {.file = FileHash::of_path("/a"),
         .agent = "codex",
         .source = "sessions",
         .cursor = some_cursor(30),
         .events = {request("codex", "later", ms(h10 + 7200, 0), 3)}},
    };
    TempDir clean_dir;
    auto clean = open_ledger(clean_dir / "usage.db");
    ASSERT_TRUE(put(clean, {request("codex", "old", ms(h10, 0), 1)}));
    ASSERT_TRUE(record_all(clean, reads));
    auto const all = dump(clean);
    for (int n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << "statement " << n);
        TempDir d;
        auto c = open_ledger(d / "usage.db");
        ASSERT_TRUE(put(c, {request("codex", "old", ms(h10, 0), 1)}));
        auto const before = dump(c);
        auto const [ok, fired] = record_all_failing_at(c, reads, n);
        EXPECT_EQ(dump(c), ok ? all : before);
        if (!fired) {
            ASSERT_TRUE(ok);
            EXPECT_GT(n, 6);
            break;
        }
    }
    auto cursor_of = [&](char const* path) {
        return NORVO_MUST(cursor(clean, FileHash::of_path(path)))->offset;
    };
    EXPECT_EQ(cursor_of("/a"), 30u);
    EXPECT_EQ(cursor_of("/b"), 20u);
}

// A write passes over an event equal to the last one of its key in that write. Each sequence
// is written as the reads of one write and again one event per write: the ledgers and the
// pending hours must come out the same.
TEST(LedgerRepeats, AWriteGivesWhatOneEventPerWriteGives) {
    auto e = [](std::string_view id, int minute, std::uint64_t input,
                std::optional<std::string> model = std::nullopt) {
        auto out = request("codex", id, ms(h10, minute), input);
        out.model = std::move(model);
        return out;
    };
    auto later = e("r", 70, 5, "m1");  // the next hour

    struct Case {
        std::string name;
        std::vector<std::vector<UsageEvent>> files;  // one write's reads, in order
        std::vector<UsageEvent> before{};            // written first, in a write of its own
    };

    std::vector<Case> const cases = {
        {"the same event twice", {{e("r", 5, 3, "m1"), e("r", 5, 3, "m1")}}},
        {"back to an earlier text", {{e("r", 5, 3, "m1"), e("r", 5, 3, "m2"), e("r", 5, 3, "m1")}}},
        {"back after a null text", {{e("r", 5, 3, "m1"), e("r", 5, 3), e("r", 5, 3, "m1")}}},
        {"back after larger counts and an earlier time",
         {{e("r", 9, 3, "m1"), e("r", 2, 8, "m1"), e("r", 9, 3, "m1"), e("r", 9, 3, "m1")}}},
        {"the same event in two files",
         {{e("r", 5, 3), e("s", 1, 1)}, {e("s", 1, 1), e("r", 5, 3)}}},
        {"a stored row of another hour", {{later, later}, {later}}, {e("r", 5, 9)}},
        {"a repeat in a later write", {{e("r", 5, 3, "m1")}}, {e("r", 5, 3, "m1")}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto one = open_ledger(dir / "one.db");
        auto each = open_ledger(dir / "each.db");
        if (!c.before.empty()) {
            ASSERT_TRUE(put(one, c.before, "/before"));
            ASSERT_TRUE(put(each, c.before, "/before"));
        }
        std::vector<FileLines> reads;
        for (std::size_t f = 0; f < c.files.size(); ++f) {
            reads.push_back({.file = FileHash::of_path("/f" + std::to_string(f)),
                             .agent = "codex",
                             .source = "sessions",
                             .cursor = some_cursor(f),
                             .events = c.files[f]});
            for (auto const& event : c.files[f]) {
                ASSERT_TRUE(record(each, reads.back().file, "codex", "sessions", some_cursor(f),
                                   std::span(&event, 1)));
            }
        }
        ASSERT_TRUE(record_all(one, reads));
        EXPECT_EQ(dump(one), dump(each));
        EXPECT_EQ(taken(one), taken(each));
    }
}

// One write that changes far more pages than the page cache holds (rows of a page each, some
// of their keys met again within the write) keeps the same rows as the same reads written a
// few at a time; the same write whose commit fails leaves the ledger as it was.
TEST(LedgerLargeWrite, KeepsTheRowsOfSmallWritesAndNoneWhenItsCommitFails) {
    std::vector<FileLines> reads;
    for (int f = 0; f < 120; ++f) {
        FileLines r{.file = FileHash::of_path("/f" + std::to_string(f % 7)),
                    .agent = "codex",
                    .source = "sessions",
                    .cursor = some_cursor(static_cast<std::uint64_t>(f))};
        for (int i = 0; i < 100; ++i) {
            int const n = f * 100 + i;
            // Every tenth event repeats a key of an earlier file, earlier and larger.
            int const id = n % 10 == 9 && f > 0 ? n - 100 * (1 + n % 3) : n;
            auto e = request("codex", "r" + std::to_string(id), ms(h10 + 3600 * (n % 50), n % 60),
                             static_cast<std::uint64_t>(n));
            e.project = std::string(3000, 'p') + std::to_string(n % 13);
            r.events.push_back(std::move(e));
        }
        reads.push_back(std::move(r));
    }
    auto seeded = [](std::filesystem::path const& path) {
        auto c = open_ledger(path);
        NORVO_MUST(put(c, {request("codex", "r5", ms(h10, 0), 1)}));
        return c;
    };
    TempDir dir;
    auto small = seeded(dir / "small.db");
    for (std::size_t i = 0; i < reads.size(); i += 4) {
        ASSERT_TRUE(record_all(small, std::span(reads).subspan(i, 4)));
    }
    auto large = seeded(dir / "large.db");
    ASSERT_TRUE(record_all(large, reads));
    EXPECT_EQ(dump(large), dump(small));

    auto failed = seeded(dir / "failed.db");
    auto const before = dump(failed);
    sqlite3_commit_hook(
        failed.handle(), [](void*) { return 1; }, nullptr);
    EXPECT_FALSE(record_all(failed, reads));
    sqlite3_commit_hook(failed.handle(), nullptr, nullptr);
    EXPECT_FALSE(failed.in_transaction());
    EXPECT_EQ(dump(failed), before);
    ASSERT_TRUE(record_all(failed, reads));
    EXPECT_EQ(dump(failed), dump(small));
}

// The keys of the events table in the order their rows went in.
std::string insert_order(Connection& c) {
    std::string out;
    auto st = NORVO_MUST(c.prepare("SELECT hex(key) FROM events ORDER BY rowid"));
    while (NORVO_MUST(st.step())) {
        out += st.column_text(0);
        out += '\n';
    }
    return out;
}

// An event of key "r<id>" in the hour `hour` after h10.
UsageEvent keyed(int id, int hour, std::uint64_t input, std::optional<std::string> model = {}) {
    auto out = request("codex", "r" + std::to_string(id), ms(h10 + 3600 * hour, id % 60), input);
    out.model = std::move(model);
    return out;
}

// Events whose columns change every few rows, some to NULL and back, as a log's do.
std::vector<UsageEvent> keyed_range(int from, int to, int hour, std::uint64_t input = 1) {
    std::vector<UsageEvent> out;
    for (int id = from; id < to; ++id) {
        auto e = keyed(id, hour + id % 3, input + static_cast<std::uint64_t>(id));
        if (id % 4 != 0) {
            e.project = "/p" + std::to_string(id % 3);
        }
        if (id % 5 < 2) {
            e.model = id % 5 == 0 ? "m0" : "m1";
        }
        if (id % 7 == 0) {
            e.cost =
                norvo_usage::ReportedCost{.amount = id, .unit = norvo_usage::CostUnit::MicroUsd};
        }
        if (id % 9 == 0) {
            e.session.reset();
            e.agent_version = "1." + std::to_string(id % 2);
        }
        e.tokens.output = static_cast<std::uint64_t>(id % 2);
        e.provenance.degraded = id % 11 == 0;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<FileLines> reads_of(std::vector<std::vector<UsageEvent>> const& files) {
    std::vector<FileLines> reads;
    for (std::size_t f = 0; f < files.size(); ++f) {
        reads.push_back({.file = FileHash::of_path("/f" + std::to_string(f)),
                         .agent = "codex",
                         .source = "sessions",
                         .cursor = some_cursor(f),
                         .events = files[f]});
    }
    return reads;
}

// Writes of more events than one insert statement carries, some of whose keys are stored or
// met again: the rows, the order they went in and the pending hours come out as one event per
// write gives them.
TEST(LedgerRuns, AWriteOfManyEventsGivesWhatOneEventPerWriteGives) {
    struct Case {
        std::string name;
        std::vector<std::vector<UsageEvent>> files;  // one write's reads, in order
        std::vector<UsageEvent> before{};            // written first, in a write of its own
    };

    auto repeated = keyed_range(0, 150, 0);
    repeated[70] = keyed(10, 4, 500, "m2");  // a model, a larger count, a later hour
    repeated[100] = repeated[70];            // equal to the last of its key: passed over
    repeated[130] = keyed(10, 0, 10);        // no model, an earlier hour
    auto stored = keyed_range(0, 150, 0);
    auto larger = keyed_range(0, 150, 1, 7);
    auto split = keyed_range(0, 200, 0);

    std::vector<Case> const cases = {
        {"new keys over two runs and a part", {keyed_range(0, 150, 0)}},
        {"new keys, whole runs only", {keyed_range(0, 128, 0)}},
        {"a key met again within its run and later", {repeated}},
        {"stored keys inside a run",
         {keyed_range(0, 150, 0)},
         {keyed(20, 6, 99, "old"), keyed(100, 0, 1)}},
        {"every key stored", {larger}, stored},
        {"a stored run, then new keys", {keyed_range(0, 300, 2)}, keyed_range(0, 64, 0)},
        {"runs across the reads of several files",
         {std::vector(split.begin(), split.begin() + 90),
          std::vector(split.begin() + 60, split.begin() + 170), keyed_range(150, 200, 3, 4)}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto one = open_ledger(dir / "one.db");
        auto each = open_ledger(dir / "each.db");
        if (!c.before.empty()) {
            ASSERT_TRUE(put(one, c.before, "/before"));
            for (auto const& event : c.before) {
                ASSERT_TRUE(put(each, {event}, "/before"));
            }
        }
        auto const reads = reads_of(c.files);
        for (auto const& r : reads) {
            for (auto const& event : r.events) {
                ASSERT_TRUE(
                    record(each, r.file, r.agent, r.source, r.cursor, std::span(&event, 1)));
            }
        }
        ASSERT_TRUE(record_all(one, reads));
        EXPECT_EQ(dump(one), dump(each));
        EXPECT_EQ(insert_order(one), insert_order(each));
        EXPECT_EQ(taken(one), taken(each));
    }
}

// A write of several runs (one meeting a stored key, whole runs of new keys, one of keys the
// same write inserted) failed at each of its statements in turn leaves the ledger as it was,
// and the same write again gives what it gives in one go.
TEST(LedgerFaults, AFailedStatementAmongRunsLeavesNothingAndTheWriteAgainGivesAll) {
    auto const reads =
        reads_of({keyed_range(0, 64, 0), keyed_range(200, 328, 1), keyed_range(0, 64, 2, 9)});
    auto seeded = [](std::filesystem::path const& path) {
        auto c = open_ledger(path);
        NORVO_MUST(put(c, {keyed(30, 5, 1000, "m0")}, "/before"));
        return c;
    };
    TempDir clean_dir;
    auto clean = seeded(clean_dir / "usage.db");
    ASSERT_TRUE(record_all(clean, reads));
    auto const all = dump(clean);
    auto const all_order = insert_order(clean);
    for (int n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << "statement " << n);
        TempDir d;
        auto c = seeded(d / "usage.db");
        auto const before = dump(c);
        auto const [ok, fired] = record_all_failing_at(c, reads, n);
        if (!fired) {
            ASSERT_TRUE(ok);
            EXPECT_EQ(dump(c), all);
            break;
        }
        ASSERT_FALSE(ok);
        ASSERT_EQ(dump(c), before);
        ASSERT_TRUE(record_all(c, reads));
        ASSERT_EQ(dump(c), all);
        ASSERT_EQ(insert_order(c), all_order);
    }
}

// The value a pragma gives on the connection.
std::int64_t pragma(Connection& c, char const* text) {
    auto st = NORVO_MUST(c.prepare(text));
    EXPECT_TRUE(NORVO_MUST(st.step()));
    return st.column_int64(0);
}

// The rows of a ledger's database file alone, without its log, read from a copy at `copy`.
std::string dump_of_file(std::filesystem::path const& db, std::filesystem::path const& copy) {
    std::filesystem::copy_file(db, copy);
    auto c = NORVO_MUST(Connection::open(copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    return dump(c);
}

// A long read written in turns, each leaving the log's copy into the database to the read's
// end, gives the ledger of the same reads in one write, also after a turn whose commit failed
// and was written again. Each turn leaves the connection's checkpoint window as it found it; the
// read's end copies the whole log into the database file and gives the page cache back the size
// of any other write.
TEST(LedgerTurns, TurnsOfALongReadGiveTheLedgerOfOneWriteAndTheEndCopiesTheLog) {
    std::vector<std::vector<UsageEvent>> files;
    for (int f = 0; f < 9; ++f) {
        files.push_back(keyed_range(f * 100, f * 100 + 100, f % 4));
    }
    files[7] = keyed_range(0, 100, 5, 50);  // the first turn's keys again, larger and later
    auto const reads = reads_of(files);
    // Both with the write-ahead log of the service's ledger.
    auto logged = [](std::filesystem::path const& path) {
        auto c = open_ledger(path);
        NORVO_MUST(c.execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL"));
        return c;
    };
    TempDir dir;
    auto one = logged(dir / "one.db");
    ASSERT_TRUE(record_all(one, reads));

    auto turns = logged(dir / "turns.db");
    auto const part = [&](std::size_t turn) { return std::span(reads).subspan(turn * 3, 3); };
    std::int64_t const window = pragma(turns, "PRAGMA wal_autocheckpoint");
    ASSERT_TRUE(record_all(turns, part(0), Copy::later));
    EXPECT_EQ(pragma(turns, "PRAGMA wal_autocheckpoint"), window);
    auto const after_first = dump(turns);
    sqlite3_commit_hook(
        turns.handle(), [](void*) { return 1; }, nullptr);
    EXPECT_FALSE(record_all(turns, part(1), Copy::later));
    sqlite3_commit_hook(turns.handle(), nullptr, nullptr);
    EXPECT_EQ(pragma(turns, "PRAGMA wal_autocheckpoint"), window);
    EXPECT_EQ(dump(turns), after_first);
    ASSERT_TRUE(record_all(turns, part(1), Copy::later));
    ASSERT_TRUE(record_all(turns, part(2), Copy::all));

    EXPECT_EQ(dump(turns), dump(one));
    EXPECT_EQ(insert_order(turns), insert_order(one));
    EXPECT_EQ(dump_of_file(dir / "turns.db", dir / "alone.db"), dump(one));
    EXPECT_EQ(pragma(turns, "PRAGMA cache_size"), pragma(one, "PRAGMA cache_size"));
    EXPECT_EQ(pragma(turns, "PRAGMA cache_spill"), pragma(one, "PRAGMA cache_spill"));
    EXPECT_EQ(taken(turns), taken(one));
}

// The events and cursors in the order of their rows, beside every row by key: two ledgers that
// match here hold the same rows, made in the same order (which decides ties of a rollup).
std::string dump_in_order(Connection& c) {
    std::string out = dump(c);
    for (auto text : {"SELECT rowid, hex(key) FROM events ORDER BY rowid",
                      "SELECT rowid, hex(file) FROM cursors ORDER BY rowid"}) {
        auto st = NORVO_MUST(c.prepare(text));
        while (NORVO_MUST(st.step())) {
            out += st.column_text(0) + " " + st.column_text(1) + "\n";
        }
    }
    return out;
}

// Feeds `reads` one at a time and then the end with `copy` (abandoned when `abandon`). At each
// step it looks up the cursors of every file on the write's own connection, which must find
// them as they were before the write (`before`). Counts the steps asked for in `asked`.
Feed feed_of(std::span<FileLines const> reads, std::vector<std::optional<FileCursor>> before,
             std::size_t& asked, Copy copy = Copy::when_full, bool abandon = false) {
    std::vector<FileHash> files;
    for (auto const& r : reads) {
        files.push_back(r.file);
    }
    return [reads, files, before = std::move(before), &asked, copy, abandon](Connection& c) {
        auto found = cursors(c, files);
        // A lookup failed by the fault injector is no finding about the write.
        if (found) {
            EXPECT_EQ(*found, before);
        }
        std::size_t const i = asked++;
        if (i < reads.size()) {
            return Fed{.read = &reads[i]};
        }
        return Fed{.copy = copy, .abandoned = abandon};
    };
}

FileLines lines_of(std::string_view file, std::uint64_t offset, std::vector<UsageEvent> events) {
    return FileLines{.file = FileHash::of_path(file),
                     .agent = "codex",
                     .source = "sessions",
                     .cursor = some_cursor(offset),
                     .events = std::move(events)};
}

// `count` requests "<prefix>n" from n = `from`, one a minute from hour 10, with `input` + n.
std::vector<UsageEvent> requests(std::string const& prefix, int from, int count, int input = 0) {
    std::vector<UsageEvent> out;
    for (int n = from; n < from + count; ++n) {
        out.push_back(request("codex", prefix + std::to_string(n), ms(h10, n % 240),
                              static_cast<std::uint64_t>(input + n)));
    }
    return out;
}

struct FedCase {
    std::string name;
    std::vector<UsageEvent> stored;  // recorded before the write
    std::vector<FileLines> reads;
};

std::vector<FedCase> fed_cases() {
    auto cat = [](std::vector<UsageEvent> a, std::vector<UsageEvent> const& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    return {
        {"OneReadShortOfARun", {}, {lines_of("/a", 10, requests("r", 0, 10))}},
        {"RunsThatCrossTheEndsOfReads",
         {},
         {lines_of("/a", 10, requests("r", 0, 40)), lines_of("/b", 20, requests("r", 40, 40)),
          lines_of("/c", 30, requests("r", 80, 70)), lines_of("/d", 40, requests("r", 150, 1))}},
        {"ReadsOfWholeRuns",
         {},
         {lines_of("/a", 10, requests("r", 0, 64)), lines_of("/b", 20, requests("r", 64, 128)),
          lines_of("/c", 30, requests("r", 192, 3))}},
        {"KeysOfAnEarlierReadAgainWithLargerCounts",
         {},
         {lines_of("/a", 10, requests("r", 0, 100)), lines_of("/b", 20, requests("s", 0, 30)),
          lines_of("/a", 90, requests("r", 50, 100, 7))}},
        {"TheSameEventsInTwoReadsAndAReadWithoutEvents",
         {},
         {lines_of("/a", 10, requests("r", 0, 70)), lines_of("/b", 20, {}),
          lines_of("/c", 30, cat(requests("r", 0, 70), requests("t", 0, 5)))}},
        {"KeysStoredBeforeTheWrite",
         requests("r", 20, 50, 3),
         {lines_of("/a", 10, requests("r", 0, 100)), lines_of("/f", 20, requests("u", 0, 66))}},
    };
}

void PrintTo(FedCase const& c, std::ostream* os) { *os << c.name; }

class LedgerFed : public ::testing::TestWithParam<FedCase> {};

// A write fed one read at a time leaves the rows, their order, the cursors and the pending hours
// that one record_all of the same reads leaves, and its feed finds the cursors as they were.
TEST_P(LedgerFed, LeavesTheLedgerOfOneRecordAllOfTheSameReads) {
    auto const& c = GetParam();
    TempDir d;
    auto all = open_ledger(d / "all.db");
    auto fed = open_ledger(d / "fed.db");
    for (auto* conn : {&all, &fed}) {
        if (!c.stored.empty()) {
            ASSERT_TRUE(put(*conn, c.stored));
        }
    }
    ASSERT_TRUE(record_all(all, c.reads));
    std::vector<FileHash> files;
    for (auto const& r : c.reads) {
        files.push_back(r.file);
    }
    auto const before = NORVO_MUST(cursors(fed, files));
    std::size_t asked = 0;
    ASSERT_TRUE(record_fed(fed, feed_of(c.reads, before, asked)));
    EXPECT_EQ(asked, c.reads.size() + 1);
    EXPECT_FALSE(fed.in_transaction());
    EXPECT_EQ(dump_in_order(fed), dump_in_order(all));
    EXPECT_EQ(taken(fed), taken(all));
}

INSTANTIATE_TEST_SUITE_P(Reads, LedgerFed, ::testing::ValuesIn(fed_cases()),
                         [](auto const& info) { return info.param.name; });

// A failed statement at any step of a fed write, or a feed that stops short, leaves the ledger
// as it was; the feed is still asked until its end, so that no reader waits on it for ever.
TEST(LedgerFaults, AFailedOrAbandonedFedWriteLeavesNothingAndIsFedToItsEnd) {
    std::vector<FileLines> const reads{lines_of("/a", 10, requests("r", 0, 70)),
                                       lines_of("/b", 20, requests("r", 60, 80, 4)),
                                       lines_of("/f", 30, requests("s", 0, 3))};
    auto const prepared = [](TempDir& d) {
        auto c = open_ledger(d / "usage.db");
        EXPECT_TRUE(put(c, requests("r", 30, 10, 1)));
        return c;
    };
    {
        TempDir d;
        auto c = prepared(d);
        auto const before = dump_in_order(c);
        std::size_t asked = 0;
        auto const found =
            NORVO_MUST(cursors(c, std::vector{reads[0].file, reads[1].file, reads[2].file}));
        EXPECT_FALSE(record_fed(c, feed_of(reads, found, asked, Copy::all, true)));
        EXPECT_EQ(asked, reads.size() + 1);
        EXPECT_FALSE(c.in_transaction());
        EXPECT_EQ(dump_in_order(c), before);
    }
    TempDir clean_dir;
    auto clean = prepared(clean_dir);
    ASSERT_TRUE(record_all(clean, reads, Copy::all));
    auto const all = dump_in_order(clean);
    for (int n = 1;; ++n) {
        SCOPED_TRACE(::testing::Message() << "statement " << n);
        TempDir d;
        auto c = prepared(d);
        auto const before = dump_in_order(c);
        auto const found =
            NORVO_MUST(cursors(c, std::vector{reads[0].file, reads[1].file, reads[2].file}));
        std::size_t asked = 0;
        bool ok = false;
        bool fired = false;
        {
            testing::StatementFaults faults(c, n);
            ok = record_fed(c, feed_of(reads, found, asked, Copy::all)).has_value();
            fired = faults.fired();
        }
        EXPECT_EQ(asked, reads.size() + 1);
        EXPECT_FALSE(c.in_transaction());
        // A failure of the copy after the commit is none of the write's: all of it or none.
        EXPECT_EQ(dump_in_order(c), ok ? all : before);
        if (!fired) {
            ASSERT_TRUE(ok);
            EXPECT_GT(n, 8);
            break;
        }
    }
}

TEST(LedgerMigration, AVersionOneFileGainsStateAndPendingHours) {
    TempDir dir;
    auto path = dir / "usage.db";
    {
        auto c = NORVO_MUST(Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        ASSERT_TRUE(c.execute_batch(migrations[0]));
        ASSERT_TRUE(c.execute_batch(
            "INSERT INTO events VALUES (zeroblob(16), 'codex', NULL, 'request', 36000000, 'exact', "
            "NULL, NULL, NULL, NULL, NULL, 1, 0, 0, 0, 0, 'reported', NULL, NULL, 's', 'r.x', 1, "
            "0);"
            "INSERT INTO events VALUES (x'01000000000000000000000000000000', 'codex', NULL, "
            "'request', 36000001, 'exact', NULL, NULL, NULL, NULL, NULL, 1, 0, 0, 0, 0, "
            "'reported', NULL, NULL, 's', 'r.x', 1, 0);"
            "PRAGMA user_version = 1;"));
    }
    auto store =
        NORVO_MUST(norvo_store::Store::open_file(path, migrations, norvo_store::MayMigrate::yes));

    struct stat st {};

    ASSERT_EQ(::stat((dir / "usage.db.1.bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    auto slices =
        norvo_store::test_support::call_blocking(store, [](Connection& c) { return take(c, 10); });
    ASSERT_TRUE(slices);
    ASSERT_EQ(slices->size(), 1u);
    EXPECT_EQ((*slices)[0].hour.secs(), 36000);
    auto state = norvo_store::test_support::call_blocking(store, [](Connection& c) {
        return c.execute_batch("SELECT state FROM cursors")
                   ? Result<bool>(true)
                   : Result<bool>(std::unexpect, norvo_store::StoreError::stopped());
    });
    EXPECT_TRUE(state && *state);
}

}  // namespace
}  // namespace norvo_machine::usage::ledger
