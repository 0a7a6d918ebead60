// Runs the built `norvo run` as ~/.local/bin/norvo on trial under a small supervisor that
// restarts every non-zero exit, with a test program as the previous one.
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/link/tests/support/program_child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using norvo_base::testing::read_bytes;
using norvo_machine::link::testing::start_program;
using norvo_machine::link::testing::wait_exit;

struct Child {
    pid_t pid = -1;
};

class TrialProgram : public ::testing::Test {
protected:
    norvo_base::testing::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path config = dir.path() / "cfg";
    fs::path program = home / ".local/bin/norvo";
    std::vector<pid_t> children;

    void TearDown() override {
        for (auto pid : children) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    pid_t start(int n) {
        pid_t pid = start_program({.args = {program.string(), "--config-dir", config.string(),
                                            "run", "--isolated", "--server", "https://127.0.0.1:1"},
                                   .env = {{"HOME", home.string()},
                                           {"XDG_CONFIG_HOME", (home / ".config").string()},
                                           {"PATH", "/usr/bin:/bin"},
                                           {"INVOCATION_ID", "test"}},
                                   .err = dir.path() / fmt::format("stderr.{}", n)});
        children.push_back(pid);
        return pid;
    }

    // The exit status, or -1 when the child had not ended within the bound (it is killed).
    int finish(pid_t pid, std::chrono::seconds bound) {
        int status = wait_exit(pid, bound);
        std::erase(children, pid);
        return status;
    }

    // Waits until the trial record reads `text`.
    bool trial_reads(std::string const& text, std::chrono::seconds bound) {
        auto const until = std::chrono::steady_clock::now() + bound;
        while (read_bytes(config / "updates/trial.json") != text) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
};

TEST_F(TrialProgram, TheThirdStartPutsThePreviousProgramBackAndExits75) {
    fs::create_directories(program.parent_path());
    fs::create_directories(config / "updates");
    // A link of the built program (a copy where /tmp is another file system): its own path is
    // then the one under the home folder.
    std::error_code linked;
    fs::create_hard_link(NORVO_PROGRAM, program, linked);
    if (linked) {
        fs::copy_file(NORVO_PROGRAM, program);
    }
    auto const marker = dir.path() / "previous-ran";
    {
        std::ofstream prev(program.string() + ".prev");
        prev << "#!/bin/sh\necho ran > " << marker.string() << "\n";
    }
    fs::permissions(program.string() + ".prev", fs::perms::owner_all);
    auto const version = NORVO_VERSION;
    {
        std::ofstream(config / "updates/trial.json")
            << fmt::format(R"({{"version":"{}","starts":0}})", version);
    }

    // The supervisor: every non-zero exit starts the program at that path again.
    for (int n = 1; n <= 2; ++n) {
        auto pid = start(n);
        ASSERT_TRUE(trial_reads(fmt::format(R"({{"version":"{}","starts":{}}})", version, n), 60s))
            << read_bytes(dir.path() / fmt::format("stderr.{}", n));
        ::kill(pid, SIGKILL);  // fails after it settled
        EXPECT_EQ(finish(pid, 30s), 128 + SIGKILL)
            << read_bytes(dir.path() / fmt::format("stderr.{}", n));
    }
    auto third = start(3);
    EXPECT_EQ(finish(third, 60s), 75) << read_bytes(dir.path() / "stderr.3");
    EXPECT_NE(read_bytes(dir.path() / "stderr.3")
                  .find(fmt::format(
                      "norvo: {} did not start healthy; the previous program is back\n", version)),
              std::string::npos)
        << read_bytes(dir.path() / "stderr.3");
    auto restarted = start(4);
    EXPECT_EQ(finish(restarted, 30s), 0) << read_bytes(dir.path() / "stderr.4");
    EXPECT_EQ(read_bytes(marker), "ran\n");
    EXPECT_EQ(read_bytes(config / "updates/skipped.json"), fmt::format(R"(["{}"])", version));
    EXPECT_FALSE(fs::exists(config / "updates/trial.json"));
    EXPECT_NE(read_bytes(config / "updates/update-status.json").find(R"("state":"put_back")"),
              std::string::npos);
}

}  // namespace
