/*
 * Drives restart_agent and running with a scripted command runner and a temporary home folder. One
 * runner and one folder serve the whole test, so each step builds on the answers and the files
 * left by the steps before it. The outcome depends on the exit codes, on the unit file under home
 * and on the program path passed in.
 */
#include "app/host/machine_service.hpp"

#include <gtest/gtest.h>
#include <map>

#include "base/testing/temp_dir.hpp"

namespace norvo_app_host::machine_service {
namespace {

using norvo_lifecycle::setup::CommandOutcome;

/// Answers each command line (program and arguments joined by blanks) from a table; logs them.
class ScriptedRunner final : public norvo_lifecycle::setup::CommandRunner {
public:
    std::map<std::string, CommandOutcome> answers;
    mutable std::vector<std::string> log;

    std::expected<CommandOutcome, std::string> run(
        std::string const& program, std::vector<std::string> const& args) const override {
        std::string line = program;
        for (auto const& a : args) {
            line += " " + a;
        }
        log.push_back(line);
        auto it = answers.find(line);
        if (it == answers.end()) {
            // A command line that differs from its key by one character ends here, so the
            // expectations also pin the exact arguments.
            return std::unexpected(std::string("not found"));
        }
        return it->second;
    }
};

TEST(MachineService, RestartStartOrSetup) {
    norvo_base::testing::TempDir dir;
    auto home = dir / "home";
    ScriptedRunner r;
    r.answers["systemctl --user restart norvo-machine.service"] = {0};
    EXPECT_EQ(restart_agent(r, home, std::nullopt, dir / "cfg", true).value(),
              "restarted norvo-machine.service");

    // Exit code 5 ends the restart, and with nullopt as the program there is nothing to run setup
    // with.
    r.answers["systemctl --user restart norvo-machine.service"] = {5, "", "Unit not found."};
    EXPECT_EQ(restart_agent(r, home, std::nullopt, dir / "cfg", true).error(),
              "the norvo program is not installed");
    auto norvo = dir / "home/.local/bin/norvo";
    r.answers[norvo.string() + " --config-dir " + (dir / "cfg").string() +
              " setup --install-profile cli"] = {1, "working\n", "  no server  \n\n"};
    EXPECT_EQ(restart_agent(r, home, norvo, dir / "cfg", false).error(), "no server");

    // Until this file exists, the same call with false runs setup; from here on it reloads systemd
    // and starts the unit.
    dir.write("home/.config/systemd/user/norvo-machine.service", "[Unit]\n");
    r.answers["systemctl --user daemon-reload"] = {0};
    r.answers["systemctl --user start norvo-machine.service"] = {0};
    EXPECT_EQ(restart_agent(r, home, norvo, dir / "cfg", false).value(),
              "started norvo-machine.service");

    r.answers.clear();
    EXPECT_EQ(restart_agent(r, home, norvo, dir / "cfg", false).error(), "systemctl: not found");
    EXPECT_FALSE(running(r));
    r.answers["systemctl --user is-active --quiet norvo-machine.service"] = {0};
    EXPECT_TRUE(running(r));
}

}  // namespace
}  // namespace norvo_app_host::machine_service
