/*
 * Runs shell scripts as agents inside a real Dock and checks what reaches its event sink, its log
 * and its answers. A test sets a script with agent(), then calls open(), whose session output
 * arrives at the sink on the fixture; the sink stores it in Received under a mutex, wakes waiters
 * and hands the bytes back. Tests block on Received::wait until the text or exit they need has
 * come, so they don't depend on how output is split into events. Where timing matters, the script
 * prints "ready" first, and the test acts after seeing it. Command lines, folder rules and the log
 * writer are also tested directly, without a session.
 */
#include "app/host/dock.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "app/host/intake.hpp"
#include "app/host/tests/support/fake_system.hpp"
#include "app/host/tests/support/recording_proxy.hpp"
#include "base/std_base64.hpp"
#include "base/testing/temp_dir.hpp"
#include "platform/sys.hpp"

namespace norvo_app_host {
namespace {

namespace la = norvo_local_api;
namespace fs = std::filesystem;
using norvo_agent_catalog::installed::Installed;

/// Every agent is "installed" at the one script path the test names.
class FakeAgents final : public InstalledAgents {
public:
    // Empty means not installed, so a test that never calls agent() gets not_installed from
    // open().
    std::optional<std::string> path;
    // Counts looks that asked for a fresh search; cached looks leave it alone. Atomic, so it can
    // be read whatever thread the look runs on.
    std::atomic<int> fresh_looks{0};

    Look look(norvo_agent_catalog::Preset const&, bool fresh) override {
        fresh_looks += fresh ? 1 : 0;
        if (!path) {
            return std::nullopt;
        }
        return Installed{.path = *path, .real = *path};
    }
};

/// What the sink received, per session; output is handed back at once.
struct Received {
    // Guards the fields below, which the sink fills while the test thread reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint32_t, std::string> output;
    std::map<std::uint32_t, std::optional<std::int32_t>> exits;
    std::vector<std::string> events;

    // Gives up after 30 seconds and returns false. The predicate runs with the mutex held, so it
    // must read the fields directly: calling output() from it would lock the same non-recursive
    // mutex twice.
    bool wait(std::function<bool()> done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), done);
    }
};

// The dock is declared last, so the fixture lets go of it before the members its callbacks reach
// through the captured this pointer.
struct Fixture {
    norvo_base::testing::TempDir dir;
    std::shared_ptr<FakeAgents> agents = std::make_shared<FakeAgents>();
    testing::FakeRunner runner;
    Received got;
    // Compared for equality with the folder asked about, so an entry doesn't cover the folders
    // beneath it.
    std::vector<fs::path> refused;
    FolderPolicy rule;  // when set, in place of `refused`
    std::shared_ptr<Dock> dock;

    explicit Fixture(std::vector<std::string> env = {},
                     std::chrono::milliseconds close_delay = std::chrono::milliseconds(3000),
                     std::size_t kept_output = 256 * 1024) {
        // The login shell: drops -l -i -c and runs the command line with sh.
        auto shell = dir.write("shell", "#!/bin/sh\nshift 3\nexec /bin/sh -c \"$1\"\n");
        // The script is run as a program, so it needs the execute bit; the agent scripts get it
        // for the same reason.
        fs::permissions(shell, fs::perms::owner_all);
        fs::create_directory(dir / "home");
        // Lets the scripts find stty, cat and sleep whatever environment the test itself was
        // started with.
        env.push_back("PATH=/usr/bin:/bin");
        DockSettings settings{.log = dir / "dock.log",
                              .home = dir / "home",
                              .shell = shell.string(),
                              .environment = env,
                              .close_delay = close_delay,
                              .kept_output_bytes = kept_output};
        std::weak_ptr<Dock> weak;
        dock = Dock::create(
            settings,
            [this](la::DockEvent const& e, std::size_t bytes, std::uint64_t at) {
                std::uint32_t id = 0;
                {
                    // The lock ends with this block, so waking the waiters and calling back into
                    // the dock both happen without it.
                    std::lock_guard lock(got.mutex);
                    got.events.push_back(dock::event_json(e, at));
                    if (auto* d = std::get_if<la::DockData>(&e)) {
                        id = d->id;
                        // Each chunk starts where the ones before it ended.
                        EXPECT_EQ(at, got.output[d->id].size());
                        // Appended after the offset check, so the size compared there is the total
                        // before this chunk. Data that is not valid base64 makes value() throw.
                        got.output[d->id] += norvo_base::std_unb64(d->data).value();
                    } else {
                        auto const& x = std::get<la::DockExit>(e);
                        // The code is empty when a signal ended the session, so an entry holding
                        // no code still means the exit has arrived.
                        got.exits[x.id] = x.code;
                    }
                }
                got.changed.notify_all();
                // An event that carries no bytes has nothing to give back, and for an exit the id
                // above is still 0.
                if (bytes != 0) {
                    dock->returned(id, bytes);
                }
            },
            agents,
            [this](fs::path const& folder) {
                // Read on every call, so a test can set the rule after the dock has been built.
                if (rule) {
                    return rule(folder);
                }
                return std::find(refused.begin(), refused.end(), folder) == refused.end();
            },
            runner);
    }

    // Writes an executable script and makes it the program of every agent. Call it before open(),
    // since the look reads the path then; a second call replaces the first script for later
    // sessions.
    std::string agent(std::string const& body, std::string const& name = "agent") {
        auto p = dir.write(name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(p, fs::perms::owner_all);
        agents->path = p.string();
        return p.string();
    }

    // A refusal marks the test failed but doesn't stop it: the caller goes on with a default
    // answer. Tests that expect a refusal call the dock directly.
    la::answer::dock::DockOpened open(std::string client = "opencode", std::uint16_t cols = 80,
                                      std::uint16_t rows = 24,
                                      std::optional<std::string> cwd = std::nullopt) {
        auto r = dock->open(la::DockOpenParams{client, cols, rows, cwd});
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r.value_or(la::answer::dock::DockOpened{});
    }

    // Tests for the entry rather than its value, because a session killed by a signal has an entry
    // with no code. A timeout also returns empty, but has failed the test by then.
    std::optional<std::int32_t> wait_exit(std::uint32_t id) {
        EXPECT_TRUE(got.wait([&] { return got.exits.contains(id); }));
        std::lock_guard lock(got.mutex);
        return got.exits[id];
    }

    // Returns a copy made under the lock, so the caller can search it while more output arrives.
    std::string output(std::uint32_t id) {
        std::lock_guard lock(got.mutex);
        return got.output[id];
    }

    std::string log() { return norvo_platform::sys::read_file(dir / "dock.log").value_or(""); }
};

TEST(DockLaunch, QuotingAndTheCommandLine) {
    EXPECT_EQ(dock::launch::quoted("a b"), "'a b'");
    // A single quote can't be escaped inside single quotes, so the quoting closes, adds \' and
    // opens again: it's becomes 'it'\''s'.
    EXPECT_EQ(dock::launch::quoted("it's"), "'it'\\''s'");
    auto const* claude = norvo_agent_catalog::Preset::find("claude-code");
    ASSERT_NE(claude, nullptr);
    // on_path is not set here, so the program's own folder is put in front of PATH before the
    // exec.
    auto line = dock::launch::command_line(*claude, Installed{.path = "/opt/x/claude"});
    EXPECT_TRUE(line.starts_with("PATH='/opt/x':\"$PATH\" exec '/opt/x/claude'")) << line;
    EXPECT_TRUE(line.ends_with(std::string(claude->unattended_args.back()))) << line;
    // With on_path set, the PATH prefix is left out and the line is just the exec.
    EXPECT_EQ(dock::launch::command_line(*norvo_agent_catalog::Preset::find("opencode"),
                                         Installed{.path = "/b/oc", .on_path = true}),
              "exec '/b/oc'");
    // The match is narrower than the CLAUDE_ start: CLAUDE_CODE_ENTRYPOINT goes but CLAUDE_X
    // stays. TERM is replaced rather than doubled, and the two terminal variables come last.
    auto env = dock::launch::child_environment(
        {"CLAUDECODE=1", "CLAUDE_CODE_ENTRYPOINT=x", "CLAUDE_X=keep", "TERM=dumb", "HOME=/h"});
    EXPECT_EQ(env, (std::vector<std::string>{"CLAUDE_X=keep", "HOME=/h", "TERM=xterm-256color",
                                             "COLORTERM=truecolor"}));
}

TEST(Dock, SizesAreClampedOnTheTerminal) {
    Fixture f;
    f.agent("stty size");
    // Both ends of the range in one call: 5000 columns become 1000 and 0 rows become 1. stty
    // prints rows first, hence "1 1000" below.
    auto opened = f.open("opencode", 5000, 0);
    EXPECT_EQ(opened.id, 1u);
    EXPECT_EQ(f.wait_exit(opened.id), 0);
    EXPECT_NE(f.output(opened.id).find("1 1000"), std::string::npos) << f.output(opened.id);
}

TEST(Dock, TheChildEnvironment) {
    Fixture f({"CLAUDECODE=1", "CLAUDE_CODE_SSE_PORT=9", "TERM=dumb"});
    // The :-none form prints none for a variable that is unset or empty, so a removed variable
    // shows up as text that can be searched for.
    f.agent(R"(echo "T=$TERM C=$COLORTERM A=${CLAUDECODE:-none} B=${CLAUDE_CODE_SSE_PORT:-none}")");
    auto opened = f.open();
    f.wait_exit(opened.id);
    EXPECT_NE(f.output(opened.id).find("T=xterm-256color C=truecolor A=none B=none"),
              std::string::npos)
        << f.output(opened.id);
}

TEST(Dock, AProgramPathWithAQuoteRunsAndExitsAreLogged) {
    Fixture f;
    // The quote in the folder name takes the quoting through a real shell: were it wrong, the
    // script would not run and "ran" would be missing.
    fs::create_directory(f.dir / "it's here");
    f.agent("echo ran; exit 3", "it's here/agent");
    // Stored in canonical form because the fixture's check is plain equality, and another spelling
    // of the same folder would slip past it.
    f.refused.push_back(fs::canonical(f.dir.path()));
    auto opened = f.open("claude-code", 80, 24, f.dir.path().string());
    // A refused folder counts as missing: the session starts at home.
    EXPECT_EQ(opened.cwd, (f.dir / "home").string());
    EXPECT_EQ(f.wait_exit(opened.id), 3);
    EXPECT_NE(f.output(opened.id).find("ran"), std::string::npos);
    std::string log = f.log();
    EXPECT_NE(log.find(" open id=1 agent=claude-code mode=unattended cwd=" +
                       (f.dir / "home").string() + "\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" exit id=1 code=3\n"), std::string::npos) << log;
    // The exit's "at" is the length of all the session's output.
    auto const length = f.output(opened.id).size();
    // Taken after the length has been read, since output() locks this same mutex and would
    // deadlock under it.
    std::lock_guard lock(f.got.mutex);
    EXPECT_EQ(f.got.events.back(),
              fmt::format(R"({{"event":"dock.exit","id":1,"code":3,"at":{}}})", length));
}

TEST(Dock, AFolderWithALineBreakCountsAsMissing) {
    Fixture f;
    // The folder exists and no rule refuses it, so the line break alone sends the session home.
    // The log's open line carries the folder, and such a name would split that line in two.
    fs::create_directory(f.dir / "a\nb");
    f.agent("exit 0");
    auto opened = f.open("opencode", 80, 24, (f.dir / "a\nb").string());
    EXPECT_EQ(opened.cwd, (f.dir / "home").string());
    f.wait_exit(opened.id);
}

// The machine's path rules on a temporary home, from the machine folder's ceiling.json.
TEST(DockFolders, TheMachineRulesReadTheCeiling) {
    norvo_base::testing::TempDir dir;
    auto const home = dir / "home";
    // The config folder lies inside home, which lets the .norvo case show that it is refused
    // although home itself is allowed.
    auto const config = dir / "home" / ".norvo";
    for (auto const* sub : {"work/app", "other", ".ssh/keys", ".config/gh", ".config/editor"}) {
        fs::create_directories(home / sub);
    }
    fs::create_directories(config);

    struct Case {
        // Empty runs the case with no ceiling file at all, which differs from a file that can't be
        // understood.
        std::optional<std::string> ceiling;
        std::string folder;  // under home
        bool allowed;
    };

    // With no file, ordinary folders are allowed and secret ones refused; under .config that means
    // gh but not editor. A roots list narrows this to what lies beneath it, so home itself is
    // refused when the root is ~/work. Roots of the wrong type or broken JSON refuse even "other",
    // so a damaged file never widens access to what no file would allow.
    std::vector<Case> const cases = {
        {std::nullopt, "other", true},
        {std::nullopt, "", true},
        {std::nullopt, ".ssh/keys", false},
        {std::nullopt, ".config/gh", false},
        {std::nullopt, ".config/editor", true},
        {std::nullopt, ".norvo", false},
        {R"({"secrets": true})", ".ssh/keys", true},
        {R"({"roots": ["~/work"]})", "work/app", true},
        {R"({"roots": ["~/work"]})", "other", false},
        {R"({"roots": ["~/work"]})", "", false},
        {R"({"roots": ["~"], "secrets": false})", ".ssh", false},
        {R"({"roots": 3})", "other", false},
        {"{", "other", false},
    };
    for (auto const& c : cases) {
        std::error_code ignored;
        // Clears the file left by the case before, or a case without a ceiling would run under the
        // previous one.
        fs::remove(config / "ceiling.json", ignored);
        if (c.ceiling) {
            dir.write("home/.norvo/ceiling.json", *c.ceiling);
        }
        // Built again for each case, after the file is in place, so the result doesn't depend on
        // when the policy reads it.
        auto policy = machine_folders(config, home);
        EXPECT_EQ(policy(fs::canonical(home / c.folder)), c.allowed)
            << c.ceiling.value_or("(none)") << " " << c.folder;
    }
}

TEST(Dock, AFolderTheCeilingRefusesStartsAtHome) {
    Fixture f;
    fs::create_directories(f.dir / "home" / "work");
    fs::create_directories(f.dir / "home" / "other");
    f.dir.write("cfg/ceiling.json", R"({"roots": ["~/work"]})");
    // The fixture's dock already exists, but its folder callback looks at the rule on each call,
    // so this takes effect for the opens below.
    f.rule = machine_folders(f.dir / "cfg", f.dir / "home");
    f.agent("exit 0");
    auto inside = f.open("opencode", 80, 24, (f.dir / "home" / "work").string());
    EXPECT_EQ(inside.cwd, fs::canonical(f.dir / "home" / "work").string());
    auto outside = f.open("opencode", 80, 24, (f.dir / "home" / "other").string());
    EXPECT_EQ(outside.cwd, (f.dir / "home").string());
    f.wait_exit(inside.id);
    f.wait_exit(outside.id);
}

TEST(Dock, CloseKillsAShellThatIgnoresTheHangUp) {
    // A short close delay keeps the wait between the hang-up and the kill to 50 ms instead of the
    // default 3 seconds.
    Fixture f({}, std::chrono::milliseconds(50));
    f.agent("trap '' HUP; echo ready; while :; do sleep 1; done");
    auto opened = f.open();
    // The script prints "ready" after setting its trap. Closing earlier could let the hang-up
    // itself end the shell, and the kill would go untested.
    ASSERT_TRUE(
        f.got.wait([&] { return f.got.output[opened.id].find("ready") != std::string::npos; }));
    f.dock->close(opened.id);
    // No exit code means a signal ended the shell, which the log writes as code=signal.
    EXPECT_EQ(f.wait_exit(opened.id), std::nullopt);
    EXPECT_NE(f.log().find(" close id=1\n"), std::string::npos);
    EXPECT_NE(f.log().find(" exit id=1 code=signal\n"), std::string::npos);
    // A closed session is gone for every later call.
    EXPECT_EQ(f.dock->write({opened.id, "x"}).error().code, la::IpcCode::no_session);
}

TEST(Dock, WritesPostedBackToBackArriveInOrder) {
    Fixture f;
    // Echo is turned off so that the letters come back once, from cat, and not also from the
    // terminal.
    f.agent("stty -echo; echo ready; exec cat");
    auto opened = f.open();
    ASSERT_TRUE(
        f.got.wait([&] { return f.got.output[opened.id].find("ready") != std::string::npos; }));
    // A write's reply may come after the echo of what it wrote: both are waited for.
    int ok = 0;
    // Takes the mutex that wait() holds while testing its predicate, so the count and the output
    // are read together and no wake-up is lost.
    auto const count = [&](la::Reply r) {
        {
            std::lock_guard lock(f.got.mutex);
            ok += r.is_ok();
        }
        f.got.changed.notify_all();
    };
    for (char c = 'a'; c <= 'z'; ++c) {
        f.dock->write_ordered({opened.id, std::string(1, c)}, count);
    }
    // The terminal passes input on by the line, so cat sees nothing until this newline. It is also
    // the 27th write, after the 26 letters.
    f.dock->write_ordered({opened.id, "\n"}, count);
    ASSERT_TRUE(f.got.wait([&] {
        return f.got.output[opened.id].find("abcdefghijklmnopqrstuvwxyz") != std::string::npos &&
               ok == 27;
    })) << ok
        << " writes answered";
    f.dock->close(opened.id);
    f.wait_exit(opened.id);
}

TEST(Dock, ThePageChannelQueuesWritesWithoutAWorker) {
    Fixture f;
    f.agent("stty -echo; echo ready; exec cat");
    auto opened = f.open();
    ASSERT_TRUE(
        f.got.wait([&] { return f.got.output[opened.id].find("ready") != std::string::npos; }));
    auto proxy = std::make_shared<testing::RecordingProxy>();
    std::ostringstream log;
    auto dock = f.dock;
    // The function for starting workers fails the test if called, so a write can be answered only
    // through the last argument, which hands it to the dock's queue.
    ipc::Intake intake(
        proxy, [](la::Call) { return la::Reply::empty(); }, log,
        [](std::function<void()>) -> bool {
            ADD_FAILURE() << "no worker for a dock write";
            return false;
        },
        [dock](la::Call& call, std::function<void(la::Reply)> done) {
            return Dock::take_write(dock, call, std::move(done));
        });
    // Sends x, y and z under ids 10 to 12; the session id is written as 1 because this is the
    // first session of a new dock.
    for (int i = 0; i < 3; ++i) {
        intake.handle(R"({"kind":"rpc","method":"dock.write","id":)" + std::to_string(10 + i) +
                      R"(,"params":{"id":1,"data":")" + std::string(1, char('x' + i)) + R"("}})");
    }
    // Inside the raw string \n is a JSON escape, so the dock gets a real newline, which releases
    // the line to cat. This makes the fourth reply waited for below.
    intake.handle(R"({"kind":"rpc","method":"dock.write","id":13,"params":{"id":1,"data":"\n"}})");
    auto events = proxy->wait_for(4);
    EXPECT_EQ(std::get<ev::Script>(events[0]).text, R"(window.__reply(10,{"ok":{}}))");
    ASSERT_TRUE(
        f.got.wait([&] { return f.got.output[opened.id].find("xyz") != std::string::npos; }));
    f.dock->close(opened.id);
    f.wait_exit(opened.id);
}

TEST(Dock, AWriteBlockedOnAStoppedAgentLeavesTheTableFree) {
    Fixture f;
    f.agent("stty -echo raw; echo ready; exec cat > /dev/null");
    auto opened = f.open();
    ASSERT_TRUE(
        f.got.wait([&] { return f.got.output[opened.id].find("ready") != std::string::npos; }));
    // A negative number makes kill() signal the whole process group, so the shell and whatever it
    // has started stop together.
    auto group = f.dock->group_of(opened.id);
    ASSERT_TRUE(group);
    ::kill(-*group, SIGSTOP);
    std::atomic<bool> written{false};
    // One MiB is far more than a terminal buffers, so the write can't finish while nothing reads.
    // Raw mode matters too: the data has no line ends, and cat should get it as it comes.
    f.dock->write_ordered({opened.id, std::string(1 << 20, 'x')},
                          [&](la::Reply r) { written = r.is_ok(); });
    // The writer is stuck on the full terminal, yet the table serves other calls.
    EXPECT_TRUE(f.dock->resize(opened.id, 100, 30));
    EXPECT_TRUE(f.dock->table_lock_free());
    EXPECT_FALSE(written.load());
    ::kill(-*group, SIGCONT);
    // The reply callback holds this local by reference, so the test must not leave its scope while
    // the write is pending.
    while (!written.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    f.dock->close(opened.id);
    f.wait_exit(opened.id);
}

// A page that loads while a session runs finds it in the presets' answer, with the session's
// latest output (from a line's start, within the kept size) and the offset just past it, which
// is where the next event's output begins; an ended session is not listed.
TEST(Dock, APageThatComesBackFindsTheRunningSessionWithItsLatestOutput) {
    // Keeps 200 bytes. The 40 numbered lines take at least 310 (10 of 7 and 30 of 8), so "first"
    // must have dropped out by the first check. The two reads in the script hold the session open
    // between checks.
    Fixture f({}, std::chrono::milliseconds(3000), 200);
    f.agent(
        "echo first; i=0; while [ $i -lt 40 ]; do echo \"line $i\"; i=$((i+1)); done\n"
        "read x; echo \"got $x\"; read y");
    auto opened = f.open();
    ASSERT_TRUE(
        f.got.wait([&] { return f.got.output[opened.id].find("line 39") != std::string::npos; }));

    auto check = [&](std::string_view last) {
        SCOPED_TRACE(last);
        // Set back to zero for each check, because opening the session may have counted a look of
        // its own.
        f.agents->fresh_looks = 0;
        auto answer = f.dock->presets();
        EXPECT_EQ(f.agents->fresh_looks, 1) << "one fresh look for all presets";
        ASSERT_EQ(answer.sessions.size(), 1u);
        auto const& s = answer.sessions[0];
        EXPECT_EQ(s.id, opened.id);
        EXPECT_EQ(s.clientId, "opencode");
        EXPECT_EQ(s.label, "OpenCode");
        EXPECT_EQ(s.cwd, opened.cwd);
        EXPECT_GT(s.started, 0u);
        auto const whole = f.output(opened.id);
        auto const kept = norvo_base::std_unb64(s.output).value();
        // The end offset counts everything the session has printed, not just the kept part, so it
        // matches the "at" of the next event.
        EXPECT_EQ(s.end, whole.size());
        EXPECT_LE(kept.size(), 200u);
        EXPECT_TRUE(whole.ends_with(kept)) << kept;
        // Looks at the byte just before the kept part: a newline there proves that the cut fell
        // between two lines. Output has been dropped by now, so that byte exists.
        EXPECT_EQ(whole[whole.size() - kept.size() - 1], '\n') << kept;
        EXPECT_NE(kept.find(last), std::string::npos) << kept;
        EXPECT_EQ(kept.find("first"), std::string::npos) << kept;
    };
    check("line 39");
    // Sends a carriage return, as the Enter key does; the terminal turns it into the newline that
    // read waits for.
    ASSERT_TRUE(f.dock->write({opened.id, "hello\r"}));
    ASSERT_TRUE(
        f.got.wait([&] { return f.got.output[opened.id].find("got hello") != std::string::npos; }));
    check("got hello");

    ASSERT_TRUE(f.dock->write({opened.id, "bye\r"}));
    f.wait_exit(opened.id);
    EXPECT_TRUE(f.dock->presets().sessions.empty());
    EXPECT_EQ(f.dock->running(), 0u);
}

TEST(Dock, Refusals) {
    Fixture f;
    EXPECT_EQ(f.dock->open({"nope", 80, 24, {}}).error().message, "unknown agent nope");
    // No script has been set yet, so this known agent counts as missing.
    auto missing = f.dock->open({"opencode", 80, 24, {}});
    EXPECT_EQ(missing.error().code, la::IpcCode::not_installed);
    // With an agent installed, the pause is what remains to refuse the next open.
    f.agent("exit 0");
    f.dock->set_paused(true);
    EXPECT_EQ(f.dock->open({"opencode", 80, 24, {}}).error().code, la::IpcCode::paused);
    EXPECT_TRUE(f.dock->presets().paused);
    EXPECT_EQ(f.dock->presets().presets.size(), 17u);
    // An id that was never opened gets the same answer as a session that has ended.
    EXPECT_EQ(f.dock->write({7, ""}).error().message, "That session has ended.");
    // The clipboard program goes through the fake runner, which records the call. The text travels
    // as input, not among the arguments.
    ASSERT_TRUE(f.dock->copy_install({"claude-code"}));
    auto runs = f.runner.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].program, "/usr/bin/xclip");
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-selection", "clipboard", "-in"}));
    EXPECT_TRUE(runs[0].input.has_value());
}

TEST(DockNote, AppendsToItsOwnFileAndNeverThroughALink) {
    norvo_base::testing::TempDir tmp;
    auto const log = tmp / "dock.log";
    auto const victim = tmp / "victim";
    auto read = [](fs::path const& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    dock::note(log, "one");
    EXPECT_NE(read(log).find(" one\n"), std::string::npos);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(norvo_platform::sys::lstat(log)->st_mode & 0777, 0600u);

    // The two links need different checks: a hard link looks like a regular file, so refusing
    // symbolic links alone would still write into the victim.
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard link" : "symbolic link");
        // Removes the name only, so in the second round the victim survives the loss of its hard
        // link.
        fs::remove(log);
        std::ofstream(victim, std::ios::trunc) << "keep\n";
        if (hard) {
            fs::create_hard_link(victim, log);
        } else {
            fs::create_symlink(victim, log);
        }
        dock::note(log, "two");
        EXPECT_EQ(read(victim), "keep\n");
    }
}

}  // namespace
}  // namespace norvo_app_host
