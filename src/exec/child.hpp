#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <system_error>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "exec/exec_error.hpp"
#include "exec/signal.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_exec {

/// How a collected child ended: its exit status, or the signal that ended it.
struct Exit {
    std::optional<int> code{};
    std::optional<int> signal{};

    bool operator==(Exit const&) const = default;
};

namespace detail {
struct Held;
}

/// Whether the group id of a started child is still known to be ours.
enum class RootValue { Running, Reaped, Unknown };

/// The ownership record of one started child, shared by the `Child` and every `Tree` copy.
/// Collecting the exit status and sending a group signal both happen under its mutex: that
/// exclusion is the whole guard against signalling a process that took over a freed id.
struct RootState {
    std::mutex mutex;
    RootValue value = RootValue::Running;
    /// How the whole tree is held beyond the group: its cgroup, or the orphans it left to us.
    /// None while this process holds process groups only.
    std::shared_ptr<detail::Held> held{};
};

using RootPtr = std::shared_ptr<RootState>;

/// An asynchronous byte stream over one descriptor (a pipe end or a terminal master).
using Stream = boost::asio::posix::stream_descriptor;

namespace detail {

/// What a started child still uses of this process's memory on its way to its program.
class Launching {
public:
    virtual ~Launching() = default;
    /// Waits until the child left that memory, by its exec or its exit. Returns the errno value
    /// of a step or exec that failed there, 0 when its program runs.
    virtual int settle() = 0;
};

}  // namespace detail

/// A started child: waits for and reaps its leader. Move-only. Dropping it before the exit was
/// collected marks the record `Unknown`, kills the leader when `kill_on_drop` was set, and
/// leaves the reaping to a background wait on the executor.
class Child {
public:
    /// Adopts a started process. `pidfd` refers to `pid`; the streams are the service's ends of
    /// the pipes that were asked for.
    /// `launching`, when given, is what the child still uses of our memory: it is kept until
    /// the child left it.
    Child(boost::asio::any_io_executor executor, pid_t pid, norvo_platform::UniqueFd pidfd,
          std::optional<norvo_platform::UniqueFd> in, std::optional<norvo_platform::UniqueFd> out,
          std::optional<norvo_platform::UniqueFd> err, bool kill_on_drop,
          std::unique_ptr<detail::Launching> launching = nullptr);
    Child(Child&&) noexcept;
    Child& operator=(Child&&) = delete;
    Child(Child const&) = delete;
    ~Child();

    /// Waits for the leader to exit and collects its status; repeatable. Closes a piped stdin
    /// that was not taken. Fails with the system's error when the wait itself fails (the record
    /// then turns `Unknown`), or with operation_aborted when cancelled.
    boost::asio::awaitable<std::expected<Exit, std::error_code>> wait();

    /// Collects the leader's status when it has exited, without waiting: nullopt while it runs.
    /// Closes a piped stdin that was not taken, and fails as `wait` does.
    std::optional<std::expected<Exit, std::error_code>> try_wait();

    /// Calls `ready(error_code)` on the executor once the leader's pidfd turns readable, which
    /// it does at the exit, or when the watch fails or is cancelled; `try_wait` tells whether
    /// the leader is gone. Lighter than `wait` for a caller that already waits on something
    /// else and only needs a wake.
    template <class Handler>
    void watch_exit(Handler&& ready) {
        pidfd().async_wait(Stream::wait_read, std::forward<Handler>(ready));
    }

    /// Waits until the leader left this process's memory, by its exec or its exit. Returns 0
    /// once its program runs; a start that failed before returns its errno value, and the
    /// leader is reaped then.
    int settle_start();

    /// The errno value of a start that failed before the program ran, once that is known: after
    /// `settle_start` or once the exit was collected. 0 otherwise.
    int start_error() const;

    /// Sends SIGKILL to the leader only, without waiting. Fails with "process ownership is
    /// unknown" when the record is `Unknown`; nothing is sent then.
    std::expected<void, ExecError> start_kill();

    std::optional<Stream> take_stdin();
    std::optional<Stream> take_stdout();
    std::optional<Stream> take_stderr();

    /// The service's end of a piped stdout or stderr as a plain descriptor, which the executor
    /// does not watch until the caller makes it a stream; nullopt when not piped or taken.
    std::optional<norvo_platform::UniqueFd> take_stdout_fd();
    std::optional<norvo_platform::UniqueFd> take_stderr_fd();

    /// The leader's pid while its exit status has not been collected.
    std::optional<pid_t> id() const;

    RootPtr const& root() const;

private:
    Stream& pidfd();

    struct Inner;
    std::unique_ptr<Inner> inner_;
};

/// The child's process group and, where this process holds trees (`hold_trees`), every
/// process started below it, in or out of the group. Copies share the ownership record and may
/// be used from any thread.
class Tree {
public:
    Tree(RootPtr root, pid_t pgid) : root_(std::move(root)), pgid_(pgid) {}

    /// Signals the whole tree held beyond the group, then the group, or refuses for the group
    /// when its id may no longer be ours: `IdReused` or `OwnershipUnknown`, both meaning
    /// nothing was sent to the group.
    std::expected<void, ExecError> signal(Signal s) const;

    /// True when no process of the group, nor of the tree held beyond it, is left.
    std::expected<bool, ExecError> is_gone() const;

    /// Terminates the tree, waits for `child` at most `grace`, then kills what is left of the
    /// whole tree, whether the leader ended in the grace or not. Refuses a child of another
    /// spawn with `OwnershipUnknown`.
    boost::asio::awaitable<std::expected<void, ExecError>> stop(
        Child& child, std::chrono::milliseconds grace) const;

    pid_t pgid() const { return pgid_; }

    /// Whether both trees share one ownership record (the same spawn).
    bool same_root(Tree const& other) const { return root_ == other.root_; }

    RootPtr const& root() const { return root_; }

private:
    RootPtr root_;
    pid_t pgid_;
};

/// Signals one process this program did not start. pid 0 or below: `NotAProcessId`.
std::expected<void, ExecError> stop_process(pid_t pid, Signal s);

/// Whether one process no longer exists; a zombie is not gone.
std::expected<bool, ExecError> is_gone(pid_t pid);

}  // namespace norvo_exec
