/*
 * Runs the usage service, and the ledger functions under it, against real log files and SQLite
 * databases in temporary folders. A fake catalogue names the log sources, builders write log lines
 * with known token counts, and scans read them into the ledger, whose totals, rows and cursors are
 * compared with sums worked out beforehand. The fixture owns the folder, the instance lock, a wall
 * clock that moves when a test moves it, and the io context that drives the coroutines. Store
 * faults are temporary triggers set through the service's own connection; crashes are forked
 * children that exit inside a commit.
 */
#include "machine/usage/usage.hpp"

#include <algorithm>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "base/result.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/usage/ledger.hpp"
#include "machine/usage/tests/support/ledger_db.hpp"
#include "store/tests/support/call_blocking.hpp"

namespace norvo_machine::usage {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using norvo_base::testing::TempDir;

constexpr std::int64_t h10 = 1735725600;  // 2025-01-01T10:00:00Z

// Replaces a file that is already there, which is how the tests rewrite a log or cut it short. The
// stream is a temporary, so it is flushed and closed before the call returns and a scan started
// next sees all the bytes.
void write(fs::path const& p, std::string const& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

void sql(fs::path const& db, std::string const& text) {
    // SQLite creates a missing database file but not the folder it lies in.
    fs::create_directories(db.parent_path());
    auto c =
        NORVO_MUST(norvo_store::Connection::open(db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    NORVO_MUST(c.execute_batch(text));
}

Includes suffix(std::string s) {
    // The suffix is captured by value because the returned function outlives this call. An empty
    // name is accepted as well as a match, and the answer is a definite true or false, never an
    // empty optional.
    return [s](std::string_view name) -> std::optional<bool> {
        return name.empty() || name.ends_with(s);
    };
}

class FakeCatalog final : public AgentCatalog {
public:
    explicit FakeCatalog(fs::path home) : home_(std::move(home)) {}

    std::vector<CatalogSource> sources() const override {
        // Builds the function that finds a source's root. A variable that is set and not empty
        // replaces the whole path: with CODEX_HOME=/x the root is /x, not /x/.codex/sessions. An
        // empty value counts as unset and falls back to the folder under home.
        auto at = [](std::string rel, std::string var = "") {
            return [rel, var](fs::path const& home, Lookup const& lookup) {
                if (!var.empty()) {
                    if (auto v = lookup(var); v && !v->empty()) {
                        return std::vector<fs::path>{fs::path(*v)};
                    }
                }
                return std::vector<fs::path>{home / rel};
            };
        };
        // Eight sources, of which six have a reader. The other two, kimi and gemini-cli, show both
        // sides of the skipped list: the fixture creates the kimi folder, so it is reported, and
        // leaves the gemini one out, so it is not.
        return {
            {"claude-code",
             "transcripts",
             "claude-code.transcript",
             LogKind::json_lines,
             at(".claude/projects"),
             {},
             suffix(".jsonl")},
            {"codex",
             "sessions",
             "codex.rollout",
             LogKind::json_lines,
             at(".codex/sessions", "CODEX_HOME"),
             {},
             suffix(".jsonl")},
            {"qwen-code",
             "chats",
             "qwen-code.chat",
             LogKind::json_lines,
             at(".qwen/chats"),
             {},
             suffix(".jsonl")},
            {"cline",
             "tasks",
             "cline.session",
             LogKind::json_file,
             at("cline/tasks"),
             {},
             suffix(".messages.json")},
            {"opencode",
             "db",
             "opencode.db",
             LogKind::sqlite,
             at("opencode"),
             {{"OPENCODE_DB", ""}},
             suffix(".db")},
            {"goose", "db", "goose.db", LogKind::sqlite, at("goose"), {}, suffix(".db")},
            {"kimi",
             "sessions",
             "kimi.wire",
             LogKind::json_lines,
             at(".kimi/sessions"),
             {},
             suffix(".jsonl")},
            {"gemini-cli",
             "chats",
             "gemini-cli.chat",
             LogKind::json_lines,
             at(".gemini"),
             {},
             suffix(".json")},
        };
    }

    std::optional<ShellProbe> probe() const override { return probe_; }

    std::vector<InstalledAgent> look(std::optional<std::string> const&) const override {
        ++looks_;
        return installed_;
    }

    std::optional<ShellProbe> probe_{};
    std::vector<InstalledAgent> installed_{};
    // Mutable because look() is const; it lets a test check that the installed agents are looked
    // up once a scan.
    mutable int looks_ = 0;

private:
    fs::path home_;
};

// One transcript line, newline included. The request id is what lets the ledger recognise the same
// call when it is read again from another file.
std::string claude(std::string_view id, std::string_view ts, int input) {
    return R"({"type":"assistant","timestamp":")" + std::string(ts) + R"(","requestId":")" +
           std::string(id) + R"(","message":{"model":"opus","usage":{"input_tokens":)" +
           std::to_string(input) + R"(,"output_tokens":1}}})" + "\n";
}

// The count is the session's running total, not the usage of one call. Lines with 100 and then 250
// therefore stand for 100 tokens followed by 150 more.
std::string codex_count(std::string_view ts, int input) {
    return R"({"timestamp":")" + std::string(ts) +
           R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
           std::to_string(input) + R"(,"output_tokens":0}}}})" + "\n";
}

// A home folder with a log of each of the six formats and a folder no reader reads.
void fixture_home(fs::path const& home) {
    // Many expected numbers below come from these files. Claude Code has two events with 10 + 20 =
    // 30 tokens, Codex two that reach 250, and Qwen Code, Cline, OpenCode and Goose one each with
    // 7, 4, 3 and 6. That makes 8 events in 6 files, so adding a log here changes the totals in
    // most of the service tests.
    write(home / ".claude/projects/p/a.jsonl",
          claude("r1", "2025-01-01T10:00:00Z", 10) + claude("r2", "2025-01-01T10:30:00Z", 20));
    // The two totals fall into different hours, 10:40 and 11:20, so that a test can tell an hour's
    // growth from the running total.
    write(home / ".codex/sessions/2025/r.jsonl", R"({"type":"session_meta","payload":{"id":"cs"}})"
                                                 "\n" +
                                                     codex_count("2025-01-01T10:40:00Z", 100) +
                                                     codex_count("2025-01-01T11:20:00Z", 250));
    write(
        home / ".qwen/chats/c.jsonl",
        R"({"type":"system","subtype":"ui_telemetry","systemPayload":{"uiEvent":{"event.name":"qwen-code.api_response","event.timestamp":"2025-01-01T10:05:00Z","response_id":"q1","input_token_count":7}}})"
        "\n");
    write(
        home / "cline/tasks/t1/api.messages.json",
        R"({"version":1,"sessionId":"cl","messages":[{"id":"m","ts":1735725900000,"role":"assistant","metrics":{"inputTokens":4}}]})");
    // OpenCode's creation time is in milliseconds and Goose's below is in seconds; both are 10:00
    // of the same day as the JSON logs.
    sql(home / "opencode/opencode.db",
        "CREATE TABLE session (id TEXT, version TEXT, parent_id TEXT);"
        "CREATE TABLE message (id TEXT, session_id TEXT, time_updated INTEGER, data TEXT);"
        "INSERT INTO message VALUES ('m1', 'os', 1, "
        "'{\"role\":\"assistant\",\"time\":{\"created\":1735725600000},\"tokens\":{\"input\":3}}')"
        ";");
    sql(home / "goose/sessions.db",
        "CREATE TABLE sessions (id TEXT, working_dir TEXT, parent_session_id TEXT, provider_name "
        "TEXT);"
        "CREATE TABLE usage_ledger (id INTEGER PRIMARY KEY, session_id, created_timestamp, model, "
        "input_tokens, output_tokens, cache_read_tokens, cache_write_tokens);"
        "INSERT INTO usage_ledger VALUES (1, 'gs', 1735725600, 'm', 6, 0, 0, 0);");
    // The folder stays empty: its mere presence is enough for the source to be listed as skipped.
    fs::create_directories(home / ".kimi/sessions");
}

template <class T>
T run(net::io_context& io, net::awaitable<T> work) {
    // Drives the context from the test's thread until the coroutine has finished. The loop asks
    // the future instead of running the context until it has no work, since other work, such as a
    // timer, may still be pending when the answer is ready. The wait of 50 ms bounds how long one
    // turn sleeps before the future is asked again.
    auto f = net::co_spawn(io, std::move(work), net::use_future);
    // A context that ran out of work in an earlier call is stopped, and without the restart it
    // would run no handler.
    io.restart();
    while (f.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
        io.run_one_for(std::chrono::milliseconds{50});
    }
    // Rethrows an exception that left the coroutine, so the failure shows up in the test that
    // caused it.
    return f.get();
}

std::map<std::string, std::uint64_t> input_by_agent(UsageAnswer const& a) {
    std::map<std::string, std::uint64_t> out;
    for (auto const& s : a.slices) {
        for (auto const& b : s.buckets) {
            // An agent can have several hours and buckets, so they are summed: Codex gives 100 +
            // 150 = 250 over two hours.
            out[s.agent.text()] += b.tokens.input_uncached;
        }
    }
    return out;
}

class UsageService : public ::testing::Test {
protected:
    UsageService() {
        fixture_home(home);
        lock.emplace(NORVO_MUST(norvo_lifecycle::InstanceLock::try_acquire(
            dir / "machine.lock", norvo_lifecycle::LockMetadata{.component = "machine"})));
    }

    ~UsageService() override {
        // The blocking pool's threads may still hold work of this context for a moment.
        io.restart();
        io.run_for(std::chrono::milliseconds{200});
    }

    UsagePtr open(std::function<std::optional<std::string>(std::string_view)> env = {}) {
        return NORVO_MUST(Usage::open(dir.path(), *lock,
                                      Usage::Options{.catalogue = catalogue,
                                                     .home = home,
                                                     .own_env = std::move(env),
                                                     .wall = [this] { return wall; }}));
    }

    // The order of these members matters. `home` and `catalogue` are initialised from the members
    // before them, and destruction runs backwards, so the lock is released before the folder that
    // holds its file goes. A service opened in a test body is a local there and is gone before any
    // of them.
    net::io_context io;
    TempDir dir;
    fs::path home = dir / "home";
    std::shared_ptr<FakeCatalog> catalogue = std::make_shared<FakeCatalog>(home);
    std::optional<norvo_lifecycle::InstanceLock> lock;
    // Noon, two hours after `h10`. The service reads it through a lambda that captures the
    // fixture, so a test that assigns to `wall` changes what the next reading returns, and times
    // in reports can be compared exactly.
    std::chrono::system_clock::time_point wall =
        std::chrono::system_clock::time_point(std::chrono::seconds{h10 + 7200});
};

// `files` counts the logs found and `read` those that had something new, which is why the second
// scan reports 6 and 0. The period asked for runs from 09:00 to 12:00 and so spans all fixture
// events, the last at 11:20.
TEST_F(UsageService, ReadsAllSixFormatsIntoTotalsThatAddUp) {
    auto usage = open();
    run(io, usage->scan());
    auto report = usage->report();
    EXPECT_EQ(report.files, 6u);
    EXPECT_EQ(report.read, 6u);
    EXPECT_EQ(report.events, 8u);
    EXPECT_EQ(report.at, h10 + 7200);
    EXPECT_EQ(report.skipped_sources, std::vector<std::string>{"kimi/sessions"});
    auto answer = NORVO_MUST(run(io, usage->get(h10 - 3600, h10 + 7200)));
    EXPECT_EQ(input_by_agent(answer), (std::map<std::string, std::uint64_t>{{"claude-code", 30},
                                                                            {"cline", 4},
                                                                            {"codex", 250},
                                                                            {"goose", 6},
                                                                            {"opencode", 3},
                                                                            {"qwen-code", 7}}));
    EXPECT_EQ(answer.ledger_events, 8u);
    EXPECT_EQ(answer.ledger_files, 6u);
    EXPECT_EQ(answer.skipped_rows, 0u);
    // A second scan finds nothing new.
    run(io, usage->scan());
    EXPECT_EQ(usage->report().read, 0u);
    EXPECT_EQ(usage->report().files, 6u);
}

// Threads of Asio's system pool, one pair a core, would stay for the program's whole life once
// a store's answer went there: opening the service and answering a read on the caller's thread
// start no thread but the store's own. Threads are told apart by id, not counted: threads of
// the tests before this one may end while it runs.
TEST_F(UsageService, OpeningAndAReadOnTheCallersThreadStartNoThreadButTheStores) {
    auto threads = [] {
        std::set<std::string> ids;
        // Linux names each entry of this folder after the id of a thread of the process.
        for (auto const& task : fs::directory_iterator("/proc/self/task")) {
            ids.insert(task.path().filename().string());
        }
        return ids;
    };
    auto const before = threads();
    auto usage = open();
    auto answer = usage->get_blocking(h10 - 3600, h10 + 7200);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->ledger_events, 0u);
    std::vector<std::string> started;
    // Both sets are sorted, as the algorithm requires, and a thread that has ended since `before`
    // does not appear in the result. No scan has run, so the one thread left was started by
    // opening the service or by the read.
    std::ranges::set_difference(threads(), before, std::back_inserter(started));
    EXPECT_EQ(started.size(), 1u) << fmt::format("{}", fmt::join(started, " "));
}

// The cursor belongs to the path, so the new name is read from its beginning and counts as a
// seventh file beside the six known ones. Its requests carry keys the ledger already has, so the
// events stay at 8 and the tokens at 30 instead of 60. Nothing counts as restarted, because no
// known cursor was given up.
TEST_F(UsageService, ARenamedLogIsANewFileMergedByKey) {
    auto usage = open();
    run(io, usage->scan());
    fs::rename(home / ".claude/projects/p/a.jsonl", home / ".claude/projects/p/a.1.jsonl");
    run(io, usage->scan());
    EXPECT_EQ(usage->report().read, 1u);
    EXPECT_EQ(usage->report().restarted, 0u);
    auto answer = NORVO_MUST(run(io, usage->get(h10 - 3600, h10 + 7200)));
    EXPECT_EQ(answer.ledger_events, 8u);
    EXPECT_EQ(answer.ledger_files, 7u);
    EXPECT_EQ(input_by_agent(answer)["claude-code"], 30u);
}

TEST_F(UsageService, SendsEachCodexHourOnlyItsOwnGrowth) {
    auto usage = open();
    run(io, usage->scan());
    std::map<std::pair<std::string, std::int64_t>, std::uint64_t> sent;
    for (auto const& s : NORVO_MUST(run(io, usage->take(200)))) {
        for (auto const& b : s.buckets) {
            sent[{s.agent.text(), s.hour.secs()}] += b.tokens.input_uncached;
        }
    }
    EXPECT_EQ((sent[{"codex", h10}]), 100u);
    EXPECT_EQ((sent[{"codex", h10 + 3600}]), 150u);
    // What was taken is no longer pending, so asking again at once gives nothing.
    EXPECT_TRUE(NORVO_MUST(run(io, usage->take(200))).empty());
    // Every hour of the last 48 hours is pending again after a resend.
    EXPECT_EQ(NORVO_MUST(run(io, usage->resend_recent())), 2u + 5u);
    // Three days later the seven entries are still handed out, since they were already marked as
    // pending. A new resend then marks none, as all the events are now older than 48 hours.
    wall += std::chrono::hours{72};
    EXPECT_EQ(NORVO_MUST(run(io, usage->take(200))).size(), 7u);
    EXPECT_EQ(NORVO_MUST(run(io, usage->resend_recent())), 0u);
}

TEST_F(UsageService, StampsEventsAfterTheProgramFolderChanged) {
    auto folder = dir / "bin/claude";
    fs::create_directories(folder);
    // The folder's modification time becomes 10:01, between Claude Code's requests at 10:00 and
    // 10:30. The version is thus known to hold for the second request, with 20 tokens, but not for
    // the first, with 10. Creating a file in the folder after this call would move the time to the
    // present and leave both without a version.
    timespec times[2] = {{h10 + 60, 0}, {h10 + 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    catalogue->installed_ = {{"claude-code", folder / "claude", "2.0"}, {"codex", "/x/codex", {}}};
    auto usage = open();
    run(io, usage->scan());
    auto answer = NORVO_MUST(run(io, usage->get(h10, h10 + 3600)));
    std::map<std::optional<std::string>, std::uint64_t> by_version;
    for (auto const& s : answer.slices) {
        if (s.agent.text() == "claude-code") {
            for (auto const& b : s.buckets) {
                by_version[b.agent_version] += b.tokens.input_uncached;
            }
        }
    }
    EXPECT_EQ(by_version, (std::map<std::optional<std::string>, std::uint64_t>{{std::nullopt, 10},
                                                                               {"2.0", 20}}));
}

// The version grows by one for a whole scan, not for each file or event, and a scan that reads
// nothing leaves it alone. A listener therefore is not woken for an unchanged ledger.
TEST_F(UsageService, SignalsChangeOnlyAfterAScanThatReadEvents) {
    auto usage = open();
    auto const before = usage->changes().version();
    run(io, usage->scan());
    EXPECT_EQ(usage->changes().version(), before + 1);
    run(io, usage->scan());
    EXPECT_EQ(usage->changes().version(), before + 1);
}

TEST_F(UsageService, ThePauseIsMonotonicWhateverTheWallClockDoes) {
    // Declared before the service, because the pause function given to it writes here by
    // reference.
    std::vector<std::chrono::seconds> pauses;
    int const scans_wanted = 3;
    auto usage = NORVO_MUST(Usage::open(
        dir.path(), *lock,
        Usage::Options{
            .catalogue = catalogue,
            .home = home,
            .wall = [this] { return wall; },
            .pause = [&](std::chrono::seconds d, norvo_link::CancelToken) -> net::awaitable<bool> {
                pauses.push_back(d);
                wall -= std::chrono::hours{1};  // the owner sets the clock back
                // The answer says whether to go on. After the first and second pause the sizes 1
                // and 2 are below 3; the third gives false and run() returns.
                co_return pauses.size() < scans_wanted;
            }}));
    run(io, usage->run(norvo_link::CancelToken{}));
    EXPECT_EQ(pauses, std::vector<std::chrono::seconds>(scans_wanted, scan_pause));
    EXPECT_EQ(catalogue->looks_, scans_wanted);
    // The third scan starts after two pauses, each of which moved the clock back an hour, so its
    // time is 12:00 minus two hours. The third pause moves the clock too, but no scan follows it.
    EXPECT_EQ(usage->report().at, h10 + 7200 - 2 * 3600);
}

TEST_F(UsageService, TheLoginShellsVariablesMoveARootBeforeTheFirstScan) {
    // The log under the new root has a total of 40, while the one in the usual folder of the home
    // reaches 250. The answer of 40 shows that the root was replaced and not added to.
    write(dir / "elsewhere/r.jsonl", R"({"type":"session_meta","payload":{"id":"x"}})"
                                     "\n" +
                                         codex_count("2025-01-01T10:10:00Z", 40));
    catalogue->probe_ = ShellProbe{.variables = {{"CODEX_HOME", (dir / "elsewhere").native()}}};
    // The pause answers false at once, so run() makes a single scan and returns.
    auto usage = NORVO_MUST(
        Usage::open(dir.path(), *lock,
                    Usage::Options{.catalogue = catalogue,
                                   .home = home,
                                   .wall = [this] { return wall; },
                                   .pause = [](std::chrono::seconds, norvo_link::CancelToken)
                                       -> net::awaitable<bool> { co_return false; }}));
    run(io, usage->run(norvo_link::CancelToken{}));
    auto answer = NORVO_MUST(run(io, usage->get(h10 - 3600, h10 + 7200)));
    EXPECT_EQ(input_by_agent(answer)["codex"], 40u);
}

TEST_F(UsageService, ARecordThatFailsLeavesTheCursorSoTheNextScanReadsAgain) {
    auto usage = open();
    // The ledger refuses writes until the trigger goes.
    ASSERT_TRUE(norvo_store::test_support::call_blocking(usage->store_for_test(), [](auto& c) {
        // A temporary trigger belongs to the connection that creates it, which is why it has to be
        // set through the service's own store and not from a second connection. The insert into
        // `cursors` is the one refused, so the scan shows that events do not stay in the ledger
        // when their cursor cannot be written.
        return c.execute_batch(
                   "CREATE TEMP TRIGGER no_write BEFORE INSERT ON cursors BEGIN "
                   "SELECT RAISE(ABORT, 'full'); END")
                   ? norvo_store::Result<void>()
                   : norvo_store::Result<void>(std::unexpect, norvo_store::StoreError::stopped());
    }));
    run(io, usage->scan());
    EXPECT_EQ(NORVO_MUST(run(io, usage->get(0, h10 + 7200))).ledger_events, 0u);
    // The result of the drop is not looked at; a trigger that stayed would show in the count of 8
    // below.
    ASSERT_TRUE(norvo_store::test_support::call_blocking(usage->store_for_test(), [](auto& c) {
        (void)c.execute_batch("DROP TRIGGER temp.no_write");
        return norvo_store::Result<void>();
    }));
    run(io, usage->scan());
    EXPECT_EQ(NORVO_MUST(run(io, usage->get(0, h10 + 7200))).ledger_events, 8u);
}

TEST_F(UsageService, AScanWhoseWriteFailsInTheMiddleLeavesNothingAndTheNextReadsItAll) {
    auto usage = open();
    // The third of the six sources cannot be written; those before it were read already.
    auto trigger = [&](char const* text) {
        // A fatal assertion inside a lambda leaves the lambda, not the test around it, so a
        // failure here is recorded while the test goes on.
        ASSERT_TRUE(
            norvo_store::test_support::call_blocking(usage->store_for_test(), [text](auto& c) {
                (void)c.execute_batch(text);
                return norvo_store::Result<void>();
            }));
    };
    // The catalogue lists Qwen Code after Claude Code and Codex, so the rows of those two agents
    // come earlier in the same write. That none of them remains afterwards shows that the scan is
    // written as a whole.
    trigger(
        "CREATE TEMP TRIGGER no_qwen BEFORE INSERT ON events WHEN NEW.agent = 'qwen-code' "
        "BEGIN SELECT RAISE(ABORT, 'bad file'); END");
    run(io, usage->scan());
    // The report counts what was read from the logs, even when the write that followed was
    // refused.
    EXPECT_EQ(usage->report().read, 6u);
    auto none = NORVO_MUST(run(io, usage->get(0, h10 + 7200)));
    EXPECT_EQ(none.ledger_events, 0u);
    EXPECT_EQ(none.ledger_files, 0u);
    EXPECT_TRUE(none.slices.empty());
    trigger("DROP TRIGGER temp.no_qwen");
    run(io, usage->scan());
    auto all = NORVO_MUST(run(io, usage->get(0, h10 + 7200)));
    EXPECT_EQ(all.ledger_events, 8u);
    EXPECT_EQ(all.ledger_files, 6u);
    EXPECT_EQ(input_by_agent(all)["qwen-code"], 7u);
    EXPECT_EQ(input_by_agent(all)["claude-code"], 30u);
}

// A Qwen Code telemetry line of request `id` in hour 10 + n / 60 of 2025-01-01, minute n % 60.
std::string qwen_call(int n, int input) {
    auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
    // The hour wraps after four, so the times stay between 10:00 and 13:59 however large `n` is.
    // For n = 1000, 1000 / 60 = 16 and 16 % 4 = 0, which gives 10:40. Requests 0 and 240 share a
    // time, but their ids keep them apart.
    return R"({"type":"system","subtype":"ui_telemetry","systemPayload":{"uiEvent":{"event.name":"qwen-code.api_response","event.timestamp":"2025-01-01T)" +
           two(10 + n / 60 % 4) + ":" + two(n % 60) + R"(:00Z","response_id":"long-)" +
           std::to_string(n) + R"(","input_token_count":)" + std::to_string(input) + "}}}\n";
}

std::string qwen_calls(int from, int to, int more = 0) {
    std::string out;
    // `to` is not included. A request's count is its number plus `more`, so a count names the
    // request it came from, and a larger `more` stands for the same requests read again with
    // higher counts.
    for (int n = from; n < to; ++n) {
        out += qwen_call(n, n + more);
    }
    return out;
}

std::string ledger_dump(Usage const& usage) {
    // Inside this namespace, plain `testing` is the module's own support namespace; GoogleTest has
    // to be written as `::testing`.
    return NORVO_MUST(norvo_store::test_support::call_blocking(
        usage.store_for_test(), [](norvo_store::Connection& c) {
            return norvo_store::Result<std::string>(testing::dump(c));
        }));
}

// Runs `text` on the service's own connection to its ledger.
bool run_on_ledger(Usage const& usage, std::string const& text) {
    // A statement that fails is turned into a store error, so that the caller sees false. The kind
    // of error has no meaning here.
    return norvo_store::test_support::call_blocking(
               usage.store_for_test(),
               [text](auto& c) {
                   return c.execute_batch(text)
                              ? norvo_store::Result<void>()
                              : norvo_store::Result<void>(std::unexpect,
                                                          norvo_store::StoreError::stopped());
               })
        .has_value();
}

// Logs long enough for several runs of the ledger's insert: a scan whose write fails in the
// middle of a run, the scan after it, an append and a log rewritten under its cursor with larger
// counts give the ledger that one scan of the logs as they end gives.
TEST_F(UsageService, LongLogsReadInTurnsGiveTheLedgerOfOneScanOfHowTheyEnd) {
    // The two logs join the eight events of the fixture. The trigger below refuses request 1100,
    // in the middle of the second log. After it is dropped, the ledger holds 150 + 200 + 8 = 358
    // events; the append brings it to 508, and the rewrite adds none because its ids are known.
    auto const a = home / ".qwen/chats/a.jsonl";
    auto const b = home / ".qwen/chats/b.jsonl";
    write(a, qwen_calls(0, 150));
    write(b, qwen_calls(1000, 1200));
    auto usage = open();
    auto on_ledger = [&](char const* text) { ASSERT_TRUE(run_on_ledger(*usage, text)); };
    on_ledger(
        "CREATE TEMP TRIGGER no_write BEFORE INSERT ON events WHEN NEW.input_uncached = 1100 "
        "BEGIN SELECT RAISE(ABORT, 'full'); END");
    run(io, usage->scan());
    EXPECT_EQ(NORVO_MUST(run(io, usage->get(0, h10 + 86400))).ledger_events, 0u);
    on_ledger("DROP TRIGGER temp.no_write");
    run(io, usage->scan());
    EXPECT_EQ(NORVO_MUST(run(io, usage->get(0, h10 + 86400))).ledger_events, 358u);
    std::ofstream(a, std::ios::app | std::ios::binary) << qwen_calls(150, 300);
    run(io, usage->scan());
    // Counts 1000 to 1199 become 1005 to 1204, all still of four digits, so the file keeps its
    // length to the byte. The restart expected below therefore cannot come from a change in size.
    write(b, qwen_calls(1000, 1200, 5));
    run(io, usage->scan());
    EXPECT_EQ(usage->report().restarted, 1u);

    // The second service reads the same logs but has its own folder, lock and ledger, so it starts
    // without cursors and sees the logs as they are at the end.
    TempDir other;
    auto other_lock = NORVO_MUST(norvo_lifecycle::InstanceLock::try_acquire(
        other / "machine.lock", norvo_lifecycle::LockMetadata{.component = "machine"}));
    auto once = NORVO_MUST(Usage::open(
        other.path(), other_lock,
        Usage::Options{.catalogue = catalogue, .home = home, .wall = [this] { return wall; }}));
    run(io, once->scan());
    EXPECT_EQ(ledger_dump(*usage), ledger_dump(*once));
    EXPECT_EQ(NORVO_MUST(run(io, once->get(0, h10 + 86400))).ledger_events, 508u);
}

// One step of a scan table: a change to a log, a fault of the store, a restart of the service
// or a scan and what it reports.
struct ScanStep {
    enum Kind { write, append, fail, mend, restart, scan } kind = scan;

    int file = 0;  // write, append: the log, of qwen_a, qwen_b and claude_c
    int from = 0;  // write, append: the requests from .. to, with `more` added to their counts
    int to = 0;
    int more = 0;
    // Counts do not repeat across the three logs, so one number picks out one request: 1100 is a
    // request of `qwen_b`, 2085 is request 85 of `claude_c`.
    std::uint64_t input = 0;   // fail: the count whose insert fails
    std::uint64_t events = 0;  // scan: the events it reports read
    // scan: the logs it read again from their start because they no longer matched their cursor
    std::uint64_t restarted = 0;
};

struct ScanCase {
    std::string name;
    std::vector<ScanStep> steps;
};

// GoogleTest finds this by the type of its argument and prints the case's name instead of the
// bytes of the struct.
void PrintTo(ScanCase const& c, std::ostream* os) { *os << c.name; }

ScanStep write_log(int file, int from, int to, int more = 0) {
    return {.kind = ScanStep::write, .file = file, .from = from, .to = to, .more = more};
}

ScanStep append_log(int file, int from, int to) {
    return {.kind = ScanStep::append, .file = file, .from = from, .to = to};
}

ScanStep fail_at(std::uint64_t input) { return {.kind = ScanStep::fail, .input = input}; }

// The events are those read, whether or not the write went through. A scan under a fault and the
// one after the mend therefore expect the same number.
ScanStep scanned(std::uint64_t events, std::uint64_t restarted = 0) {
    return {.kind = ScanStep::scan, .events = events, .restarted = restarted};
}

std::vector<ScanCase> scan_cases() {
    // These two steps need no other fields: a mend drops the trigger of the last `fail_at`, and a
    // restart loses it together with the connection.
    ScanStep const mend{.kind = ScanStep::mend};
    ScanStep const restart{.kind = ScanStep::restart};
    // A scan expects the lines behind the last committed cursors. In the first case that is 150 +
    // 130 + 70 = 350, then 150 + 5 = 155, then 0. A rewritten or shortened log counts with all the
    // lines it now has: 150 + 40 = 190 with two restarts. In the last case the restart is reported
    // twice, since the failed write left the old cursor in place, and both scans read 10 + 10
    // lines. End a new case with a scan that succeeds, because the final check wants the cursors
    // at the ends of the files.
    return {
        {"AppendsBetweenScans",
         {write_log(0, 0, 150), write_log(1, 1000, 1130), write_log(2, 0, 70), scanned(350),
          append_log(0, 150, 300), append_log(2, 70, 75), scanned(155), scanned(0),
          append_log(1, 1130, 1200), scanned(70)}},
        {"AStoreThatFailsInTheSecondLogOfAScan",
         {write_log(0, 0, 150), write_log(1, 1000, 1130), write_log(2, 0, 70), fail_at(1100),
          scanned(350), mend, scanned(350), append_log(1, 1130, 1140), scanned(10)}},
        {"AStoreThatFailsInTheLastLogAfterAppends",
         {write_log(0, 0, 150), write_log(2, 0, 70), scanned(220), append_log(0, 150, 200),
          append_log(2, 70, 90), fail_at(2085), scanned(70), mend, scanned(70)}},
        {"ARestartAfterAFailedScanReadsItAll",
         {write_log(0, 0, 150), write_log(1, 1000, 1130), fail_at(1000), scanned(280), restart,
          scanned(280), restart, scanned(0)}},
        {"ALogRewrittenWithLargerCountsAndOneCutShort",
         {write_log(0, 0, 150), write_log(1, 1000, 1130), write_log(2, 0, 70), scanned(350),
          write_log(0, 0, 150, 5), write_log(2, 0, 40), scanned(190, 2), scanned(0)}},
        {"ALogCutShortThenGrownAgainWhileTheStoreFails",
         {write_log(0, 0, 150), write_log(1, 1000, 1130), scanned(280), write_log(1, 1000, 1010),
          append_log(0, 150, 160), fail_at(1005), scanned(20, 1), mend, scanned(20, 1),
          append_log(1, 1010, 1150), scanned(140)}},
    };
}

// A Claude Code request `c<n>` in hour 10 + n / 60 of 2025-01-01 with `input` tokens.
std::string claude_calls(int from, int to, int more = 0) {
    std::string out;
    for (int n = from; n < to; ++n) {
        auto two = [](int v) { return (v < 10 ? "0" : "") + std::to_string(v); };
        // Counts begin at 2000, above those used for the Qwen Code logs, so that a count is not
        // shared between the agents. Request 85 has 2085. The times wrap after four hours here
        // too.
        out += claude("c" + std::to_string(n),
                      "2025-01-01T" + two(10 + n / 60 % 4) + ":" + two(n % 60) + ":00Z",
                      2000 + n + more);
    }
    return out;
}

class UsageScans : public UsageService, public ::testing::WithParamInterface<ScanCase> {};

// A table of appends, rewrites, failures of the store in the middle of a scan and restarts over
// logs of two agents, several of whose files one write holds: each scan reports the lines that
// were new, and the ledger holds every request once, under its own agent and source, with the
// largest count it was read with, and the cursor of every log at its end.
TEST_P(UsageScans, EachRequestIsInTheLedgerOnceUnderItsAgentWithItsLargestCount) {
    // A home apart from the fixture's, so that the events come from the steps alone and the
    // fixture's eight do not mix into the counts.
    auto const logs_home = dir / "scans";
    std::array<fs::path, 3> const logs{logs_home / ".qwen/chats/a.jsonl",
                                       logs_home / ".qwen/chats/b.jsonl",
                                       logs_home / ".claude/projects/p/c.jsonl"};
    auto cat = std::make_shared<FakeCatalog>(logs_home);
    auto opened = [&] {
        return NORVO_MUST(Usage::open(
            dir.path(), *lock,
            Usage::Options{.catalogue = cat, .home = logs_home, .wall = [this] { return wall; }}));
    };
    auto usage = opened();
    // What the ledger must hold: agent and count by request.
    std::map<std::string, std::pair<std::string, std::uint64_t>> wanted;
    auto on_ledger = [&](std::string const& text) { ASSERT_TRUE(run_on_ledger(*usage, text)); };
    int step_number = 0;
    for (auto const& step : GetParam().steps) {
        SCOPED_TRACE(::testing::Message() << "step " << ++step_number);
        bool const claude_log = step.file == 2;
        // Steps that write no log have `from` and `to` at 0, which makes this an empty string.
        std::string const lines = claude_log ? claude_calls(step.from, step.to, step.more)
                                             : qwen_calls(step.from, step.to, step.more);
        switch (step.kind) {
            case ScanStep::write:
            case ScanStep::append:
                if (step.kind == ScanStep::write) {
                    write(logs[static_cast<std::size_t>(step.file)], lines);
                } else {
                    std::ofstream(logs[static_cast<std::size_t>(step.file)],
                                  std::ios::app | std::ios::binary)
                        << lines;
                }
                // Keeps the expected ledger in step with the logs. A new entry starts at 0, so the
                // first count is taken; later the larger one stays. Request long-3, written with 3
                // and then with 8, ends at 8. Requests that a shorter rewrite drops from the log
                // stay in the map, because the ledger is to keep them.
                for (int n = step.from; n < step.to; ++n) {
                    auto const id = (claude_log ? "c" : "long-") + std::to_string(n);
                    auto const count =
                        static_cast<std::uint64_t>((claude_log ? 2000 : 0) + n + step.more);
                    auto& w = wanted[id];
                    w = {claude_log ? "claude-code" : "qwen-code", std::max(w.second, count)};
                }
                break;
            case ScanStep::fail:
                // The trigger has a fixed name, so a second fault can be set only after a mend or
                // a restart.
                on_ledger(fmt::format(
                    "CREATE TEMP TRIGGER fail_at BEFORE INSERT ON events WHEN NEW.input_uncached "
                    "= {} BEGIN SELECT RAISE(ABORT, 'full'); END",
                    step.input));
                break;
            case ScanStep::mend:
                on_ledger("DROP TRIGGER temp.fail_at");
                break;
            case ScanStep::restart:
                // The fault was a trigger of the service's own connection, which goes with it.
                usage.reset();
                // The reset before this matters: in a plain assignment the new service would be
                // opened while the old one was still alive on the same ledger.
                usage = opened();
                break;
            case ScanStep::scan:
                run(io, usage->scan());
                EXPECT_EQ(usage->report().events, step.events);
                EXPECT_EQ(usage->report().restarted, step.restarted);
                break;
        }
    }
    auto const rows = NORVO_MUST(norvo_store::test_support::call_blocking(
        usage->store_for_test(), [](norvo_store::Connection& c) {
            std::vector<std::string> out;
            // The window function adds to each row the number of rows with its key, without
            // folding them together, so a request stored twice would show up as two lines ending
            // in x2.
            auto st = NORVO_MUST(
                c.prepare("SELECT agent, source, input_uncached, count(*) OVER (PARTITION BY key) "
                          "FROM events ORDER BY input_uncached"));
            while (NORVO_MUST(st.step())) {
                out.push_back(st.column_text(0) + "/" + st.column_text(1) + " " +
                              st.column_text(2) + " x" + st.column_text(3));
            }
            // Cursor lines follow the event lines, in the same order in which `expected` is filled
            // below.
            auto files = NORVO_MUST(
                c.prepare("SELECT agent, source, offset FROM cursors ORDER BY agent, offset"));
            while (NORVO_MUST(files.step())) {
                out.push_back("cursor " + files.column_text(0) + "/" + files.column_text(1) +
                              " at " + files.column_text(2));
            }
            return norvo_store::Result<std::vector<std::string>>(std::move(out));
        }));
    std::vector<std::string> expected;
    std::vector<std::pair<std::uint64_t, std::string>> by_count;
    // The map is ordered by id as text, where long-10 comes before long-2, while the query orders
    // by count. Pairs with the count first sort as numbers and match it.
    for (auto const& [id, w] : wanted) {
        by_count.emplace_back(w.second, w.first);
    }
    std::sort(by_count.begin(), by_count.end());
    for (auto const& [count, agent] : by_count) {
        expected.push_back(agent + "/" + (agent == "qwen-code" ? "chats" : "transcripts") + " " +
                           std::to_string(count) + " x1");
    }
    std::vector<std::pair<std::string, std::uint64_t>> ends;
    for (std::size_t f = 0; f < logs.size(); ++f) {
        // Some cases write just two of the three logs, and a log that does not exist has no
        // cursor.
        if (fs::exists(logs[f])) {
            ends.emplace_back(f == 2 ? "claude-code/transcripts" : "qwen-code/chats",
                              fs::file_size(logs[f]));
        }
    }
    // Matches the query's order by agent and offset, as each agent has a single source here. The
    // sizes are still numbers at this point; as text, 1000 would come before 999.
    std::sort(ends.begin(), ends.end());
    for (auto const& [agent, size] : ends) {
        expected.push_back("cursor " + agent + " at " + std::to_string(size));
    }
    EXPECT_EQ(rows, expected);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Steps, UsageScans, ::testing::ValuesIn(scan_cases()),
                         [](auto const& info) { return info.param.name; });

// A scan whose write holds many events copies the ledger's log into the database file, so that
// the next small scan does not find the log nearly full and pay for the copy; a small scan
// leaves its rows in the log for later writes to copy.
TEST_F(UsageService, AScanOfManyEventsCopiesTheLedgersLogIntoItsFileAndASmallOneLeavesIt) {
    auto const log = home / ".qwen/chats/many.jsonl";
    int const many = static_cast<int>(copy_after_events);
    // The events of the database file alone, read from a copy of it.
    auto in_file = [&, copies = 0]() mutable {
        // The number gives each copy a new name, since copy_file throws when its target exists.
        // The lambda is mutable so that it can count up.
        auto const copy = dir / ("alone" + std::to_string(++copies) + ".db");
        // Copies the database without the log beside it, so rows that have not yet been moved into
        // the database file are missing from what is counted.
        fs::copy_file(dir / "usage.db", copy);
        auto c = NORVO_MUST(
            norvo_store::Connection::open(copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
        return NORVO_MUST(ledger::totals(c)).events;
    };
    write(log, qwen_calls(0, many));
    auto usage = open();
    run(io, usage->scan());
    // The 8 are the fixture's events, read in the same scan.
    EXPECT_EQ(in_file(), copy_after_events + 8);
    std::ofstream(log, std::ios::app | std::ios::binary) << qwen_calls(many, many + 10);
    run(io, usage->scan());
    // The ten new requests are absent from the database file, while the service's own answer below
    // includes them.
    EXPECT_EQ(in_file(), copy_after_events + 8);
    EXPECT_EQ(NORVO_MUST(run(io, usage->get(0, h10 + 86400))).ledger_events,
              copy_after_events + 8 + 10);
}

TEST_F(UsageService, AStoppedScanWritesNothingAndThePauseEndsWithTheStop) {
    auto usage = open();
    norvo_link::CancelToken stop;
    // Cancelled before the run starts, so no file is read and no cursor is written.
    stop.cancel();
    run(io, usage->run(stop));  // the scan stops before its first file
    EXPECT_EQ(usage->report().read, 0u);
    auto none = NORVO_MUST(run(io, usage->get(h10 - 3600, h10 + 7200)));
    EXPECT_EQ(none.ledger_events, 0u);
    EXPECT_EQ(none.ledger_files, 0u);
    norvo_link::CancelToken later;
    net::steady_timer timer(io, std::chrono::milliseconds{100});
    // The lambda and run() hold copies of the token, and a cancel on one has to reach the other.
    // The timer runs on the context that drives the scan. Its 100 ms must leave room for the whole
    // scan, or the counts below would come out short.
    timer.async_wait([later](auto) { later.cancel(); });
    run(io, usage->run(later));  // one whole scan, then the real pause of 300 s ends with it
    EXPECT_EQ(usage->report().read, 6u);
    auto all = NORVO_MUST(run(io, usage->get(h10 - 3600, h10 + 7200)));
    EXPECT_EQ(all.ledger_events, 8u);
    EXPECT_EQ(all.ledger_files, 6u);
}

TEST(UsagePeriod, DefaultsToAWeekAndRefusesBadBounds) {
    // A week is 604,800 seconds, and 1,000,000 - 604,800 = 395,200. An empty end becomes the third
    // argument, the present time.
    EXPECT_EQ(period({}, {}, 1'000'000),
              (std::pair<std::int64_t, std::int64_t>{395'200, 1'000'000}));
    EXPECT_EQ(period(5, 5, 0).error(), "usage.get: from (5) must be before to (5)");
    // A negative start is refused with the same message, even though -1 does come before 5.
    EXPECT_EQ(period(-1, 5, 0).error(), "usage.get: from (-1) must be before to (5)");
    // 400 days are 400 * 86,400 = 34,560,000 seconds, and exactly that many are still allowed. The
    // limit belongs to this function: the tests above ask the service itself for everything since
    // 0 and get an answer.
    EXPECT_TRUE(period(0, 34'560'000, 0));
    EXPECT_EQ(period(0, 34'560'001, 0).error(), "usage.get: at most 400 days at once");
}

TEST(UsageAnswerJson, WritesTheKeysInOrder) {
    UsageAnswer a{.from = 1, .to = 2, .last_scan = {.skipped_sources = {"kimi/sessions"}}};
    // The whole text is compared, which fixes the order of the keys and also that zeros and empty
    // lists are written out, not left away.
    EXPECT_EQ(to_json(a),
              R"({"from":1,"to":2,"slices":[],"ledger_events":0,"ledger_files":0,"skipped_rows":0,)"
              R"("last_scan":{"at":0,"files":0,"read":0,"events":0,"rejected":0,"restarted":0,)"
              R"("skipped_sources":["kimi/sessions"]}})");
}

TEST(UsageSources, SourcesWithoutFoldersLeaveNoTraceAndNoHomeGivesNone) {
    TempDir dir;
    FakeCatalog catalogue(dir.path());
    // None of the folders exists. The six sources with a reader are listed all the same, so a
    // folder that appears later can be found, while kimi and gemini-cli are not reported as
    // unreadable.
    auto list = on_this_machine(catalogue.sources(), {}, {}, dir.path());
    EXPECT_EQ(list.sources.size(), 6u);
    EXPECT_TRUE(list.unreadable.empty());
    EXPECT_TRUE(on_this_machine(catalogue.sources(), {}, {}, std::nullopt).sources.empty());
}

// Runs `scan` on the ledger at `db` in a child that ends at the commit, and checks that it ended
// there.
void scan_in_child_ended_at_commit(fs::path const& db,
                                   std::function<void(norvo_store::Connection&)> const& scan) {
    (void)testing::open_ledger(db);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto c = testing::open_ledger(db);
        // Set after the ledger is open, so commits made while opening do not end the child.
        // `_exit` runs no destructors and no exit handlers: nothing is rolled back in an orderly
        // way, and the child does not go on as a second test runner.
        sqlite3_commit_hook(
            c.handle(), [](void*) -> int { ::_exit(3); }, nullptr);
        scan(c);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // A status of 0 would mean that the scan ended without trying to commit, and the test would
    // have shown nothing. These assertions leave this function alone, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(WEXITSTATUS(status), 3);
}

// A child that dies between reading a file and committing it leaves the ledger as it was, and
// one scan afterwards gives the ledger of one clean scan.
TEST(UsageCrash, AChildKilledBeforeCommitLosesNothing) {
    TempDir dir;
    auto log = dir / "t.jsonl";
    write(log, claude("a", "2025-01-01T10:00:00Z", 1) + claude("b", "2025-01-01T10:01:00Z", 2));
    auto agent = NORVO_MUST(norvo_usage::AgentId::make("claude-code"));
    auto source = NORVO_MUST(norvo_usage::SourceId::make(agent, "transcripts"));
    auto hash = norvo_usage::FileHash::of_path(log);
    // One read and its record, starting from whatever cursor the given ledger has. The same
    // function serves the child, the recovery and the clean run, so a difference between the dumps
    // can come only from the crash.
    auto scan_once = [&](norvo_store::Connection& c) {
        auto cursor = NORVO_MUST(ledger::cursor(c, hash));
        auto read = read_file(log, ReaderKind::claude_code, agent, source, hash, cursor);
        if (read) {
            NORVO_MUST(
                ledger::record(c, hash, "claude-code", "transcripts", read->cursor, read->events));
        }
    };
    auto crashed = dir / "crashed.db";
    ASSERT_NO_FATAL_FAILURE(scan_in_child_ended_at_commit(crashed, scan_once));
    auto after = testing::open_ledger(crashed);
    EXPECT_EQ(NORVO_MUST(ledger::totals(after)).events, 0u);
    scan_once(after);
    auto clean = testing::open_ledger(dir / "clean.db");
    scan_once(clean);
    EXPECT_EQ(testing::dump(after), testing::dump(clean));
    EXPECT_EQ(NORVO_MUST(ledger::totals(after)).events, 2u);
}

// A scan's reads of several files are committed together: a child
// killed at the commit leaves the ledger as it was, and the same reads afterwards give the
// ledger of one clean scan.
TEST(UsageCrash, AChildKilledBeforeTheScansCommitLeavesNoFileRecorded) {
    TempDir dir;
    std::vector<fs::path> logs{dir / "a.jsonl", dir / "b.jsonl", dir / "c.jsonl"};
    write(logs[0], claude("a", "2025-01-01T10:00:00Z", 1));
    write(logs[1], claude("b", "2025-01-01T11:00:00Z", 2) + claude("c", "2025-01-01T12:00:00Z", 4));
    write(logs[2], claude("d", "2025-01-01T13:00:00Z", 8));
    auto agent = NORVO_MUST(norvo_usage::AgentId::make("claude-code"));
    auto source = NORVO_MUST(norvo_usage::SourceId::make(agent, "transcripts"));
    auto scan_once = [&](norvo_store::Connection& c) {
        std::vector<ledger::FileLines> reads;
        for (auto const& log : logs) {
            auto hash = norvo_usage::FileHash::of_path(log);
            auto read = read_file(log, ReaderKind::claude_code, agent, source, hash,
                                  NORVO_MUST(ledger::cursor(c, hash)));
            if (read) {
                reads.push_back({.file = hash,
                                 .agent = "claude-code",
                                 .source = "transcripts",
                                 .cursor = read->cursor,
                                 .events = read->events});
            }
        }
        // The reads of all three logs are collected first and handed over in one call, so the
        // child dies with the whole scan read and none of it committed.
        NORVO_MUST(ledger::record_all(c, reads));
    };
    auto crashed = dir / "crashed.db";
    ASSERT_NO_FATAL_FAILURE(scan_in_child_ended_at_commit(crashed, scan_once));
    auto after = testing::open_ledger(crashed);
    // Files are checked as well as events: a cursor without its events would make the next scan
    // pass over those lines for good.
    auto empty = NORVO_MUST(ledger::totals(after));
    EXPECT_EQ(empty.events, 0u);
    EXPECT_EQ(empty.files, 0u);
    scan_once(after);
    auto clean = testing::open_ledger(dir / "clean.db");
    scan_once(clean);
    EXPECT_EQ(testing::dump(after), testing::dump(clean));
    auto totals = NORVO_MUST(ledger::totals(after));
    EXPECT_EQ(totals.events, 4u);
    EXPECT_EQ(totals.files, 3u);
}

}  // namespace
}  // namespace norvo_machine::usage
