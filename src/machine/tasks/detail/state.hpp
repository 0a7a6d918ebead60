#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "exec/child.hpp"
#include "exec/spawn.hpp"
#include "machine/journal/journal.hpp"
#include "machine/tasks/line_channel.hpp"
#include "machine/tasks/tasks.hpp"

namespace norvo_machine::tasks::detail {

inline constexpr std::string_view log_target = "norvo_machine::tasks";

struct Task {
    std::string output;
    std::string error_output;
    std::optional<Ended> end;
    std::optional<norvo_exec::Tree> tree;
    norvo_exec::PtyMaster terminal;
    std::uint32_t pid = 0;
    std::uint16_t cols = 1;
    TaskKind kind = TaskKind::pty;
};

struct Table {
    std::map<std::uint64_t, Task> tasks;
    std::set<std::uint64_t> reserved;  // ids between their check and their registration
    bool unsafe = false;
};

// Tells the waiter when a task's output reader has finished, and lets it cancel the reader.
// Lives on the task's strand.
struct ReaderDone {
    explicit ReaderDone(boost::asio::any_io_executor ex) : timer(ex) {}

    bool done = false;
    boost::asio::steady_timer timer;
    boost::asio::cancellation_signal cancel;
};

struct State {
    explicit State(boost::asio::any_io_executor ex, Timings t)
        : executor(ex), timings(t), wake(ex) {}

    boost::asio::any_io_executor executor;
    Timings timings;

    std::mutex table_mutex;
    Table table;

    std::mutex starts_mutex;
    std::deque<std::pair<std::uint64_t, std::uint32_t>> starts;
    std::mutex endings_mutex;
    std::deque<Ended> endings;
    std::mutex finished_mutex;
    std::deque<std::uint64_t> finished;

    std::mutex journal_mutex;
    std::optional<norvo_machine::journal::Journal> journal;

    Notice wake;

    std::optional<norvo_machine::journal::Journal> journal_copy() {
        std::lock_guard lock(journal_mutex);
        return journal;
    }

    // Checks the id and reserves it until `register_task` or `release`.
    std::optional<TaskError> reserve(std::uint64_t id);
    void release(std::uint64_t id);
    void register_task(std::uint64_t id, Task task);
    void started(std::uint64_t id, std::uint32_t pid, bool sealed,
                 std::vector<std::string> const& argv, std::optional<std::string> const& cwd);
};

// Appends to a ring, dropping bytes from its front beyond `cap`.
void append_ring(std::string& ring, std::string_view bytes, std::size_t cap);

// Checks that `cwd` names a folder; the error is the start failure's text.
std::optional<TaskError> check_folder(std::optional<std::string> const& cwd);

// Starts the detached waiter of a task: records its end once the leader exits, and ends what
// the task left behind once its output had its grace.
void wait(std::shared_ptr<State> state, std::uint64_t id, norvo_exec::Child child,
          std::optional<norvo_exec::Tree> tree, std::shared_ptr<ReaderDone> reader,
          boost::asio::any_io_executor strand);

}  // namespace norvo_machine::tasks::detail
