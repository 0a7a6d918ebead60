#include "machine/tasks/tasks.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exec/spawn.hpp"
#include "machine/tasks/detail/state.hpp"
#include "observe/log.hpp"

namespace norvo_machine::tasks {

namespace net = boost::asio;
using detail::State;
using detail::Task;

namespace detail {

namespace {

constexpr auto tok = net::as_tuple(net::use_awaitable);

std::string optional_text(std::optional<std::int32_t> v) {
    return v ? std::to_string(*v) : std::string("None");
}

// Reads the terminal until it ends (EIO once the last holder of the slave is gone) and keeps
// the newest bytes in the task's record.
net::awaitable<void> read_terminal(std::shared_ptr<State> state, std::uint64_t id,
                                   norvo_exec::PtyMaster reader) {
    char buf[8192];
    for (;;) {
        auto [ec, n] = co_await reader->async_read_some(net::buffer(buf), tok);
        if (ec || n == 0) {
            co_return;
        }
        std::lock_guard lock(state->table_mutex);
        auto it = state->table.tasks.find(id);
        if (it != state->table.tasks.end()) {
            append_ring(it->second.output, std::string_view(buf, n), output_bytes);
        }
    }
}

net::awaitable<void> waiter(std::shared_ptr<State> state, std::uint64_t id, norvo_exec::Child child,
                            std::optional<norvo_exec::Tree> tree,
                            std::shared_ptr<ReaderDone> reader) {
    auto exit = co_await child.wait();
    if (!reader->done) {
        reader->timer.expires_after(state->timings.reader_grace);
        co_await reader->timer.async_wait(tok);
    }
    // The task is its leader: what it left running (its own session, a daemon holding the
    // output) ends with it.
    if (tree) {
        (void)tree->signal(norvo_exec::Signal::Kill);
    }
    if (!reader->done) {
        reader->cancel.emit(net::cancellation_type::terminal);
    }
    Ended end{.task = id};
    if (exit) {
        end.code = exit->code;
        end.signal = exit->signal;
    } else {
        NORVO_WARN(log_target, "waiting for the task failed", {"task", id},
                   {"error", exit.error().message()});
    }
    NORVO_INFO(log_target, "task ended", {"task", id}, {"code", optional_text(end.code)},
               {"signal", optional_text(end.signal)});
    if (auto journal = state->journal_copy()) {
        journal->task_ended(id, end.code, end.signal);
    }
    {
        std::lock_guard lock(state->table_mutex);
        auto it = state->table.tasks.find(id);
        if (it != state->table.tasks.end()) {
            it->second.end = end;
        }
    }
    {
        std::lock_guard lock(state->endings_mutex);
        state->endings.push_back(end);
    }
    std::vector<std::uint64_t> evicted;
    {
        std::lock_guard lock(state->finished_mutex);
        state->finished.push_back(id);
        while (state->finished.size() > kept_ended) {
            evicted.push_back(state->finished.front());
            state->finished.pop_front();
        }
    }
    if (!evicted.empty()) {
        std::lock_guard lock(state->table_mutex);
        for (auto old : evicted) {
            state->table.tasks.erase(old);
        }
    }
    state->wake.notify();
}

}  // namespace

void append_ring(std::string& ring, std::string_view bytes, std::size_t cap) {
    if (bytes.size() >= cap) {
        ring.assign(bytes.substr(bytes.size() - cap));
        return;
    }
    ring.append(bytes);
    if (ring.size() > cap) {
        ring.erase(0, ring.size() - cap);
    }
}

std::optional<TaskError> check_folder(std::optional<std::string> const& cwd) {
    if (!cwd) {
        return std::nullopt;
    }

    struct stat st {};

    if (::stat(cwd->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return TaskError{.kind = TaskErrorKind::Start, .detail = *cwd + ": no such folder"};
    }
    return std::nullopt;
}

std::optional<TaskError> State::reserve(std::uint64_t id) {
    std::lock_guard lock(table_mutex);
    if (table.tasks.contains(id) || table.reserved.contains(id)) {
        return TaskError{.kind = TaskErrorKind::Exists, .id = id};
    }
    table.reserved.insert(id);
    return std::nullopt;
}

void State::release(std::uint64_t id) {
    std::lock_guard lock(table_mutex);
    table.reserved.erase(id);
}

void State::register_task(std::uint64_t id, Task task) {
    if (task.cols == 0) {
        task.cols = 1;
    }
    std::lock_guard lock(table_mutex);
    table.reserved.erase(id);
    table.tasks.emplace(id, std::move(task));
}

void State::started(std::uint64_t id, std::uint32_t pid, bool sealed,
                    std::vector<std::string> const& argv, std::optional<std::string> const& cwd) {
    if (auto j = journal_copy()) {
        j->task_started(id, pid, sealed, argv, cwd);
    }
    {
        std::lock_guard lock(starts_mutex);
        starts.emplace_back(id, pid);
    }
    wake.notify();
}

void wait(std::shared_ptr<State> state, std::uint64_t id, norvo_exec::Child child,
          std::optional<norvo_exec::Tree> tree, std::shared_ptr<ReaderDone> reader,
          net::any_io_executor strand) {
    net::co_spawn(
        strand, waiter(std::move(state), id, std::move(child), std::move(tree), std::move(reader)),
        net::detached);
}

}  // namespace detail

Tasks Tasks::create(net::any_io_executor executor, Timings timings) {
    return Tasks(std::make_shared<State>(executor, timings));
}

void Tasks::set_journal(norvo_machine::journal::Journal const& journal) const {
    std::lock_guard lock(s_->journal_mutex);
    if (!s_->journal) {
        s_->journal = journal;
    }
}

std::expected<std::uint32_t, TaskError> Tasks::start_as(std::uint64_t task,
                                                        std::vector<std::string> const& argv,
                                                        std::optional<std::string> const& cwd,
                                                        std::uint16_t cols, std::uint16_t rows,
                                                        bool sealed) const {
    if (argv.empty()) {
        return std::unexpected(TaskError{.kind = TaskErrorKind::EmptyCommand});
    }
    if (auto refused = s_->reserve(task)) {
        return std::unexpected(*refused);
    }
    if (auto missing = detail::check_folder(cwd)) {
        s_->release(task);
        return std::unexpected(*missing);
    }
    norvo_exec::PtySpec spec{
        .program = argv[0],
        .args = std::vector<std::string>(argv.begin() + 1, argv.end()),
        .env = {{"TERM", "xterm-256color"}},
        .cwd = cwd ? std::optional<std::filesystem::path>(*cwd) : std::nullopt,
        .cols = cols,
        .rows = rows,
    };
    auto strand = net::make_strand(s_->executor);
    auto pty = norvo_exec::spawn_pty(strand, spec);
    if (!pty) {
        s_->release(task);
        // Named as the command tools name a program that does not start.
        return std::unexpected(
            TaskError{.kind = TaskErrorKind::Start,
                      .detail = fmt::format("{}: {}", argv[0], pty.error().message())});
    }
    auto pid = pty->pid;
    s_->register_task(task, Task{.tree = pty->tree,
                                 .terminal = pty->writer,
                                 .pid = pid,
                                 .cols = cols,
                                 .kind = TaskKind::pty});
    NORVO_INFO(detail::log_target, "task started", {"task", task}, {"pid", pid},
               {"program", argv[0]}, {"kind", "pty"});
    s_->started(task, pid, sealed, argv, cwd);

    auto reader = std::make_shared<detail::ReaderDone>(strand);
    net::co_spawn(
        strand, detail::read_terminal(s_, task, std::move(pty->reader)),
        net::bind_cancellation_slot(reader->cancel.slot(),
                                    net::bind_executor(strand, [reader](std::exception_ptr) {
                                        reader->done = true;
                                        reader->timer.cancel();
                                    })));
    detail::wait(s_, task, std::move(pty->child), pty->tree, std::move(reader), strand);
    return pid;
}

bool Tasks::is_running(std::uint64_t task) const {
    std::lock_guard lock(s_->table_mutex);
    auto it = s_->table.tasks.find(task);
    return it != s_->table.tasks.end() && !it->second.end;
}

std::vector<std::pair<std::uint64_t, std::uint32_t>> Tasks::take_started() const {
    std::lock_guard lock(s_->starts_mutex);
    std::vector<std::pair<std::uint64_t, std::uint32_t>> out(s_->starts.begin(), s_->starts.end());
    s_->starts.clear();
    return out;
}

void Tasks::return_started(
    std::vector<std::pair<std::uint64_t, std::uint32_t>> const& items) const {
    std::lock_guard lock(s_->starts_mutex);
    s_->starts.insert(s_->starts.begin(), items.begin(), items.end());
}

std::vector<Ended> Tasks::take_endings() const {
    std::lock_guard lock(s_->endings_mutex);
    std::vector<Ended> out(s_->endings.begin(), s_->endings.end());
    s_->endings.clear();
    return out;
}

void Tasks::return_endings(std::vector<Ended> const& items) const {
    std::lock_guard lock(s_->endings_mutex);
    s_->endings.insert(s_->endings.begin(), items.begin(), items.end());
}

net::awaitable<void> Tasks::ended() const { co_await s_->wake.wait(); }

std::size_t Tasks::resume_from(norvo_machine::journal::Journal const& journal) const {
    set_journal(journal);
    std::uint64_t now = journal.now_ms();
    std::uint64_t since = now > 86'400'000 ? now - 86'400'000 : 0;
    std::vector<Ended> kept;
    {
        std::lock_guard lock(s_->table_mutex);
        for (auto const& e : journal.ends_since(since)) {
            if (!s_->table.tasks.contains(e.task)) {
                kept.push_back(Ended{.task = e.task, .code = e.code, .signal = e.signal});
            }
        }
    }
    if (kept.empty()) {
        return 0;
    }
    NORVO_INFO(detail::log_target, "task ends from the journal queued for the server again",
               {"ends", kept.size()});
    return_endings(kept);
    return kept.size();
}

void Tasks::mark_unsafe_for_test() const {
    std::lock_guard lock(s_->table_mutex);
    s_->table.unsafe = true;
}

void Tasks::with_table_locked_for_test(std::function<void()> const& fn) const {
    std::lock_guard lock(s_->table_mutex);
    fn();
}

}  // namespace norvo_machine::tasks
