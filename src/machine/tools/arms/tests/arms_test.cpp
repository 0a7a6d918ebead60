#include "machine/tools/arms/arms.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "machine/dispatch/dispatch.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"

extern char** environ;

namespace norvo_machine::tools {
namespace {

using testing::ToolboxFixture;

class ArmsTest : public ::testing::Test {
protected:
    static norvo_tools::gate::Ceiling open_ceiling() {
        norvo_tools::gate::CeilingFile file;
        file.off = norvo_tools::RiskSet{};
        return norvo_tools::gate::Ceiling::from(file);
    }

    CallAnswer call(std::string tool, std::string args, Cx cx = {}) {
        cx.call = 1;
        cx.paired = true;
        return f.wait(
            call_with(tb, std::move(cx), std::move(tool), "agent", grants, std::move(args)));
    }

    boost::json::object ok_of(CallAnswer const& a) {
        auto v = boost::json::parse(a.bytes);
        EXPECT_TRUE(v.as_object().contains("ok")) << a.bytes;
        return v.as_object().at("ok").as_object();
    }

    std::vector<std::string> grants{"read",   "write",   "destructive", "exec",       "network",
                                    "screen", "control", "agents",      "local_tools"};
    ToolboxFixture f;
    Toolbox tb = f.make(open_ceiling());
};

TEST_F(ArmsTest, SysInfoAnswersTheHost) {
    auto a = call("sys_info", "");
    ASSERT_EQ(a.outcome, "ok") << a.bytes;
    auto o = ok_of(a);
    EXPECT_EQ(o.at("hostname").as_string(), "");
    EXPECT_EQ(o.at("os").as_string(), "linux");
    EXPECT_EQ(o.at("home").as_string(), f.home().string());
    EXPECT_GE(o.at("cpus").to_number<std::uint64_t>(), 1u);
}

TEST_F(ArmsTest, SysMetricsMeasuresOrIsCancelled) {
    auto a = call("sys_metrics", "{}");
    ASSERT_EQ(a.outcome, "ok") << a.bytes;
    auto o = ok_of(a);
    EXPECT_GT(o.at("observed_at_ms").to_number<std::uint64_t>(), 0u);
    EXPECT_TRUE(o.at("visible_cgroup_cpu").is_null());
    EXPECT_TRUE(o.at("visible_cgroup_memory").is_null());
    EXPECT_TRUE(o.at("visible_system_memory").is_object());

    Cx cancelled;
    cancelled.cancel.cancel();
    auto c = call("sys_metrics", "{}", cancelled);
    EXPECT_EQ(c.outcome, "cancelled");
    EXPECT_NE(c.bytes.find("Resource observation cancelled"), std::string::npos) << c.bytes;
}

TEST_F(ArmsTest, ProcKillStopsAChildAndRefusesWhatToolsMayNotStop) {
    pid_t child = -1;
    char const* argv[] = {"/bin/sleep", "30", nullptr};
    ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    auto a = call("proc_kill", R"({"pid":)" + std::to_string(child) + "}");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(a.bytes,
              R"({"ok":{"exited":true,"pid":)" + std::to_string(child) + R"(,"signal":"term"}})");
    for (std::string pid : {std::string("0"), std::string("1"), std::to_string(::getpid())}) {
        auto r = call("proc_kill", R"({"pid":)" + pid + "}");
        EXPECT_EQ(r.outcome, "denied") << pid;
        EXPECT_NE(r.bytes.find("pid " + pid + " is not one tools may stop"), std::string::npos);
    }
    EXPECT_EQ(call("proc_kill", R"({"pid":4294967295})").outcome, "not_found");
}

TEST_F(ArmsTest, ProcListNeverListsTheServiceAndFiltersLeaveOthersAlone) {
    auto all = ok_of(call("proc_list", "{}"));
    auto filtered = ok_of(call("proc_list", R"({"filter":"NO-SUCH-PROGRAM-XYZ"})"));
    for (auto const& p : all.at("procs").as_array()) {
        EXPECT_NE(p.at("pid").to_number<std::int64_t>(), ::getpid());
    }
    EXPECT_TRUE(filtered.at("procs").as_array().empty());
}

TEST_F(ArmsTest, JournalSearchLimitsTimesSealingAndHiddenArguments) {
    for (int i = 0; i < 3; ++i) {
        call("proc_list", R"({"filter":"secret-word"})");
    }
    Cx sealed;
    sealed.sealed = true;
    call("sys_info", "{}", sealed);
    using norvo_tools::defs::JournalSearch;
    auto run = [&](journal::Viewer v, JournalSearch in) {
        auto ran = f.wait(history::journal_search(tb, std::move(v), std::move(in)));
        EXPECT_TRUE(ran && *ran);
        return std::move(**ran);
    };
    journal::Viewer owner{.author = "agent", .see_args = true, .see_sealed = false};
    EXPECT_EQ(run(owner, {}).events.size(), 3u);  // the sealed call stays out of sight
    EXPECT_EQ(run(owner, {.limit = 1}).events.size(), 1u);
    EXPECT_EQ(run(owner, {.limit = 0}).events.size(), 1u);
    EXPECT_EQ(run(owner, {.tool_name = ""}).events.size(), 3u);
    EXPECT_TRUE(run(owner, {.since = UINT64_MAX / 10}).events.empty());
    auto with_sealed = owner;
    with_sealed.see_sealed = true;
    EXPECT_EQ(run(with_sealed, {}).events.size(), 4u);

    journal::Viewer stranger{.author = "someone-else", .see_args = false, .see_sealed = false};
    auto hidden = run(stranger, {.kind = norvo_tools::defs::JournalKind::call});
    ASSERT_FALSE(hidden.events.empty());
    auto text = boost::json::serialize(hidden.events.front());
    EXPECT_EQ(text.find("secret-word"), std::string::npos) << text;

    // The viewer of a caller: commands allowed by the grant, or secret places opened.
    EXPECT_TRUE(history::viewer(tb, Cx{}, "a", grants).see_args);
    std::vector<std::string> read_only{"read"};
    EXPECT_FALSE(history::viewer(tb, Cx{}, "a", read_only).see_args);
}

TEST(LastLinesTest, CutsAtLineFeedsWithoutCarriageReturns) {
    struct Case {
        std::string_view text;
        std::uint32_t n;
        std::string want;
    } cases[] = {
        {"a\r\nb\n", 5, "a\nb"}, {"a\nb\nc", 2, "b\nc"}, {"a\nb\n", 0, "a\nb\n"}, {"", 3, ""},
        {"x\n\ny\n", 2, "\ny"},
    };

    for (auto const& c : cases) {
        EXPECT_EQ(task::last_lines(c.text, c.n), c.want) << c.text;
    }
}

TEST(CommandRuleTest, ExactlyOneOfCommandOrArgvAndNoNul) {
    using V = std::vector<std::string>;
    auto rule = "give exactly one of `command` (a shell line) or `argv` (program and arguments)";

    struct Case {
        std::optional<std::string> command;
        std::optional<V> argv;
        std::optional<std::string> cwd;
        std::variant<V, std::string> want;
    } cases[] = {
        {"echo hi", {}, {}, V{"/bin/sh", "-c", "echo hi"}},
        {{}, V{"ls", "-l"}, {}, V{"ls", "-l"}},
        {"  ", {}, {}, rule},
        {{}, V{"", "x"}, {}, rule},
        {{}, V{}, {}, rule},
        {"ls", V{"ls"}, {}, rule},
        {{}, {}, {}, rule},
        {std::string("a\0b", 3), {}, {}, "`command` cannot be passed to a command"},
        {{}, V{"ls", std::string("\0", 1)}, {}, "`argv` cannot be passed to a command"},
        {"ls", {}, std::string("/t\0", 3), "`cwd` cannot be passed to a command"},
    };

    for (auto const& c : cases) {
        auto got = task::command_rule(c.command, c.argv, c.cwd);
        if (auto const* v = std::get_if<V>(&c.want)) {
            ASSERT_TRUE(got) << got.error().message;
            EXPECT_EQ(*got, *v);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), norvo_tools::ToolError::bad_args(std::get<std::string>(c.want)));
        }
    }
}

class TaskArmsTest : public ArmsTest {
protected:
    boost::asio::thread_pool runner{1};
    tasks::Tasks table = tasks::Tasks::create(runner.get_executor());

    Cx with_table(std::optional<std::uint64_t> id = std::nullopt) {
        Cx cx;
        cx.tasks = table;
        cx.task = id;
        return cx;
    }

    /// Asks task_output until `done` holds, a bounded number of times.
    boost::json::object output_until(std::function<bool(boost::json::object const&)> done) {
        boost::json::object last;
        for (int i = 0; i < 500; ++i) {
            auto a = call("task_output", R"({"task":7})", with_table());
            last = ok_of(a);
            if (done(last)) {
                break;
            }
            ::usleep(10'000);
        }
        return last;
    }

    // A finished job's closure, holding the table, may still be dropped on the blocking pool:
    // let it go before the runner the table's channels belong to.
    ~TaskArmsTest() override {
        table.stop(7);
        f.pool.join();
    }
};

TEST_F(TaskArmsTest, StartOutputStopOnATerminal) {
    EXPECT_EQ(
        call("task_start", R"({"command":"true"})").bytes,
        R"({"error":{"code":"failed","message":"this machine program keeps no tasks here"}})");
    EXPECT_EQ(call("task_start", R"({"command":"true"})", with_table()).outcome, "bad_args");

    auto started = call("task_start", R"({"command":"printf ready; exec cat"})", with_table(7));
    ASSERT_EQ(started.outcome, "ok") << started.bytes;
    auto o = ok_of(started);
    EXPECT_EQ(o.at("task").to_number<std::uint64_t>(), 7u);
    EXPECT_GT(o.at("pid").to_number<std::uint64_t>(), 0u);

    auto shown = output_until([](auto const& o) {
        return std::string_view(o.at("text").as_string()).find("ready") != std::string_view::npos;
    });
    EXPECT_NE(std::string_view(shown.at("text").as_string()).find("ready"), std::string_view::npos);
    EXPECT_TRUE(shown.at("running").as_bool());

    auto again = call("task_start", R"({"command":"true"})", with_table(7));
    EXPECT_EQ(again.bytes, R"({"error":{"code":"bad_args","message":"task 7 already exists"}})");

    EXPECT_EQ(call("task_stop", R"({"task":7})", with_table()).bytes,
              R"({"ok":{"stopping":true,"task":7}})");
    auto ended = output_until([](auto const& o) { return !o.at("running").as_bool(); });
    EXPECT_FALSE(ended.at("running").as_bool());

    EXPECT_EQ(call("task_output", R"({"task":99})", with_table()).bytes,
              R"({"error":{"code":"not_found","message":"no such task"}})");
    EXPECT_EQ(call("task_stop", R"({"task":99})", with_table()).outcome, "not_found");
}

TEST_F(ArmsTest, JournalSearchThroughTheDispatcher) {
    call("proc_list", "{}");
    call("proc_list", "{}");
    auto found = ok_of(call("journal_search", R"({"tool":"proc_list","limit":1000})"));
    EXPECT_EQ(found.at("events").as_array().size(), 2u);
    EXPECT_FALSE(found.at("more").as_bool());
    auto one = ok_of(call("journal_search", R"({"limit":1})"));
    EXPECT_EQ(one.at("events").as_array().size(), 1u);
    EXPECT_TRUE(one.at("more").as_bool());
}

TEST_F(ArmsTest, JournalSearchWithoutJournalFails) {
    auto bare = f.make(open_ceiling(), false);
    auto ran = f.wait(history::journal_search(bare, {}, {}));
    ASSERT_TRUE(ran);
    ASSERT_FALSE(*ran);
    EXPECT_EQ(ran->error(), (norvo_tools::ToolError{norvo_tools::ErrorCode::failed,
                                                    "this machine program keeps no journal here"}));
}

}  // namespace
}  // namespace norvo_machine::tools
