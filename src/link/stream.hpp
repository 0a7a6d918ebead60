#pragma once

#include <expected>
#include <optional>
#include <span>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "link/outbox.hpp"
#include "link/receive.hpp"
#include "link/wake.hpp"

/// The local handle on one stream that the machine accepted and handed to its consumer.
namespace norvo_link::stream {

class Stream;

/// An admitted offer waiting for its hand-over.
struct Pending {
    oneshot::Receiver<receive::Handoff> handoff;
    Outbox outbox;

    /// Waits for the hand-over: the stream, or none when the offer was refused, its
    /// acceptance given up, or the link's streams revoked. The pending must outlive the wait;
    /// `claim(Pending)` below owns it instead. Waits on `wake` when given (a wake of the
    /// awaiting task's executor, which it may go on using after), else on one of its own.
    boost::asio::awaitable<std::optional<Stream>> claim(WakePtr wake = {}) &&;
};

/// `pending.claim()`, owning the pending while it waits.
boost::asio::awaitable<std::optional<Stream>> claim(Pending pending);

/// One received data frame; dropping it returns its credit. The payload is `bytes` from
/// `offset` on: a message handed over by the carrier keeps its frame's header in front.
struct Data {
    std::vector<std::uint8_t> bytes;
    delivery::Disposal disposal;
    std::size_t offset = 0;

    std::span<std::uint8_t const> payload() const {
        return std::span<std::uint8_t const>(bytes).subspan(offset);
    }
};

/// The peer's FIN.
struct End {};

using Delivery = std::variant<Data, End>;

class Stream {
public:
    Stream(receive::Accepted accepted, Registration registration, Outbox outbox)
        : accepted_(std::move(accepted))
        , registration_(std::move(registration))
        , outbox_(std::move(outbox)) {}

    /// The next delivery; none once the stream ended or failed; a protocol error carrying the
    /// receive error's text.
    boost::asio::awaitable<std::expected<std::optional<Delivery>, LinkError>> next();

    /// Charges and queues one frame of the answer direction; does not wait for the write.
    boost::asio::awaitable<bool> send(FrameInput frame, CancelToken cancel);

    /// True when the stream is finished or finishing, false when not ready yet.
    std::expected<bool, LinkError> try_finish();

    /// Fires `wake` at every change of the link's send ledger (credit, writes, resets): the
    /// moments `try_finish` may have a new answer.
    [[nodiscard]] WakeList::Subscription on_change(WakePtr const& wake) const {
        return accepted_.record()->ledger.change_signal().subscribe(wake);
    }

    StreamId id() const { return accepted_.record()->admission.stream; }

    /// Cancelled when the stream is reset.
    CancelToken token() const { return accepted_.record()->token; }

    norvo_wire::Purpose purpose() const { return accepted_.record()->admission.purpose; }

private:
    receive::Accepted accepted_;
    Registration registration_;
    Outbox outbox_;
};

}  // namespace norvo_link::stream
