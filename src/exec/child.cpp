/*
 * Reaps and signals a started child, and signals or stops the process tree below it. Child watches
 * the leader through its pidfd and collects the exit with waitid, while Tree reaches the process
 * group by its id. Both meet in the shared root record: its value says whether the id is still
 * ours, and its mutex is held over each reap and each group signal, so the leader cannot be reaped
 * between the check and the kill. A child dropped before its exit was collected hands its pidfd to
 * a background wait that reaps the leader later.
 */
#include "exec/child.hpp"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec/detail/hold.hpp"
#include "exec/detail/kill.hpp"

namespace norvo_exec {

namespace net = boost::asio;
using norvo_platform::UniqueFd;

namespace {

// Makes a failed or cancelled wait come back as an error code instead of an exception thrown from
// co_await.
constexpr auto tok = net::as_tuple(net::use_awaitable);

std::optional<UniqueFd> take_fd(std::optional<UniqueFd>& fd) {
    // The exchange empties the slot, so a second take gives nullopt; moving out of the optional
    // alone would leave it engaged with a moved-from descriptor.
    auto taken = std::exchange(fd, std::nullopt);
    if (!taken || !taken->valid()) {
        return std::nullopt;
    }
    return taken;
}

std::optional<Stream> make_stream(net::any_io_executor const& ex, std::optional<UniqueFd>& fd) {
    auto taken = take_fd(fd);
    if (!taken) {
        return std::nullopt;
    }
    // The stream closes the descriptor from here on, so the UniqueFd has to give it up, or both
    // would close the same number.
    return Stream(ex, taken->release());
}

Exit exit_of(siginfo_t const& info) {
    // With WEXITED the other codes mean an end by a signal, with or without a core dump, and
    // si_status then holds the signal's number: exit(3) gives code 3, a SIGKILL gives signal 9.
    if (info.si_code == CLD_EXITED) {
        return Exit{.code = info.si_status};
    }
    return Exit{.signal = info.si_status};
}

// Keeps waiting on a dropped child's pidfd until its leader can be reaped, so that no zombie
// stays behind. It leaves the ownership record's value alone, which the drop already marked,
// but keeps the record until then, so that what the leader leaves is claimed for its tree.
void reap_in_background(std::shared_ptr<Stream> pidfd, pid_t pid, RootPtr root) {
    // The handler's copy of the pointer keeps the stream, and so the pidfd, open while the wait is
    // pending; the dropped Child no longer holds it.
    pidfd->async_wait(Stream::wait_read, [pidfd, pid, root](boost::system::error_code ec) {
        if (ec) {
            return;
        }
        std::lock_guard lock(root->mutex);
        siginfo_t info{};
        int r =
            ::waitid(P_PIDFD, static_cast<id_t>(pidfd->native_handle()), &info, WEXITED | WNOHANG);
        // With WNOHANG, a result of 0 and a si_pid still at its initial zero mean that the leader
        // cannot be reaped yet, so the wait is armed again.
        if (r == 0 && info.si_pid == 0) {
            reap_in_background(pidfd, pid, root);
            return;
        }
        detail::leader_reaped(root->held.get(), pid);
    });
}

// Lets Tree::stop go on when a signal found no group left to reach, since that is the state it
// wants anyway.
bool gone_or_reused(std::expected<void, ExecError> const& r) {
    return r || r.error().kind == ExecErrorKind::no_such_process ||
           r.error().kind == ExecErrorKind::id_reused;
}

ExecError from_kill(int code) {
    switch (code) {
        case EPERM:
            return ExecError::of(ExecErrorKind::not_permitted);
        case ESRCH:
            return ExecError::of(ExecErrorKind::no_such_process);
        default:
            return ExecError::io(code);
    }
}

}  // namespace

struct Child::Inner {
    net::any_io_executor executor;
    pid_t pid;
    Stream pidfd;
    // Made into streams when taken: a pipe taken as a descriptor is never watched by the
    // executor, so the child's writes to it wake no one.
    std::optional<UniqueFd> in;
    std::optional<UniqueFd> out;
    std::optional<UniqueFd> err;
    bool kill_on_drop;
    // Set by the reap in try_wait and answered from here afterwards, since a second waitid on a
    // reaped child would fail.
    std::optional<Exit> status;
    RootPtr root = std::make_shared<RootState>();
    // Kept until the leader left our memory; a drop frees it after its kill was sent.
    std::unique_ptr<detail::Launching> launching{};
    int start_error = 0;
};

Child::Child(net::any_io_executor executor, pid_t pid, UniqueFd pidfd, std::optional<UniqueFd> in,
             std::optional<UniqueFd> out, std::optional<UniqueFd> err, bool kill_on_drop,
             std::unique_ptr<detail::Launching> launching)
    : inner_(new Inner{
          .executor = executor,
          .pid = pid,
          .pidfd = Stream(executor, pidfd.release()),
          .in = std::move(in),
          .out = std::move(out),
          .err = std::move(err),
          .kill_on_drop = kill_on_drop,
          .status = std::nullopt,
          .launching = std::move(launching),
      }) {}

Child::Child(Child&&) noexcept = default;

Child::~Child() {
    if (!inner_) {
        return;
    }
    {
        std::lock_guard lock(inner_->root->mutex);
        // Trees can outlive this Child. Unless the exit was collected, they refuse to signal the
        // group from now on, even if it still runs.
        if (inner_->root->value != RootValue::Reaped) {
            inner_->root->value = RootValue::Unknown;
        }
    }
    if (inner_->status) {
        return;
    }
    // Sent before the background wait is armed: once that wait reaps the leader, its pid may
    // belong to another process.
    if (inner_->kill_on_drop) {
        detail::send_kill(inner_->pid, SIGKILL);
    }
    inner_->in.reset();
    inner_->out.reset();
    inner_->err.reset();
    reap_in_background(std::make_shared<Stream>(std::move(inner_->pidfd)), inner_->pid,
                       inner_->root);
}

std::optional<std::expected<Exit, std::error_code>> Child::try_wait() {
    auto& in = *inner_;
    std::lock_guard lock(in.root->mutex);
    // A child that reads its input to the end would not exit while our end stays open. After this
    // call take_stdin gives nullopt.
    in.in.reset();
    if (in.status) {
        in.root->value = RootValue::Reaped;
        return *in.status;
    }
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PIDFD, static_cast<id_t>(in.pidfd.native_handle()), &info,
                     WEXITED | WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        int code = errno;
        // A failed wait leaves it open whether the pid is still ours, so group signals are refused
        // from here on; a record already Reaped stays so.
        if (in.root->value != RootValue::Reaped) {
            in.root->value = RootValue::Unknown;
        }
        return std::unexpected(std::error_code(code, std::system_category()));
    }
    if (info.si_pid != 0) {
        in.status = exit_of(info);
        in.root->value = RootValue::Reaped;
        detail::leader_reaped(in.root->held.get(), in.pid);
        // A reaped leader no longer uses our memory: the start's outcome is known at once.
        if (in.launching) {
            in.start_error = in.launching->settle();
            in.launching.reset();
        }
        return *in.status;
    }
    return std::nullopt;
}

// Blocks the calling thread, not just a coroutine, until the child has run its program or exited.
// Later calls return the stored result at once.
int Child::settle_start() {
    auto& in = *inner_;
    if (!in.launching) {
        return in.start_error;
    }
    int error = in.launching->settle();
    if (error != 0) {
        // The exit is waited for without a reap, which try_wait makes.
        siginfo_t info{};
        // WNOWAIT leaves the exited leader as a zombie, so its pid stays taken although the
        // record's mutex is not held during this wait; try_wait then reaps it under the lock.
        while (::waitid(P_PID, static_cast<id_t>(in.pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        (void)try_wait();
    }
    // Stored after try_wait, which settles launching again and writes start_error itself, so the
    // first result is the one that stays.
    in.start_error = error;
    in.launching.reset();
    return error;
}

int Child::start_error() const { return inner_->start_error; }

net::awaitable<std::expected<Exit, std::error_code>> Child::wait() {
    for (;;) {
        // Asked before each wait, so an exit that already happened is returned without suspending,
        // and a wake without an exit just goes round again.
        if (auto done = try_wait()) {
            co_return std::move(*done);
        }
        auto [ec] = co_await inner_->pidfd.async_wait(Stream::wait_read, tok);
        if (ec) {
            co_return std::unexpected(std::error_code(ec));
        }
    }
}

Stream& Child::pidfd() { return inner_->pidfd; }

std::expected<void, ExecError> Child::start_kill() {
    auto& in = *inner_;
    std::lock_guard lock(in.root->mutex);
    switch (in.root->value) {
        case RootValue::Running: {
            if (in.status) {
                return {};
            }
            int code = detail::send_kill(in.pid, SIGKILL);
            if (code != 0) {
                return std::unexpected(ExecError::io(code));
            }
            // The drop need not send a second SIGKILL.
            in.kill_on_drop = false;
            return {};
        }
        case RootValue::Reaped:
            return {};
        case RootValue::Unknown:
            break;
    }
    return std::unexpected(ExecError::io_text("process ownership is unknown"));
}

std::optional<Stream> Child::take_stdin() { return make_stream(inner_->executor, inner_->in); }

std::optional<Stream> Child::take_stdout() { return make_stream(inner_->executor, inner_->out); }

std::optional<Stream> Child::take_stderr() { return make_stream(inner_->executor, inner_->err); }

std::optional<UniqueFd> Child::take_stdout_fd() { return take_fd(inner_->out); }

std::optional<UniqueFd> Child::take_stderr_fd() { return take_fd(inner_->err); }

std::optional<pid_t> Child::id() const {
    std::lock_guard lock(inner_->root->mutex);
    if (inner_->status) {
        return std::nullopt;
    }
    return inner_->pid;
}

RootPtr const& Child::root() const { return inner_->root; }

std::expected<void, ExecError> Tree::signal(Signal s) const {
    std::lock_guard lock(root_->mutex);
    // What left the group is ours whatever became of the group's id.
    if (root_->held) {
        detail::signal_held(*root_->held, signal_number(s));
    }
    switch (root_->value) {
        case RootValue::Running:
            break;
        case RootValue::Reaped: {
            // A pid is not reused while a group of that id exists: a process holding the
            // leader's pid proves our group is gone.
            int probe = detail::send_kill(pgid_, 0);
            // EPERM also proves that a process has this pid, just one we may not signal. If leader
            // 500 is reaped and its child 501 still runs in group 500, the probe of 500 gives
            // ESRCH and the signal to -500 below still reaches 501.
            if (probe == 0 || probe == EPERM) {
                return std::unexpected(ExecError::of(ExecErrorKind::id_reused));
            }
            if (probe != ESRCH) {
                return std::unexpected(ExecError::io(probe));
            }
            break;
        }
        case RootValue::Unknown:
            return std::unexpected(ExecError::of(ExecErrorKind::ownership_unknown));
    }
    int code = detail::send_kill(-pgid_, signal_number(s));
    if (code != 0) {
        return std::unexpected(from_kill(code));
    }
    return {};
}

std::expected<bool, ExecError> Tree::is_gone() const {
    std::lock_guard lock(root_->mutex);
    switch (root_->value) {
        // Holds until the exit is collected, so a leader that has ended but was not reaped still
        // counts as present.
        case RootValue::Running:
            return false;
        case RootValue::Unknown:
            return std::unexpected(ExecError::of(ExecErrorKind::ownership_unknown));
        case RootValue::Reaped:
            break;
    }
    if (root_->held && !detail::held_gone(*root_->held)) {
        return false;
    }
    int probe = detail::send_kill(pgid_, 0);
    // A new process under the leader's pid means the old group is gone, so what signal reports as
    // id_reused is a plain true here.
    if (probe == 0 || probe == EPERM) {
        return true;
    }
    if (probe != ESRCH) {
        return std::unexpected(ExecError::io(probe));
    }
    int group = detail::send_kill(-pgid_, 0);
    switch (group) {
        case 0:
        case EPERM:
            return false;
        case ESRCH:
            return true;
        default:
            return std::unexpected(ExecError::io(group));
    }
}

net::awaitable<std::expected<void, ExecError>> Tree::stop(Child& child,
                                                          std::chrono::milliseconds grace) const {
    using namespace net::experimental::awaitable_operators;
    // With a child of another spawn, the grace would end on the exit of the wrong leader.
    if (child.root() != root_) {
        co_return std::unexpected(ExecError::of(ExecErrorKind::ownership_unknown));
    }
    auto term = signal(Signal::Term);
    if (!gone_or_reused(term)) {
        co_return term;
    }
    net::steady_timer timer(co_await net::this_coro::executor, grace);
    // The first to finish cancels the other: index 0 is the leader's exit, index 1 the end of the
    // grace. A cancelled wait reaps nothing, so the caller can wait on the child again.
    auto first = co_await (child.wait() || timer.async_wait(tok));
    // What is left of the tree goes now, also when the leader ended in the grace.
    auto kill = signal(Signal::Kill);
    // When the leader's wait ended first, it alone decides the result and the outcome of the kill
    // is dropped. Otherwise the kill decides, and the leader may still be unreaped on return.
    if (first.index() == 0) {
        auto& waited = std::get<0>(first);
        if (waited) {
            co_return std::expected<void, ExecError>{};
        }
        co_return std::unexpected(ExecError::io(waited.error().value()));
    }
    if (!gone_or_reused(kill)) {
        co_return kill;
    }
    co_return std::expected<void, ExecError>{};
}

std::expected<void, ExecError> stop_process(pid_t pid, Signal s) {
    // Ids of 0 and below address groups, as -pgid_ does in Tree::signal; 0 would mean the caller's
    // own group.
    if (pid <= 0) {
        return std::unexpected(ExecError::of(ExecErrorKind::not_a_process_id));
    }
    int code = detail::send_kill(pid, signal_number(s));
    if (code != 0) {
        return std::unexpected(from_kill(code));
    }
    return {};
}

std::expected<bool, ExecError> is_gone(pid_t pid) {
    if (pid <= 0) {
        return std::unexpected(ExecError::of(ExecErrorKind::not_a_process_id));
    }
    switch (int code = detail::send_kill(pid, 0)) {
        case 0:
        // Being refused permission still shows that the process exists.
        case EPERM:
            return false;
        case ESRCH:
            return true;
        default:
            return std::unexpected(ExecError::io(code));
    }
}

}  // namespace norvo_exec
