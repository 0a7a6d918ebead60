#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "lifecycle/tool_runner.hpp"

/// Running `systemctl` for the user's service manager.
namespace norvo_lifecycle::setup {

/// How a finished command ended.
struct CommandOutcome {
    int exit_code = -1;  // -1 when a signal ended it
    std::string stdout_text{};
    std::string stderr_text{};
};

/// Runs a program found on a search path. The seam through which tests point `systemctl` at a
/// fake one.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    /// Runs `program` with `args`, waits for it and gives its output, or the text of the
    /// failure to start it.
    virtual std::expected<CommandOutcome, std::string> run(
        std::string const& program, std::vector<std::string> const& args) const = 0;
};

/// Starts programs found on `search_path` (a PATH-style list; the process's PATH by default)
/// with the environment inherited and standard input on /dev/null. A program still running
/// after `bound` (20 s, as every service manager call) is killed and the run fails with
/// "did not answer in {seconds} s".
class SpawnRunner final : public CommandRunner {
public:
    SpawnRunner();
    explicit SpawnRunner(std::string search_path, std::chrono::milliseconds bound = tool_bound);

    std::expected<CommandOutcome, std::string> run(
        std::string const& program, std::vector<std::string> const& args) const override;

private:
    std::string search_path_;
    std::chrono::milliseconds bound_ = tool_bound;
};

}  // namespace norvo_lifecycle::setup
