#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys.hpp"

/// The outside programs the service code runs: where they are found, the clock that paces and
/// bounds them, and one bounded run.
namespace norvo_lifecycle {

/// Monotonic time and sleeping, injected so that tests move time on without waiting.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    /// Sleeps the whole duration, resuming after interruptions.
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};

/// The steady clock and real sleeps.
class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override;
    void sleep(std::chrono::milliseconds duration) override;

    /// One shared instance; it holds no state.
    static SystemClock& instance();
};

/// Where the service code finds its programs.
struct Tools {
    std::string search_path{};  // PATH-style list: launchctl and systemctl are looked up here
    std::filesystem::path ps = "/bin/ps";
    std::filesystem::path codesign = "/usr/bin/codesign";
    Clock* clock = &SystemClock::instance();

    /// The process's PATH (a plain default when unset), the platform's ps and codesign, the
    /// system clock.
    static Tools system();
};

/// How long one outside program may run before it is killed.
inline constexpr auto tool_bound = std::chrono::seconds{20};
/// The pause between two polls of a running program.
inline constexpr auto tool_poll = std::chrono::milliseconds{100};

/// The first regular executable file called `name` in the folders of `search_path`; an empty
/// folder entry means the current folder. Nothing when there is none.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view search_path);

/// How a finished program ended and what it wrote.
struct ToolRun {
    int exit_code = -1;  // -1 when a signal ended it
    std::string out{};
    std::string err{};

    bool succeeded() const { return exit_code == 0; }
};

/// Runs `program` with `args`, standard input on the null device and both outputs captured,
/// polling every 100 ms of `clock` and killing it once `tool_bound` has passed. Fails with the
/// start failure (ENOENT for a program not found), ETIMEDOUT after the kill, or the wait's
/// failure.
norvo_platform::sys::Result<ToolRun> run_tool(std::filesystem::path const& program,
                                              std::vector<std::string> const& args, Clock& clock);

}  // namespace norvo_lifecycle
