#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "wire/call_messages.hpp"
#include "wire/feed_messages.hpp"
#include "wire/gate_head.hpp"
#include "wire/gate_open.hpp"
#include "wire/gate_refused.hpp"
#include "wire/handshake.hpp"
#include "wire/link_messages.hpp"
#include "wire/stream_messages.hpp"

namespace norvo_wire {

/// One link message's kind with its fields. The alternatives stand in the kinds' fixed order,
/// so a kind's index is its position; `Unknown` comes last. The gate kinds hold their whole
/// record, whose keys stand beside "t".
using Body =
    std::variant<Hello, Welcome, TaskStarted, TaskEnded, Inventory, Sessions, Usage, ResourceProbe,
                 ResourceReport, Attach, Detach, Paused, Pause, Plan, Call, CallResult,
                 CallResultPiece, CallChunk, CallCredit, CallCancel, StreamOpen, StreamAccept,
                 FlowCredit, StreamReset, StreamResetAck, gate::GateOpen, gate::GateHead,
                 gate::GateRefused, Ping, Pong, Error, Unknown>;

/// How many kinds there are, `Unknown` not counted.
inline constexpr std::size_t kind_count = 31;
static_assert(std::variant_size_v<Body> == kind_count + 1);

/// The value of "t" of each kind, by position; `Unknown` is written "unknown".
inline constexpr std::array<std::string_view, kind_count + 1> kind_tags = {
    "hello",
    "welcome",
    "task_started",
    "task_ended",
    "inventory",
    "sessions",
    "usage",
    "resource_probe",
    "resource_report",
    "attach",
    "detach",
    "paused",
    "pause",
    "plan",
    "call",
    "call_result",
    "call_result_piece",
    "call_chunk",
    "call_credit",
    "call_cancel",
    "stream_open",
    "stream_accept",
    "flow_credit",
    "stream_reset",
    "stream_reset_ack",
    "gate_open",
    "gate_head",
    "gate_refused",
    "ping",
    "pong",
    "error",
    "unknown",
};

/// The kind's "t": "hello", ..., "error", or "unknown".
inline std::string_view tag(Body const& body) { return kind_tags[body.index()]; }

/// The kind's variant name: "Hello", "CallResult", ..., "Unknown".
std::string_view variant_name(Body const& body);

/// The debug form for logs: the variant name with each field's name and value in braces
/// ("CallResult { payload: \"..\", outcome: Some(\"ok\"), pieces: 0 }"); a gate kind wraps its
/// record's form in parentheses; kinds without fields print their name alone.
std::string debug_text(Body const& body);

void describe(std::string& out, Body const& body);

}  // namespace norvo_wire
