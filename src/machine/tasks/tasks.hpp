#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "exec/child.hpp"
#include "exec/spawn_options.hpp"
#include "machine/journal/journal.hpp"
#include "machine/tasks/line_channel.hpp"
#include "machine/tasks/task_error.hpp"
#include "wire/task_info.hpp"

/// The table of terminal and pipe tasks: every running task and the 50 most recently ended,
/// with their newest output, and the queues of starts and ends for the link's feed.
namespace norvo_machine::tasks {

inline constexpr std::size_t output_bytes = 262'144;
inline constexpr std::size_t error_output_bytes = 8'192;
inline constexpr std::size_t kept_ended = 50;
inline constexpr std::size_t observation_limit = 200;
inline constexpr std::size_t pipe_line_bytes = 4'194'304;

/// Timings the table waits by; tests shorten them.
struct Timings {
    std::chrono::milliseconds reader_grace{300};  // for the output reader after an exit
    std::chrono::milliseconds kill_after{5000};   // between stop's terminate and kill
    std::chrono::milliseconds poll{50};           // stop_everything's checks
    std::chrono::milliseconds pause_tick{1000};   // stop_on_pause's checks
    std::chrono::milliseconds pause_grace{5000};  // stop_everything's grace on a pause
};

/// What `output` answers.
struct Output {
    std::string text;
    bool running = false;
};

/// One row of an observation of the table.
struct Row {
    std::string task;  // the id in decimal
    std::string kind;  // "pty" or "pipe"
    std::optional<std::uint32_t> pid{};
    bool end_recorded = false;
    std::optional<std::int32_t> code{};
    std::optional<std::int32_t> signal{};

    bool operator==(Row const&) const = default;
};

struct Snapshot {
    std::vector<Row> rows;  // highest id first
    bool terminal_supported = true;
    bool pipe_supported = true;
};

/// {"rows":[...],"terminal_supported":true,"pipe_supported":true}
std::string write_snapshot(Snapshot const& s);

enum class ReadError { Busy, Unreadable, OverLimit };

/// "The local task table is busy. Try again." and the other two texts.
std::string read_error_text(ReadError e);

namespace detail {
struct State;
}

/// A shared handle; copies share one table.
class Tasks {
public:
    /// An empty table whose tasks run on `executor`.
    static Tasks create(boost::asio::any_io_executor executor, Timings timings = {});

    /// Sets the journal once; later calls change nothing.
    void set_journal(norvo_machine::journal::Journal const& journal) const;

    /// Starts `argv` on a pseudo-terminal of `cols` by `rows` under the id `task`, with the base
    /// environment and TERM=xterm-256color, and returns its pid. A failed start registers
    /// nothing.
    std::expected<std::uint32_t, TaskError> start_as(std::uint64_t task,
                                                     std::vector<std::string> const& argv,
                                                     std::optional<std::string> const& cwd,
                                                     std::uint16_t cols, std::uint16_t rows,
                                                     bool sealed) const;

    /// Starts `spec` with its three streams piped under the id `task`: `input` goes to its
    /// stdin, its stdout arrives line by line on the returned channel, the last 8,192 bytes of
    /// stderr are kept.
    std::expected<std::pair<std::uint32_t, LineReceiver>, TaskError> start_pipe(
        std::uint64_t task, norvo_exec::SpawnSpec spec, std::string input,
        std::vector<std::string> const& argv, std::optional<std::string> const& cwd,
        bool sealed) const;

    /// Appends to a pipe task's kept output; an unknown id changes nothing.
    void append(std::uint64_t task, std::string_view bytes) const;

    std::optional<Ended> ending(std::uint64_t task) const;

    /// The kept stderr bytes as text (ill-formed UTF-8 replaced), none for an unknown id.
    std::optional<std::string> stderr_tail(std::uint64_t task) const;

    bool is_running(std::uint64_t task) const;

    std::vector<std::pair<std::uint64_t, std::uint32_t>> take_started() const;
    void return_started(std::vector<std::pair<std::uint64_t, std::uint32_t>> const& items) const;
    std::vector<Ended> take_endings() const;
    void return_endings(std::vector<Ended> const& items) const;

    /// Completes at the next wake-up (one given while nobody waited is kept).
    boost::asio::awaitable<void> ended() const;

    /// Sets the journal and queues again the task ends it recorded in the last day that are not
    /// in the table; returns how many.
    std::size_t resume_from(norvo_machine::journal::Journal const& journal) const;

    /// The text the task's kept output shows: a terminal replay, or a pipe task's text.
    std::expected<Output, TaskError> output(std::uint64_t task) const;

    /// Running tasks by id.
    std::vector<norvo_wire::TaskInfo> running() const;

    /// A snapshot of the whole table that never waits for its lock.
    std::expected<Snapshot, ReadError> observation() const;

    /// Sends the terminate signal to the task's group and, 5 s later, the kill signal if
    /// anything of it is left. Returns once the first signal went out.
    std::expected<void, TaskError> stop(std::uint64_t task) const;

    /// Terminates every task's group, then kills what is left at the grace's end.
    boost::asio::awaitable<void> stop_everything(std::chrono::milliseconds grace) const;

    /// Stops every task once per change to paused, checking `paused` every second, until the
    /// coroutine is cancelled.
    boost::asio::awaitable<void> stop_on_pause(std::function<bool()> paused) const;

    /// Marks the table as left unsafe by a failed holder. Tests only.
    void mark_unsafe_for_test() const;

    /// Holds the table's lock while `fn` runs. Tests only.
    void with_table_locked_for_test(std::function<void()> const& fn) const;

private:
    explicit Tasks(std::shared_ptr<detail::State> s) : s_(std::move(s)) {}

    std::shared_ptr<detail::State> s_;
};

}  // namespace norvo_machine::tasks
