#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "exec/spawn.hpp"
#include "machine/tasks/detail/state.hpp"
#include "machine/tasks/replay.hpp"
#include "machine/tasks/tasks.hpp"
#include "observe/log.hpp"

namespace norvo_machine::tasks {

namespace net = boost::asio;
using norvo_exec::Stream;

namespace {

constexpr auto tok = net::as_tuple(net::use_awaitable);

net::awaitable<void> write_input(Stream in, std::string bytes) {
    if (!bytes.empty()) {
        co_await net::async_write(in, net::buffer(bytes), tok);
    }
    // Closing the stream here tells the child its input is over.
}

net::awaitable<void> read_errors(std::shared_ptr<detail::State> s, std::uint64_t id, Stream err) {
    char buf[8192];
    for (;;) {
        auto [ec, n] = co_await err.async_read_some(net::buffer(buf), tok);
        if (ec || n == 0) {
            co_return;
        }
        std::lock_guard lock(s->table_mutex);
        auto it = s->table.tasks.find(id);
        if (it != s->table.tasks.end()) {
            detail::append_ring(it->second.error_output, std::string_view(buf, n),
                                error_output_bytes);
        }
    }
}

// Cuts the standard output into lines while reading it, so that a line is never held beyond
// its first 4 MiB: the bytes past that are dropped up to the line feed.
net::awaitable<void> read_lines(Stream out, LineSender sender) {
    char buf[8192];
    std::string line;
    bool any = false;  // bytes of the current line were read, kept or not
    auto deliver = [&]() -> net::awaitable<bool> {
        auto text = trim_end(lossy_text(line));
        line.clear();
        any = false;
        co_return co_await sender.send(std::move(text));
    };
    for (;;) {
        auto [ec, n] = co_await out.async_read_some(net::buffer(buf), tok);
        if (ec == net::error::interrupted) {
            continue;
        }
        if (ec || n == 0) {
            if (any) {
                co_await deliver();
            }
            co_return;
        }
        std::string_view chunk(buf, n);
        while (!chunk.empty()) {
            auto nl = chunk.find('\n');
            auto piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
            chunk.remove_prefix(piece.size());
            any = true;
            if (line.size() < pipe_line_bytes) {
                line.append(piece.substr(0, std::min(piece.size(), pipe_line_bytes - line.size())));
            }
            if (nl != std::string_view::npos) {
                if (!co_await deliver()) {
                    co_return;
                }
            }
        }
    }
}

}  // namespace

std::expected<std::pair<std::uint32_t, LineReceiver>, TaskError> Tasks::start_pipe(
    std::uint64_t task, norvo_exec::SpawnSpec spec, std::string input,
    std::vector<std::string> const& argv, std::optional<std::string> const& cwd,
    bool sealed) const {
    if (auto refused = s_->reserve(task)) {
        return std::unexpected(*refused);
    }
    if (auto missing = detail::check_folder(cwd)) {
        s_->release(task);
        return std::unexpected(*missing);
    }
    spec.stdin_mode = norvo_exec::StdioMode::Piped;
    spec.stdout_mode = norvo_exec::StdioMode::Piped;
    spec.stderr_mode = norvo_exec::StdioMode::Piped;
    spec.kill_on_drop = false;
    auto strand = net::make_strand(s_->executor);
    auto started = norvo_exec::spawn_tree(strand, std::move(spec));
    if (!started) {
        s_->release(task);
        return std::unexpected(
            TaskError{.kind = TaskErrorKind::Start, .detail = started.error().message()});
    }
    auto& [child, tree] = *started;
    std::uint32_t pid = static_cast<std::uint32_t>(child.id().value_or(0));
    auto in = child.take_stdin();
    auto out = child.take_stdout();
    auto err = child.take_stderr();
    if (!in || !out || !err) {
        s_->release(task);
        return std::unexpected(TaskError{.kind = TaskErrorKind::Start,
                                         .detail = "the program's pipes were not opened"});
    }
    s_->register_task(task,
                      detail::Task{.tree = tree, .pid = pid, .cols = 1, .kind = TaskKind::pipe});
    NORVO_INFO(detail::log_target, "task started", {"task", task}, {"pid", pid}, {"kind", "pipe"});
    s_->started(task, pid, sealed, argv, cwd);

    net::co_spawn(strand, write_input(std::move(*in), std::move(input)), net::detached);
    net::co_spawn(strand, read_errors(s_, task, std::move(*err)), net::detached);
    auto [sender, receiver] = line_channel(s_->executor);
    auto reader = std::make_shared<detail::ReaderDone>(strand);
    net::co_spawn(
        strand, read_lines(std::move(*out), std::move(sender)),
        net::bind_cancellation_slot(reader->cancel.slot(),
                                    net::bind_executor(strand, [reader](std::exception_ptr) {
                                        reader->done = true;
                                        reader->timer.cancel();
                                    })));
    detail::wait(s_, task, std::move(child), tree, std::move(reader), strand);
    return std::pair{pid, std::move(receiver)};
}

void Tasks::append(std::uint64_t task, std::string_view bytes) const {
    std::lock_guard lock(s_->table_mutex);
    auto it = s_->table.tasks.find(task);
    if (it != s_->table.tasks.end()) {
        detail::append_ring(it->second.output, bytes, output_bytes);
    }
}

std::optional<Ended> Tasks::ending(std::uint64_t task) const {
    std::lock_guard lock(s_->table_mutex);
    auto it = s_->table.tasks.find(task);
    if (it == s_->table.tasks.end()) {
        return std::nullopt;
    }
    return it->second.end;
}

std::optional<std::string> Tasks::stderr_tail(std::uint64_t task) const {
    std::string bytes;
    {
        std::lock_guard lock(s_->table_mutex);
        auto it = s_->table.tasks.find(task);
        if (it == s_->table.tasks.end()) {
            return std::nullopt;
        }
        bytes = it->second.error_output;
    }
    return lossy_text(bytes);
}

}  // namespace norvo_machine::tasks
