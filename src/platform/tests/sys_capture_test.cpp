/*
 * Tests running a child program and collecting its output, exit status and errors. Most tests
 * write a small shell script into a temporary folder, run it through `capture`, and compare what
 * comes back. A child that ran to its end gives a result even when it failed or died by a signal;
 * an error is returned when it could not be started or had to be ended, by the timeout or by the
 * `pace` callback.
 */
#include "platform/sys_capture.hpp"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace norvo_platform::sys {
namespace {

using namespace std::chrono_literals;
using norvo_base::testing::TempDir;

TEST(CaptureTest, PassesArgumentsVerbatimAndReportsTheExit) {
    TempDir tmp;
    // `printf` repeats its format for each argument, so each one appears in its own brackets: a
    // split `a b` would give two pairs, and a lost empty argument would drop the final `[]`.
    auto program = tmp.script("p", "printf '[%s]' \"$@\"; exit 3\n");

    auto captured = capture(program, {"a b", "$(touch x)", ""});

    ASSERT_TRUE(captured) << captured.error().message();
    EXPECT_EQ(captured->output, "[a b][$(touch x)][]");
    EXPECT_EQ(captured->exit_code, 3);
    EXPECT_FALSE(captured->succeeded());
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "x"));
}

TEST(CaptureTest, StandardInputIsEmptyAndStandardErrorDropped) {
    TempDir tmp;
    // `cat` returns only at the end of its input, so `done` is reached promptly only if standard
    // input is empty.
    auto program = tmp.script("p", "cat; echo oops >&2; echo done\n");

    auto captured = capture(program, {});

    ASSERT_TRUE(captured) << captured.error().message();
    EXPECT_EQ(captured->output, "done\n");
    EXPECT_TRUE(captured->succeeded());
}

TEST(CaptureTest, ReportsTheSignalThatEndedTheChild) {
    TempDir tmp;
    // `$$` is the shell itself, so the child that is waited for dies by the signal and has no exit
    // code; -1 stands in its place.
    auto program = tmp.script("p", "kill -TERM $$\n");

    auto captured = capture(program, {});

    ASSERT_TRUE(captured) << captured.error().message();
    EXPECT_EQ(captured->signal, SIGTERM);
    EXPECT_EQ(captured->exit_code, -1);
}

TEST(CaptureTest, KeepsOutputUpToTheLimitAndStillWaits) {
    TempDir tmp;
    // 100000 bytes is more than a Linux pipe holds by default (65536), so the child can finish
    // only if the capture goes on reading after the 10 bytes it keeps.
    auto program = tmp.script("p", "head -c 100000 /dev/zero; exit 0\n");

    auto captured = capture(program, {}, CaptureOptions{.output_limit = 10});

    ASSERT_TRUE(captured) << captured.error().message();
    EXPECT_EQ(captured->output, std::string(10, '\0'));
    EXPECT_TRUE(captured->succeeded());
}

TEST(CaptureTest, KillsAChildThatOutlivesTheTimeout) {
    TempDir tmp;
    // `exec` turns the shell into `sleep`, so the process that is killed is the one holding the
    // output open.
    auto program = tmp.script("p", "echo started; exec sleep 60\n");

    auto captured = capture(program, {}, CaptureOptions{.timeout = 100ms});

    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().code, ETIMEDOUT);
}

TEST(CaptureTest, ChildThatClosesItsOutputButLingersTimesOut) {
    TempDir tmp;
    // The output ends at once while the process lives on, so the timeout has to cover the wait for
    // the exit as well as the reading.
    auto program = tmp.script("p", "exec >&-; exec sleep 60\n");

    auto captured = capture(program, {}, CaptureOptions{.timeout = 100ms});

    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().code, ETIMEDOUT);
}

TEST(CaptureTest, MissingProgramFailsToStart) {
    TempDir tmp;
    auto captured = capture(tmp.path() / "none", {});
    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().call, "posix_spawn");
    EXPECT_EQ(captured.error().code, ENOENT);
}

TEST(CaptureTest, KeepsStandardErrorApartWhenAsked) {
    TempDir tmp;
    auto program = tmp.script("p", "echo out; echo err >&2; exit 1\n");

    auto captured = capture(program, {}, CaptureOptions{.keep_error_output = true});

    ASSERT_TRUE(captured) << captured.error().message();
    EXPECT_EQ(captured->output, "out\n");
    EXPECT_EQ(captured->error_output, "err\n");
    EXPECT_EQ(captured->exit_code, 1);
}

TEST(CaptureTest, PacedCaptureEndsAHungChildWhenThePaceSaysSo) {
    TempDir tmp;
    auto program = tmp.script("p", "echo started >&2; exec sleep 60\n");
    // `++polls < 5` is true for the first four calls and false on the fifth. A final count of
    // exactly 5 shows that the callback is not asked again once it has said stop.
    int polls = 0;

    auto captured = capture(
        program, {},
        CaptureOptions{.keep_error_output = true, .pace = [&polls] { return ++polls < 5; }});

    ASSERT_FALSE(captured);
    EXPECT_EQ(captured.error().code, ETIMEDOUT);
    EXPECT_EQ(polls, 5);
}

TEST(CaptureTest, PacedCaptureReturnsAFinishedChildsOutputs) {
    TempDir tmp;
    auto program = tmp.script("p", "echo out; echo err >&2; exit 2\n");

    // This pace never asks for an end, so the capture finishes because the child does.
    auto captured = capture(program, {},
                            CaptureOptions{.keep_error_output = true, .pace = [] { return true; }});

    ASSERT_TRUE(captured) << captured.error().message();
    EXPECT_EQ(captured->output, "out\n");
    EXPECT_EQ(captured->error_output, "err\n");
    EXPECT_EQ(captured->exit_code, 2);
}

}  // namespace
}  // namespace norvo_platform::sys
