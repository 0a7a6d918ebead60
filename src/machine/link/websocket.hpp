#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "link/frame.hpp"
#include "link/send_half.hpp"
#include "link/wake.hpp"
#include "machine/link/carrier_error.hpp"
#include "machine/link/connect_checks.hpp"
#include "machine/tls/tls_config.hpp"

/// The WebSocket carrier under the link: whole text and binary messages over one connection,
/// handed over as a sending and a receiving half. Both halves share the connection and must be
/// used from coroutines of one strand; each half runs one operation at a time.
namespace norvo_machine::link {

/// The sending half, with the closing step the session needs at a local end.
class CarrierSend : public norvo_link::SendHalf {
public:
    /// Sends a close frame with `code` and `reason` and completes once it is written (it does
    /// not wait for the server's answer). A connection already gone gives `Closed`.
    virtual boost::asio::awaitable<std::expected<void, CarrierError>> close(std::uint16_t code,
                                                                            std::string reason) = 0;

    /// The same send with the carrier's own failure.
    virtual boost::asio::awaitable<std::expected<void, CarrierError>> send_frame(
        norvo_link::Frame frame) = 0;
};

/// The receiving half.
class RecvHalf {
public:
    virtual ~RecvHalf() = default;

    /// The next text or binary message; pings and pongs are answered and dropped. `Closed` with
    /// the code and reason of a close frame, without a code when the connection just ended
    /// (and on every call after that). Cancelling the wait loses nothing: a message read
    /// meanwhile is returned by the next call.
    virtual boost::asio::awaitable<std::expected<norvo_link::Frame, CarrierError>> recv() = 0;

    /// The next message if one is read already, without waiting; otherwise nothing, and `wake`
    /// is fired once one is (or the connection ends). Messages that arrive together are read
    /// before `wake` is fired, so that polls in one turn take them all. The same messages as
    /// `recv`, in order.
    virtual std::optional<std::expected<norvo_link::Frame, CarrierError>> poll(
        norvo_link::WakePtr const& wake) = 0;
};

using CarrierSendPtr = std::unique_ptr<CarrierSend>;
using RecvHalfPtr = std::unique_ptr<RecvHalf>;

/// A dialled connection.
struct Link {
    CarrierSendPtr send;
    RecvHalfPtr recv;
};

/// What to dial.
struct Dial {
    std::vector<Header> headers{};  // set in order, after the handshake's own
    std::string url{};              // ws:// or wss://
    std::string_view protocol = subprotocol;
    tls::ClientConfigPtr tls{};  // null: plain TCP
    std::size_t max_size = max_message_bytes;
};

/// Resolves, connects (trying each address in turn), runs TLS when asked and the opening
/// handshake, and checks that the server agreed on `protocol`. A status other than 101 gives
/// `Refused` with its Location header and, for a JSON answer, the first 4,096 bytes of its
/// body; a missing or other subprotocol "the server did not agree on {}". Sets no time bound
/// of its own.
boost::asio::awaitable<std::expected<Link, CarrierError>> dial(Dial dial);

namespace detail {

/// The most bytes of a client frame's head: two, eight of length and four of masking key.
inline constexpr std::size_t client_head_most = 14;

using MaskKey = std::array<std::uint8_t, 4>;

/// Writes to `out` the head of the one final frame of a whole text (`text`) or binary message
/// of `payload` bytes that a client sends masked with `key`; returns the head's length.
std::size_t client_frame_head(std::span<std::uint8_t, client_head_most> out, bool text,
                              std::uint64_t payload, MaskKey key);

/// Masks `bytes` in place with `key`, as the payload of a frame from its first byte.
void mask(std::span<std::uint8_t> bytes, MaskKey key);

}  // namespace detail

}  // namespace norvo_machine::link
