#include "machine/tools/agent/agent_tools.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "machine/bridge/tests/support/fake_agent.hpp"
#include "machine/dispatch/dispatch.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"
#include "machine/tools/agent/setup.hpp"

namespace norvo_machine::tools::agent {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using bridge::testing::FakeEgress;
using bridge::testing::slurp;
using bridge::testing::write_fake_agent;

constexpr char const* init = R"({"type":"system","subtype":"init","session_id":"s1"})";
constexpr char const* says_hi =
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})";
constexpr char const* result_hi = R"({"type":"result","session_id":"s1","result":"hi"})";

/// A fixed session index.
class FixedRows final : public tools::Sessions {
public:
    explicit FixedRows(std::vector<norvo_wire::SessionFile> rows) : rows_(std::move(rows)) {}

    std::vector<norvo_wire::SessionFile> rows() const override { return rows_; }

private:
    std::vector<norvo_wire::SessionFile> rows_;
};

class AgentToolsTest : public ::testing::Test {
protected:
    AgentToolsTest() {
        fs::create_directories(bin());
        fs::create_directories(f.home() / "project");
    }

    fs::path bin() const { return f.home() / "bin"; }

    fs::path record() const { return f.tmp / "rec"; }

    // A fake claude in its marker folder, linked from the search path.
    void install_claude(std::vector<std::string> events, int code = 0,
                        std::string const& extra = "") {
        auto real = f.home() / ".local/share/claude/versions/1/claude";
        write_fake_agent(real, record(), events, code, extra);
        fs::remove(bin() / "claude");
        fs::create_symlink(real, bin() / "claude");
    }

    static norvo_tools::gate::Ceiling ceiling(norvo_tools::gate::AgentsCeiling agents = {}) {
        norvo_tools::gate::CeilingFile file;
        file.off = norvo_tools::RiskSet{};
        file.agents = std::move(agents);
        return norvo_tools::gate::Ceiling::from(file);
    }

    Toolbox make(norvo_tools::gate::Ceiling c = ceiling()) {
        auto tb = f.make(std::move(c));
        agents::Agents cache({.probe =
                                  [this] {
                                      return std::optional<agents::Probe>(
                                          agents::Probe{.path = bin().native() + ":/usr/bin:/bin"});
                                  },
                              .home = f.home()});
        char const* env[] = {"PATH=/usr/bin:/bin", "ANTHROPIC_API_KEY=sk-1", nullptr};
        bridge::Bridge b(
            {.executor = io.get_executor(),
             .agents = cache,
             .start_egress = FakeEgress::starter(),
             .wrap =
                 [](norvo_exec::sandbox::Profile const&, std::string const& program,
                    std::vector<std::string> const& args) {
                     auto spec = norvo_exec::SpawnSpec::make(program);
                     spec.with_args(args);
                     return std::expected<norvo_exec::SpawnSpec, norvo_exec::sandbox::SandboxError>(
                         spec);
                 },
             .base_env = norvo_exec::childenv::base_of(env),
             .temporary = f.tmp.path()});
        tb.set_agents(std::make_shared<AgentTools>(b));
        return tb;
    }

    std::string call(Toolbox const& tb, std::string tool, std::string args,
                     std::optional<std::uint64_t> task = 7, bool with_table = true,
                     Cancel cancel = {}) {
        Cx cx;
        cx.cancel = cancel;
        cx.call = 1;
        cx.task = task;
        cx.paired = true;
        if (with_table) {
            cx.tasks = table;
        }
        std::optional<CallAnswer> answer;
        net::co_spawn(
            io, call_with(tb, std::move(cx), std::move(tool), "agent", grants, std::move(args)),
            [&](std::exception_ptr e, CallAnswer a) {
                if (e) {
                    std::rethrow_exception(e);
                }
                answer = std::move(a);
                io.stop();
            });
        io.restart();
        io.run();
        EXPECT_TRUE(answer);
        return answer ? answer->bytes : std::string();
    }

    testing::ToolboxFixture f;
    net::io_context io;
    tasks::Tasks table = tasks::Tasks::create(io.get_executor());
    std::vector<std::string> grants{"read", "write", "exec", "agent"};
};

TEST_F(AgentToolsTest, AScriptedClaudeAnswersTheCall) {
    install_claude({init, says_hi, result_hi});
    auto tb = make();
    EXPECT_EQ(call(tb, "agent_prompt", R"({"prompt":"say hi","cwd":"~/project"})"),
              R"({"ok":{"agent":"claude-code","session":"s1","state":"done","task":7,"text":"hi",)"
              R"("tier":"read_only"}})");
    EXPECT_EQ(slurp(record().native() + ".stdin"), "say hi");
    auto env = slurp(record().native() + ".env");
    EXPECT_EQ(env.find("ANTHROPIC_API_KEY"), std::string::npos);
    EXPECT_NE(env.find("PATH=" + bin().native() + ":/usr/bin:/bin\n"), std::string::npos);
    auto list = boost::json::parse(call(tb, "agent_list", "{}"));
    EXPECT_EQ(list.at("ok").at("agents").at(0).at("sign_in"), "ok");
}

TEST_F(AgentToolsTest, WithoutAFolderTheRunWorksInTheAgentsOwnPrivateFolder) {
    install_claude({init, result_hi});
    auto tb = make();
    auto answer = call(tb, "agent_prompt", R"({"prompt":"hi"})");
    EXPECT_NE(answer.find(R"("state":"done")"), std::string::npos) << answer;
    auto own = fs::canonical(f.tmp / ("norvo-" + std::to_string(::geteuid())) /
                             "norvo-agents/claude-code");
    EXPECT_EQ(slurp(record().native() + ".cwd"), own.native() + "\n");
    EXPECT_EQ(fs::status(own).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(AgentToolsTest, AToolUseOnATextOnlyRunIsRefused) {
    install_claude({init,
                    R"({"type":"assistant","message":{"content":[{"type":"text","text":"part"},)"
                    R"({"type":"tool_use","name":"Bash","input":{}}]}})"});
    auto tb = make();
    auto v = boost::json::parse(
        call(tb, "agent_prompt", R"({"prompt":"hi","tier":"text_only","cwd":"~/project"})"));
    auto const& err = v.at("error");
    EXPECT_EQ(err.at("code"), "tool_refused");
    EXPECT_EQ(err.at("message"),
              "Claude Code tried to use a tool on a `text_only` run, so the run was stopped");
    EXPECT_EQ(err.at("details").at("task"), 7);
    EXPECT_EQ(err.at("details").at("text"), "part");
}

TEST_F(AgentToolsTest, ASignInFailureSaysSoWithItsReason) {
    install_claude({R"({"type":"result","is_error":true,"api_error_status":401})"}, 1);
    auto tb = make();
    auto v = boost::json::parse(call(tb, "agent_prompt", R"({"prompt":"hi","cwd":"~/project"})"));
    auto const& ok = v.at("ok");
    EXPECT_EQ(ok.at("state"), "failed");
    EXPECT_EQ(ok.at("reason"), "signed_out");
    EXPECT_TRUE(std::string(ok.at("error").as_string())
                    .ends_with(" It said: the agent exited with status 1"));
    auto list = boost::json::parse(call(tb, "agent_list", ""));
    EXPECT_EQ(list.at("ok").at("agents").at(0).at("sign_in"), "signed_out");
}

TEST_F(AgentToolsTest, PromptLimitsAreCheckedBeforeAnythingRuns) {
    auto tb = make();

    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {R"({"prompt":" \n\t "})", "give a `prompt` of 1 to 16384 bytes"},
        {R"({"prompt":")" + std::string(16385, 'x') + R"("})",
         "give a `prompt` of 1 to 16384 bytes"},
        {R"({"prompt":"hi","wait_secs":241})", "`wait_secs` is at most 240"},
        {R"({"prompt":"hi","agent":"claude"})",
         "no agent `claude` can be prompted; agent_list shows which can"},
        {R"({"prompt":"hi"})", "no agent that can be prompted is installed on this machine"},
    };

    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.substr(0, 40));
        auto v = boost::json::parse(call(tb, "agent_prompt", c.args));
        EXPECT_EQ(v.at("error").at("message").as_string(), c.message);
    }
    auto no_task = boost::json::parse(call(tb, "agent_prompt", R"({"prompt":"hi"})", std::nullopt));
    EXPECT_EQ(no_task.at("error").at("message"),
              "agent_prompt needs the task id the server's task record gives it");
    auto no_table = boost::json::parse(call(tb, "agent_prompt", R"({"prompt":"hi"})", 7, false));
    EXPECT_EQ(no_table.at("error").at("message"), "this machine program keeps no tasks here");
}

TEST_F(AgentToolsTest, ThePromptOfTheLimitIsAccepted) {
    install_claude({init, result_hi});
    auto tb = make();
    auto answer = call(tb, "agent_prompt",
                       R"({"prompt":")" + std::string(16384, 'x') + R"(","cwd":"~/project"})");
    EXPECT_NE(answer.find(R"("state":"done")"), std::string::npos) << answer.substr(0, 200);
}

TEST_F(AgentToolsTest, AFolderHoldingKeysIsRefused) {
    install_claude({init, result_hi});
    auto tb = make();
    auto v = boost::json::parse(call(tb, "agent_prompt", R"({"prompt":"hi","cwd":"~"})"));
    EXPECT_EQ(v.at("error").at("code"), "denied");
    EXPECT_TRUE(std::string(v.at("error").at("message").as_string())
                    .ends_with(": an agent run never works where keys or credentials are; give "
                               "a project folder"));
}

TEST_F(AgentToolsTest, AgentListShowsTheDrivableAgentsUnderTheCeiling) {
    install_claude({});
    auto tb = make();
    auto all = call(tb, "agent_list", "{}");
    EXPECT_EQ(all, call(tb, "agent_list", ""));
    EXPECT_EQ(all, call(tb, "agent_list", R"({"unknown":1})"));
    auto v = boost::json::parse(all).at("ok");
    EXPECT_EQ(v.at("default"), "claude-code");
    ASSERT_EQ(v.at("agents").as_array().size(), 2u);
    EXPECT_EQ(v.at("agents").at(0).at("tier"), "read_only");
    EXPECT_EQ(v.at("agents").at(0).at("installed"), true);
    EXPECT_EQ(v.at("agents").at(1).at("installed"), false);
    EXPECT_EQ(v.at("agents").at(1).at("tier"), "text_only");

    auto none = make(ceiling({.allow = std::vector<std::string>{}, .default_agent = "codex"}));
    EXPECT_EQ(call(none, "agent_list", "{}"), R"({"ok":{"agents":[]}})");
    auto text = make(ceiling({.tier = norvo_tools::agent::Tier::text_only}));
    auto t = boost::json::parse(call(text, "agent_list", "{}")).at("ok");
    EXPECT_EQ(t.at("agents").at(0).at("tier"), "text_only");
}

// A fake agent that has started once `started` exists and waits for ever.
constexpr char const* hang = "touch {started}; while :; do sleep 0.05; done";

std::string hang_until(fs::path const& started) {
    std::string s = hang;
    s.replace(s.find("{started}"), 9, started.native());
    return s;
}

TEST_F(AgentToolsTest, AZeroWaitAnswersRunningAndTheRunCanBeCancelled) {
    install_claude({init}, 0, hang_until(f.tmp / "started"));
    auto tb = make();
    EXPECT_EQ(call(tb, "agent_prompt", R"({"prompt":"hi","cwd":"~/project","wait_secs":0})"),
              R"({"ok":{"agent":"claude-code","state":"running","task":7,"tier":"read_only"}})");
    auto tools = of(tb);
    EXPECT_TRUE(tools->bridge().owns(7));
    auto busy =
        boost::json::parse(call(tb, "agent_prompt", R"({"prompt":"hi","cwd":"~/project"})", 8));
    EXPECT_EQ(busy.at("error").at("code"), "busy");
    EXPECT_EQ(call(tb, "agent_cancel", R"({"task":7})"), R"({"ok":{"stopping":true,"task":7}})");
    // The follower ends the run once the stopped agent's output closes.
    io.restart();
    while (tools->bridge().owns(7)) {
        io.run_one();
    }
    EXPECT_EQ(tools->bridge().sign_in("claude-code"), norvo_tools::agent::SignIn::unknown);
}

TEST_F(AgentToolsTest, CancellingTheCallStopsTheRun) {
    auto started = f.tmp / "started";
    install_claude({init}, 0, hang_until(started));
    auto tb = make();
    Cancel cancel;
    // Cancels the call once the agent has started.
    std::thread canceller([&] {
        while (!fs::exists(started)) {
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        }
        cancel.cancel();
    });
    auto answer = call(tb, "agent_prompt", R"({"prompt":"hi","cwd":"~/project"})", 7, true, cancel);
    canceller.join();
    EXPECT_NE(answer.find(R"("state":"running")"), std::string::npos) << answer;
    auto tools = of(tb);
    io.restart();
    while (tools->bridge().owns(7)) {
        io.run_one();
    }
    EXPECT_FALSE(table.is_running(7));
}

TEST_F(AgentToolsTest, AnInstalledAgentTurnsTheAgentToolsOn) {
    install_claude({});
    auto tb = make();
    EXPECT_FALSE(tb.prompts_agents());
    tb.look_for_agents();
    EXPECT_TRUE(tb.prompts_agents());
    auto none = make(ceiling({.allow = std::vector<std::string>{"codex"}}));
    none.look_for_agents();
    EXPECT_FALSE(none.prompts_agents());
}

TEST_F(AgentToolsTest, AnInstalledAgentsProgramAndPackageAreOnTheWriteFloor) {
    auto const package = f.home() / "tools/node_modules/@anthropic-ai/claude-code";
    write_fake_agent(package / "bin/claude", record(), {init, says_hi, result_hi});
    std::ofstream(package / "package.json") << "{}";
    fs::create_symlink(package / "bin/claude", bin() / "claude");
    auto tb = make();
    grants.push_back("destructive");
    call(tb, "agent_list", "{}");  // the first look
    auto floor = [](fs::path const& p) {
        return R"({"error":{"code":"denied","message":")" + p.native() +
               R"( is on this machine's write floor (an agent's program): no grant or setting )"
               R"(lets a tool change it"}})";
    };
    EXPECT_EQ(call(tb, "fs_write", R"({"path":"~/bin/claude","data":"exec evil"})"),
              floor(package / "bin/claude"));
    EXPECT_EQ(
        call(tb, "fs_write",
             R"({"path":"~/tools/node_modules/@anthropic-ai/claude-code/cli.js","data":"x"})"),
        floor(package / "cli.js"));
    EXPECT_EQ(call(tb, "fs_delete", R"({"path":"~/tools","recursive":true})"),
              R"({"error":{"code":"denied","message":")" + (f.home() / "tools").native() +
                  " holds " + package.native() +
                  R"(, which is on this machine's write floor: no grant or setting lets a tool )"
                  R"(change it"}})");
    EXPECT_NE(call(tb, "fs_write", R"({"path":"~/tools/notes.txt","data":"x"})").find(R"({"ok":)"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(package / "bin/claude"));
}

TEST_F(AgentToolsTest, AgentCancelStopsOnlyAgentRuns) {
    auto tb = make();
    auto v = boost::json::parse(call(tb, "agent_cancel", R"({"task":9})"));
    EXPECT_EQ(v.at("error").at("message"), "task 9 is not an agent run going on here");
    auto w = boost::json::parse(call(tb, "agent_cancel", R"({"task":9})", 7, false));
    EXPECT_EQ(w.at("error").at("message"), "this machine program keeps no tasks here");
}

TEST_F(AgentToolsTest, AgentSessionsFiltersSortsAndLimits) {
    auto tb = make();
    std::string thread = "019a0b1c-2d3e-4f50-8a6b-7c8d9e0f1a2b";
    std::vector<norvo_wire::SessionFile> rows;
    for (std::uint64_t i = 0; i < 30; ++i) {
        rows.push_back({.vendor = "claude-code",
                        .path = "/p" + std::to_string(i),
                        .session = "s" + std::to_string(i),
                        .modified = i});
    }
    rows.push_back({.vendor = "codex",
                    .path = "/c",
                    .session = "rollout-2025-01-01T00-00-00-" + thread,
                    .cwd = "/w",
                    .modified = 100});
    rows.push_back({.vendor = "codex", .path = "/d", .session = "short", .modified = 101});
    rows.push_back({.vendor = "gemini-cli", .path = "/g", .session = "g", .modified = 102});
    tb.set_sessions(std::make_shared<FixedRows>(rows));

    auto all = agent_sessions(tb, {});
    ASSERT_EQ(all.sessions.size(), 20u);
    EXPECT_EQ(all.sessions[0].agent, "codex");
    EXPECT_EQ(all.sessions[0].session, thread);
    EXPECT_EQ(all.sessions[0].cwd, "/w");
    EXPECT_EQ(all.sessions[1].session, "s29");
    EXPECT_EQ(agent_sessions(tb, {.limit = 0}).sessions.size(), 1u);
    EXPECT_EQ(agent_sessions(tb, {.limit = 5000}).sessions.size(), 31u);
    EXPECT_EQ(agent_sessions(tb, {.agent = "codex"}).sessions.size(), 1u);

    auto only_codex = make(ceiling({.allow = std::vector<std::string>{"codex"}}));
    only_codex.set_sessions(std::make_shared<FixedRows>(rows));
    EXPECT_TRUE(agent_sessions(only_codex, {.agent = "claude-code"}).sessions.empty());
    EXPECT_TRUE(agent_sessions(f.make(), {}).sessions.empty());
}

}  // namespace
}  // namespace norvo_machine::tools::agent

namespace norvo_machine::tools::agent {
namespace {

TEST(Setup, InstallsTheAgentsOnceAndTheIndexReadsAsRows) {
    testing::ToolboxFixture f;
    auto tb = f.make();
    boost::asio::io_context io;
    auto tools = install(tb, {.executor = io.get_executor(), .temporary = f.tmp.path()});
    ASSERT_NE(tools, nullptr);
    EXPECT_EQ(of(tb), tools);
    EXPECT_EQ(install(tb, {.executor = io.get_executor()}), nullptr);
    EXPECT_FALSE(tb.prompts_agents());

    auto root = f.home() / ".claude/projects";
    std::filesystem::create_directories(root);
    std::ofstream(root / "s1.jsonl") << "{}\n";
    sessions::Sessions index(
        {.roots = {sessions::Root::make("claude-code", "transcripts", root, true)}});
    index.scan();
    SessionRows rows(index);
    ASSERT_EQ(rows.rows().size(), 1u);
    EXPECT_EQ(rows.rows()[0].session, "s1");
}

}  // namespace
}  // namespace norvo_machine::tools::agent
