#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "machine/tasks/detail/state.hpp"
#include "machine/tasks/tasks.hpp"
#include "observe/log.hpp"

namespace norvo_machine::tasks {

namespace net = boost::asio;
using norvo_exec::ExecErrorKind;
using norvo_exec::Signal;
using norvo_exec::Tree;

namespace {

constexpr auto tok = net::as_tuple(net::use_awaitable);

void signal_tree(std::uint32_t pid, Tree const& tree, Signal s) {
    auto r = tree.signal(s);
    if (!r && r.error().kind != ExecErrorKind::no_such_process &&
        r.error().kind != ExecErrorKind::id_reused) {
        NORVO_WARN(detail::log_target, "task tree signal refused or failed", {"pid", pid},
                   {"error", r.error().message()});
    }
}

bool tree_left(std::uint32_t pid, Tree const& tree) {
    auto gone = tree.is_gone();
    if (!gone) {
        NORVO_DEBUG(detail::log_target, "cannot confirm task tree is gone", {"pid", pid},
                    {"error", gone.error().message()});
        return true;
    }
    return !*gone;
}

bool still_there(detail::State& s, std::uint64_t id, std::uint32_t pid, Tree const& tree) {
    {
        std::lock_guard lock(s.table_mutex);
        auto it = s.table.tasks.find(id);
        if (it != s.table.tasks.end() && it->second.tree && it->second.tree->same_root(tree) &&
            !it->second.end) {
            return true;
        }
    }
    return tree_left(pid, tree);
}

net::awaitable<void> kill_later(std::shared_ptr<detail::State> s, std::uint64_t id,
                                std::uint32_t pid, Tree tree) {
    net::steady_timer timer(s->executor, s->timings.kill_after);
    co_await timer.async_wait(tok);
    if (tree_left(pid, tree)) {
        NORVO_DEBUG(detail::log_target, "tree still present or unconfirmed after terminate",
                    {"task", id});
        signal_tree(pid, tree, Signal::Kill);
    }
}

struct Entry {
    std::uint64_t id;
    std::uint32_t pid;
    Tree tree;
};

}  // namespace

std::expected<void, TaskError> Tasks::stop(std::uint64_t task) const {
    std::optional<Tree> tree;
    std::uint32_t pid = 0;
    {
        std::lock_guard lock(s_->table_mutex);
        auto it = s_->table.tasks.find(task);
        if (it == s_->table.tasks.end()) {
            return std::unexpected(TaskError{.kind = TaskErrorKind::NoSuchTask});
        }
        tree = it->second.tree;
        pid = it->second.pid;
    }
    if (!tree) {
        return {};
    }
    auto gone = tree->is_gone();
    if (!gone) {
        return std::unexpected(
            TaskError{.kind = TaskErrorKind::Stop, .detail = gone.error().message()});
    }
    if (*gone) {
        return {};
    }
    auto sent = tree->signal(Signal::Term);
    if (!sent && sent.error().kind != ExecErrorKind::no_such_process &&
        sent.error().kind != ExecErrorKind::id_reused) {
        return std::unexpected(
            TaskError{.kind = TaskErrorKind::Stop, .detail = sent.error().message()});
    }
    net::co_spawn(s_->executor, kill_later(s_, task, pid, *tree), net::detached);
    return {};
}

net::awaitable<void> Tasks::stop_everything(std::chrono::milliseconds grace) const {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(s_->table_mutex);
        for (auto const& [id, t] : s_->table.tasks) {
            if (t.tree) {
                entries.push_back({id, t.pid, *t.tree});
            }
        }
    }
    for (auto const& e : entries) {
        signal_tree(e.pid, e.tree, Signal::Term);
    }
    auto deadline = std::chrono::steady_clock::now() + grace;
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
        std::erase_if(entries,
                      [&](Entry const& e) { return !still_there(*s_, e.id, e.pid, e.tree); });
        if (entries.empty()) {
            co_return;
        }
        if (std::chrono::steady_clock::now() < deadline) {
            timer.expires_after(s_->timings.poll);
            auto [ec] = co_await timer.async_wait(tok);
            if (ec) {
                co_return;  // cancelled
            }
            continue;
        }
        NORVO_WARN(detail::log_target, "still running after the request to terminate, killing",
                   {"tasks", entries.size()});
        for (auto const& e : entries) {
            signal_tree(e.pid, e.tree, Signal::Kill);
        }
        co_return;
    }
}

net::awaitable<void> Tasks::stop_on_pause(std::function<bool()> paused) const {
    co_await net::this_coro::throw_if_cancelled(false);
    bool was_paused = false;
    net::steady_timer timer(co_await net::this_coro::executor);
    for (;;) {
        bool now = paused();
        if (now && !was_paused) {
            NORVO_INFO(detail::log_target, "machine paused: stopping every task");
            co_await stop_everything(s_->timings.pause_grace);
            auto cs = co_await net::this_coro::cancellation_state;
            if (cs.cancelled() != net::cancellation_type::none) {
                co_return;
            }
        }
        was_paused = now;
        timer.expires_after(s_->timings.pause_tick);
        auto [ec] = co_await timer.async_wait(tok);
        if (ec) {
            co_return;
        }
    }
}

}  // namespace norvo_machine::tasks
