/*
 * Tests the journal through the files it leaves behind and the values it tells its sink. Most
 * tests share a fixture with a temporary folder and a clock that moves only when a test sets it,
 * so whole lines can be compared, time included; others open a journal of their own to control
 * what the folder holds. A typical test writes through the journal, then reads the day file back
 * as lines, where index 0 is the day's header.
 */
#include "machine/journal/journal.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <boost/json/parse.hpp>

#include "base/testing/temp_dir.hpp"
#include "json/parse.hpp"
#include "machine/journal/sorted_json.hpp"

namespace norvo_machine::journal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2025-03-01T12:00:00Z
constexpr std::uint64_t noon_ms = 1740830400000;

// Time for the journal under test. The number sits behind a shared pointer which the function from
// `clock` copies, so a later store on `ms` reaches a journal built earlier.
struct FixedClock {
    std::shared_ptr<std::atomic<std::uint64_t>> ms =
        std::make_shared<std::atomic<std::uint64_t>>(noon_ms);

    WallClock clock() const {
        return [ms = ms] {
            return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms->load()));
        };
    }
};

// A missing file gives an empty list, and a last line without a newline still counts.
std::vector<std::string> lines_of(fs::path const& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Member order matters: the journal is built last, from `dir` and `clock`, and destroyed first,
// before the temporary folder goes.
class JournalTest : public ::testing::Test {
protected:
    norvo_base::testing::TempDir tmp;
    fs::path dir = tmp / "state" / "journal";
    FixedClock clock;
    Journal journal = Journal::with_limits(dir, 30 * 24h, 524'288'000, clock.clock());

    fs::path day_file() const { return dir / "2025-03-01.jsonl"; }
};

TEST_F(JournalTest, WritesTheDaysHeaderThenEveryLineInItsExactForm) {
    std::vector<std::string> told;
    journal.set_sink([&](boost::json::value const& v) { told.push_back(compact(v)); });
    {
        // The guard lives to the end of this block, past the call that ends it, and must then add
        // no cancelled line; the count of seven lines below depends on that.
        auto begun = journal.begin({.call = 7,
                                    .tool = "fs_read",
                                    .author = "owner",
                                    .door = "",
                                    .client = "sdk",
                                    .task = std::nullopt,
                                    .sealed = false});
        // Five milliseconds on, so the running value told to the sink ends in 000 and the call's
        // own line in 005.
        clock.ms->store(noon_ms + 5);
        journal.call({.call = 7,
                      .tool = "fs_read",
                      .author = "owner",
                      .client = "sdk",
                      .args = R"({"path":"/etc/hosts","secret":"x"})",
                      .outcome = "ok",
                      .ms = 3});
    }
    norvo_wire::CapabilityRef cap{.name = "deploy", .hash = "ab"};
    // Sealed, and without a `begin`: its line has neither args nor digest, and the sink is told
    // once, with no running value. The 1,000-character detail comes out as 300.
    journal.call({.call = 8,
                  .tool = "capability_call",
                  .author = "agent:a",
                  .door = "d1",
                  .task = 4,
                  .sealed = true,
                  .args = R"({"k":"v"})",
                  .capability = &cap,
                  .outcome = "failed",
                  .detail = std::string(1000, 'e'),
                  .ms = 0});
    journal.task_started(4, 1234, false, {"/bin/sh", "-c", "ls"}, std::nullopt);
    journal.task_started(5, 99, true, {"secret"}, std::string("/x"));
    journal.task_ended(4, std::nullopt, 15);
    journal.task_ended(5, -1, std::nullopt);

    auto lines = lines_of(day_file());
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], R"({"day":"2025-03-01","v":1})");
    // The path stays in clear while the other key becomes a record of its length and hash. The
    // digest covers the argument text as given, before anything is hidden. The empty door and the
    // absent task leave no key.
    EXPECT_EQ(
        lines[1],
        R"({"args":{"path":"/etc/hosts","secret":{"len":1,"redacted":true,"sha256":"2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881"}},"author":"owner","call":7,"client":"sdk","digest":")" +
            sha256_hex(R"({"path":"/etc/hosts","secret":"x"})") +
            R"(","kind":"call","ms":3,"outcome":"ok","sealed":false,"t":1740830400005,"tool":"fs_read"})");
    EXPECT_EQ(
        lines[2],
        R"({"author":"agent:a","call":8,"capability":"deploy","capability_hash":"ab","detail":")" +
            std::string(300, 'e') +
            R"(","door":"d1","kind":"call","ms":0,"outcome":"failed","sealed":true,"t":1740830400005,"task":4,"tool":"capability_call"})");
    // A working folder that was not given is written as null, whereas the sealed start that
    // follows leaves out both argv and cwd.
    EXPECT_EQ(
        lines[3],
        R"({"argv":["/bin/sh","-c","ls"],"cwd":null,"event":"start","kind":"task","pid":1234,"sealed":false,"t":1740830400005,"task":4})");
    EXPECT_EQ(
        lines[4],
        R"({"event":"start","kind":"task","pid":99,"sealed":true,"t":1740830400005,"task":5})");
    EXPECT_EQ(
        lines[5],
        R"({"code":null,"event":"end","kind":"task","signal":15,"t":1740830400005,"task":4})");
    EXPECT_EQ(
        lines[6],
        R"({"code":-1,"event":"end","kind":"task","signal":null,"t":1740830400005,"task":5})");

    // The sink saw the running value and the call line, never the task lines.
    ASSERT_EQ(told.size(), 3u);
    EXPECT_EQ(
        told[0],
        R"({"author":"owner","call":7,"client":"sdk","kind":"call","outcome":"running","sealed":false,"t":1740830400000,"tool":"fs_read"})");
    EXPECT_EQ(told[1], lines[1]);
    EXPECT_EQ(told[2], lines[2]);
}

TEST_F(JournalTest, CreatesAPrivateFolderAndPrivateDayFiles) {
    journal.task_ended(1, 0, std::nullopt);

    struct stat st {};

    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(day_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A new day starts a new file with its own header; a removed folder comes back.
    fs::remove_all(dir);
    // 86,400,000 ms is one day, so the journal must both switch to the next day's file and
    // recreate the folder removed above.
    clock.ms->store(noon_ms + 86'400'000);
    journal.task_ended(2, 0, std::nullopt);
    auto lines = lines_of(dir / "2025-03-02.jsonl");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"day":"2025-03-02","v":1})");
}

// The file exists but holds no bytes, so its mere presence must not pass for a header already
// written.
TEST_F(JournalTest, AnEmptyDayFileGetsItsHeaderBeforeTheFirstLine) {
    fs::create_directories(dir);
    std::ofstream(day_file()).close();
    journal.task_ended(1, 0, std::nullopt);
    EXPECT_EQ(lines_of(day_file()).at(0), R"({"day":"2025-03-01","v":1})");
}

// The journal writes once, something happens to the file or a folder above it, and the journal
// writes again. Three lines mean the second write went to the same file; two mean a header, fresh
// or the replacement's, followed by the second line alone.
TEST_F(JournalTest, ALaterLineOfTheDayFollowsWhatTheDayFileBecameMeanwhile) {
    struct Case {
        char const* what;
        std::function<void(fs::path const&)> change;
        std::size_t lines;  // in the day file after the second line
    };

    std::vector<Case> const cases{
        {"left alone", [](fs::path const&) {}, 3},
        {"removed", [](fs::path const& f) { fs::remove(f); }, 2},
        {"emptied", [](fs::path const& f) { std::ofstream(f, std::ios::trunc).close(); }, 2},
        {"replaced",
         [](fs::path const& f) {
             // Renamed into place, so the path holds a different file without a moment of being
             // absent. Its header is already there and must not be written twice.
             std::ofstream(f.string() + ".new") << "{\"day\":\"2025-03-01\",\"v\":1}\n";
             fs::rename(f.string() + ".new", f);
         },
         2},
        {"folder removed", [](fs::path const& f) { fs::remove_all(f.parent_path()); }, 2},
        {"renamed away", [&](fs::path const& f) { fs::rename(f, tmp / "state" / "kept.jsonl"); },
         2},
        {"folder renamed away",
         [&](fs::path const& f) { fs::rename(f.parent_path(), tmp / "state" / "old"); }, 2},
        {"a parent folder renamed away",
         [&](fs::path const&) {
             // The new `state` has no journal folder, so the second write must make one and not
             // follow the old folder to its new place.
             fs::rename(tmp / "state", tmp / "old-state");
             fs::create_directories(tmp / "state");
         },
         2},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // One journal serves all the cases, so what the last case left is cleared first, and the
        // first write below has to start the day file anew.
        fs::remove_all(tmp / "state");
        fs::remove_all(tmp / "old-state");
        journal.task_ended(1, 0, std::nullopt);
        auto const first = lines_of(day_file());
        c.change(day_file());
        journal.task_ended(2, 0, std::nullopt);
        auto lines = lines_of(day_file());
        ASSERT_EQ(lines.size(), c.lines);
        EXPECT_EQ(lines[0], R"({"day":"2025-03-01","v":1})");
        EXPECT_NE(lines.back().find(R"("task":2)"), std::string::npos);
        // A file renamed away keeps what it had and is never written again.
        for (auto const& moved :
             {tmp / "state" / "kept.jsonl", tmp / "state" / "old" / "2025-03-01.jsonl",
              tmp / "old-state" / "journal" / "2025-03-01.jsonl"}) {
            // A case makes at most one of these files, and the cases that move nothing make none.
            if (fs::exists(moved)) {
                EXPECT_EQ(lines_of(moved), first) << moved;
            }
        }
    }
}

// Compares the text in the file with the compact form of the value told to the sink, over inputs
// that differ in their fields, argument form, sealing and text encoding.
TEST_F(JournalTest, EveryCallLineIsTheCompactTextOfTheValueTheSinkIsTold) {
    std::vector<std::string> told;
    journal.set_sink([&](boost::json::value const& v) { told.push_back(compact(v)); });
    norvo_wire::CapabilityRef cap{.name = "deploy \"x\"", .hash = "ab"};
    // The inner object has b before a, so the comparison also covers key sorting below the top
    // level.
    std::string const args =
        R"({"path":"/tmp/a b","offset":3,"max_bytes":1.5,"x":[1,{"b":1,"a":2}]})";
    auto parsed = *norvo_json::parse(args);
    std::string const over_cap = R"({"path":")" + std::string(20000, 'p') + R"("})";

    struct Case {
        char const* what;
        CallEnd end;
    };

    // Order matters: counting both from 0, case n stands in line n + 1 after the header, and the
    // last check needs the pair with and without a parse to be cases 2 and 3. Both use call number
    // 3 and the clock stands still, so their lines can be equal.
    std::vector<Case> const cases{
        {"the fewest fields", {.call = 1, .tool = "t", .outcome = "ok"}},
        {"every field",
         {.call = 2,
          .tool = "capability_call",
          .author = "agent:a",
          .door = "d",
          .client = "sdk",
          .task = 9,
          .args = R"({"k":"v"})",
          .capability = &cap,
          .outcome = "failed",
          .detail = "line\nbreak \"quoted\" \x01",
          .ms = 12}},
        {"arguments given with their parse",
         {.call = 3, .tool = "fs_read", .args = args, .parsed_args = &parsed, .outcome = "ok"}},
        {"the same arguments read here",
         {.call = 3, .tool = "fs_read", .args = args, .outcome = "ok"}},
        {"arguments that are not JSON",
         {.call = 4, .tool = "fs_read", .args = "{\"path\":", .outcome = "bad_args"}},
        {"blank arguments", {.call = 5, .tool = "fs_read", .args = "  ", .outcome = "bad_args"}},
        {"arguments over the cap",
         {.call = 6, .tool = "fs_read", .args = over_cap, .outcome = "ok"}},
        {"sealed arguments",
         {.call = 7, .tool = "fs_read", .sealed = true, .args = args, .outcome = "ok"}},
        {"upload arguments",
         {.call = 8, .tool = "fs_upload_chunk", .args = R"({"data":"AAAA"})", .outcome = "ok"}},
        {"text that is not UTF-8",
         {.call = 9,
          .tool = "t",
          .author = "a\xff",
          .outcome = "ok",
          .detail = std::string("\xc3(", 2)}},
        {"a long detail cut at 300 characters",
         {.call = 10, .tool = "t", .outcome = "failed", .detail = std::string(400, 'e')}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        told.clear();
        journal.call(c.end);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(lines_of(day_file()).back(), told[0]);
    }
    auto lines = lines_of(day_file());
    // A parse handed over gives the line the journal's own reading gives.
    EXPECT_EQ(lines[3], lines[4]);
}

// The second function tells the journal whether anyone listens. While it gives false, neither the
// running value nor the finished call is told, yet the file still gets its line: three lines at
// the end, header included.
TEST_F(JournalTest, ASinkWithNobodyListeningIsNotTold) {
    std::vector<std::string> told;
    auto listening = std::make_shared<std::atomic<bool>>(false);
    journal.set_sink([&](boost::json::value const& v) { told.push_back(compact(v)); },
                     [listening] { return listening->load(); });
    {
        auto begun = journal.begin({.call = 1, .tool = "fs_read", .author = "a"});
        journal.call({.call = 1, .tool = "fs_read", .author = "a", .args = "{}", .outcome = "ok"});
    }
    EXPECT_TRUE(told.empty());
    listening->store(true);
    {
        auto begun = journal.begin({.call = 2, .tool = "fs_read", .author = "a"});
        journal.call({.call = 2, .tool = "fs_read", .author = "a", .args = "{}", .outcome = "ok"});
    }
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[0].find(R"("outcome":"running")"), std::string::npos);
    auto lines = lines_of(day_file());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(told[1], lines[2]);
}

TEST_F(JournalTest, ALineTornByACrashOrAFullDiskDoesNotSwallowTheNextOne) {
    // Breaks off inside a key and has no newline, so text appended directly after it would join
    // the same line.
    auto const torn = std::string(R"({"author":"agent","call":1,"kind":"call","ms":0,"outco)");
    auto tear = [&] { std::ofstream(day_file(), std::ios::app) << torn; };

    struct Case {
        char const* what;
        bool written_before;  // this journal has the file open when the line is torn
    };

    for (auto c : {Case{"left by a crash", false}, Case{"torn while open", true}}) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(day_file()) << "{\"day\":\"2025-03-01\",\"v\":1}\n";
        if (c.written_before) {
            journal.task_ended(1, 0, std::nullopt);
        }
        tear();
        journal.task_ended(2, 0, std::nullopt);
        auto lines = lines_of(day_file());
        // Header, torn text and new line make three; the second case has one more from the write
        // before the tear.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 2], torn);
        auto last = boost::json::parse(lines.back());
        EXPECT_EQ(last.as_object().at("task"), 2);
    }
}

// Covers three ways in which the day file's path can lead outside the journal folder. The write
// must leave the outside file as it was and create no day file in the linked folder.
TEST_F(JournalTest, NeverWritesThroughALinkAtTheDayFileOrTheFolder) {
    auto const victim = tmp / "victim";

    struct Case {
        char const* what;
        std::function<void()> plant;
    };

    std::vector<Case> const cases{
        {"symbolic link at the day file",
         [&] {
             fs::create_directories(dir);
             fs::create_symlink(victim, day_file());
         }},
        {"hard link at the day file",
         [&] {
             fs::create_directories(dir);
             fs::create_hard_link(victim, day_file());
         }},
        {"link in place of the folder",
         [&] {
             fs::create_directories(tmp / "elsewhere");
             fs::create_directories(dir.parent_path());
             fs::create_symlink(tmp / "elsewhere", dir);
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes away a link itself and not what it points to, so `victim` outlives an earlier case
        // and is then rewritten here.
        fs::remove_all(dir);
        fs::remove_all(tmp / "elsewhere");
        std::ofstream(victim, std::ios::trunc) << "keep\n";
        c.plant();
        journal.task_ended(1, 0, std::nullopt);
        EXPECT_EQ(lines_of(victim), std::vector<std::string>{"keep"});
        EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "2025-03-01.jsonl"));
    }
}

// Eight threads write 1,000 lines each to one file, which with the header makes 8,001. A line
// broken up by another would fail to parse, and a lost or doubled one would upset the counts.
TEST_F(JournalTest, ConcurrentWritersNeverInterleaveTheirLines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 1000; ++i) {
                // Numbers the writes 0 to 7999 without repeats; thread 3 at step 42 writes 3042.
                journal.task_ended(static_cast<std::uint64_t>(t * 1000 + i), i, std::nullopt);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    auto lines = lines_of(day_file());
    ASSERT_EQ(lines.size(), 8001u);
    std::set<std::uint64_t> tasks;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::error_code ec;
        auto v = boost::json::parse(lines[i], ec);
        ASSERT_FALSE(ec) << lines[i];
        tasks.insert(v.at("task").to_number<std::uint64_t>());
    }
    EXPECT_EQ(tasks.size(), 8000u);
}

// A guard that goes out of scope with its call unfinished writes the cancelled line from what
// `begin` was given; one whose call was recorded writes nothing. Hence three lines: header,
// cancelled, ok.
TEST_F(JournalTest, ADroppedGuardRecordsTheCallAsCancelledOnce) {
    { auto begun = journal.begin({.call = 1, .tool = "exec_run", .author = "a", .task = 9}); }
    {
        auto begun = journal.begin({.call = 2, .tool = "fs_stat", .author = "b", .sealed = true});
        journal.call(
            {.call = 2, .tool = "fs_stat", .author = "b", .sealed = true, .outcome = "ok"});
    }
    auto lines = lines_of(day_file());
    ASSERT_EQ(lines.size(), 3u);
    auto cancelled = boost::json::parse(lines[1]);
    EXPECT_EQ(cancelled.at("outcome"), "cancelled");
    EXPECT_EQ(cancelled.at("task"), 9);
    EXPECT_TRUE(cancelled.as_object().contains("ms"));
    EXPECT_FALSE(cancelled.as_object().contains("args"));
    EXPECT_EQ(boost::json::parse(lines[2]).at("outcome"), "ok");
    EXPECT_TRUE(journal.running().empty());
}

TEST_F(JournalTest, RunningListsCallsBegunAndNotEndedByTime) {
    // The clock is set back between the first two calls, so the expected order by time, 3 then 1,
    // differs from both the order of beginning and that of the call numbers.
    clock.ms->store(noon_ms + 10);
    auto late = journal.begin({.call = 1, .tool = "a"});
    clock.ms->store(noon_ms);
    auto early = journal.begin({.call = 3, .tool = "b"});
    // This guard is still alive at the check, so it is the recorded call, not the guard's end,
    // that takes call 2 off the list.
    auto ended = journal.begin({.call = 2, .tool = "c"});
    journal.call({.call = 2, .tool = "c", .outcome = "ok"});
    auto running = journal.running();
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0].at("call"), 3);
    EXPECT_EQ(running[1].at("call"), 1);
}

TEST(JournalOpen, PrunesAFortyDayOldFileAtOnce) {
    norvo_base::testing::TempDir tmp;
    auto old = tmp.write("journal/2024-01-01.jsonl", "{}\n");
    // Forty days is past the 30-day limit. Nothing is written afterwards, so the file must go
    // while the journal is being opened.
    fs::last_write_time(old, fs::file_time_type::clock::now() - 40 * 24h);
    auto journal = Journal::with_limits(tmp / "journal", 30 * 24h, 1 << 20);
    EXPECT_FALSE(fs::exists(old));
}

TEST(JournalWrite, EveryTwoHundredthAttemptPrunesTheFolder) {
    norvo_base::testing::TempDir tmp;
    FixedClock clock;
    auto journal = Journal::with_limits(tmp / "journal", 30 * 24h, 1 << 20, clock.clock());
    // The first attempt comes before the old file is added, so neither opening nor this write can
    // remove it.
    journal.task_ended(0, 0, std::nullopt);
    auto old = tmp.write("journal/old.jsonl", "{}\n");
    fs::last_write_time(old, fs::file_time_type::clock::now() - 40 * 24h);
    // These 198 writes and the one before make 199 attempts; the write after the check is the
    // 200th.
    for (int i = 1; i < 199; ++i) {
        journal.task_ended(static_cast<std::uint64_t>(i), 0, std::nullopt);
    }
    EXPECT_TRUE(fs::exists(old));  // 199 attempts
    journal.task_ended(199, 0, std::nullopt);
    EXPECT_FALSE(fs::exists(old));
}

// A regular file holds the folder's name. Opening and writing must get by without an exception and
// leave that file in place.
TEST(JournalWrite, GoesOnWhenTheFolderCannotBeCreated) {
    norvo_base::testing::TempDir tmp;
    tmp.write("journal", "a file in the way");
    auto journal = Journal::with_limits(tmp / "journal", 30 * 24h, 1 << 20);
    journal.task_ended(1, 0, std::nullopt);
    journal.call({.call = 1, .tool = "x", .outcome = "ok"});
    EXPECT_TRUE(fs::is_regular_file(tmp / "journal"));
}

TEST(DayName, IsTheUtcDate) {
    EXPECT_EQ(day_name(0), "1970-01-01");
    EXPECT_EQ(day_name(noon_ms), "2025-03-01");
    // The last millisecond of February: twelve hours before `noon_ms` is 1740787200000, midnight,
    // and one less falls on the day before.
    EXPECT_EQ(day_name(1740787199999), "2025-02-28");
}

}  // namespace
}  // namespace norvo_machine::journal
