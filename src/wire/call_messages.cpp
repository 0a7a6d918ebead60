/*
 * Gives the call messages their debug text and their JSON form. For each kind, describe lists the
 * fields for logs, read_kind builds the message from an object's keys, and write_kind writes those
 * keys back. Reading stops at the first key that fails and passes its error on. A new field
 * therefore has to be added to all three functions, and for Call also to the key list that its
 * reader uses.
 */
#include "wire/call_messages.hpp"

#include <array>
#include <string_view>

#include "wire/debug.hpp"
#include "wire/detail/body_codec.hpp"
#include "wire/detail/one_pass_fields.hpp"

namespace norvo_wire {

// The order of these calls is the order of the fields in the text, the same as in CallKey.
void describe(std::string& out, Call const& v) {
    debug::Fields(out, "Call")
        .field("tool", v.tool)
        .field("caller", v.caller)
        .field("grant", v.grant)
        .field("payload", v.payload)
        .field("task", v.task)
        .field("stream", v.stream)
        .field("receive_window", v.receive_window)
        .field("quiet", v.quiet)
        .field("deadline_ms", v.deadline_ms)
        .field("capability", v.capability);
}

void describe(std::string& out, CallResult const& v) {
    debug::Fields(out, "CallResult")
        .field("payload", v.payload)
        .field("outcome", v.outcome)
        .field("pieces", v.pieces);
}

void describe(std::string& out, CallResultPiece const& v) {
    debug::Fields(out, "CallResultPiece").field("seq", v.seq).field("payload", v.payload);
}

void describe(std::string& out, CallChunk const& v) {
    debug::Fields(out, "CallChunk").field("seq", v.seq).field("payload", v.payload);
}

void describe(std::string& out, CallCredit const& v) {
    debug::Fields(out, "CallCredit").field("call", v.call).field("bytes", v.bytes);
}

void describe(std::string& out, CallCancel const& v) {
    debug::Fields(out, "CallCancel").field("call", v.call);
}

}  // namespace norvo_wire

namespace norvo_wire::detail {

using norvo_json::ObjectReader;
using norvo_json::Result;
using norvo_json::Writer;

namespace {

// A call's keys, in the order they are read and written.
enum CallKey : std::size_t {
    // The values are positions in call_keys and are handed to OnePassFields in place of the key's
    // name, so the two lists must keep the same order.
    call_tool,
    call_caller,
    call_grant,
    call_payload,
    call_task,
    call_stream,
    call_receive_window,
    call_quiet,
    call_deadline_ms,
    call_capability,
    // Has to stay last: its value, 10, is the number of keys and sizes both the name array and the
    // one-pass lookup.
    call_key_count
};

// call_receive_window is 6 and so is the position of "receive_window" here. The compiler rejects a
// name too many, but a missing one would just leave an empty name at the end.
constexpr std::array<std::string_view, call_key_count> call_keys = {
    "tool",   "caller",         "grant", "payload",     "task",
    "stream", "receive_window", "quiet", "deadline_ms", "capability"};

}  // namespace

// Every tool call passes here: its keys are found in one pass over the message, then read in
// their order, so the first failing key is the one reported, as with one lookup a key.
Result<Call> read_kind(std::type_identity<Call>, ObjectReader const& r) {
    // Finds the keys up front; the reads below only pick them by position.
    OnePassFields<call_key_count> const f(r.object(), call_keys);
    Call m;
    m.tool = NORVO_TRY(f.required<std::string>(call_tool));
    m.caller = NORVO_TRY(f.required<Caller>(call_caller));
    m.grant = NORVO_TRY(f.required<std::vector<std::string>>(call_grant));
    m.payload = NORVO_TRY(f.required<std::string>(call_payload));
    m.task = NORVO_TRY(f.optional<std::uint64_t>(call_task));
    // A missing "stream" is accepted and gives the default, which matches write_kind leaving the
    // key out when it is empty. The same goes for "quiet".
    m.stream = NORVO_TRY(f.or_default<bool>(call_stream));
    m.receive_window = NORVO_TRY(f.optional<WindowSize>(call_receive_window));
    m.quiet = NORVO_TRY(f.or_default<bool>(call_quiet));
    m.deadline_ms = NORVO_TRY(f.optional<std::uint64_t>(call_deadline_ms));
    m.capability = NORVO_TRY(f.optional<CapabilityRef>(call_capability));
    return m;
}

// The names are spelled out here and not taken from call_keys, so a renamed key must be changed in
// both places.
void write_kind(Writer& w, Call const& m) {
    w.field("tool", m.tool);
    w.field("caller", m.caller);
    w.field("grant", m.grant);
    w.field("payload", m.payload);
    w.field("task", m.task);
    w.field_unless_empty("stream", m.stream);
    w.field("receive_window", m.receive_window);
    w.field_unless_empty("quiet", m.quiet);
    w.field("deadline_ms", m.deadline_ms);
    w.field("capability", m.capability);
}

// The type_identity argument carries no data. It picks the overload, since functions cannot be
// overloaded by return type alone.
Result<CallResult> read_kind(std::type_identity<CallResult>, ObjectReader const& r) {
    CallResult m;
    m.payload = NORVO_TRY(r.required<std::string>("payload"));
    m.outcome = NORVO_TRY(r.optional<std::string>("outcome"));
    // Optional on the wire: a result without "pieces" reads as the default, and write_kind leaves
    // a zero out.
    m.pieces = NORVO_TRY(r.or_default<std::uint32_t>("pieces"));
    return m;
}

void write_kind(Writer& w, CallResult const& m) {
    w.field("payload", m.payload);
    w.field("outcome", m.outcome);
    w.field_unless_empty("pieces", m.pieces);
}

// The number is read as 32 bits here but as 64 bits for CallChunk, so 4294967296 would fit only
// the latter.
Result<CallResultPiece> read_kind(std::type_identity<CallResultPiece>, ObjectReader const& r) {
    CallResultPiece m;
    m.seq = NORVO_TRY(r.required<std::uint32_t>("seq"));
    m.payload = NORVO_TRY(r.required<std::string>("payload"));
    return m;
}

// Both keys are written even when seq is 0, because the reader requires them.
void write_kind(Writer& w, CallResultPiece const& m) {
    w.field("seq", m.seq);
    w.field("payload", m.payload);
}

// Both keys are required, with "seq" read first, so a chunk lacking both fails on "seq".
Result<CallChunk> read_kind(std::type_identity<CallChunk>, ObjectReader const& r) {
    CallChunk m;
    m.seq = NORVO_TRY(r.required<std::uint64_t>("seq"));
    m.payload = NORVO_TRY(r.required<std::string>("payload"));
    return m;
}

void write_kind(Writer& w, CallChunk const& m) {
    w.field("seq", m.seq);
    w.field("payload", m.payload);
}

// Neither number has a default: a credit that names no call or no amount is refused.
Result<CallCredit> read_kind(std::type_identity<CallCredit>, ObjectReader const& r) {
    CallCredit m;
    m.call = NORVO_TRY(r.required<std::uint64_t>("call"));
    m.bytes = NORVO_TRY(r.required<std::uint64_t>("bytes"));
    return m;
}

void write_kind(Writer& w, CallCredit const& m) {
    w.field("call", m.call);
    w.field("bytes", m.bytes);
}

// The one key is read before the message is built, so a failure returns without making a
// CallCancel.
Result<CallCancel> read_kind(std::type_identity<CallCancel>, ObjectReader const& r) {
    auto call = NORVO_TRY(r.required<std::uint64_t>("call"));
    return CallCancel{.call = std::move(call)};
}

void write_kind(Writer& w, CallCancel const& m) { w.field("call", m.call); }

}  // namespace norvo_wire::detail
