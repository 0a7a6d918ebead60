/*
 * Runs the password prompt request against shell scripts written to a temporary directory as
 * pkcheck, so that exit status, error text and running time can be chosen. The parameterised test
 * has the script log its arguments before it behaves as the case says, then checks both the answer
 * and the logged command line. The other tests cover a script that outlives its deadline, a limit
 * too large to add to the clock, and a program that does not exist.
 */
#include "eye-macos/presence.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "platform/proc_text.hpp"
#include "platform/sys.hpp"

namespace presence = norvo_eye_macos::presence;
using namespace std::chrono_literals;

namespace {

struct Case {
    char const* name;
    char const* body;  // the fake pkcheck after its argument log
    // Empty when the request must succeed, otherwise the exact error text.
    std::optional<std::string> failure;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

class PresenceTest : public ::testing::TestWithParam<Case> {};

std::string read(std::filesystem::path const& path) {
    auto text = norvo_platform::sys::read_file(path);
    return text ? *text : std::string("(missing)");
}

}  // namespace

TEST_P(PresenceTest, ReportsWhatPkcheckAnswered) {
    norvo_base::testing::TempDir dir;
    auto args = dir / "args";
    // The log has to come first, because each body ends the shell with exit.
    auto fake = dir.script("pkcheck",
                           fmt::format("echo \"$@\" > '{}'\n{}", args.native(), GetParam().body));
    auto asked =
        presence::ask("Change what agents may do on this computer", 10s, {.pkcheck = fake});
    if (GetParam().failure) {
        ASSERT_FALSE(asked);
        EXPECT_EQ(asked.error(), *GetParam().failure);
    } else {
        EXPECT_TRUE(asked) << asked.error();
    }

    // A pid can be used again after a process ends; with the start time beside it, the pair names
    // this process alone.
    auto stat = norvo_platform::sys::read_file("/proc/self/stat");
    ASSERT_TRUE(stat);
    auto line = norvo_platform::proc::parse_stat(*stat);
    ASSERT_TRUE(line);
    EXPECT_EQ(read(args), fmt::format("--action-id example.norvo.app.auth_self --process {},{},{} "
                                      "--allow-user-interaction\n",
                                      ::getpid(), line->start_ticks, ::getuid()));
}

// The failure text is standard error, trimmed; words on standard output alone give "not
// confirmed". The octal byte 377 is not valid UTF-8 and turns into U+FFFD. The authority error is
// replaced by a sentence about polkit.
INSTANTIATE_TEST_SUITE_P(
    Answers, PresenceTest,
    ::testing::Values(Case{"Authorized", "exit 0\n", std::nullopt},
                      Case{"Refused", "echo 'Not authorized.' >&2\nexit 1\n", "Not authorized."},
                      Case{"RefusedSilently", "echo 'on stdout only'\nexit 1\n", "not confirmed"},
                      Case{"Dismissed", "echo '  Authorization dismissed  ' >&2\nexit 2\n",
                           "Authorization dismissed"},
                      Case{"NotText", "printf 'no\\377' >&2\nexit 1\n", "no\uFFFD"},
                      Case{"NoPolkit",
                           "echo 'Error getting authority: Error initializing authority: Could "
                           "not connect: No such file or directory' >&2\nexit 1\n",
                           "polkit does not answer on this computer, so no password prompt can "
                           "be shown"}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(Presence, KillsPkcheckAtTheDeadline) {
    norvo_base::testing::TempDir dir;
    auto pid_file = dir / "pid";
    // exec keeps the shell's pid, so the number written from $$ is that of the sleeping process
    // itself.
    auto fake =
        dir.script("pkcheck", fmt::format("echo $$ > '{}'\nexec sleep 30\n", pid_file.native()));
    auto asked = presence::ask("Resume agents on this computer", 300ms, {.pkcheck = fake});
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), "no answer to polkit's password prompt");

    pid_t const pid = std::stoi(read(pid_file));
    errno = 0;
    // Signal 0 sends nothing and only looks the pid up. ESRCH means the process was reaped as well
    // as killed, since a zombie would still be found.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "pkcheck is still there";
}

TEST(Presence, WaitsWithoutLimitWhenTheDeadlineIsPastTheClock) {
    norvo_base::testing::TempDir dir;
    auto fake = dir.script("pkcheck", "sleep 0.2\nexit 0\n");
    // Now plus the largest duration would overflow the clock. The script's 0.2 s shows that the
    // call waits for the answer instead of timing out at once.
    auto asked = presence::ask("Resume agents on this computer", std::chrono::milliseconds::max(),
                               {.pkcheck = fake});
    EXPECT_TRUE(asked) << asked.error();
}

TEST(Presence, NamesAPkcheckThatCannotStart) {
    norvo_base::testing::TempDir dir;
    auto asked = presence::ask("Resume agents on this computer", 1s, {.pkcheck = dir / "missing"});
    ASSERT_FALSE(asked);
    EXPECT_TRUE(asked.error().starts_with("could not run pkcheck: ")) << asked.error();
}
