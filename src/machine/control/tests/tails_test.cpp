/*
 * Builds a control object over a journal in a temporary directory and checks what its tail
 * operations answer and which events its subscribers get. A test writes lines through the journal,
 * then either asks the control object, running the coroutine to its end on a private io_context,
 * or polls a subscription opened beforehand. Tail requests read stored lines, while an event
 * reaches only a subscription that was already open. The fixture attaches the journal in its
 * constructor, so the two are joined before a test body starts.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/temp_dir.hpp"
#include "json/parse.hpp"
#include "json/sorted_writer.hpp"
#include "machine/control/control.hpp"

namespace norvo_machine::control {
namespace {

namespace net = boost::asio;

// Gives an empty or absent answer to each question, so a Control can be built without looking at
// the real machine.
class NoProbes final : public StatusProbes {
public:
    boost::json::object fresh_permissions() override { return {}; }

    std::optional<boost::json::object> cached_permissions() override { return std::nullopt; }

    std::string machine() override { return ""; }

    std::string session() override { return ""; }

    std::optional<std::string> machine_kind() override { return std::nullopt; }
};

// Sorted keys make the text independent of the order in which members were inserted, so it can be
// compared with a literal.
std::string text_of(boost::json::value const& v) {
    std::string out;
    norvo_json::Writer w(out);
    norvo_json::write_sorted(w, v);
    return out;
}

class TailsTest : public ::testing::Test {
protected:
    TailsTest()
        : journal(journal::Journal::with_limits(dir / "journal", std::chrono::hours{24 * 30},
                                                1 << 30)) {
        control = Control::with_options(dir.path(), "s", "m", std::make_shared<NoProbes>());
        control->attach_journal(journal);
    }

    // Writes no author, client or door; the audit lines below show such fields as null.
    void call_line(std::uint64_t call, std::string tool, std::uint64_t t) {
        journal.write(boost::json::object{
            {"kind", "call"}, {"call", call}, {"tool", tool}, {"t", t}, {"outcome", "ok"}});
    }

    // `args` must be valid JSON. The peer and the parsed value are locals that outlive the
    // coroutine, because run() returns only when it has finished.
    OpResult ask(std::string op, std::string args) {
        auto parsed = norvo_json::parse(args);
        EXPECT_TRUE(parsed);
        PeerFacts peer{0u, "socket", false};
        auto f = net::co_spawn(io, control->handle(peer, op, *parsed), net::use_future);
        // A context whose run() ran out of work stays stopped. Without the restart, a second ask()
        // in the same test would run nothing and f.get() would wait for good.
        io.restart();
        io.run();
        return f.get();
    }

    // Only for a result that holds a value, so the tests assert success before they count.
    std::size_t count(OpResult const& r) { return r->as_object().at("lines").as_array().size(); }

    // Declared before the journal, whose path is built from it. Members are destroyed in reverse
    // order, so the journal goes before its directory.
    norvo_base::testing::TempDir dir;
    journal::Journal journal;
    ControlPtr control;
    net::io_context io;
};

TEST_F(TailsTest, AuditLimitsDefaultToFiftyAndStopAtFiveHundred) {
    // 600 lines are more than both the default of 50 and the cap of 500, so the counts below show
    // the limit and not a shortage of lines.
    for (std::uint64_t i = 1; i <= 600; ++i) {
        call_line(i, "fs_read", i);
    }
    // Null arguments, a missing limit and a null limit all mean the default, and a `tool` of the
    // wrong type does not fail the request.
    for (auto args : {"null", "{}", R"({"limit":null})", R"({"tool":5})"}) {
        SCOPED_TRACE(args);
        auto r = ask("audit.tail", args);
        ASSERT_TRUE(r);
        EXPECT_EQ(count(r), 50u);
    }
    // A limit above the cap is lowered to it, not refused, unlike the values tried next.
    auto most = ask("audit.tail", R"({"limit":1000})");
    ASSERT_TRUE(most);
    EXPECT_EQ(count(most), 500u);
    for (auto args :
         {R"({"limit":0})", R"({"limit":-1})", R"({"limit":2.5})", R"({"limit":"10"})"}) {
        SCOPED_TRACE(args);
        auto r = ask("audit.tail", args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "`limit` is a number from 1");
    }
}

TEST_F(TailsTest, AuditLinesAreTheNewestCallsOldestFirst) {
    for (std::uint64_t i = 1; i <= 5; ++i) {
        // Calls 41 to 45, with fs_read for odd `i`. The limit of 3 leaves 43, 44 and 45, and the
        // unknown tool of call 44 is reported as changing something.
        call_line(40 + i, i % 2 ? "fs_read" : "no_such_tool", 1000 + i);
    }
    // The newest line of all, but not a call, so it must not use up one of the three places.
    journal.write(boost::json::object{{"kind", "task"}, {"task", 7}, {"t", 2000}});
    auto r = ask("audit.tail", R"({"limit":3})");
    ASSERT_TRUE(r);
    EXPECT_EQ(text_of(*r),
              R"({"lines":[)"
              R"({"author":null,"changes":false,"client":null,"detail":null,"digest":null,)"
              R"("door":null,"id":"43","outcome":"ok","t":1003,"tool":"fs_read"},)"
              R"({"author":null,"changes":true,"client":null,"detail":null,"digest":null,)"
              R"("door":null,"id":"44","outcome":"ok","t":1004,"tool":"no_such_tool"},)"
              R"({"author":null,"changes":false,"client":null,"detail":null,"digest":null,)"
              R"("door":null,"id":"45","outcome":"ok","t":1005,"tool":"fs_read"}]})");
}

TEST_F(TailsTest, JournalTailFiltersAndRefusesBadArguments) {
    journal.write(boost::json::object{{"kind", "task"}, {"task", 7}, {"t", 1}});
    journal.write(boost::json::object{{"kind", "task"}, {"task", 8}, {"t", 2}});
    call_line(1, "fs_read", 3);
    auto tasks = ask("journal.tail", R"({"task":7})");
    ASSERT_TRUE(tasks);
    EXPECT_EQ(text_of(*tasks), R"({"lines":[{"kind":"task","t":1,"task":7}]})");
    // The null author does not shut out the call line, which has no author; `kind` removes the two
    // task lines.
    auto calls = ask("journal.tail", R"({"kind":"call","author":null})");
    ASSERT_TRUE(calls);
    EXPECT_EQ(count(calls), 1u);

    struct Case {
        std::string args;
        std::string message;
    };

    // In the last case both arguments are bad and the complaint is about `limit`, which fixes
    // which of the two is reported first.
    std::vector<Case> cases{{R"({"task":"7"})", "`task` is a task id"},
                            {R"({"task":-1})", "`task` is a task id"},
                            {R"({"kind":1})", "`kind` is a string"},
                            {R"({"author":[]})", "`author` is a string"},
                            {R"({"limit":0,"task":"7"})", "`limit` is a number from 1"}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = ask("journal.tail", c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST_F(TailsTest, TheSinkTurnsCallsIntoAuditEventsAndIgnoresTheRest) {
    auto events = control->subscribe();
    journal.tell(boost::json::object{{"kind", "task"}, {"task", 1}});
    journal.tell(boost::json::object{{"kind", "call"}, {"call", 42}, {"tool", "fs_read"}});
    auto e = events.try_recv();
    ASSERT_TRUE(std::holds_alternative<EventPtr>(e));
    EXPECT_EQ(std::get<EventPtr>(e)->event.event, "audit.line");
    EXPECT_EQ(std::get<EventPtr>(e)->event.data.as_object().at("id"), "42");
    // One event for two lines told: the task line left nothing in the queue.
    EXPECT_TRUE(std::holds_alternative<Empty>(events.try_recv()));
    // Once the control object has gone, the sink does nothing.
    control.reset();
    // Nothing is expected of a result here; the test passes if the call returns without using the
    // destroyed object.
    journal.tell(boost::json::object{{"kind", "call"}, {"call", 43}, {"tool", "fs_read"}});
}

TEST_F(TailsTest, ACallIsTwoAuditEventsWhileSomeoneListensAndNoneIsKeptWhileNobodyDoes) {
    auto run_call = [&](std::uint64_t call) {
        // `begun` lives to the end of the lambda, so the call is reported as finished while what
        // begin() returned still exists.
        auto begun = journal.begin({.call = call, .tool = "fs_read", .author = "agent"});
        journal.call({.call = call, .tool = "fs_read", .author = "agent", .outcome = "ok"});
    };
    run_call(1);
    EXPECT_EQ(control->events_held_for_test(), 0u);

    auto events = control->subscribe();
    run_call(2);
    // begin() yields the running event and call() the ok event, both under the same id.
    for (auto outcome : {"running", "ok"}) {
        SCOPED_TRACE(outcome);
        auto e = events.try_recv();
        ASSERT_TRUE(std::holds_alternative<EventPtr>(e));
        auto const& sent = *std::get<EventPtr>(e);
        EXPECT_EQ(sent.event.event, "audit.line");
        EXPECT_EQ(sent.event.data.as_object().at("id"), "2");
        EXPECT_EQ(sent.event.data.as_object().at("outcome"), outcome);
        EXPECT_NE(sent.frame().find("\"audit.line\""), std::string::npos);
    }
    EXPECT_TRUE(std::holds_alternative<Empty>(events.try_recv()));
    // The journal itself keeps every line, listened to or not.
    auto r = ask("audit.tail", "{}");
    ASSERT_TRUE(r);
    // One line each for calls 1 and 2: the running event does not show up as a line of its own.
    EXPECT_EQ(count(r), 2u);
}

}  // namespace
}  // namespace norvo_machine::control
