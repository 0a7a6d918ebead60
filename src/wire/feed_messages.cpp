/*
 * Gives the task, session, usage, resource and plan messages their log text and their JSON keys.
 * On receipt, the envelope picks a reader by the value of "t", and `read_kind` fills a record from
 * the message object. On sending, `write_kind` adds the keys to the object that the envelope has
 * already opened and will close. The key names in a reader and its writer must stay the same,
 * since nothing but the matching strings ties them together.
 */
#include "wire/feed_messages.hpp"

#include "wire/debug.hpp"
#include "wire/detail/body_codec.hpp"

namespace norvo_wire {

void describe(std::string& out, TaskStarted const& v) {
    debug::Fields(out, "TaskStarted").field("task", v.task).field("pid", v.pid);
}

void describe(std::string& out, TaskEnded const& v) {
    debug::Fields(out, "TaskEnded")
        .field("task", v.task)
        .field("code", v.code)
        .field("signal", v.signal);
}

void describe(std::string& out, Inventory const& v) {
    // The vector overload prints the elements between brackets, so an empty inventory gives
    // `Inventory { tasks: [] }`.
    debug::Fields(out, "Inventory").field("tasks", v.tasks);
}

void describe(std::string& out, Sessions const& v) {
    debug::Fields(out, "Sessions").field("files", v.files);
}

void describe(std::string& out, Usage const& v) {
    debug::Fields(out, "Usage").field("slices", v.slices);
}

void describe(std::string& out, ResourceProbe const& v) {
    debug::Fields(out, "ResourceProbe").field("ticket", v.ticket);
}

void describe(std::string& out, ResourceReport const& v) {
    debug::Fields(out, "ResourceReport").field("ticket", v.ticket).field("sample", v.sample);
}

void describe(std::string& out, Attach const& v) {
    debug::Fields(out, "Attach").field("task", v.task);
}

void describe(std::string& out, Detach const& v) {
    debug::Fields(out, "Detach").field("task", v.task);
}

void describe(std::string& out, Paused const& v) {
    debug::Fields(out, "Paused").field("paused", v.paused);
}

// With no field added, Fields writes no braces and the text is just `Pause`. Its reader and writer
// are the templates in body_codec.hpp for kinds without fields.
void describe(std::string& out, Pause const&) { debug::Fields(out, "Pause"); }

void describe(std::string& out, Plan const& v) { debug::Fields(out, "Plan").field("plan", v.plan); }

}  // namespace norvo_wire

namespace norvo_wire::detail {

using norvo_json::ObjectReader;
using norvo_json::Result;
using norvo_json::Writer;

// The unused first argument only selects the overload, as C++ cannot overload on the return type
// alone.
Result<TaskStarted> read_kind(std::type_identity<TaskStarted>, ObjectReader const& r) {
    TaskStarted m;
    // NORVO_TRY leaves at the first failure, so when both keys are bad the error names `task`, the
    // one read first.
    m.task = NORVO_TRY(r.required<std::uint64_t>("task"));
    m.pid = NORVO_TRY(r.required<std::uint32_t>("pid"));
    return m;
}

void write_kind(Writer& w, TaskStarted const& m) {
    w.field("task", m.task);
    w.field("pid", m.pid);
}

Result<TaskEnded> read_kind(std::type_identity<TaskEnded>, ObjectReader const& r) {
    TaskEnded m;
    m.task = NORVO_TRY(r.required<std::uint64_t>("task"));
    // The two optional keys are read independently, and no rule here demands exactly one:
    // `"task":7,"signal":9` gives signal 9 and no code, and a message with neither is accepted
    // too.
    m.code = NORVO_TRY(r.optional<std::int32_t>("code"));
    m.signal = NORVO_TRY(r.optional<std::int32_t>("signal"));
    return m;
}

void write_kind(Writer& w, TaskEnded const& m) {
    w.field("task", m.task);
    // An empty optional leaves its key out, which the reader takes as none again.
    w.field("code", m.code);
    w.field("signal", m.signal);
}

Result<Inventory> read_kind(std::type_identity<Inventory>, ObjectReader const& r) {
    auto tasks = NORVO_TRY(r.required<std::vector<TaskInfo>>("tasks"));
    return Inventory{.tasks = std::move(tasks)};
}

// Written with `field` rather than `field_unless_empty`, because the reader requires the key even
// when the list has no elements.
void write_kind(Writer& w, Inventory const& m) { w.field("tasks", m.tasks); }

Result<Sessions> read_kind(std::type_identity<Sessions>, ObjectReader const& r) {
    auto files = NORVO_TRY(r.required<std::vector<SessionFile>>("files"));
    return Sessions{.files = std::move(files)};
}

void write_kind(Writer& w, Sessions const& m) { w.field("files", m.files); }

Result<Usage> read_kind(std::type_identity<Usage>, ObjectReader const& r) {
    auto slices = NORVO_TRY(r.required<std::vector<UsageSlice>>("slices"));
    return Usage{.slices = std::move(slices)};
}

void write_kind(Writer& w, Usage const& m) { w.field("slices", m.slices); }

Result<ResourceProbe> read_kind(std::type_identity<ResourceProbe>, ObjectReader const& r) {
    auto ticket = NORVO_TRY(r.required<std::uint64_t>("ticket"));
    return ResourceProbe{.ticket = std::move(ticket)};
}

void write_kind(Writer& w, ResourceProbe const& m) { w.field("ticket", m.ticket); }

Result<ResourceReport> read_kind(std::type_identity<ResourceReport>, ObjectReader const& r) {
    // If `sample` fails after `ticket` was read, this local record is dropped whole; the
    // envelope's body is replaced only once a reader has succeeded.
    ResourceReport m;
    m.ticket = NORVO_TRY(r.required<std::uint64_t>("ticket"));
    m.sample = NORVO_TRY(r.required<Summary>("sample"));
    return m;
}

void write_kind(Writer& w, ResourceReport const& m) {
    w.field("ticket", m.ticket);
    w.field("sample", m.sample);
}

Result<Attach> read_kind(std::type_identity<Attach>, ObjectReader const& r) {
    auto task = NORVO_TRY(r.required<std::uint64_t>("task"));
    return Attach{.task = std::move(task)};
}

void write_kind(Writer& w, Attach const& m) { w.field("task", m.task); }

// Attach and Detach carry the same single key, so only "t" tells them apart on the wire.
Result<Detach> read_kind(std::type_identity<Detach>, ObjectReader const& r) {
    auto task = NORVO_TRY(r.required<std::uint64_t>("task"));
    return Detach{.task = std::move(task)};
}

void write_kind(Writer& w, Detach const& m) { w.field("task", m.task); }

Result<Paused> read_kind(std::type_identity<Paused>, ObjectReader const& r) {
    // Required, unlike the `public` flag of Exposure: a message without the key is refused instead
    // of being read as false.
    auto paused = NORVO_TRY(r.required<bool>("paused"));
    return Paused{.paused = std::move(paused)};
}

void write_kind(Writer& w, Paused const& m) { w.field("paused", m.paused); }

Result<Plan> read_kind(std::type_identity<Plan>, ObjectReader const& r) {
    auto plan = NORVO_TRY(r.required<PlanView>("plan"));
    return Plan{.plan = std::move(plan)};
}

void write_kind(Writer& w, Plan const& m) { w.field("plan", m.plan); }

}  // namespace norvo_wire::detail
