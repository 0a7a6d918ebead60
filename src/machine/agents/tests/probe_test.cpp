/*
 * Exercises login_shell and shell_probe with injected lookups, the real bash and small fake shells
 * written into a temporary folder. A fake shell prints its answer between a begin and an end
 * marker and leaves what it saw, or the pids it started, in side files that the test reads once
 * the probe has returned. The cases that start background processes then poll /proc to see whether
 * those processes have ended.
 */
#include "machine/agents/probe.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "exec/hold.hpp"
#include "machine/agents/tests/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace norvo_machine::agents;
using norvo_machine::agents::testing::write_file;

// A file that cannot be opened gives an empty string, so a side file the fake shell did not write
// shows up as a failed comparison, or as an exception from std::stoi where a pid is expected.
std::string slurp(fs::path const& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The map is moved into the closure, so the lookup stays usable after the argument is gone, and
// each hit is returned as a copy.
norvo_platform::EnvLookup env_of(std::map<std::string, std::string> m) {
    return [m = std::move(m)](std::string_view k) -> std::optional<std::string> {
        auto it = m.find(std::string(k));
        return it == m.end() ? std::nullopt : std::optional(it->second);
    };
}

TEST(LoginShell, FallsBackToThePasswdShellThenBinSh) {
    auto passwd = [] { return std::optional<std::string>("/bin/bash"); };
    auto none = [] { return std::optional<std::string>(); };
    EXPECT_EQ(login_shell(env_of({{"SHELL", "/usr/bin/zsh"}}), passwd), "/usr/bin/zsh");
    // An empty value, a name without a leading slash and a path that is not valid UTF-8 are each
    // passed over as if SHELL were unset.
    for (auto bad : {"", "zsh", "/bin/\xff"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(login_shell(env_of({{"SHELL", bad}}), passwd), "/bin/bash");
    }
    EXPECT_EQ(login_shell(env_of({}), passwd), "/bin/bash");
    EXPECT_EQ(login_shell(env_of({}), none), "/bin/sh");
    // The passwd answer is held to the same rule as SHELL: the relative "sh" is dropped and
    // /bin/sh is used.
    EXPECT_EQ(login_shell(env_of({}), [] { return std::optional<std::string>("sh"); }), "/bin/sh");
}

TEST(ShellProbe, RealBashReadsTheProfilesPathPastAGreeting) {
    norvo_base::testing::TempDir tmp;
    // The greeting goes to standard output ahead of the markers, so it must not end up in the
    // answer. HOME points at this folder, which is how bash finds the profile.
    write_file(tmp / "home/.bash_profile",
               "echo 'Good morning!'\nexport PATH=/opt/agents/bin:$PATH\nexport "
               "CODEX_HOME=/srv/codex\n");
    ProbeOptions o{.shell = "/bin/bash",
                   .env = {{"HOME", (tmp / "home").native()}, {"PATH", "/usr/bin:/bin"}}};
    auto probe = shell_probe(o);
    ASSERT_TRUE(probe);
    // The system's own profile may set PATH first; the owner's comes last and wins.
    ASSERT_TRUE(probe->path);
    EXPECT_TRUE(probe->path->starts_with("/opt/agents/bin:")) << *probe->path;
    // The whole map is compared: HOME is in the shell's environment too but must not be reported.
    EXPECT_EQ(probe->vars, (std::map<std::string, std::string>{{"CODEX_HOME", "/srv/codex"}}));
}

TEST(ShellProbe, AFakeShellSeesRootFolderBaseEnvironmentNullInputAndItsOwnSession) {
    norvo_base::testing::TempDir tmp;
    auto rec = tmp / "rec";
    // The shell is called with -l -i -c and the command, so $4 is the command text, and the eval
    // at the end prints the real markers. Field 6 of /proc/PID/stat is the session id; cutting at
    // blanks finds it because the command name, shell, has none.
    write_file(tmp / "shell",
               "#!/bin/sh\n"
               "pwd > " +
                   rec.native() +
                   ".cwd\n"
                   "env > " +
                   rec.native() +
                   ".env\n"
                   "readlink /proc/self/fd/0 > " +
                   rec.native() +
                   ".stdin\n"
                   "echo \"$$ $(cut -d' ' -f6 /proc/$$/stat)\" > " +
                   rec.native() +
                   ".sid\n"
                   "echo \"$@\" > " +
                   rec.native() +
                   ".args\n"
                   "eval \"$4\"\n");
    ProbeOptions o{.shell = (tmp / "shell").native(),
                   .env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}}};
    auto probe = shell_probe(o);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->path, "/usr/bin:/bin");
    EXPECT_EQ(slurp(rec.native() + ".cwd"), "/\n");
    EXPECT_EQ(slurp(rec.native() + ".stdin"), "/dev/null\n");
    auto env = slurp(rec.native() + ".env");
    EXPECT_NE(env.find("LANG=C\n"), std::string::npos);
    // The given environment replaces the test's own: HOME is not in o.env, so it must not leak in.
    EXPECT_EQ(env.find("HOME="), std::string::npos);
    std::istringstream sid(slurp(rec.native() + ".sid"));
    std::string pid, session;
    sid >> pid >> session;
    // A session leader's session id equals its pid, so equal numbers show that the shell was
    // started in a new session.
    EXPECT_EQ(pid, session);
    EXPECT_TRUE(slurp(rec.native() + ".args").starts_with("-l -i -c echo __norvo_probe_begin;"));
}

// Polls up to 500 times, 10 ms apart, so about 5 seconds. A stat file that cannot be read counts
// as gone, and ") Z " is the zombie state right after the command name in parentheses.
bool gone(pid_t pid) {
    // A killed process may linger as a zombie until its new parent reaps it.
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos) {
            return true;
        }
        ::usleep(10'000);
    }
    return false;
}

TEST(ShellProbe, AHangingShellIsKilledAtTheLimitAndItsOutputStillRead) {
    norvo_base::testing::TempDir tmp;
    auto pids = tmp / "pids";
    // The answer is complete before the shell hangs in wait. Both sleeps inherit standard output
    // and hold it open, so the probe cannot rely on end of output. One sleep moves to its own
    // session through setsid, the other stays in the shell's.
    write_file(tmp / "shell",
               "#!/bin/sh\n"
               "echo __norvo_probe_begin\necho __norvo_path=/hung\necho __norvo_probe_end\n"
               "setsid sleep 60 &\necho $! > " +
                   pids.native() +
                   ".daemon\n"
                   "sleep 60 &\necho $! > " +
                   pids.native() + ".child\nwait\n");
    ProbeOptions o{.shell = (tmp / "shell").native(),
                   .env = {{"PATH", "/usr/bin:/bin"}},
                   .limit = std::chrono::seconds{1}};
    auto probe = shell_probe(o);
    // The daemon is killed before the first ASSERT, so a failing check does not leave it sleeping
    // for its minute.
    pid_t daemon = std::stoi(slurp(pids.native() + ".daemon"));
    pid_t child = std::stoi(slurp(pids.native() + ".child"));
    ::kill(daemon, SIGKILL);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->path, "/hung");
    EXPECT_TRUE(gone(child));
}

// A probe whose shell leaves a daemon of its own session behind, in a process that holds its
// trees as the service does: 0 once the probe answered and the daemon is gone.
int probe_leaves_no_daemon() {
    // Each failure has its own exit code: 2 when the process did not become a subreaper, 3 when
    // the probe gave no or a wrong answer, 4 when the daemon survived.
    if (norvo_exec::hold_trees() != norvo_exec::Holding::subreaper) {
        return 2;
    }
    norvo_base::testing::TempDir tmp;
    auto daemon_pid = tmp / "daemon";
    // The daemon writes its pid to a temporary name and renames it, so the waiting loop cannot see
    // a half-written file. exec keeps the pid, so the number written is that of the sleep.
    write_file(tmp / "shell",
               "#!/bin/sh\n"
               "setsid -f sh -c 'echo $$ > " +
                   daemon_pid.native() + ".tmp; mv " + daemon_pid.native() + ".tmp " +
                   daemon_pid.native() +
                   "; exec sleep 60' >/dev/null\n"
                   "while [ ! -e " +
                   daemon_pid.native() +
                   " ]; do sleep 0.01; done\n"
                   "echo __norvo_probe_begin\necho __norvo_path=/held\necho __norvo_probe_end\n");
    // At worst 30 seconds of probe and 5 of polling pass, less than the daemon's 60, so a daemon
    // found gone was ended and did not just run out.
    auto probe = shell_probe({.shell = (tmp / "shell").native(),
                              .env = {{"PATH", "/usr/bin:/bin"}},
                              .limit = std::chrono::seconds{30}});
    if (!probe || probe->path != "/held") {
        return 3;
    }
    return gone(std::stoi(slurp(daemon_pid.native()))) ? 0 : 4;
}

// Holding trees makes this process a subreaper for good, so the case runs in a child of its own.
TEST(ShellProbe, EndsADaemonTheShellLeftInASessionOfItsOwn) {
    // The threadsafe style runs the test binary anew for the child instead of going on from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(probe_leaves_no_daemon()), ::testing::ExitedWithCode(0), "");
}

TEST(ShellProbe, AShellThatCannotStartOrPrintsNoMarkersGivesNothing) {
    norvo_base::testing::TempDir tmp;
    EXPECT_FALSE(shell_probe({.shell = (tmp / "missing").native()}));
    write_file(tmp / "shell", "#!/bin/sh\necho hello\n");
    // This shell starts and exits normally; without the markers its output still counts as no
    // answer.
    EXPECT_FALSE(shell_probe({.shell = (tmp / "shell").native()}));
}

TEST(ShellProbe, KeepsAtMostTheByteLimit) {
    norvo_base::testing::TempDir tmp;
    write_file(tmp / "shell",
               "#!/bin/sh\necho __norvo_probe_begin\nhead -c 100000 /dev/zero | tr '\\0' x\n"
               "echo\necho __norvo_probe_end\n");
    // The 100000 letters stand between the markers, so a limit of 1000 cuts the output before the
    // end marker and there is no answer. With 200000 everything fits, and the probe succeeds
    // although no path was printed.
    EXPECT_FALSE(shell_probe({.shell = (tmp / "shell").native(), .max_bytes = 1000}));
    EXPECT_TRUE(shell_probe({.shell = (tmp / "shell").native(), .max_bytes = 200000}));
}

}  // namespace
