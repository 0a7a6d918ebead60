/*
 * Finds a program, runs it through sys::capture under a time limit and an output limit, and hands
 * back its exit code and both outputs. A command that ran and exited with a failure code is still
 * a success of run, so the caller must look at exit_code.
 */
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "lifecycle/systemctl.hpp"
#include "lifecycle/tool_runner.hpp"
#include "platform/os_error.hpp"
#include "platform/sys_capture.hpp"

namespace norvo_lifecycle::setup {

SpawnRunner::SpawnRunner() {
    // PATH is read once, at construction. The fallback serves only an unset PATH; one that is set
    // but empty is kept.
    char const* path = ::getenv("PATH");
    search_path_ = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

SpawnRunner::SpawnRunner(std::string search_path, std::chrono::milliseconds bound)
    : search_path_(std::move(search_path)), bound_(bound) {}

std::expected<CommandOutcome, std::string> SpawnRunner::run(
    std::string const& program, std::vector<std::string> const& args) const {
    // A name with a slash is taken as a path and is not searched for.
    auto const path = program.find('/') != std::string::npos
                          ? std::optional<std::filesystem::path>(program)
                          : find_on_path(program, search_path_);
    if (!path) {
        return std::unexpected(norvo_platform::os_error_text(ENOENT));
    }
    auto captured = norvo_platform::sys::capture(
        *path, args,
        norvo_platform::sys::CaptureOptions{
            .timeout = bound_, .output_limit = 1024 * 1024, .keep_error_output = true});
    if (!captured) {
        // The seconds in the message are cut, not rounded: a bound of 1500 ms prints as 1 s.
        if (captured.error().code == ETIMEDOUT) {
            // The child was killed and reaped; a hung service manager does not hang us.
            return std::unexpected(
                fmt::format("did not answer in {} s",
                            std::chrono::duration_cast<std::chrono::seconds>(bound_).count()));
        }
        return std::unexpected(norvo_platform::os_error_text(captured.error().code));
    }
    return CommandOutcome{.exit_code = captured->exit_code,
                          .stdout_text = std::move(captured->output),
                          .stderr_text = std::move(captured->error_output)};
}

}  // namespace norvo_lifecycle::setup
