#include "machine/dispatch/dispatch.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/json/parse.hpp>

#include "machine/journal/redact.hpp"
#include "machine/journal/sorted_json.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"
#include "observe/log.hpp"
#include "observe/logger.hpp"

namespace norvo_machine::tools {
namespace {

namespace stdfs = std::filesystem;
namespace net = boost::asio;
using testing::ToolboxFixture;

class MemorySink final : public norvo_observe::Sink {
public:
    explicit MemorySink(std::shared_ptr<std::string> out) : out_(std::move(out)) {}

    void write(std::string_view line) override { *out_ += line; }

private:
    std::shared_ptr<std::string> out_;
};

class DispatchTest : public ::testing::Test {
protected:
    DispatchTest() {
        norvo_observe::detail::reset_for_test();
        norvo_observe::Config c;
        c.filter = *norvo_observe::Filter::parse("info");
        c.sink = std::make_unique<MemorySink>(log);
        norvo_observe::install(std::make_unique<norvo_observe::Logger>(std::move(c)));
    }

    ~DispatchTest() override { norvo_observe::detail::reset_for_test(); }

    static norvo_tools::gate::Ceiling open_ceiling() {
        norvo_tools::gate::CeilingFile file;
        file.off = norvo_tools::RiskSet{};
        return norvo_tools::gate::Ceiling::from(file);
    }

    // A toolbox whose blocking pool is `held`: its jobs run only when the test polls it.
    Toolbox held_toolbox(net::io_context& held) {
        ToolboxOptions options;
        options.blocking = held.get_executor();
        options.facts = &f.facts;
        return Toolbox::make(open_ceiling(), f.machine(), options);
    }

    CallAnswer call(Toolbox const& tb, std::string tool, std::string args, std::uint64_t id = 1) {
        Cx cx;
        cx.call = id;
        cx.paired = true;
        return f.wait(
            call_with(tb, std::move(cx), std::move(tool), "agent", grants, std::move(args)));
    }

    /// The journal's lines by call number, the last of each call.
    std::map<std::uint64_t, boost::json::object> journal_lines() {
        std::map<std::uint64_t, boost::json::object> lines;
        for (auto const& e : stdfs::directory_iterator(f.machine() / "journal")) {
            std::ifstream in(e.path());
            for (std::string line; std::getline(in, line);) {
                auto v = boost::json::parse(line);
                if (v.as_object().contains("call")) {
                    lines[v.at("call").to_number<std::uint64_t>()] = v.as_object();
                }
            }
        }
        return lines;
    }

    /// The journal's finished lines by call number: their outcome.
    std::map<std::uint64_t, std::string> journalled() {
        std::map<std::uint64_t, std::string> out;
        stdfs::path const dir = f.machine() / "journal";
        if (!stdfs::exists(dir)) {
            return out;
        }
        for (auto const& e : stdfs::directory_iterator(dir)) {
            std::ifstream in(e.path());
            std::string line;
            while (std::getline(in, line)) {
                auto v = boost::json::parse(line);
                auto const* o = v.if_object();
                if (o != nullptr && o->contains("call") && o->contains("outcome")) {
                    out[o->at("call").to_number<std::uint64_t>()] =
                        std::string(o->at("outcome").as_string());
                }
            }
        }
        return out;
    }

    std::vector<std::string> grants{"read",   "write",   "destructive", "exec",      "network",
                                    "screen", "control", "agent",       "capability"};
    std::shared_ptr<std::string> log = std::make_shared<std::string>();
    ToolboxFixture f;
};

TEST_F(DispatchTest, AnswersWithTheExactBytes) {
    auto tb = f.make(open_ceiling());

    struct Case {
        std::string tool;
        std::string args;
        std::string bytes;
        std::string outcome;
    };

    std::vector<Case> const cases{
        {"fs_nope", "{}",
         R"({"error":{"code":"unknown_tool","message":"this machine has no tool fs_nope"}})",
         "unknown_tool"},
        {"disk_usage", R"({"targets":["Agent:codex"]})",
         R"({"error":{"code":"bad_args","message":"unknown target `Agent:codex`: use agent:<id>, cache:<id> or worktrees:<id>"}})",
         "bad_args"},
        {"disk_clean", R"({"targets":[],"dry_run":true})",
         R"({"ok":{"dry_run":true,"freed_bytes":0,"targets":[],"truncated":false}})", "ok"},
        {"fs_read", "  ",
         R"({"error":{"code":"bad_args","message":"missing field `path` at line 1 column 2"}})",
         "bad_args"},
        {"fs_write", R"({"path":"~/.bash_profile\u0000x","data":"echo"})",
         R"({"error":{"code":"bad_args","message":"`path` cannot hold a NUL character"}})",
         "bad_args"},
        {"fs_delete", R"({"path":"~/.ssh\u0000","recursive":true})",
         R"({"error":{"code":"bad_args","message":"`path` cannot hold a NUL character"}})",
         "bad_args"},
        {"pointer_click", "not json",
         R"({"error":{"code":"unknown_tool","message":"this machine has no screen or input backend"}})",
         "unknown_tool"},
        {"stage_show", R"({"title":"Look"})",
         R"({"error":{"code":"unknown_tool","message":"this machine shows no stage: its desktop app is not running"}})",
         "unknown_tool"},
    };
    std::uint64_t id = 1;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tool);
        auto a = call(tb, c.tool, c.args, id++);
        EXPECT_EQ(a.bytes, c.bytes);
        EXPECT_EQ(a.outcome, c.outcome);
    }
    std::ofstream(f.home() / "hello.txt") << "hi";
    auto ok = call(tb, "fs_read", R"({"path":"~/hello.txt"})", id++);
    EXPECT_EQ(ok.bytes, R"({"ok":{"data":"hi","encoding":"utf8","offset":0,"path":")" +
                            (f.home() / "hello.txt").native() +
                            R"(","size":2,"truncated":false}})");
    EXPECT_EQ(ok.outcome, "ok");
    EXPECT_NE(log->find("tool call"), std::string::npos);
    EXPECT_EQ(journalled().size(), cases.size() + 1);
}

TEST_F(DispatchTest, TheJournalRecordsTheArgumentsAsItsOwnReadingOfThemWould) {
    auto tb = f.make(open_ceiling());
    std::ofstream(f.home() / "hello.txt") << "hi";

    struct Case {
        std::string tool;
        std::string args;
    };

    // Read once for the arm and the journal, or (blank, not JSON, not an object, refused by
    // the arm) each the way it reads them alone.
    std::vector<Case> const cases{
        {"fs_read", R"({"path":"~/hello.txt","offset":0})"},
        {"fs_read", R"({"path":"~/hello.txt","secret":{"b":1,"a":[1.5,"x"]}})"},
        {"fs_read", "  "},
        {"fs_read", ""},
        {"fs_read", R"({"path":)"},
        {"fs_read", "[1]"},
        {"fs_stat", R"({"path":"~/hello.txt","hash":true})"},
        {"disk_usage", R"({"targets":["Agent:codex"]})"},
        {"pointer_click", R"({"x":1,"y":2,"text":"s"})"},
        {"exec_run", R"({"command":"true","env":{"B":"1","A":"2"}})"},
        {"fs_read", R"({"path":"~/hello.txt","pad":")" + std::string(20000, 'p') + R"("})"},
    };
    std::uint64_t id = 100;
    for (auto const& c : cases) {
        call(tb, c.tool, c.args, id++);
    }
    auto const lines = journal_lines();
    id = 100;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.args.substr(0, 80));
        auto const& line = lines.at(id++);
        EXPECT_EQ(journal::compact(line.at("args")), journal::redact_text(c.tool, c.args));
        EXPECT_EQ(line.at("digest").as_string(), journal::sha256_hex(c.args));
    }
}

TEST_F(DispatchTest, TheJournalLineNamesTheCallersTextsAsTheyCame) {
    auto tb = f.make(open_ceiling());
    std::ofstream(f.home() / "hello.txt") << "hi";

    struct Case {
        std::string tool;
        std::string args;
        std::string author;
        std::string door;
        std::string client;
        std::string outcome;
    };

    // Short texts and texts longer than a string holds in place, with characters the line
    // escapes; an answer and a refusal, whose line also carries its detail.
    std::string const long_text(300, 'w');
    std::vector<Case> const cases{
        {"fs_read", R"({"path":"~/hello.txt"})", "agent", "", "", "ok"},
        {"fs_read", R"({"path":"~/hello.txt"})", "a \"quoted\"\n author\u00e9 " + long_text,
         "door\t" + long_text, "client/\x01", "ok"},
        {"fs_read", R"({"path":"~/missing.txt"})", "owner@example.org", "sdk", "cli", "not_found"},
        {"fs_nope", "{}", long_text, "", "c", "unknown_tool"},
    };
    std::uint64_t id = 300;
    for (auto const& c : cases) {
        Cx cx;
        cx.call = id++;
        cx.paired = true;
        cx.door = c.door;
        cx.client = c.client;
        auto a = f.wait(call_with(tb, std::move(cx), c.tool, c.author, grants, c.args));
        EXPECT_EQ(a.outcome, c.outcome) << a.bytes;
    }
    auto const lines = journal_lines();
    id = 300;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.author.substr(0, 40));
        auto const& line = lines.at(id++);
        EXPECT_EQ(line.at("tool").as_string(), c.tool);
        EXPECT_EQ(line.at("author").as_string(), c.author);
        EXPECT_EQ(line.at("outcome").as_string(), c.outcome);
        // An empty door or client is left out of the line.
        for (auto const& [key, text] : {std::pair{"door", c.door}, std::pair{"client", c.client}}) {
            if (text.empty()) {
                EXPECT_FALSE(line.contains(key)) << key;
            } else {
                EXPECT_EQ(line.at(key).as_string(), text) << key;
            }
        }
        EXPECT_EQ(line.contains("detail"), c.outcome != "ok");
    }
}

TEST_F(DispatchTest, PausedRefusesEveryToolButTheGateComesFirst) {
    auto tb = f.make(open_ceiling());
    std::ofstream(f.machine() / "control.pause");
    EXPECT_EQ(
        call(tb, "fs_read", R"({"path":"~"})").bytes,
        R"({"error":{"code":"paused","message":"this machine is paused by its owner; no tool )"
        R"(runs until it is resumed on the machine"}})");
    EXPECT_EQ(call(tb, "fs_nope", "{}", 2).outcome, "unknown_tool");
}

TEST_F(DispatchTest, TheNinthHeldCallIsBusyAndDroppedCallsAreCancelled) {
    net::io_context held;  // the blocking pool: its jobs run only when the test says
    auto tb = held_toolbox(held);
    // A listing always runs on the pool (a small file's read may be answered at once).

    net::io_context io;
    std::vector<net::cancellation_signal> signals(8);
    int finished = 0;
    for (std::uint64_t i = 0; i < 8; ++i) {
        Cx cx;
        cx.call = 100 + i;
        cx.paired = true;
        net::co_spawn(
            io, call_with(tb, std::move(cx), "fs_list", "agent", grants, R"({"path":"~"})"),
            net::bind_cancellation_slot(signals[i].slot(), [&](std::exception_ptr, CallAnswer a) {
                EXPECT_TRUE(a.dropped);
                ++finished;
            }));
    }
    io.poll();
    EXPECT_EQ(tb.free_call_permits(), 0);
    log->clear();

    Cx ninth;
    ninth.call = 200;
    ninth.paired = true;
    std::optional<CallAnswer> busy;
    net::co_spawn(io,
                  call_with(tb, std::move(ninth), "fs_list", "agent", grants, R"({"path":"~"})"),
                  [&](std::exception_ptr, CallAnswer a) { busy = std::move(a); });
    io.poll();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->bytes,
              R"({"error":{"code":"busy","message":"8 calls already run on this machine"}})");
    EXPECT_NE(log->find("code=\"busy\""), std::string::npos) << *log;
    log->clear();

    for (auto& s : signals) {
        s.emit(net::cancellation_type::terminal);
    }
    io.poll();
    EXPECT_EQ(finished, 8);
    EXPECT_EQ(tb.free_call_permits(), 8);
    EXPECT_EQ(log->find("tool call"), std::string::npos) << *log;
    held.poll();  // the bodies still run to their end; nobody hears of them

    auto lines = journalled();
    EXPECT_EQ(lines[200], "busy");
    for (std::uint64_t i = 0; i < 8; ++i) {
        EXPECT_EQ(lines[100 + i], "cancelled");
    }
}

// An fs_read that the link thread cannot answer at once (an empty file, which may be one of the
// kernel's, a folder) goes to the pool: its call holds a permit until the body has answered,
// and one dropped meanwhile gives its permit back and is journalled as cancelled.
TEST_F(DispatchTest, AnFsReadLeftForThePoolHoldsItsPermitUntilItsBodyAnswers) {
    net::io_context held;  // the blocking pool: its jobs run only when the test says
    auto tb = held_toolbox(held);
    std::ofstream(f.home() / "empty.txt").flush();
    stdfs::create_directory(f.home() / "folder");
    auto const empty = (f.home() / "empty.txt").native();
    auto const folder = (f.home() / "folder").native();

    struct Case {
        std::string path;
        std::string bytes;
        std::string outcome;
    };

    std::vector<Case> const cases{
        {empty,
         R"({"ok":{"data":"","encoding":"utf8","offset":0,"path":")" + empty +
             R"(","size":0,"truncated":false}})",
         "ok"},
        {folder,
         R"({"error":{"code":"bad_args","message":")" + folder + R"( is a folder; use fs_list"}})",
         "bad_args"},
    };
    net::io_context io;
    std::uint64_t id = 300;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        Cx cx;
        cx.call = id;
        cx.paired = true;
        std::optional<CallAnswer> answer;
        net::co_spawn(io,
                      call_with(tb, std::move(cx), "fs_read", "agent", grants,
                                R"({"path":")" + c.path + R"("})"),
                      [&](std::exception_ptr, CallAnswer a) { answer = std::move(a); });
        io.poll();
        EXPECT_FALSE(answer);
        EXPECT_EQ(tb.free_call_permits(), Toolbox::call_permits - 1);
        held.poll();
        io.restart();
        io.poll();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->bytes, c.bytes);
        EXPECT_EQ(answer->outcome, c.outcome);
        EXPECT_EQ(tb.free_call_permits(), Toolbox::call_permits);
        EXPECT_EQ(journalled()[id], c.outcome);
        io.restart();
        held.restart();
        ++id;
    }

    Cx cx;
    cx.call = id;
    cx.paired = true;
    net::cancellation_signal signal;
    std::optional<CallAnswer> dropped;
    net::co_spawn(
        io,
        call_with(tb, std::move(cx), "fs_read", "agent", grants, R"({"path":")" + empty + R"("})"),
        net::bind_cancellation_slot(
            signal.slot(), [&](std::exception_ptr, CallAnswer a) { dropped = std::move(a); }));
    io.poll();
    EXPECT_EQ(tb.free_call_permits(), Toolbox::call_permits - 1);
    signal.emit(net::cancellation_type::terminal);
    io.poll();
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(dropped->dropped);
    EXPECT_EQ(tb.free_call_permits(), Toolbox::call_permits);
    held.poll();  // the body still runs to its end; nobody hears of it
    EXPECT_EQ(journalled()[id], "cancelled");
}

// A call its caller cancels while its body runs is journalled as cancelled, also when the body
// then answers (a command that was stopped).
TEST_F(DispatchTest, ACallCancelledWhileItRunsIsJournalledAsCancelled) {
    auto tb = f.make(open_ceiling());
    auto const started = f.home() / "started";
    Cx cx;
    cx.call = 600;
    cx.paired = true;
    auto const cancel = cx.cancel;
    std::thread caller([&] {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stdfs::exists(started) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        cancel.cancel();
    });
    auto a = f.wait(
        call_with(tb, std::move(cx), "exec_run", "agent", grants,
                  R"({"command":": > ')" + started.native() + R"('; sleep 60; echo late"})"));
    caller.join();
    EXPECT_EQ(a.bytes.find("late"), std::string::npos) << a.bytes;
    EXPECT_EQ(journalled()[600], "cancelled");
}

TEST_F(DispatchTest, AQuietCallLeavesNoJournalLine) {
    auto tb = f.make(open_ceiling());
    Cx cx;
    cx.call = 7;
    cx.quiet = true;
    auto a = f.wait(call_with(tb, std::move(cx), "fs_nope", "agent", grants, "{}"));
    EXPECT_EQ(a.outcome, "unknown_tool");
    EXPECT_TRUE(journalled().empty());
    EXPECT_NE(log->find("tool call"), std::string::npos);
}

TEST(OutcomeName, IsOkOrTheCodesWireName) {
    EXPECT_EQ(outcome_name(norvo_tools::Outcome::ok(boost::json::value(1))), "ok");
    EXPECT_EQ(outcome_name(
                  norvo_tools::Outcome::error({norvo_tools::ErrorCode::capability_changed, "x"})),
              "capability_changed");
}

}  // namespace
}  // namespace norvo_machine::tools
