#include "machine/tools/arms/arms.hpp"

#include <csignal>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
