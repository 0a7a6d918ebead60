/*
 * Runs `ask_polkit` against shell scripts that play pkcheck and checks the answer or error text it
 * returns. The parameterised test has the script log its arguments and then answer through its
 * exit code and stderr. The other tests cover how a wait ends: at the deadline, on the caller's
 * word, or with no limit. Where pkcheck has to be stopped, the script leaves its pid in a file so
 * the test can check that the process is gone.
 */
#include "machine/presence/polkit.hpp"

#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::presence {
namespace {

using namespace std::chrono_literals;

struct Case {
    char const* name;
    char const* body;  // the fake pkcheck after its argument log
    std::optional<std::string> failure;
};

void PrintTo(Case const& c, std::ostream* os) { *os << c.name; }

class PolkitTest : public ::testing::TestWithParam<Case> {};

// The fallback has no newline, and `stopper` below relies on that: neither a missing file nor a
// still empty one looks like a finished line.
std::string read(std::filesystem::path const& path) {
    auto text = norvo_platform::sys::read_file(path);
    return text ? *text : std::string("(missing)");
}

// A subject as the machine names a connection's process: not its own.
constexpr PolkitSubject subject{.pid = 4242, .start_ticks = 987654, .uid = 1000};

TEST_P(PolkitTest, AsksAboutTheSubjectAndReportsWhatPkcheckAnswered) {
    norvo_base::testing::TempDir dir;
    auto args = dir / "args";
    auto fake = dir.script("pkcheck",
                           fmt::format("echo \"$@\" > '{}'\n{}", args.native(), GetParam().body));
    auto asked = ask_polkit(subject, {.pkcheck = fake, .timeout = 10s});
    if (GetParam().failure) {
        ASSERT_FALSE(asked);
        EXPECT_EQ(asked.error(), *GetParam().failure);
    } else {
        EXPECT_TRUE(asked) << asked.error();
    }
    EXPECT_EQ(read(args),
              "--action-id example.norvo.app.auth_self --process 4242,987654,1000 "
              "--allow-user-interaction\n");
}

// The error is stderr with outer blanks trimmed. Stdout is not used, so a refusal that prints only
// there becomes "not confirmed". The octal byte \377 is never valid UTF-8 and comes back as
// U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Answers, PolkitTest,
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

// A pkcheck that writes its pid to `pid_file` and then waits for good.
std::filesystem::path waiting_pkcheck(norvo_base::testing::TempDir& dir,
                                      std::filesystem::path const& pid_file) {
    // `exec` makes sleep take over the shell's process, so the pid written by `$$` is the one that
    // has to die.
    return dir.script("pkcheck", fmt::format("echo $$ > '{}'\nexec sleep 30\n", pid_file.native()));
}

// The pkcheck whose pid `pid_file` holds is gone.
void expect_gone(std::filesystem::path const& pid_file) {
    pid_t const pid = std::stoi(read(pid_file));
    errno = 0;
    // Signal 0 only probes. A zombie would still be found, so ESRCH shows that pkcheck was reaped
    // as well as killed.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "pkcheck is still there";
}

TEST(Polkit, KillsPkcheckAtTheDeadline) {
    norvo_base::testing::TempDir dir;
    auto pid_file = dir / "pid";
    auto fake = waiting_pkcheck(dir, pid_file);
    auto asked = ask_polkit(subject, {.pkcheck = fake, .timeout = 300ms});
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), "no answer to polkit's password prompt");
    expect_gone(pid_file);
}

TEST(Polkit, EndsPkcheckWhenToldNotToGoOn) {
    norvo_base::testing::TempDir dir;
    auto pid_file = dir / "pid";
    auto fake = waiting_pkcheck(dir, pid_file);
    std::atomic<bool> go_on{true};
    std::thread stopper([&] {
        // Once pkcheck runs, the service stops.
        while (read(pid_file).find('\n') == std::string::npos) {
            std::this_thread::sleep_for(10ms);
        }
        go_on = false;
    });
    // The 60s limit outlasts the script's 30s sleep, so the error expected below can only come
    // from `go_on` turning false.
    auto asked = ask_polkit(
        subject, {.pkcheck = fake, .timeout = 60s, .go_on = [&] { return go_on.load(); }});
    // Joined before the first ASSERT, which returns on failure; destroying a joinable thread would
    // end the whole test program.
    stopper.join();
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), "no answer to polkit's password prompt");
    expect_gone(pid_file);
}

TEST(Polkit, WaitsWithoutLimitWhenTheDeadlineIsPastTheClock) {
    norvo_base::testing::TempDir dir;
    // Adding the largest duration to the current time would overflow. The 0.2s sleep makes
    // `ask_polkit` really wait, so a deadline that wrapped into the past would show up as a
    // failure.
    auto fake = dir.script("pkcheck", "sleep 0.2\nexit 0\n");
    auto asked =
        ask_polkit(subject, {.pkcheck = fake, .timeout = std::chrono::milliseconds::max()});
    EXPECT_TRUE(asked) << asked.error();
}

TEST(Polkit, NamesAPkcheckThatCannotStart) {
    norvo_base::testing::TempDir dir;
    auto asked = ask_polkit(subject, {.pkcheck = dir / "missing", .timeout = 1s});
    ASSERT_FALSE(asked);
    EXPECT_TRUE(asked.error().starts_with("could not run pkcheck: ")) << asked.error();
}

}  // namespace
}  // namespace norvo_machine::presence
