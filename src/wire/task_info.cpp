/*
 * Prints a TaskInfo and moves it to and from a JSON object, stopping at the first field that fails
 * to read.
 */
#include "wire/task_info.hpp"

#include "wire/debug.hpp"

namespace norvo_wire {

void describe(std::string& out, TaskInfo const& v) {
    debug::Fields(out, "TaskInfo").field("task", v.task).field("pid", v.pid);
}

}  // namespace norvo_wire

namespace norvo_json {

namespace {

// Handed to ObjectReader::open. A new key belongs here as well as in `read`, `write` and
// `describe`.
constexpr std::string_view fields[] = {"task", "pid"};

}  // namespace

Result<norvo_wire::TaskInfo> Codec<norvo_wire::TaskInfo>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct TaskInfo", fields));
    norvo_wire::TaskInfo t;
    t.task = NORVO_TRY(o.required<std::uint64_t>("task"));
    t.pid = NORVO_TRY(o.required<std::uint32_t>("pid"));
    return t;
}

void Codec<norvo_wire::TaskInfo>::write(Writer& w, norvo_wire::TaskInfo const& v) {
    w.begin_object();
    w.field("task", v.task);
    w.field("pid", v.pid);
    w.end_object();
}

}  // namespace norvo_json
