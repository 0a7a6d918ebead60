/*
 * Starts real programs through ProcessRunner and checks the exit status, the text fed to standard
 * input and the two cases that give an error.
 */
#include "app/host/runner.hpp"

#include <csignal>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "platform/sys.hpp"

namespace norvo_app_host {
namespace {

TEST(ProcessRunner, FeedsInputAndGivesTheStatus) {
    norvo_base::testing::TempDir dir;
    ProcessRunner runner;
    auto out = dir / "out";
    auto r = runner.run("/bin/sh", {"-c", "cat > '" + out.string() + "'; exit 4"}, "hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 4);
    EXPECT_EQ(norvo_platform::sys::read_file(out).value(), "hello");
    EXPECT_FALSE(runner.run("/nonexistent/prog", {}, std::nullopt));
}

TEST(ProcessRunner, AChildThatLeavesBeforeItsInputIsAnErrorNotASignal) {
    std::signal(SIGPIPE, SIG_IGN);
    ProcessRunner runner;
    // One mebibyte exceeds a default Linux pipe buffer of 64 KiB, so the write cannot complete
    // unless the child reads.
    auto r = runner.run("/bin/true", {}, std::string(1 << 20, 'x'));
    EXPECT_FALSE(r);
}

}  // namespace
}  // namespace norvo_app_host
