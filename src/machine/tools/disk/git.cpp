/*
 * Runs one git command on the calling thread and gives its output, or nothing. `run` drives an
 * io_context of its own, so it blocks its caller until `collect` has read the child's output and
 * exit code or the deadline has passed. The context is run twice: once for that race, and once
 * more after the child and its group guard are gone.
 */
#include "machine/tools/disk/git.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "exec/group_guard.hpp"
#include "exec/spawn.hpp"

namespace norvo_machine::tools::disk::worktrees {

namespace net = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Completions hand over their error code as a value and do not throw, since the end of the pipe is
// a normal result here.
constexpr auto tok = net::as_tuple(net::use_awaitable);

/// The output of a child that exited with 0, or nothing.
net::awaitable<std::optional<std::string>> collect(norvo_exec::Child& child,
                                                   std::optional<norvo_exec::Stream> out) {
    std::string bytes;
    if (out) {
        char buf[16'384];
        for (;;) {
            // A read can bring bytes together with its error, so they are added before the error
            // ends the loop. The end of the pipe and a failed read end it alike; the exit code
            // decides afterwards.
            auto [ec, n] = co_await out->async_read_some(net::buffer(buf), tok);
            bytes.append(buf, n);
            if (ec) {
                break;
            }
        }
    }
    // Waiting comes after the pipe is drained: a child that writes more than the pipe holds would
    // block and not exit.
    auto exit = co_await child.wait();
    if (!exit || exit->code != 0) {
        co_return std::nullopt;
    }
    co_return std::move(bytes);
}

}  // namespace

norvo_exec::Env git_env(norvo_exec::Env base) {
    // The list can hold a name twice, so old entries go before the new ones are appended. An
    // inherited GIT_DIR would point git at another repository than the one found from `-C`.
    std::erase_if(base, [](auto const& pair) {
        return pair.first == "GIT_DIR" || pair.first == "GIT_WORK_TREE" ||
               pair.first == "GIT_TERMINAL_PROMPT" || pair.first == "GIT_PAGER" ||
               pair.first == "GIT_OPTIONAL_LOCKS" || pair.first == "LC_ALL";
    });
    base.emplace_back("GIT_TERMINAL_PROMPT", "0");
    base.emplace_back("GIT_PAGER", "cat");
    // Looking changes nothing: without it, status refreshes the worktree's index.
    base.emplace_back("GIT_OPTIONAL_LOCKS", "0");
    base.emplace_back("LC_ALL", "C");
    return base;
}

std::optional<std::string> run(std::filesystem::path const& git,
                               std::filesystem::path const& folder,
                               std::vector<std::string> const& args,
                               std::chrono::milliseconds limit) {
    net::io_context io;
    auto spec = norvo_exec::SpawnSpec::make(git.native());
    spec.args = {"-C", folder.native()};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = git_env(std::move(spec.env));
    spec.kill_on_drop = true;
    spec.stdin_mode = norvo_exec::StdioMode::Null;
    spec.stdout_mode = norvo_exec::StdioMode::Piped;
    spec.stderr_mode = norvo_exec::StdioMode::Null;
    auto started = norvo_exec::spawn_tree(io.get_executor(), std::move(spec));
    if (!started) {
        return std::nullopt;
    }
    std::optional<std::string> result;
    {
        auto child = std::move(started->first);
        norvo_exec::GroupGuard guard(std::move(started->second));
        auto out = child.take_stdout();
        net::co_spawn(
            io,
            [&]() -> net::awaitable<void> {
                net::steady_timer deadline(co_await net::this_coro::executor, limit);
                // Whichever side ends first cancels the other. Index 0 is `collect`, whose own
                // answer may be nullopt after a failed exit; index 1 is the deadline and leaves
                // `result` empty.
                auto raced = co_await (collect(child, std::move(out)) || deadline.async_wait(tok));
                if (raced.index() == 0) {
                    result = std::get<0>(std::move(raced));
                }
            },
            net::detached);
        io.run();
        // Leaving this block kills the group (the guard) and hands the leader to its reaper,
        // which the io_context runs below; a descendant that left the group and holds the pipe
        // cannot keep us waiting, since the pipe was closed with the raced reader.
    }
    // A context that ran out of work stays stopped, and `run` would return at once without this
    // restart.
    io.restart();
    io.run();
    if (result) {
        return norvo_base::utf8::lossy(*result);
    }
    return std::nullopt;
}

}  // namespace norvo_machine::tools::disk::worktrees
