#include <algorithm>
#include <mutex>

#include "json/writer.hpp"
#include "machine/tasks/detail/state.hpp"
#include "machine/tasks/replay.hpp"
#include "machine/tasks/tasks.hpp"

namespace norvo_machine::tasks {

std::string read_error_text(ReadError e) {
    switch (e) {
        case ReadError::Busy:
            return "The local task table is busy. Try again.";
        case ReadError::Unreadable:
            return "The local task table could not be read safely.";
        case ReadError::OverLimit:
            return "The local task table exceeds the observation limit.";
    }
    return {};
}

std::string write_snapshot(Snapshot const& s) {
    std::string out;
    norvo_json::Writer w(out);
    w.begin_object();
    w.key("rows");
    w.begin_array();
    for (auto const& r : s.rows) {
        w.begin_object();
        w.key("task");
        w.string(r.task);
        w.key("kind");
        w.string(r.kind);
        w.key("pid");
        r.pid ? w.number(std::uint64_t{*r.pid}) : w.null();
        w.key("state");
        w.string(r.end_recorded ? "end_recorded" : "no_end_record");
        w.key("code");
        r.code ? w.number(std::int64_t{*r.code}) : w.null();
        w.key("signal");
        r.signal ? w.number(std::int64_t{*r.signal}) : w.null();
        w.end_object();
    }
    w.end_array();
    w.key("terminal_supported");
    w.boolean(s.terminal_supported);
    w.key("pipe_supported");
    w.boolean(s.pipe_supported);
    w.end_object();
    return out;
}

std::expected<Output, TaskError> Tasks::output(std::uint64_t task) const {
    std::string bytes;
    TaskKind kind;
    std::uint16_t cols;
    bool running;
    {
        std::lock_guard lock(s_->table_mutex);
        auto it = s_->table.tasks.find(task);
        if (it == s_->table.tasks.end()) {
            return std::unexpected(TaskError{.kind = TaskErrorKind::NoSuchTask});
        }
        bytes = it->second.output;
        kind = it->second.kind;
        cols = it->second.cols;
        running = !it->second.end;
    }
    if (kind == TaskKind::pipe) {
        return Output{trim_end(lossy_text(bytes)), running};
    }
    return Output{replay(bytes, cols), running};
}

std::vector<norvo_wire::TaskInfo> Tasks::running() const {
    std::vector<norvo_wire::TaskInfo> out;
    {
        std::lock_guard lock(s_->table_mutex);
        for (auto const& [id, t] : s_->table.tasks) {
            if (!t.end) {
                out.push_back({id, t.pid});
            }
        }
    }
    std::sort(out.begin(), out.end(), [](auto const& a, auto const& b) { return a.task < b.task; });
    return out;
}

std::expected<Snapshot, ReadError> Tasks::observation() const {
    std::unique_lock lock(s_->table_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return std::unexpected(ReadError::Busy);
    }
    if (s_->table.unsafe) {
        return std::unexpected(ReadError::Unreadable);
    }
    if (s_->table.tasks.size() > observation_limit) {
        return std::unexpected(ReadError::OverLimit);
    }
    Snapshot snap;
    for (auto const& [id, t] : s_->table.tasks) {
        Row row{.task = std::to_string(id),
                .kind = kind_name(t.kind),
                .end_recorded = t.end.has_value()};
        if (t.pid != 0) {
            row.pid = t.pid;
        }
        if (t.end) {
            row.code = t.end->code;
            row.signal = t.end->signal;
        }
        snap.rows.push_back(std::move(row));
    }
    lock.unlock();
    std::reverse(snap.rows.begin(), snap.rows.end());  // the map runs by id ascending
    return snap;
}

}  // namespace norvo_machine::tasks
