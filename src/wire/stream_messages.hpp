#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/channel.hpp"
#include "wire/purpose.hpp"
#include "wire/reset_code.hpp"
#include "wire/stream_id.hpp"
#include "wire/window_size.hpp"

/// The messages that open, accept, credit and tear down the link's binary streams. Only the
/// server opens streams. Every field is required and always written.
namespace norvo_wire {

/// The server opens a stream.
struct StreamOpen {
    StreamId stream;
    Purpose purpose = Purpose::Http;
    WindowSize receive_window{};  // the opener's window

    bool operator==(StreamOpen const&) const = default;
};

/// The machine accepts a stream, with its own receive window.
struct StreamAccept {
    StreamId stream;
    WindowSize receive_window{};

    bool operator==(StreamAccept const&) const = default;
};

/// How much of a channel's data the receiver has consumed since the channel began, in credit
/// units; it names the end of a frame that the sender sent.
struct FlowCredit {
    Channel channel;
    std::uint64_t consumed = 0;

    bool operator==(FlowCredit const&) const = default;
};

/// A stream is given up.
struct StreamReset {
    StreamId stream;
    ResetCode code = ResetCode::Other;

    bool operator==(StreamReset const&) const = default;
};

/// A stream's reset is acknowledged.
struct StreamResetAck {
    StreamId stream;

    bool operator==(StreamResetAck const&) const = default;
};

/// A flow credit's whole message: the envelope's header, with no request identity, and the
/// credit.
struct CreditMessage {
    std::uint16_t v = 0;
    std::uint64_t epoch = 0;
    FlowCredit credit;
};

/// Reads a flow credit straight from its text, without a tree, when the text is exactly what
/// `flow_credit_text` writes: {"v":V,"epoch":E,"t":"flow_credit","channel":{"kind":"stream",
/// "stream":S},"consumed":C}, or a call's channel {"kind":"call","call":N}, every number in
/// plain decimal without a leading zero and within its width, identities nonzero, no spaces.
/// None for every other text, which the envelope reader reads instead; a text read here is one
/// that reader gives the same credit for.
std::optional<CreditMessage> read_flow_credit(std::string_view text);

/// The text the envelope writer gives for `message`.
std::string flow_credit_text(CreditMessage const& message);

void describe(std::string& out, StreamOpen const& v);
void describe(std::string& out, StreamAccept const& v);
void describe(std::string& out, FlowCredit const& v);
void describe(std::string& out, StreamReset const& v);
void describe(std::string& out, StreamResetAck const& v);

}  // namespace norvo_wire
