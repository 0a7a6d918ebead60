#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "e2e/support/owner.hpp"

/// The built programs run as processes: started as their owner would start them, watched
/// through what they print and leave on disk, and stopped with their whole process group.
namespace norvo_e2e {

/// A bound that holds on a machine whose every core is busy.
inline constexpr std::chrono::milliseconds generous{std::chrono::seconds{90}};

/// The path of a program this build made (`norvo`, `norvo-app`, `norvo-updater`), or of a test
/// helper built beside the journeys.
std::filesystem::path program(std::string_view name);

/// Installs a copy of the built program `from` at `to` (mode 0755, its folders made): a hard
/// link fails where /tmp is a file system of its own (a tmpfs), and would hand the build's own
/// file to the owner along with the home.
void install_copy(std::filesystem::path const& from, std::filesystem::path const& to);

/// What to start. `environment` is the whole environment of the child; `cwd` defaults to the
/// owner's home folder; `label` names the process in dumps and its output files.
struct Launch {
    std::filesystem::path program{};
    std::vector<std::string> args{};
    Environment environment{};
    std::optional<std::filesystem::path> cwd{};
    std::string label{};
    bool as_root = false;  // keep root where the test runs as root (the updater)
    /// Run on a terminal of its own (a new session with a pseudo-terminal as its controlling
    /// terminal and its standard streams), for commands that ask a person; what it writes
    /// there is its standard output, and `type` answers it.
    bool terminal = false;
};

/// A started process in a process group of its own, with its standard output and error in
/// files under the owner's scratch folder and standard input on /dev/null. The destructor
/// kills the group and reaps the process.
class Process {
public:
    /// Starts the program as `owner` (dropping root when the owner says so, unless
    /// `launch.as_root`). Throws when the fork fails; a failed exec shows as exit status 127
    /// with the reason on standard error.
    Process(Owner const& owner, Launch launch);
    ~Process();
    Process(Process const&) = delete;
    Process& operator=(Process const&) = delete;

    pid_t pid() const { return pid_; }

    std::string const& label() const { return launch_.label; }

    std::filesystem::path const& stdout_path() const { return out_path_; }

    std::filesystem::path const& stderr_path() const { return err_path_; }

    /// What the process wrote so far.
    std::string out() const;
    std::string err() const;

    /// Waits until standard output or standard error holds `text`, at most `bound`; false when
    /// the process ended or the bound passed without it.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds bound = generous);

    /// Waits for the process to end, at most `bound`: its exit status, or 128 + the signal that
    /// ended it; none when it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds bound = generous);

    /// The exit status once ended; none while it runs.
    std::optional<int> status() const;

    /// Writes `text` to the process's terminal, as typed (a launch with `terminal` only).
    bool type(std::string_view text);

    /// Sends `sig` to the process alone.
    void signal(int sig) const;

    /// SIGKILL to the whole process group, then reaps the process.
    void kill_group();

    /// The program, its arguments, how it ended, and both of its outputs.
    std::string dump() const;

private:
    Launch launch_;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
    pid_t pid_ = -1;
    int terminal_ = -1;  // the pseudo-terminal's master side
    std::atomic<bool> stopping_{false};
    std::optional<std::thread> copier_{};  // terminal output into the stdout file
    mutable std::optional<int> status_{};
};

/// A process that was run to its end.
struct Finished {
    int status = -1;  // -1: killed at the bound
    std::string out{};
    std::string err{};
};

/// Runs the program to its end, at most `bound` (then kills it).
Finished run(Owner const& owner, Launch launch, std::chrono::milliseconds bound = generous);

/// Waits until `ready()` holds, checking it again every few milliseconds, at most `bound`.
bool wait_until(std::function<bool()> const& ready, std::chrono::milliseconds bound = generous);

/// Waits until `path` exists.
bool wait_for_file(std::filesystem::path const& path, std::chrono::milliseconds bound = generous);

/// Waits until `path` is gone.
bool wait_for_no_file(std::filesystem::path const& path,
                      std::chrono::milliseconds bound = generous);

/// Waits until the file at `path` holds `text`.
bool wait_for_text(std::filesystem::path const& path, std::string_view text,
                   std::chrono::milliseconds bound = generous);

/// Waits until a Unix socket at `path` accepts a connection.
bool wait_for_socket(std::filesystem::path const& path, std::chrono::milliseconds bound = generous);

/// The whole file; empty when it cannot be read.
std::string read_text(std::filesystem::path const& path);

}  // namespace norvo_e2e
