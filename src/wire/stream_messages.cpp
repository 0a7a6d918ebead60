#include "wire/stream_messages.hpp"

#include "wire/debug.hpp"
#include "wire/detail/body_codec.hpp"

namespace norvo_wire {

void describe(std::string& out, StreamOpen const& v) {
    debug::Fields(out, "StreamOpen")
        .field("stream", v.stream)
        .field("purpose", v.purpose)
        .field("receive_window", v.receive_window);
}

void describe(std::string& out, StreamAccept const& v) {
    debug::Fields(out, "StreamAccept")
        .field("stream", v.stream)
        .field("receive_window", v.receive_window);
}

void describe(std::string& out, FlowCredit const& v) {
    debug::Fields(out, "FlowCredit").field("channel", v.channel).field("consumed", v.consumed);
}

void describe(std::string& out, StreamReset const& v) {
    debug::Fields(out, "StreamReset").field("stream", v.stream).field("code", v.code);
}

void describe(std::string& out, StreamResetAck const& v) {
    debug::Fields(out, "StreamResetAck").field("stream", v.stream);
}

}  // namespace norvo_wire

namespace norvo_wire::detail {

using norvo_json::ObjectReader;
using norvo_json::Result;
using norvo_json::Writer;

Result<StreamOpen> read_kind(std::type_identity<StreamOpen>, ObjectReader const& r) {
    auto stream = NORVO_TRY(r.required<StreamId>("stream"));
    auto purpose = NORVO_TRY(r.required<Purpose>("purpose"));
    auto window = NORVO_TRY(r.required<WindowSize>("receive_window"));
    return StreamOpen{.stream = stream, .purpose = purpose, .receive_window = window};
}

void write_kind(Writer& w, StreamOpen const& m) {
    w.field("stream", m.stream);
    w.field("purpose", m.purpose);
    w.field("receive_window", m.receive_window);
}

Result<StreamAccept> read_kind(std::type_identity<StreamAccept>, ObjectReader const& r) {
    auto stream = NORVO_TRY(r.required<StreamId>("stream"));
    auto window = NORVO_TRY(r.required<WindowSize>("receive_window"));
    return StreamAccept{.stream = stream, .receive_window = window};
}

void write_kind(Writer& w, StreamAccept const& m) {
    w.field("stream", m.stream);
    w.field("receive_window", m.receive_window);
}

Result<FlowCredit> read_kind(std::type_identity<FlowCredit>, ObjectReader const& r) {
    auto channel = NORVO_TRY(r.required<Channel>("channel"));
    auto consumed = NORVO_TRY(r.required<std::uint64_t>("consumed"));
    return FlowCredit{.channel = channel, .consumed = consumed};
}

void write_kind(Writer& w, FlowCredit const& m) {
    w.field("channel", m.channel);
    w.field("consumed", m.consumed);
}

Result<StreamReset> read_kind(std::type_identity<StreamReset>, ObjectReader const& r) {
    auto stream = NORVO_TRY(r.required<StreamId>("stream"));
    auto code = NORVO_TRY(r.required<ResetCode>("code"));
    return StreamReset{.stream = stream, .code = code};
}

void write_kind(Writer& w, StreamReset const& m) {
    w.field("stream", m.stream);
    w.field("code", m.code);
}

Result<StreamResetAck> read_kind(std::type_identity<StreamResetAck>, ObjectReader const& r) {
    auto stream = NORVO_TRY(r.required<StreamId>("stream"));
    return StreamResetAck{.stream = std::move(stream)};
}

void write_kind(Writer& w, StreamResetAck const& m) { w.field("stream", m.stream); }

}  // namespace norvo_wire::detail
