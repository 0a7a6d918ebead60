#pragma once

#include <expected>
#include <string>
#include <vector>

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
/// with the environment inherited and standard input on /dev/null.
class SpawnRunner final : public CommandRunner {
public:
    SpawnRunner();
    explicit SpawnRunner(std::string search_path);

    std::expected<CommandOutcome, std::string> run(
        std::string const& program, std::vector<std::string> const& args) const override;

private:
    std::string search_path_;
};

}  // namespace norvo_lifecycle::setup
