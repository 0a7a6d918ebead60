#pragma once

#include <cstdint>
#include <string>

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

void describe(std::string& out, StreamOpen const& v);
void describe(std::string& out, StreamAccept const& v);
void describe(std::string& out, FlowCredit const& v);
void describe(std::string& out, StreamReset const& v);
void describe(std::string& out, StreamResetAck const& v);

}  // namespace norvo_wire
