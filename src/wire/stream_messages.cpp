/*
 * Carries the stream control messages between structs and JSON and prints them for debugging. Each
 * has a `read_kind` and `write_kind` pair that works through ObjectReader and Writer. A flow
 * credit also has a direct route, in which CreditCursor walks the text against fixed pieces and
 * `flow_credit_text` appends the same pieces. Both routes must give the same text and values, so a
 * change to one belongs in the other.
 */
#include "wire/stream_messages.hpp"

#include <cstring>
#include <limits>

#include "json/writer.hpp"
#include "wire/debug.hpp"
#include "wire/detail/body_codec.hpp"

namespace norvo_wire {

namespace {

using namespace std::string_view_literals;

// Reads the text of a credit from its front, piece by piece; any difference stops it.
class CreditCursor {
public:
    explicit CreditCursor(std::string_view text) : rest_(text) {}

    // Inlined to a few compares: most texts that come here are calls, and fail on the third.
    bool literal(std::string_view piece) {
        // The size test comes first, as memcmp would otherwise read past the end of the view. A
        // mismatch leaves `rest_` as it was, so the caller can try another piece at the same
        // place.
        if (rest_.size() < piece.size() ||
            std::memcmp(rest_.data(), piece.data(), piece.size()) != 0) {
            return false;
        }
        rest_.remove_prefix(piece.size());
        return true;
    }

    // Plain decimal digits without a leading zero, at most `most`.
    bool number(std::uint64_t most, std::uint64_t& out) {
        std::size_t n = 0;
        std::uint64_t value = 0;
        while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
            auto const digit = static_cast<std::uint64_t>(rest_[n] - '0');
            // Tests before multiplying, so `value` cannot overflow. With `most` 65535 and value
            // 6553, digit 5 passes, as 65530 / 10 = 6553, and digit 6 fails, as 65529 / 10 = 6552.
            // `most` must be at least 9, or the subtraction wraps.
            if (value > (most - digit) / 10) {
                return false;
            }
            value = value * 10 + digit;
            ++n;
        }
        // "0" passes, while "07" and a text without digits fail. `rest_` and `out` change only
        // after this test.
        if (n == 0 || (n > 1 && rest_[0] == '0')) {
            return false;
        }
        rest_.remove_prefix(n);
        out = value;
        return true;
    }

    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

constexpr auto u64_most = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::optional<CreditMessage> read_flow_credit(std::string_view text) {
    CreditCursor c(text);
    std::uint64_t v = 0;
    std::uint64_t epoch = 0;
    std::uint64_t id = 0;
    std::uint64_t consumed = 0;
    // Each call eats its piece, so the order of the tests is the order of the text. The 16-bit
    // bound on `v` makes the later cast lossless.
    if (!c.literal(R"({"v":)"sv) || !c.number(std::numeric_limits<std::uint16_t>::max(), v) ||
        !c.literal(R"(,"epoch":)"sv) || !c.number(u64_most, epoch) ||
        !c.literal(R"(,"t":"flow_credit","channel":{"kind":")"sv)) {
        return std::nullopt;
    }
    bool const stream = c.literal(R"(stream","stream":)"sv);
    // A failed `stream` piece has moved nothing, so `call` is tried at the same place.
    if (!stream && !c.literal(R"(call","call":)"sv)) {
        return std::nullopt;
    }
    if (!c.number(u64_most, id) || id == 0 || !c.literal(R"(},"consumed":)"sv) ||
        !c.number(u64_most, consumed) || !c.literal("}"sv) || !c.done()) {
        return std::nullopt;
    }
    // StreamId::from holds a value here, since an `id` of 0 was refused above.
    auto channel = stream ? Channel::stream(*StreamId::from(id)) : *Channel::call(id);
    return CreditMessage{.v = static_cast<std::uint16_t>(v),
                         .epoch = epoch,
                         .credit = FlowCredit{.channel = channel, .consumed = consumed}};
}

std::string flow_credit_text(CreditMessage const& m) {
    std::string out;
    // The fixed pieces of a stream's credit take 83 characters, which leaves 29 for the four
    // numbers. At their largest these need 65 digits, and the string then grows.
    out.reserve(112);
    out += R"({"v":)"sv;
    norvo_json::write_number(out, m.v);
    out += R"(,"epoch":)"sv;
    norvo_json::write_number(out, m.epoch);
    // These pieces must stay equal to the ones `read_flow_credit` looks for, or it returns none
    // for texts written here.
    out += m.credit.channel.kind() == ChannelKind::Stream
               ? R"(,"t":"flow_credit","channel":{"kind":"stream","stream":)"sv
               : R"(,"t":"flow_credit","channel":{"kind":"call","call":)"sv;
    norvo_json::write_number(out, m.credit.channel.id());
    out += R"(},"consumed":)"sv;
    norvo_json::write_number(out, m.credit.consumed);
    out += '}';
    return out;
}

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

// The empty `type_identity` argument picks the overload, as the readers otherwise differ only in
// their return type. Keys are asked for in field order, so of two bad keys the first in that order
// is reported.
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

// Also reads credits that `read_flow_credit` declines, such as a text with spaces or with its keys
// in another order.
Result<FlowCredit> read_kind(std::type_identity<FlowCredit>, ObjectReader const& r) {
    auto channel = NORVO_TRY(r.required<Channel>("channel"));
    auto consumed = NORVO_TRY(r.required<std::uint64_t>("consumed"));
    return FlowCredit{.channel = channel, .consumed = consumed};
}

// `channel` comes before `consumed`, as in `flow_credit_text`.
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
