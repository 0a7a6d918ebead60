// Nothing outlives its run: a command that leaves a child of its own session behind, run over
// the link by a running `norvo run`, leaves no process after its answer, after a cancel and
// after the service stops, and an agent run's helper of its own session goes with its cancel;
// held with the service as subreaper, and in a cgroup of its own when the service sits in a
// delegated cgroup (made here as systemd would for `Delegate=yes`).
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "e2e/support/agent_program.hpp"
#include "e2e/support/fake_server.hpp"
#include "e2e/support/journey.hpp"
#include "platform/proc_text.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

std::string js(std::string_view text) { return json::serialize(json::value(text)); }

// Whether a process of that id exists, a zombie included.
bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The cgroup v2 hierarchy's mount point, when this machine has one we may make folders in.
std::optional<fs::path> cgroup_mount() {
    std::ifstream in("/proc/self/mountinfo");
    std::string const text{std::istreambuf_iterator<char>(in), {}};
    for (auto const& mount : norvo_platform::proc::parse_mountinfo(text)) {
        if (mount.fstype == "cgroup2" && mount.root == "/" &&
            ::access(mount.mount_point.c_str(), W_OK) == 0) {
            return fs::path(mount.mount_point);
        }
    }
    return std::nullopt;
}

enum class Mode { subreaper, cgroup };

class Trees : public norvo_e2e::Journey, public testing::WithParamInterface<Mode> {
protected:
    void SetUp() override {
        ca_file = owner.write("server-ca.pem", server.ca_pem());
        watch("messages the server received", [this] { return link ? link->record() : ""; });
        auto set = norvo({"config", "set", "server", server.url()});
        ASSERT_EQ(set.status, 0) << set.err;
    }

    void TearDown() override {
        norvo_e2e::Journey::TearDown();
        if (!folder.empty()) {
            std::error_code ec;
            for (auto const& e : fs::directory_iterator(folder, ec)) {
                if (e.is_directory()) {
                    ::rmdir(e.path().c_str());
                }
            }
            ::rmdir(folder.c_str());
        }
    }

    // Starts `norvo run` as the mode asks and brings its link up.
    void start_machine() {
        std::vector<std::string> run = {norvo_e2e::program("norvo").string(), "run", "--ca-file",
                                        ca_file.string()};
        if (GetParam() == Mode::subreaper) {
            machine = &start({.program = run[0],
                              .args = std::vector<std::string>(run.begin() + 1, run.end()),
                              .label = "norvo-run"});
        } else {
            // Systemd's part for a unit with `Delegate=yes`: a folder of the service's own,
            // given to its user and marked delegated, with the service started inside it.
            auto mount = cgroup_mount();
            if (!mount || ::geteuid() != 0) {
                GTEST_SKIP() << "no cgroup v2 hierarchy this test may make a folder in";
            }
            folder = *mount / fmt::format("norvo-e2e-{}", ::getpid());
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
            for (auto const* name : {".", "cgroup.procs", "cgroup.subtree_control"}) {
                ASSERT_EQ(::chown((folder / name).c_str(), owner.uid(), owner.uid()), 0) << name;
            }
            ASSERT_EQ(::setxattr(folder.c_str(), "user.delegate", "1", 1, 0), 0);
            auto fifo = owner.home() / "go";
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
            ::chmod(fifo.c_str(), 0666);
            std::string line = "read go < " + fifo.string() + "; exec";
            for (auto const& word : run) {
                line += " '" + word + "'";
            }
            machine = &start({.program = "/bin/sh", .args = {"-c", line}, .label = "norvo-run"});
            std::ofstream(folder / "cgroup.procs") << machine->pid() << "\n";
            std::ofstream(fifo) << "go\n";
        }
        // A link the machine drops before it is up is followed by the next: it dials again
        // when what it announces changes.
        for (std::uint64_t epoch = 5;; ++epoch) {
            link = server.accept(norvo_e2e::generous);
            ASSERT_TRUE(link) << "no link came";
            if (link->welcome(server.url(), epoch) && link->next("Paused")) {
                return;
            }
            ASSERT_TRUE(link->closed()) << "the link did not come up";
        }
    }

    norvo_wire::Call agent_call(std::string tool, std::string payload,
                                std::optional<std::uint64_t> task) {
        return {.tool = std::move(tool),
                .caller = {.token = 7, .author = "e2e-agent"},
                .grant = {"agent"},
                .payload = std::move(payload),
                .task = task};
    }

    norvo_wire::Call exec_call(std::string command) {
        return {.tool = "exec_run",
                .caller = {.token = 7, .author = "e2e-agent"},
                .grant = {"exec"},
                .payload = fmt::format(R"({{"command":{}}})", js(command))};
    }

    // The id of the sleeper the command wrote to `pid_file`, once it did.
    pid_t sleeper(fs::path const& pid_file) {
        pid_t pid = 0;
        EXPECT_TRUE(norvo_e2e::wait_until([&] {
            auto text = norvo_e2e::read_text(pid_file);
            if (text.find('\n') == std::string::npos) {
                return false;
            }
            pid = static_cast<pid_t>(std::stol(text));
            return true;
        })) << "the command wrote no pid to "
            << pid_file;
        return pid;
    }

    // In the cgroup mode the sleeper sits in a run's cgroup below the service's folder.
    void expect_held(pid_t pid) {
        if (GetParam() == Mode::cgroup) {
            auto cgroups = norvo_e2e::read_text(fmt::format("/proc/{}/cgroup", pid));
            EXPECT_NE(cgroups.find(folder.filename().string() + "/run-"), std::string::npos)
                << cgroups;
        }
    }

    // A command that leaves a sleeper in a session of its own, holding the output open, and
    // writes the sleeper's id to `pid_file`.
    std::string escape(fs::path const& pid_file, std::string_view then) {
        return fmt::format("setsid sleep 600 & echo $! > {}; {}", pid_file.string(), then);
    }

    norvo_e2e::FakeServer server;
    fs::path ca_file;
    fs::path folder;
    norvo_e2e::Process* machine = nullptr;
    std::unique_ptr<norvo_e2e::Link> link;
};

TEST_P(Trees, ACommandLeavesNoProcessAfterItsAnswerACancelOrTheServiceStopping) {
    start_machine();
    if (IsSkipped()) {
        return;
    }

    // Answered once the leader exited and its output drained: done, not timed out.
    auto answered_pid = owner.home() / "answered.pid";
    auto answer = link->call(201, exec_call(escape(answered_pid, "echo hi")));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->outcome.value_or(""), "ok") << answer->payload;
    auto ok = json::parse(answer->payload).at("ok").as_object();
    EXPECT_EQ(json::serialize(ok.at("stdout")), js("hi\n"));
    EXPECT_EQ(json::serialize(ok.at("exit_code")), "0");
    EXPECT_EQ(json::serialize(ok.at("timed_out")), "false");
    auto left = sleeper(answered_pid);
    ASSERT_GT(left, 0);
    EXPECT_TRUE(norvo_e2e::wait_until([&] { return !exists(left); }))
        << "the sleeper outlived the answer";

    // A cancel ends the whole run.
    auto cancelled_pid = owner.home() / "cancelled.pid";
    ASSERT_TRUE(link->send(
        {.epoch = link->epoch, .id = 202, .body = exec_call(escape(cancelled_pid, "sleep 600"))}));
    auto running = sleeper(cancelled_pid);
    ASSERT_GT(running, 0);
    expect_held(running);
    ASSERT_TRUE(link->send({.epoch = link->epoch, .body = norvo_wire::CallCancel{.call = 202}}));
    // A cancelled call gets no answer; the run's end is all there is to see.
    EXPECT_TRUE(norvo_e2e::wait_until([&] { return !exists(running); }))
        << "the sleeper outlived the cancel";

    // The service's end ends a run still going.
    auto stopped_pid = owner.home() / "stopped.pid";
    ASSERT_TRUE(link->send(
        {.epoch = link->epoch, .id = 203, .body = exec_call(escape(stopped_pid, "sleep 600"))}));
    auto kept = sleeper(stopped_pid);
    ASSERT_GT(kept, 0);
    expect_held(kept);
    machine->signal(SIGTERM);
    ASSERT_TRUE(machine->wait_exit());
    EXPECT_TRUE(norvo_e2e::wait_until([&] { return !exists(kept); }))
        << "the sleeper outlived the service";
    if (GetParam() == Mode::cgroup) {
        for (auto const& e : fs::directory_iterator(folder)) {
            EXPECT_FALSE(e.is_directory()) << "a run's cgroup was left: " << e.path();
        }
    }
}

// An agent whose helper leaves its session, as language servers and background shells do.
constexpr std::string_view escaping_agent = R"(#!/bin/sh
[ "$1" = "-p" ] || exit 2
setsid sleep 600 </dev/null >/dev/null 2>&1 &
echo $! > "$HOME/.claude/projects/helper.pid"
printf '{"type":"system","subtype":"init","session_id":"e2e-session-2"}\n'
sleep 600
)";

TEST_P(Trees, AnAgentRunLeavesNoProcessOfItsOwnSessionAfterItsCancel) {
    ASSERT_NO_FATAL_FAILURE(norvo_e2e::install_agent_program(owner, escaping_agent));
    auto const helper_pid = owner.folder(".claude/projects") / "helper.pid";
    auto const project = owner.folder("project");
    start_machine();
    if (IsSkipped()) {
        return;
    }

    auto asked = link->call(
        301, agent_call("agent_prompt",
                        fmt::format(R"({{"agent":"claude-code","prompt":"escape","cwd":{},)"
                                    R"("wait_secs":1}})",
                                    js(fs::weakly_canonical(project).string())),
                        501));
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->outcome.value_or(""), "ok") << asked->payload;
    auto helper = sleeper(helper_pid);
    ASSERT_GT(helper, 0);
    expect_held(helper);
    auto cancelled = link->call(302, agent_call("agent_cancel", R"({"task":501})", std::nullopt));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->outcome.value_or(""), "ok") << cancelled->payload;
    EXPECT_TRUE(norvo_e2e::wait_until([&] { return !exists(helper); }))
        << "the agent's helper outlived its cancel";
}

INSTANTIATE_TEST_SUITE_P(Holding, Trees, testing::Values(Mode::subreaper, Mode::cgroup),
                         [](auto const& info) {
                             return info.param == Mode::cgroup ? "InACgroupOfItsOwn"
                                                               : "WithTheServiceAsSubreaper";
                         });

}  // namespace
