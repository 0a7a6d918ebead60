#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "link/cancel_token.hpp"
#include "link/clock.hpp"
#include "link/ledger.hpp"
#include "link/link_error.hpp"
#include "link/queued.hpp"
#include "link/report.hpp"
#include "link/send_half.hpp"
#include "link/slot_queue.hpp"
#include "link/write_turn.hpp"

/// The send side of one link session: every message the machine sends passes through one
/// outbox, which queues it, frames it into one carrier message and keeps the credit of calls
/// and streams. Many producers hold `Outbox` handles; one writer drains the queues.
namespace norvo_link {

inline constexpr std::size_t CONTROL_CAPACITY = 16;
inline constexpr std::size_t BULK_CAPACITY = 64;
inline constexpr std::size_t REPORT_CAPACITY = 1;

namespace stream {
struct Pending;
}

/// What a consumer asks of an offered stream: its one-shot channel and the window it grants.
struct Admission {
    oneshot::Sender<receive::Handoff> consumer;
    WindowSize window{};
};

/// The producers' handle on one link's queues and ledger. Copies share them.
class Outbox {
public:
    Outbox(SlotQueue<Queued> control, SlotQueue<Queued> bulk, SlotQueue<Report> reports,
           Ledger ledger, bool streams,
           std::shared_ptr<WriteTurn> turn = std::make_shared<WriteTurn>())
        : control_(std::move(control))
        , bulk_(std::move(bulk))
        , reports_(std::move(reports))
        , ledger_(std::move(ledger))
        , streams_(streams)
        , turn_(std::move(turn)) {}

    /// Queues `envelope` on the control queue without waiting: false when full or closed.
    bool control(Envelope envelope);

    /// Whether the control queue is closed: the link is ending and takes nothing more.
    bool control_closed() const { return control_.closed(); }

    /// Puts a resource report in the report channel; dropped when one already waits.
    void resource(Report report);

    /// Waits for room in the bulk queue unless `cancel` fires first: true when queued.
    boost::asio::awaitable<bool> bulk_unless(Envelope envelope, CancelToken cancel);

    /// Queues on the bulk queue without waiting: false when full or closed.
    bool try_bulk(Envelope envelope);

    /// What `bulk_unless` would decide without waiting: true when queued, false when the queue
    /// is closed; none, with `envelope` left as it was, when the queue is full or `cancel` has
    /// fired, which only `bulk_unless` decides.
    std::optional<bool> bulk_at_once(Envelope& envelope, CancelToken const& cancel);

    /// A call's last answer without credit, decided as `bulk_at_once` decides, except that on
    /// the writer's thread, while the writer waits with every queue empty and nothing is being
    /// written, it is written at once in the writer's place: true once the carrier took it;
    /// false when the write failed, which ends the link as the writer's own failed write does.
    boost::asio::awaitable<std::optional<bool>> answer_at_once(Envelope& envelope,
                                                               CancelToken const& cancel);

    /// Queues one part of a call's result, under the call's registration when it has credit.
    /// True means queued, or for a result piece while streams are on, written.
    boost::asio::awaitable<bool> result_part(Envelope envelope, CancelToken cancel,
                                             std::optional<Registration> registration);

    /// A reserved send of one call envelope, without a written signal.
    boost::asio::awaitable<bool> reserved(Envelope envelope, Registration registration,
                                          CancelToken cancel);

    /// The reserved send: takes the owner's write turn, waits for credit, a permit and a bulk
    /// slot, admits and queues. True when queued; false when not, the reason dealt with.
    boost::asio::awaitable<bool> reserved_input_with_settlement(
        std::optional<WrittenSignal> settlement, Registration registration, CancelToken cancel,
        Input input);

    /// Applies a received stream control message; an error ends the link. An offer refused
    /// while the control queue has no room is spent unanswered rather than ending the link.
    std::expected<void, LinkError> stream_control(Envelope const& envelope,
                                                  std::optional<Admission> admission);

    /// Admits an offered stream for a local consumer granting `window`.
    std::expected<stream::Pending, LinkError> admit_stream(Envelope const& open, WindowSize window);

    /// Routes one received binary message to its stream; an error ends the link.
    std::expected<void, LinkError> receive_binary(std::span<std::uint8_t const> bytes);

    /// The same for a message handed over: a data frame's payload is kept in the message's
    /// own buffer instead of a copy.
    std::expected<void, LinkError> receive_binary(std::vector<std::uint8_t>&& message);

    /// Resets every stream of the link, once per link.
    std::expected<void, LinkError> revoke_streams();

    Ledger const& ledger() const { return ledger_; }

    bool streams() const { return streams_; }

    SlotQueue<Queued>& control_queue() { return control_; }

private:
    boost::asio::awaitable<bool> signalled_piece(Envelope envelope, CancelToken cancel);

    // `bytes` is the message; `owned`, when given, is the same message, to be taken.
    std::expected<void, LinkError> receive_binary_from(std::span<std::uint8_t const> bytes,
                                                       std::vector<std::uint8_t>* owned);

    SlotQueue<Queued> control_;
    SlotQueue<Queued> bulk_;
    SlotQueue<Report> reports_;
    Ledger ledger_;
    bool streams_;
    std::shared_ptr<WriteTurn> turn_;
};

/// The writer's half, handed once to the writer.
struct Queues {
    SlotQueue<Queued> control;
    SlotQueue<Queued> bulk;
    SlotQueue<Report> reports;
    Ledger ledger;
    std::shared_ptr<WriteTurn> turn = std::make_shared<WriteTurn>();
};

/// Creates the queues and the ledger of one link session.
std::pair<Outbox, Queues> queues(bool streams, std::uint64_t epoch, Clock const& clock);

/// One queued envelope as a text message. A call_result over the size limit becomes its
/// too_large refusal; any other oversized message is skipped (none); any other failure is a
/// protocol error.
std::expected<std::optional<std::string>, LinkError> frame(Envelope const& envelope);

/// What the writer returns when it ends.
struct Stopped {
    std::deque<Envelope> unsent{};
    std::optional<LinkError> error{};
    SendHalfPtr send{};
};

/// The writer: the only task that writes to the carrier. Takes, in fixed priority, the
/// session's cancellation, the control queue, the bulk queue and the report channel, until
/// the cancellation, a failed send or a refused write ends it.
boost::asio::awaitable<Stopped> write(Queues queues, SendHalfPtr send, CancelToken session);

}  // namespace norvo_link
