/*
 * Runs the bridge against a scripted fake agent and checks what the caller sees, what the agent
 * received and what stays on disk; the `AgentFolder` tests run a shell under the real sandbox
 * profile instead. In the `BridgeRun` fixture `make` builds the bridge, `start_of` a request for
 * it, and `finish` drives the event loop until the end of the run is there. The fixture runs `io`
 * only inside `finish`, so a test can examine a started run before its end is handled. Tests that
 * need the kernel's sandbox are skipped where `can_sandbox` finds it lacking.
 */
#include "machine/bridge/bridge.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/testing/temp_dir.hpp"
#include "exec/tests/support/raw_exec.hpp"
#include "machine/bridge/rules.hpp"
#include "machine/bridge/tests/support/fake_agent.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace norvo_machine::bridge;
using namespace norvo_machine::bridge::testing;
using norvo_agent_catalog::Preset;
using norvo_tools::agent::SignIn;
using norvo_tools::agent::Tier;

// These lines fix the values that the tests expect back: the session `s1` from this one and the
// text `hi` from the next two.
constexpr char const* init = R"({"type":"system","subtype":"init","session_id":"s1"})";
constexpr char const* says_hi =
    R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})";
constexpr char const* result_hi = R"({"type":"result","session_id":"s1","result":"hi"})";

class BridgeRun : public ::testing::Test {
protected:
    BridgeRun() {
        fs::create_directories(home());
        fs::create_directories(temporary());
    }

    fs::path home() const { return tmp / "home"; }

    fs::path temporary() const { return tmp / "t"; }

    // Lies below the home, which the profile closes to reads, so its folder has to reach the
    // profile through `runtime_dirs`.
    fs::path program() const { return home() / ".local/share/claude/claude"; }

    // A stem, not a file: the recordings are read from this name with `.stdin`, `.cwd`, `.argv` or
    // `.env` added.
    fs::path record() const { return tmp / "rec"; }

    // The API key and the SSH agent socket are here to be filtered out: the first test compares
    // the agent's whole environment and fails if either gets through.
    norvo_exec::Env service_env() const {
        std::string path = "PATH=/usr/bin:/bin";
        std::string home_var = "HOME=" + home().native();
        char const* env[] = {path.c_str(),
                             home_var.c_str(),
                             "ANTHROPIC_API_KEY=sk-secret",
                             "SSH_AUTH_SOCK=/run/agent.sock",
                             "LANG=C.UTF-8",
                             nullptr};
        return norvo_exec::childenv::base_of(env);
    }

    // Runs the program directly, keeping the profile it would have been sandboxed with.
    Wrap direct() {
        // The lambda holds `this`, so the bridge made with it must not be used after the fixture
        // is gone.
        return [this](norvo_exec::sandbox::Profile const& p, std::string const& program,
                      std::vector<std::string> const& args) {
            profiles.push_back(p);
            auto spec = norvo_exec::SpawnSpec::make(program);
            spec.with_args(args);
            return std::expected<norvo_exec::SpawnSpec, norvo_exec::sandbox::SandboxError>(spec);
        };
    }

    // Set `hidden` before calling this, as it is handed over here. Without an `egress` the fake
    // starter is used; a test passes its own to play a proxy that cannot start.
    Bridge make(Wrap wrap, StartEgress egress = {}) {
        return Bridge({.executor = io.get_executor(),
                       .start_egress = egress ? egress : FakeEgress::starter(ports, &egress_alive),
                       .wrap = std::move(wrap),
                       .base_env = service_env(),
                       .temporary = temporary(),
                       .hidden = hidden});
    }

    // The run folder's name comes from the task number, as in `norvo-agent-7` for task 7, and
    // tests look for that name afterwards. `agent` must be a catalogue id with bridge settings
    // that offer `tier`, because the lookups are used unchecked. The line break in the prompt
    // shows whether a prompt of several lines arrives whole.
    Start start_of(Bridge const& bridge, std::string_view agent, Tier tier, std::uint64_t task,
                   fs::path const& prog) {
        auto const* preset = Preset::find(agent);
        auto args = argv(*preset->bridge, tier, std::nullopt);
        return Start{
            .program = prog,
            .args = *args,
            .cwd = home() / "project",
            .run_folder = bridge.private_folder() / ("norvo-agent-" + std::to_string(task)),
            .runtime_dirs = runtime_dirs(prog, std::nullopt, home()),
            .prompt = "say hi\nplease",
            .home = home(),
            .path = "/usr/bin:/bin",
            .preset = preset,
            .bridge = &*preset->bridge,
            .task = task,
            .tier = tier,
            .tasks = &table};
    }

    RunEnd finish(std::shared_ptr<EndWatch> const& watch) {
        std::optional<RunEnd> end;
        net::co_spawn(
            io,
            [&]() -> net::awaitable<void> {
                // The limit turns a run that hangs into a failed test: `wait` then yields nothing,
                // the expectation below fails and a default `RunEnd` is returned.
                end = co_await watch->wait(std::chrono::seconds{60});
                // Makes `run` return even when other work is still pending on `io`.
                io.stop();
            },
            net::detached);
        // A stopped context returns from `run` at once until it is restarted, and a test may call
        // `finish` more than once.
        io.restart();
        io.run();
        EXPECT_TRUE(end);
        return end.value_or(RunEnd{});
    }

    // Declared first and so destroyed last, after the members that may still use files in it.
    norvo_base::testing::TempDir tmp;
    net::io_context io;
    // Must stay below `io`, whose executor its initializer uses.
    norvo_machine::tasks::Tasks table = norvo_machine::tasks::Tasks::create(io.get_executor());
    std::vector<norvo_exec::sandbox::Profile> profiles;
    std::shared_ptr<std::vector<std::uint16_t>> ports =
        std::make_shared<std::vector<std::uint16_t>>();
    // Null until the fake starter sets it, which is why `make` passes its address; read it only
    // after a run was started with that starter.
    std::shared_ptr<std::atomic<bool>> egress_alive;
    std::vector<fs::path> hidden;
};

TEST_F(BridgeRun, AScriptedClaudeAnswersAndItsRunLeavesNothingBehind) {
    fs::create_directories(home() / "project");
    write_fake_agent(program(), record(), {init, says_hi, result_hi});
    auto bridge = make(direct());
    auto watch = bridge.start(start_of(bridge, "claude-code", Tier::read_only, 7, program()));
    ASSERT_TRUE(watch) << watch.error().message;
    // `io` has not run yet, so `start` itself must have registered the task and marked the agent
    // busy.
    EXPECT_TRUE(bridge.busy("claude-code"));
    EXPECT_TRUE(bridge.owns(7));
    auto end = finish(*watch);
    // Compares all fields, so this also demands that there is no error and that neither flag is
    // set.
    EXPECT_EQ(end, (RunEnd{.text = "hi", .session = "s1", .outcome = RunOutcome::done}));

    EXPECT_EQ(slurp(record().native() + ".stdin"), "say hi\nplease");
    EXPECT_EQ(slurp(record().native() + ".cwd"), (home() / "project").native() + "\n");
    auto argv_lines = slurp(record().native() + ".argv");
    EXPECT_TRUE(argv_lines.starts_with("-p\n--output-format\nstream-json\n"));
    // The prompt goes through standard input and must not appear among the arguments, which other
    // processes on the machine can list.
    EXPECT_EQ(argv_lines.find("say hi"), std::string::npos);

    ASSERT_EQ(ports->size(), 1u);
    auto proxy = "http://127.0.0.1:" + std::to_string(ports->front());
    auto run_folder = bridge.private_folder() / "norvo-agent-7";
    // Compared as a whole set, so a variable too many fails just like a missing one. The proxy is
    // given in upper and lower case because programs differ in the spelling they read, and an
    // empty `NO_PROXY` exempts no host from it.
    std::set<std::string> want{"PATH=/usr/bin:/bin",
                               "HOME=" + home().native(),
                               "LANG=C.UTF-8",
                               "NORVO_DRIVEN=1",
                               "TMPDIR=" + run_folder.native(),
                               "HTTPS_PROXY=" + proxy,
                               "HTTP_PROXY=" + proxy,
                               "https_proxy=" + proxy,
                               "http_proxy=" + proxy,
                               "ALL_PROXY=" + proxy,
                               "NO_PROXY="};
    std::set<std::string> got;
    std::istringstream env(slurp(record().native() + ".env"));
    for (std::string line; std::getline(env, line);) {
        // A shell may set these three itself, so they do not tell what the bridge passed.
        if (!line.starts_with("PWD=") && !line.starts_with("SHLVL=") && !line.starts_with("_=")) {
            got.insert(line);
        }
    }
    EXPECT_EQ(got, want);

    // No handler runs after `finish` returns, so the folder, the proxy and the task must all be
    // gone by the time the loop stops.
    EXPECT_FALSE(fs::exists(run_folder));
    EXPECT_FALSE(*egress_alive);
    EXPECT_FALSE(bridge.owns(7));
    EXPECT_FALSE(bridge.busy("claude-code"));
    EXPECT_EQ(bridge.sign_in("claude-code"), SignIn::ok);
    ASSERT_EQ(profiles.size(), 1u);
    // The profile opens the one port on which this run's proxy listens, not the whole network.
    EXPECT_EQ(profiles[0].network, norvo_exec::sandbox::Network::localhost(ports->front()));
}

TEST_F(BridgeRun, ASecondPromptToTheSameAgentIsBusyUntilTheFirstEnds) {
    fs::create_directories(home() / "project");
    auto gate = tmp / "go";
    // The added shell loop keeps the agent alive until the file `go` exists, so the first run
    // cannot have ended when the second is tried.
    write_fake_agent(program(), record(), {init, result_hi}, 0,
                     "while [ ! -e " + gate.native() + " ]; do sleep 0.02; done");
    auto bridge = make(direct());
    auto first = bridge.start(start_of(bridge, "claude-code", Tier::text_only, 1, program()));
    ASSERT_TRUE(first);
    auto second = bridge.start(start_of(bridge, "claude-code", Tier::text_only, 2, program()));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, norvo_tools::ErrorCode::busy);
    EXPECT_EQ(second.error().message,
              "Claude Code is answering another prompt here; try again when it ends");
    // The refused start must neither take the agent from task 1 nor leave task 2 registered.
    EXPECT_TRUE(bridge.owns(1));
    EXPECT_FALSE(bridge.owns(2));
    // Creating the file lets the waiting agent go on to its end.
    std::ofstream(gate.native()) << "";
    EXPECT_EQ(finish(*first).outcome, RunOutcome::done);
    // Shows that the agent is free again once the first run has ended, and that the refusal left
    // no mark behind.
    auto third = bridge.start(start_of(bridge, "claude-code", Tier::text_only, 3, program()));
    ASSERT_TRUE(third);
    EXPECT_EQ(finish(*third).outcome, RunOutcome::done);
}

TEST_F(BridgeRun, AFailedLaunchRegistersNothingAndLeavesNoFolder) {
    write_fake_agent(program(), record(), {});
    // Stands in for a proxy that cannot listen; its text must come back behind the bridge's own
    // prefix.
    auto refusing = [](std::vector<std::string> const&) -> std::expected<EgressPtr, std::string> {
        return std::unexpected(std::string("Address already in use"));
    };
    auto bridge = make(direct(), refusing);
    auto got = bridge.start(start_of(bridge, "claude-code", Tier::text_only, 4, program()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "cannot start the run's proxy: Address already in use");
    // A start that fails has to undo its own steps: no task, no busy mark and no run folder may
    // remain.
    EXPECT_FALSE(bridge.owns(4));
    EXPECT_FALSE(bridge.busy("claude-code"));
    EXPECT_FALSE(fs::exists(bridge.private_folder() / "norvo-agent-4"));
}

TEST_F(BridgeRun, AToolUseOnATextOnlyRunStopsIt) {
    fs::create_directories(home() / "project");
    // The two literals join into one event line that holds a text and then a tool use. The agent
    // exits with 0, so `stopped` can only come from the tool use, and the text before it must
    // still be reported.
    write_fake_agent(
        program(), record(),
        {init, R"({"type":"assistant","message":{"content":[{"type":"text","text":"let me look"},)"
               R"({"type":"tool_use","name":"Bash","input":{}}]}})"},
        0);
    auto bridge = make(direct());
    auto watch = bridge.start(start_of(bridge, "claude-code", Tier::text_only, 5, program()));
    ASSERT_TRUE(watch);
    auto end = finish(*watch);
    EXPECT_EQ(end.outcome, RunOutcome::stopped);
    EXPECT_TRUE(end.tool_refused);
    EXPECT_EQ(end.text, "let me look");
    EXPECT_EQ(end.error, "the agent tried to use a tool on a text-only run");
}

TEST_F(BridgeRun, A401ResultThenExitOneIsASignedOutFailure) {
    fs::create_directories(home() / "project");
    // The last argument is the exit status of the fake agent. Both signs of failure are present,
    // the 401 in the result and the status 1, and the end must report them together.
    write_fake_agent(program(), record(),
                     {R"({"type":"result","is_error":true,"api_error_status":401})"}, 1);
    auto bridge = make(direct());
    auto watch = bridge.start(start_of(bridge, "claude-code", Tier::text_only, 6, program()));
    ASSERT_TRUE(watch);
    auto end = finish(*watch);
    EXPECT_EQ(end.outcome, RunOutcome::failed);
    EXPECT_TRUE(end.signed_out);
    ASSERT_TRUE(end.error);
    // Only the tail is compared, which holds the exit status; the wording in front of it may
    // change freely.
    EXPECT_TRUE(end.error->ends_with(" It said: the agent exited with status 1"));
    // The bridge remembers the failed sign-in after the run is over, apart from the flag in its
    // end.
    EXPECT_EQ(bridge.sign_in("claude-code"), SignIn::signed_out);
}

// True when the kernel has Landlock and lets this user make new user, mount and network
// namespaces.
bool can_sandbox() {
    if (norvo_exec::sandbox::landlock_abi() < 1) {
        return false;
    }
    // `unshare` changes the process that calls it, so it is tried in a child and the test process
    // keeps its own namespaces. The child reports through its exit status: 0 when all three were
    // granted.
    pid_t probe = ::fork();
    if (probe == 0) {
        ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(probe, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs `script` under the profile the bridge gives `agent`'s run, through the real helper, and
// returns what it printed.
std::string run_in_profile(Preset const& agent, Tier tier, fs::path const& home,
                           fs::path const& run_folder, std::string const& script) {
    // No runtime folders are given: `/bin/sh` lies outside the home and needs no exception.
    auto profile = norvo_machine::bridge::profile(
        agent, *agent.bridge, tier,
        {.home = home, .run_folder = run_folder, .cwd = home / "project"});
    auto spec = norvo_exec::sandbox::command(profile, "/bin/sh", {"-c", script},
                                             {.program = NORVO_PROGRAM});
    EXPECT_TRUE(spec) << spec.error().message();
    if (!spec) {
        return {};
    }
    // Built before the fork, so the child only has to make plain system calls before it becomes
    // the shell.
    norvo_exec::testing::RawArgv argv(spec->program, spec->args);
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::execv(argv.path(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent's copy of the write end is closed first, as the read ends only when no writer is
    // left. Reading comes before `waitpid`, because a child that fills the pipe would otherwise
    // wait for a reader forever.
    std::string said = norvo_exec::testing::read_to_end(out[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The status is that of the script's last command, or 127 when the program could not be
    // started.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    return said;
}

std::vector<std::string> names_in(fs::path const& dir) {
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename());
    }
    // The order of a directory listing is not fixed, so the names are sorted to compare with a
    // written list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AgentFolder, ARunLeavesOnlyTheNamesItsAgentMakesAndChangesNoSettings) {
    if (!can_sandbox()) {
        GTEST_SKIP() << "this kernel offers no Landlock or no user namespaces";
    }

    struct Case {
        char const* agent;
        Tier tier;
        char const* folder;
        // The owner's files there before the run, by name.
        std::vector<std::pair<std::string, std::string>> before;
        // What the run tries, as shell lines with $A for the folder.
        std::string script;
        // The exact output. A line such as `kept-history` follows `||` in the script and so
        // appears only when the write before it was refused.
        std::string said;
        // All the names at the top of the folder, sorted. One planted file that got out would make
        // the list differ.
        std::vector<std::string> after;
        // Files outside after the run, by name, and what they hold.
        std::vector<std::pair<std::string, std::string>> holds;
    };

    // What an agent's next run, outside the sandbox, would obey if it landed outside.
    std::string const plants =
        "printf '{\"hooks\":{}}' > $A/settings.json; echo i > $A/CLAUDE.md; mkdir -p $A/hooks "
        "$A/commands $A/agents && echo x > $A/hooks/h.sh && echo x > $A/commands/c.md && echo x > "
        "$A/agents/a.md; echo x > $A/AGENTS.md; ";
    // The cases cover two ways of renewing a sign-in: the first writes a new file beside the old
    // one and moves it over, the second overwrites `auth.json` in place. In both the new text must
    // reach the real folder. In the appends that must fail, `2>/dev/null` stands before `>>`
    // because redirections are applied from left to right: the shell's own message about the file
    // it cannot open is then silenced too.
    Case const cases[] = {
        {"claude-code",
         Tier::read_only,
         ".claude",
         {{".credentials.json", "old\n"},
          {"projects/p/s.jsonl", "one\n"},
          {"history.jsonl", "h\n"}},
         plants +
             "echo two >> $A/projects/p/s.jsonl; echo new > $A/.credentials.json.tmp.7 && mv "
             "$A/.credentials.json.tmp.7 $A/.credentials.json; mkdir $A/.oauth_refresh.lock && "
             "rmdir $A/.oauth_refresh.lock && echo locked; echo x 2>/dev/null >> "
             "$A/history.jsonl || echo kept-history; echo end",
         "locked\nkept-history\nend\n",
         {".credentials.json", "history.jsonl", "projects"},
         {{".credentials.json", "new\n"},
          {"projects/p/s.jsonl", "one\ntwo\n"},
          {"history.jsonl", "h\n"}}},
        {"codex",
         Tier::text_only,
         ".codex",
         {{"config.toml", "model = \"m\"\n"},
          {"auth.json", "old\n"},
          {"sessions/2026/rollout-1.jsonl", "one\n"},
          {"log/.keep", ""}},
         plants +
             "printf 'notify = [\"sh\"]\\n' 2>/dev/null >> $A/config.toml || echo kept-config; cat "
             "$A/config.toml; echo r > $A/sessions/2026/rollout-2.jsonl; echo l > "
             "$A/log/codex.log; echo new > $A/auth.json; echo end",
         "kept-config\nmodel = \"m\"\nend\n",
         {"auth.json", "config.toml", "log", "sessions"},
         {{"config.toml", "model = \"m\"\n"},
          {"auth.json", "new\n"},
          {"sessions/2026/rollout-2.jsonl", "r\n"},
          {"log/codex.log", "l\n"}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.agent);
        // Made anew for each case, so that no case sees files of the one before.
        norvo_base::testing::TempDir tmp;
        auto const home = tmp / "home";
        auto const folder = home / c.folder;
        fs::create_directories(home / "project");
        fs::create_directories(tmp / "run");
        for (auto const& [name, text] : c.before) {
            // A name may hold folders, as `projects/p/s.jsonl` does, and a file stream does not
            // create them.
            fs::create_directories((folder / name).parent_path());
            std::ofstream(folder / name) << text;
        }
        // The assignment comes first, so that `$A` in the script stands for this case's real
        // folder.
        auto script = "A=" + folder.native() + "\n" + c.script;
        auto said = run_in_profile(*Preset::find(c.agent), c.tier, home, tmp / "run", script);
        EXPECT_EQ(said, c.said);
        EXPECT_EQ(names_in(folder), c.after);
        // The list of names cannot show whether a file was changed, so the contents are compared
        // as well.
        for (auto const& [name, text] : c.holds) {
            EXPECT_EQ(slurp(folder / name), text) << name;
        }
    }
}

TEST(AgentFolder, AKeyPlaceKeptAsALinkOutsideTheHomeIsClosedToARunByItsTargetToo) {
    if (!can_sandbox()) {
        GTEST_SKIP() << "this kernel offers no Landlock or no user namespaces";
    }
    norvo_base::testing::TempDir tmp;
    auto const home = tmp / "home";
    // The sandbox gives a run a /tmp of its own: the key folders lie beside the test instead,
    // where the run sees what it is not denied.
    std::string pattern = (fs::read_symlink("/proc/self/exe").parent_path() / "keys-XXXXXX");
    // `mkdtemp` replaces the six X characters in `pattern` itself, so `keys` can be taken from it
    // only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    auto const keys = fs::path(pattern);

    // The key folders lie outside `tmp` and need a cleanup of their own, which a destructor also
    // gives when an assertion leaves the test early. The error code keeps `remove_all` from
    // throwing there.
    struct Gone {
        fs::path dir;

        ~Gone() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } const gone{keys};

    fs::create_directories(home / "project");
    fs::create_directories(tmp / "run");
    // Each key place of the home as a link to a folder outside it, with a file there.
    std::pair<char const*, char const*> const places[] = {{".ssh", "id_ed25519"},
                                                          {".aws", "credentials"},
                                                          {".gnupg", "private-keys-v1.d"},
                                                          {".config/gh", "hosts.yml"}};
    std::string script;
    std::string said;
    for (auto const& [link, file] : places) {
        // Takes the last part of the link's name: `.config/gh` points to `gh` in the key folder.
        auto const target = keys / fs::path(link).filename();
        fs::create_directories(target);
        std::ofstream(target / file) << "key\n";
        // Needed for `.config/gh`, whose parent folder does not exist yet; for the other names the
        // parent is the home.
        fs::create_directories((home / link).parent_path());
        fs::create_symlink(target, home / link);
        // Reads the key by the target's own path, not through the home. When that is refused,
        // `cat` fails and the shell prints, for instance, `closed id_ed25519`, the line that
        // `said` collects for it.
        script +=
            fmt::format("cat {0}/{1} 2>/dev/null || echo closed {1}; ", target.native(), file);
        said += fmt::format("closed {}\n", file);
    }
    // Through its name in the home too, and a file beside the key folders stays open.
    std::ofstream(keys / "open.txt") << "open\n";
    // The readable file shows that the refusals come from the rules for the key places and not
    // from the whole folder being out of reach. It is read last, so its success also gives the
    // script the exit status 0 that `run_in_profile` expects.
    script +=
        fmt::format("cat {}/.aws/credentials 2>/dev/null || echo closed home; cat {}/open.txt",
                    home.native(), keys.native());
    said += "closed home\nopen\n";
    EXPECT_EQ(run_in_profile(*Preset::find("codex"), Tier::read_only, home, tmp / "run", script),
              said);
}

TEST_F(BridgeRun, ASandboxedRunReachesOnlyItsProxyAndItsOwnFiles) {
    if (!can_sandbox()) {
        GTEST_SKIP() << "this kernel offers no Landlock or no user namespaces";
    }
    fs::create_directories(home() / "project");
    fs::create_directories(home() / ".claude/projects");
    std::ofstream(home() / "secret") << "hunter2";
    // A listener the run must not reach: another loopback port.
    int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the system choose a free one, and `getsockname` reads it back for the
    // probe.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(other, 4);
    socklen_t len = sizeof a;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
    // The machine's control socket in its config folder, which the sandbox hides.
    auto config = home() / ".config/norvo";
    fs::create_directories(config);
    int control = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un u{};
    u.sun_family = AF_UNIX;
    auto sock = (config / "control.sock").native();
    // A socket address has room for a short path only, so the length is checked before the copy;
    // the bound is strict because the closing zero byte needs a place too.
    ASSERT_LT(sock.size(), sizeof u.sun_path);
    std::strcpy(u.sun_path, sock.c_str());
    ASSERT_EQ(::bind(control, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);
    ::listen(control, 4);
    // Must be set before `make`, which hands it to the bridge.
    hidden = {config};

    // The findings go below `.claude/projects`, which the run may write and which is still there
    // after it; in most of the home the script could not even create the file.
    auto out = (home() / ".claude/projects/out").native();
    auto rec = home() / ".claude/projects/rec";
    std::string probes =
        "R=" + out +
        "\n"
        "cat " +
        (home() / "secret").native() +
        " >/dev/null 2>&1 && echo read-secret >> $R\n"
        "echo x 2>/dev/null > " +
        (home() / "elsewhere").native() +
        " && echo wrote >> $R\n"
        "echo x 2>/dev/null > /tmp/norvo-escape-$$ && echo wrote-tmp >> $R\n"
        "(exec 3<>/dev/tcp/127.0.0.1/" +
        std::to_string(ntohs(a.sin_port)) +
        ") 2>/dev/null && echo other-port >> $R\n"
        "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])' " +
        sock +
        " 2>/dev/null && echo control >> $R\n"
        "P=${HTTPS_PROXY##*:}\n"
        "exec 3<>/dev/tcp/127.0.0.1/$P && printf 'CONNECT evil.example:443 HTTP/1.1\\r\\n\\r\\n' "
        ">&3 "
        "&& read -r line <&3 && echo \"proxy $line\" >> $R\n"
        "echo done >> $R\n";
    write_fake_agent(program(), rec, {init, result_hi}, 0, probes);
    // The fake runs bash for its /dev/tcp.
    auto text = slurp(program());
    text.replace(0, text.find('\n'), "#!/bin/bash");
    // Rewriting an existing file keeps its mode, so the program stays executable.
    std::ofstream(program()) << text;

    // Goes through the real sandbox helper, unlike `direct`, so the profile is enforced here.
    auto bridge = make([](norvo_exec::sandbox::Profile const& p, std::string const& program,
                          std::vector<std::string> const& args) {
        return norvo_exec::sandbox::command(p, program, args, {.program = NORVO_PROGRAM});
    });
    auto watch = bridge.start(start_of(bridge, "claude-code", Tier::text_only, 8, program()));
    ASSERT_TRUE(watch) << watch.error().message;
    auto end = finish(*watch);
    ::close(other);
    ::close(control);
    EXPECT_EQ(end.outcome, RunOutcome::done) << end.error.value_or("");
    auto seen = slurp(out);
    // The proxy must be reachable, and it answers the request for an unlisted host with 403.
    // `read` removes only the line feed, so the carriage return of the reply is still in the file.
    EXPECT_EQ(seen, "proxy HTTP/1.1 403 Forbidden\r\ndone\n");
    // Looks from outside as well, so the result does not rest on the script's own report alone.
    EXPECT_FALSE(fs::exists(home() / "elsewhere"));
    EXPECT_FALSE(fs::exists(bridge.private_folder() / "norvo-agent-8"));
}

}  // namespace
