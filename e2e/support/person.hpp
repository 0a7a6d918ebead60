#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

/// Running the user-facing programs as an ordinary person would: an unprivileged user with a
/// home of its own, standard streams kept in files, input typed at a terminal.
namespace norvo_e2e {

/// The unprivileged account the programs run as when the test runs as root.
inline constexpr uid_t nobody_uid = 65534;
inline constexpr gid_t nobody_gid = 65534;

/// One program run to its end.
struct Invocation {
    std::vector<std::string> argv{};  // argv[0] is the program's absolute path
    std::vector<std::string> env{};   // the whole environment, "NAME=value"
    std::filesystem::path cwd = "/";
    /// When set, standard input is a terminal on which these bytes were typed.
    std::optional<std::string> typed{};
    /// Where standard output and error are kept; they are read back into `Finished`.
    std::filesystem::path out{};
    std::filesystem::path err{};
    bool keep_user = false;  // else the run drops to nobody_uid/nobody_gid (as root)
};

struct Finished {
    int status = -1;  // the exit status, 128 + the signal, or -1 when the bound passed
    std::string out;
    std::string err;

    /// "exit N" with both streams, for a failed expectation.
    std::string said() const;
};

/// A running child, killed with its process group when the value goes.
class Child {
public:
    explicit Child(Invocation const& invocation);
    ~Child();
    Child(Child const&) = delete;
    Child& operator=(Child const&) = delete;

    pid_t pid() const { return pid_; }

    /// Waits for the end, within `bound`; a child still running then is killed.
    Finished wait(std::chrono::seconds bound = std::chrono::seconds{120});

private:
    Invocation invocation_;
    pid_t pid_ = -1;
    int terminal_ = -1;  // the terminal's controlling side, kept open while the child runs
    int pidfd_ = -1;
};

/// Runs `invocation` to its end.
Finished run(Invocation const& invocation, std::chrono::seconds bound = std::chrono::seconds{120});

/// Polls `done` until it holds or `bound` passes; true when it held.
bool eventually(std::function<bool()> const& done,
                std::chrono::seconds bound = std::chrono::seconds{60});

/// Whether a process with this id exists and has not ended (a zombie has ended).
bool alive(pid_t pid);

std::string read_text(std::filesystem::path const& path);

/// Gives `path` and everything under it to the unprivileged account.
void give_to_nobody(std::filesystem::path const& path);

}  // namespace norvo_e2e
