/*
 * Exercises the usage plug end to end against a real `usage.db` in a temporary folder. The first
 * test writes one transcript line, scans it, reads it back through `get`, and then takes it, puts
 * it back and takes it again. The second makes a database with a higher schema number and expects
 * `open_plug` to refuse it.
 */
#include "machine/usage/plug/usage_plug.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include "base/result.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_machine::usage {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;

template <class T>
T run(net::io_context& io, net::awaitable<T> work) {
    // The coroutine's result or exception arrives through the future. `restart` clears the stopped
    // state an earlier run left on `io`, without which `run_one_for` would return at once and the
    // coroutine would not advance.
    auto f = net::co_spawn(io, std::move(work), net::use_future);
    io.restart();
    while (f.wait_for(std::chrono::seconds{0}) != std::future_status::ready) {
        io.run_one_for(std::chrono::milliseconds{50});
    }
    return f.get();
}

TEST(UsagePlug, ServesTheServiceTheFeedAndUsageGetFromOneLedger) {
    net::io_context io;
    norvo_base::testing::TempDir dir;
    auto home = dir / "home";
    fs::create_directories(home / ".claude/projects/p");
    std::ofstream(home / ".claude/projects/p/a.jsonl")
        << R"({"type":"assistant","timestamp":"2025-01-01T10:00:00Z","requestId":"r1","message":{"usage":{"input_tokens":10,"output_tokens":1}}})"
        << "\n";
    auto lock = NORVO_MUST(norvo_lifecycle::InstanceLock::try_acquire(
        dir / "machine.lock", norvo_lifecycle::LockMetadata{.component = "machine"}));
    auto plug = open_plug(dir.path(), home, lock);
    ASSERT_TRUE(plug) << plug.error();
    EXPECT_TRUE(fs::exists(dir / "usage.db"));
    run(io, (*plug)->usage().scan());
    // The bounds are 10:00 and 11:00 UTC on 2025-01-01 in Unix seconds, so the event at 10:00:00Z
    // falls in the window. The scan has to finish first, as `get` answers from the ledger.
    auto answer = (*plug)->get(1735725600, 1735729200);
    ASSERT_TRUE(answer) << answer.error();
    auto const& slices = answer->at("slices").as_array();
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].at("agent").as_string(), "claude-code");
    EXPECT_EQ(answer->at("last_scan").at("events").to_number<int>(), 1);
    auto taken = run(io, (*plug)->take(200));
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->size(), 1u);
    // `take` removed the pair from the pending set, so the second `take` finds one slice only
    // because this marks its hour pending again.
    EXPECT_TRUE(run(io, (*plug)->put_back(*taken)));
    EXPECT_EQ(run(io, (*plug)->take(200))->size(), 1u);
    io.restart();
    io.run_for(std::chrono::milliseconds{100});
}

TEST(UsagePlug, ALedgerOfANewerProgramIsNotOpened) {
    norvo_base::testing::TempDir dir;
    {
        auto conn = NORVO_MUST(norvo_store::Connection::open(
            dir / "usage.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        // The inner block closes this connection before `open_plug` opens the same file.
        NORVO_MUST(conn.execute_batch("PRAGMA user_version = 9"));
    }
    auto lock = NORVO_MUST(norvo_lifecycle::InstanceLock::try_acquire(
        dir / "machine.lock", norvo_lifecycle::LockMetadata{.component = "machine"}));
    auto plug = open_plug(dir.path(), std::nullopt, lock);
    ASSERT_FALSE(plug);
    // The 3 is the number of the ledger's migrations, so this text changes when a schema script is
    // added.
    EXPECT_EQ(plug.error(), "database is from a newer program (schema 9, this program knows 3)");
}

}  // namespace
}  // namespace norvo_machine::usage
