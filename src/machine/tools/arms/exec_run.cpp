#include <chrono>
#include <fmt/format.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/utf8.hpp"
#include "exec/spawn.hpp"
#include "exec/spawn_options.hpp"
#include "machine/toolbox/path.hpp"
#include "machine/tools/arms/arms.hpp"
#include "machine/tools/exec/spill.hpp"
#include "machine/tools/exec/stream.hpp"
#include "observe/log.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::tools::exec {

namespace net = boost::asio;
namespace defs = norvo_tools::defs;
using namespace std::chrono_literals;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

namespace {

constexpr std::string_view target = "norvo_machine::tools::exec";
constexpr auto token_after = 2s;
constexpr auto readers_within = 4s;
constexpr auto forwarder_within = 2s;
constexpr auto stop_grace = 3s;
/// How long the output may stay open after the leader's exit before what the command left
/// behind is ended, which closes it.
constexpr auto drain_grace = 300ms;

/// Keys of env that a command cannot take.
std::optional<ToolError> env_refusal(std::map<std::string, std::string> const& env) {
    for (auto const& [name, value] : env) {
        if (name.empty() || name.find('=') != std::string::npos ||
            name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
            return ToolError::bad_args("`env` cannot be passed to a command");
        }
    }
    return std::nullopt;
}

/// One reader's end: its stream once it ended.
struct Reader {
    std::shared_ptr<Capture> capture;
    std::optional<Stream> result{};
    // The pipe of a reader that ended, closed once the answer went out.
    std::optional<norvo_exec::Stream> pipe{};
    // A pipe not read yet: the executor does not watch it, so the command's writes wake no one.
    std::optional<UniqueFd> unread{};
    UniqueFd drained{};  // a pipe read to its end without the executor
    net::cancellation_signal abort{};
};

/// How long a command without a live copy runs before its pipes are read as they fill. Most
/// commands end before: their output is read once, at their exit. One that fills a pipe sooner
/// waits at most this long for its first read.
constexpr auto read_pipes_after = 10ms;

/// Reads what `fd` holds without waiting, at most `spill_after` bytes. True once it gave its end
/// there; false when a read would wait or reading this way is not supported.
bool drain(int fd, Capture& capture) {
    char buffer[read_size];
    for (std::size_t left = spill_after; left > 0;) {
        iovec io{buffer, sizeof buffer};
        ssize_t n = ::preadv2(fd, &io, 1, -1, RWF_NOWAIT);
        if (n > 0) {
            capture.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            left -= std::min(left, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return true;
        }
        if (errno != EINTR) {
            // A read that would wait, or an error: the executor's reader takes over, and ends
            // the stream silently on an error as it always did.
            return false;
        }
    }
    return false;
}

/// Completes when `done()` holds or `within` passed. Whatever makes `done()` hold cancels
/// `wake`, so the waiter looks again at once; the bounded period only covers an ending that came
/// between a look and the wait.
net::awaitable<bool> wait_until(std::function<bool()> const& done, std::chrono::milliseconds within,
                                net::steady_timer& wake) {
    auto until = std::chrono::steady_clock::now() + within;
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            co_return false;
        }
        wake.expires_after(std::min<std::chrono::steady_clock::duration>(until - now, 50ms));
        boost::system::error_code woken;
        co_await wake.async_wait(net::redirect_error(net::use_awaitable, woken));
    }
    co_return true;
}

/// What the exit's watch shares with the run: the timer it cancels, whether to look for the
/// status, and the watch's own failure.
struct ExitWatch {
    explicit ExitWatch(net::any_io_executor const& ex) : wake(ex) {}

    net::steady_timer wake;
    bool ready = false;
    boost::system::error_code failed{};
};

/// The kept bytes as text: valid UTF-8 as it is, without a copy.
std::string as_text(std::string bytes) {
    if (norvo_base::utf8::is_valid(bytes)) {
        return bytes;
    }
    return norvo_base::utf8::lossy(bytes);
}

/// The spill file of one stream of `child`, in the folder and under the name it has always had.
/// Only a stream past 64 KiB comes here, so no call pays for the paths before.
norvo_platform::sys::Result<SpillFile> spill_file(Toolbox const& toolbox, std::uint32_t child,
                                                  bool stdout_stream) {
    SpillFolder folder(toolbox.temporary_folder(), norvo_platform::sys::geteuid());
    auto name = SpillFolder::file_name(static_cast<std::uint32_t>(norvo_platform::sys::getpid()),
                                       child, stdout_stream);
    auto fd = folder.create(name);
    if (!fd) {
        return std::unexpected(std::move(fd).error());
    }
    // The folder's path never ends in a separator, so this is `path() / name` as text.
    return SpillFile{.fd = std::move(*fd), .path = folder.path().native() + "/" + name};
}

void take_exit(defs::ExecRunOut& out, norvo_exec::Exit const& exit) {
    out.exit_code = exit.code;
    out.signal = exit.signal;
}

}  // namespace

net::awaitable<Ran<defs::ExecRunOut>> exec_run(Toolbox const& toolbox, Cx const& cx,
                                               defs::ExecRun in) {
    using namespace net::experimental::awaitable_operators;
    auto argv = task::command_rule(in.command, in.argv, in.cwd);
    if (!argv) {
        co_return std::unexpected(std::move(argv).error());
    }
    if (auto refused = env_refusal(in.env)) {
        co_return std::unexpected(std::move(*refused));
    }
    std::filesystem::path dir = toolbox.home();
    if (in.cwd) {
        auto resolved = resolve_dir(toolbox.home(), *in.cwd);
        if (!resolved) {
            co_return std::unexpected(std::move(resolved).error());
        }
        dir = std::move(*resolved);
    }
    auto limit =
        std::chrono::seconds(std::clamp<std::uint64_t>(in.timeout_secs.value_or(120), 1, 600));

    auto spec = norvo_exec::SpawnSpec::make(argv->front());
    spec.with_args(std::vector<std::string>(argv->begin() + 1, argv->end()));
    spec.current_dir(dir);
    spec.envs(in.env);
    spec.kill_on_drop = true;
    spec.stdin_mode = in.stdin_text ? norvo_exec::StdioMode::Piped : norvo_exec::StdioMode::Null;
    spec.stdout_mode = norvo_exec::StdioMode::Piped;
    spec.stderr_mode = norvo_exec::StdioMode::Piped;
    // The readers and the exit's watch are set up while the child runs to its program; a start
    // that failed there is told once its exit was collected.
    spec.wait_for_program = false;

    auto ex = co_await net::this_coro::executor;
    auto started = std::chrono::steady_clock::now();
    auto spawned = norvo_exec::spawn_tree(ex, std::move(spec));
    auto cannot_start = [&argv](norvo_exec::ExecError const& e) {
        return std::unexpected(ToolError{
            ErrorCode::failed, fmt::format("cannot start {}: {}", argv->front(), e.message())});
    };
    if (!spawned) {
        co_return cannot_start(spawned.error());
    }
    auto& [child, tree] = *spawned;
    auto child_pid = static_cast<std::uint32_t>(child.id().value_or(0));

    // The input writer stops with the run.
    std::shared_ptr<net::cancellation_signal> stop_input;
    if (in.stdin_text) {
        if (auto pipe = child.take_stdin()) {
            stop_input = std::make_shared<net::cancellation_signal>();
            auto writer = [](norvo_exec::Stream p, std::string text) -> net::awaitable<void> {
                boost::system::error_code ec;
                co_await net::async_write(p, net::buffer(text),
                                          net::redirect_error(net::use_awaitable, ec));
            };
            net::co_spawn(ex, writer(std::move(*pipe), std::move(*in.stdin_text)),
                          net::bind_cancellation_slot(stop_input->slot(),
                                                      [stop_input](std::exception_ptr) {}));
        }
    }

    CollectionToken token;
    // Cancelled by each reader and the forwarder as it ends, to wake the settling below.
    auto settle = std::make_shared<net::steady_timer>(ex);
    // The live copy's parts, made only for a call that has a sink.
    std::shared_ptr<Channel> channel;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped;
    std::shared_ptr<bool> forward_done;
    std::shared_ptr<net::cancellation_signal> stop_forward;
    if (cx.sink) {
        channel = std::make_shared<Channel>(ex, channel_entries);
        dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
        forward_done = std::make_shared<bool>(false);
        stop_forward = std::make_shared<net::cancellation_signal>();
        net::co_spawn(
            ex, forward(channel, cx.sink, dropped),
            net::bind_cancellation_slot(stop_forward->slot(),
                                        [forward_done, stop_forward, settle](std::exception_ptr) {
                                            *forward_done = true;
                                            settle->cancel();
                                        }));
    }

    auto readers = std::make_shared<std::array<Reader, 2>>();
    for (int i = 0; i < 2; ++i) {
        bool out = i == 0;
        (*readers)[i].capture = std::make_shared<Capture>(
            [toolbox, child_pid, out] { return spill_file(toolbox, child_pid, out); });
        if (!channel) {
            // Read once the command ended or ran a while (`read_pipes`).
            (*readers)[i].unread = out ? child.take_stdout_fd() : child.take_stderr_fd();
            if (!(*readers)[i].unread) {
                (*readers)[i].result = Stream{};
            }
            continue;
        }
        auto pipe = out ? child.take_stdout() : child.take_stderr();
        std::optional<Tap> tap =
            Tap{channel, dropped, token,
                out ? OutputStream::stdout_stream : OutputStream::stderr_stream};
        auto capture = (*readers)[i].capture;
        net::co_spawn(
            ex, collect(std::move(pipe), capture, std::move(tap)),
            net::bind_cancellation_slot((*readers)[i].abort.slot(),
                                        [readers, i, settle](std::exception_ptr e, Stream s) {
                                            if (!e) {
                                                (*readers)[i].result = std::move(s);
                                            }
                                            settle->cancel();
                                        }));
    }

    // The pipes not read yet: each is read to its end at once when it already ended, else by
    // a reader on the executor. Without a live copy no reader awaits anything but its reads: no
    // coroutine needed.
    auto read_pipes = [&readers, &ex, &settle] {
        for (int i = 0; i < 2; ++i) {
            auto& r = (*readers)[i];
            if (!r.unread) {
                continue;
            }
            UniqueFd fd = std::move(*r.unread);
            r.unread.reset();
            if (drain(fd.get(), *r.capture)) {
                r.result = r.capture->finish();
                r.drained = std::move(fd);
                continue;
            }
            read_to_end(norvo_exec::Stream(ex, fd.release()), r.capture, r.abort.slot(),
                        [readers, i, settle](Stream s, norvo_exec::Stream ended) {
                            (*readers)[i].result = std::move(s);
                            (*readers)[i].pipe.emplace(std::move(ended));
                            settle->cancel();
                        });
        }
    };
    auto read_at = started + read_pipes_after;
    bool pipes_read = false;

    defs::ExecRunOut result;
    // Waiting for the exit, the time limit or the call's cancellation. One timer, set to the
    // time limit (before it, to the time the pipes are read), serves the wait: the exit's watch
    // and the cancellation's hook cancel it (a reader's end would only re-arm it). The status is
    // looked for whenever the watch fired; a child gone before the watch began makes it fire at
    // once.
    bool stop = false;
    auto deadline = started + limit;
    auto exit_watch = std::make_shared<ExitWatch>(ex);
    auto on_exit = [exit_watch](boost::system::error_code ec) {
        if (ec) {
            exit_watch->failed = ec;
        }
        exit_watch->ready = true;
        exit_watch->wake.cancel();
    };
    child.watch_exit(on_exit);
    // The hook runs on the cancelling thread: the timer is cancelled on its own.
    auto cancel_hook = cx.cancel.on_cancel(
        [ex, exit_watch] { net::post(ex, [exit_watch] { exit_watch->wake.cancel(); }); });
    for (;;) {
        if (cx.cancel.cancelled()) {
            result.cancelled = true;
            stop = true;
            break;
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result.timed_out = true;
            stop = true;
            break;
        }
        if (exit_watch->failed) {
            NORVO_WARN(target, "command exit could not be observed",
                       {"error", exit_watch->failed.message()});
            break;
        }
        if (exit_watch->ready) {
            exit_watch->ready = false;
            if (auto waited = child.try_wait()) {
                if (*waited) {
                    take_exit(result, **waited);
                } else {
                    NORVO_WARN(target, "command exit could not be observed",
                               {"error", waited->error().message()});
                }
                break;
            }
            child.watch_exit(on_exit);
        }
        if (!pipes_read && now >= read_at) {
            read_pipes();
            pipes_read = true;
        }
        auto& wake = exit_watch->wake;
        wake.expires_at(pipes_read ? deadline : std::min(deadline, read_at));
        boost::system::error_code woken;
        co_await wake.async_wait(net::redirect_error(net::use_awaitable, woken));
    }
    read_pipes();
    // The group to stop exists once the child reached its program; one that failed before is
    // reaped here.
    if (stop && child.settle_start() == 0) {
        std::expected<void, norvo_exec::ExecError> stopped;
        if (tree) {
            auto stopping = tree->stop(
                child, std::chrono::duration_cast<std::chrono::milliseconds>(stop_grace));
            stopped = co_await std::move(stopping);
        } else {
            stopped = child.start_kill();
        }
        if (!stopped) {
            NORVO_WARN(target, "command stop refused or failed",
                       {"error", stopped.error().message()});
        } else {
            net::steady_timer grace(ex, stop_grace);
            auto exit_wait = child.wait();
            auto grace_wait = grace.async_wait(net::as_tuple(net::use_awaitable));
            auto either = (std::move(exit_wait) || std::move(grace_wait));
            auto got = co_await std::move(either);
            if (got.index() == 0) {
                auto& waited = std::get<0>(got);
                if (waited) {
                    take_exit(result, *waited);
                } else {
                    NORVO_WARN(target, "command stop outcome is unknown",
                               {"error", waited.error().message()});
                }
            } else {
                NORVO_WARN(target, "command stop not confirmed within grace");
            }
        }
    }

    // Every awaited operation is named first: GCC 12 may destroy a temporary of a co_await
    // expression twice.
    std::function<bool()> both = [readers] { return (*readers)[0].result && (*readers)[1].result; };
    // The answer is the leader's: once it exited and its output drained for a short grace,
    // whatever it left behind ends (a daemon, a child of its own session, one holding the
    // output open), which also closes the output.
    if (!stop && tree) {
        if (!both()) {
            auto draining = wait_until(
                both, std::chrono::duration_cast<std::chrono::milliseconds>(drain_grace), *settle);
            co_await std::move(draining);
        }
        (void)tree->signal(norvo_exec::Signal::Kill);
    }
    // Settling the readers: past 2 s they stop waiting for room; past 4 s they are given up.
    // Readers that ended with the command need no wait at all.
    bool settled = both();
    if (!settled) {
        auto early = wait_until(both, token_after, *settle);
        settled = co_await std::move(early);
    }
    if (!settled) {
        token.fire();
        auto late = wait_until(both, readers_within - token_after, *settle);
        co_await std::move(late);
    }
    std::array<Stream, 2> streams;
    for (int i = 0; i < 2; ++i) {
        auto& r = (*readers)[i];
        if (!r.result) {
            r.abort.emit(net::cancellation_type::all);
        }
        // A reader given up on keeps the tail and the file it held.
        streams[i] = r.result ? std::move(*r.result) : r.capture->kept();
    }
    if (stop_input) {
        stop_input->emit(net::cancellation_type::all);
    }
    if (channel) {
        std::function<bool()> never = [] { return false; };
        auto ending = end(*channel);
        auto bound = wait_until(never, 100ms, *settle);
        auto raced = (std::move(ending) || std::move(bound));
        co_await std::move(raced);
        std::function<bool()> forwarded = [forward_done] { return *forward_done; };
        auto forwarding = wait_until(forwarded, forwarder_within, *settle);
        co_await std::move(forwarding);
        if (!*forward_done) {
            stop_forward->emit(net::cancellation_type::all);
        }
    }

    if (int failed = child.start_error(); failed != 0) {
        co_return cannot_start(norvo_exec::ExecError::io(failed));
    }
    result.stdout_text = as_text(std::move(streams[0].tail));
    result.stderr_text = as_text(std::move(streams[1].tail));
    result.stdout_file = streams[0].path;
    result.stderr_file = streams[1].path;
    // Also when no spill file could be made and only the tail is left.
    result.truncated = result.stdout_file || result.stderr_file || streams[0].cut || streams[1].cut;
    auto took = std::chrono::steady_clock::now() - started;
    result.duration_ms =
        took.count() < 0 ? 0
                         : static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    // The ended pipes and a reaped child's pidfd close on a later turn, once the answer went
    // out: their system calls are not on its way. A child not reaped goes with this frame.
    if (!child.id()) {
        net::post(ex, [readers, reaped = std::move(*spawned)] {});
    } else {
        net::post(ex, [readers] {});
    }
    co_return result;
}

}  // namespace norvo_machine::tools::exec
