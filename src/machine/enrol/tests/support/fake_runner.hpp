#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle/systemctl.hpp"

namespace norvo_machine::enrol::testing {

/// Records every command it is asked to run; answers with exit 0, or with `failure` on
/// standard error and exit 1 for a command whose joined arguments contain `fail_on`; loginctl
/// says `Linger={linger}`.
class FakeRunner final : public norvo_lifecycle::setup::CommandRunner {
public:
    std::optional<std::string> fail_on{};
    std::string failure = "Unit norvo-machine.service not found.";
    std::string linger = "yes";
    /// Called at the start of every run, to see what the command had done by then.
    std::function<void()> on_run{};

    std::expected<norvo_lifecycle::setup::CommandOutcome, std::string> run(
        std::string const& program, std::vector<std::string> const& args) const override {
        if (on_run) {
            on_run();
        }
        std::string line = program;
        for (auto const& a : args) {
            line += " " + a;
        }
        std::lock_guard lock(mutex_);
        calls_.push_back(line);
        if (fail_on && line.find(*fail_on) != std::string::npos) {
            return norvo_lifecycle::setup::CommandOutcome{.exit_code = 1,
                                                          .stderr_text = failure + "\n"};
        }
        if (program == "loginctl") {
            return norvo_lifecycle::setup::CommandOutcome{.exit_code = 0,
                                                          .stdout_text = "Linger=" + linger + "\n"};
        }
        return norvo_lifecycle::setup::CommandOutcome{.exit_code = 0};
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
};

}  // namespace norvo_machine::enrol::testing
