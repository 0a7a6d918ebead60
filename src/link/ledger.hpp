#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/guarded.hpp"
#include "link/async_mutex.hpp"
#include "link/cancel_token.hpp"
#include "link/change_signal.hpp"
#include "link/clock.hpp"
#include "link/frame.hpp"
#include "link/link_error.hpp"
#include "link/oneshot.hpp"
#include "link/receive_error.hpp"
#include "link/semaphore.hpp"
#include "link/send_error.hpp"
#include "link/slot_queue.hpp"
#include "wire/credit.hpp"
#include "wire/envelope.hpp"
#include "wire/opening.hpp"

/// The send ledger of one link: under one lock, who owns each flow-controlled channel, which
/// frame is next, how much credit is left, which frame is being written, which streams are
/// being reset and by when, and whether the link was given up. The lock is held only for short
/// sections that never wait; reset actions are published and waiters woken after it is
/// released.
namespace norvo_link {

namespace credit = norvo_wire::stream::credit;
namespace opening = norvo_wire::stream::opening;
using norvo_wire::Channel;
using norvo_wire::Envelope;
using norvo_wire::StreamId;
using norvo_wire::WindowSize;
using TimePoint = std::chrono::steady_clock::time_point;

/// How long the peer has to settle a reset.
inline constexpr auto RESET_DEADLINE = std::chrono::seconds{15};

/// Permits of one sender: how many of its admitted inputs may wait for the writer.
inline constexpr std::size_t SEND_PERMITS = 4;

struct Queued;
using ControlCore = SlotQueueCore<Queued>;

class Ledger;

namespace delivery {
class Owner;
}

using StreamRecord = std::shared_ptr<delivery::Owner>;

namespace reset {
enum class Control { Request, Ack };

char const* name(Control c);
}  // namespace reset

namespace send {

/// The send state of one channel.
struct Entry {
    credit::SendWindow window{};
    std::uint64_t next_chunk = 0;
    std::uint32_t next_piece = 0;
    // 0 open, 1 result pieces started, 2 final admitted, 3 final being written (streams),
    // 4 final written and committed.
    std::uint8_t phase = 0;
};

class Owner;

}  // namespace send

/// A sender's handle on one flow-controlled channel.
class Registration;

namespace receive {

/// A received frame waiting for the consumer: data, or none for the peer's FIN.
struct Staged {
    std::optional<std::vector<std::uint8_t>> data{};
    std::uint64_t boundary = 0;
    bool charged = false;
    // Where the payload starts in `data`: past the frame's header for a message handed over.
    std::size_t offset = 0;
};

/// A chunk handed to the consumer and not yet credited.
struct Charged {
    std::uint64_t boundary = 0;
    bool disposed = false;
};

/// The consumer's handle on an accepted stream: reads its chunks.
class Accepted;

/// What the consumer of an accepted stream receives: its reading and its sending handle.
class Handoff;

/// The acceptance in progress.
struct Pending {
    credit::Reservation receive;
    std::deque<Staged> early{};
    std::optional<TimePoint> reset_at{};  // when the peer reset the opening
    oneshot::Sender<Handoff> consumer;
    WindowSize window{};
};

/// One accepted stream.
struct Active {
    credit::Reservation receive;
    credit::Reservation send;
    std::deque<Staged> staged{};
    std::deque<Charged> delivered{};
    std::optional<TimePoint> deadline{};
    std::optional<reset::Control> control{};
    std::uint8_t phase = 0;  // 0 queued, 1 writing, 2 written and committed, 3 dropped unwritten
    bool peer_seen = false;
    bool owner_disposed = false;
    CancelToken token{};
    std::uint64_t credited = 0;
    WakePtr waker{};
    bool finishing = false;
};

struct Incoming {
    opening::Book book;
    credit::Budget budget{};
    std::optional<Pending> pending{};
    std::optional<TimePoint> revoked{};
    std::map<StreamId, Active> active{};
};

}  // namespace receive

struct State {
    receive::Incoming incoming;
    credit::Pool<send::Entry> pool{};
    bool retired = false;
    // The earliest reset deadline as last looked at, by its waiter or after a change.
    std::optional<TimePoint> reset_seen{};

    /// The earliest instant by which some reset or opening must have been settled.
    std::optional<TimePoint> next_reset_deadline() const;

    /// Whether both directions of `stream` are complete, so that it may close as finished.
    std::expected<bool, receive::Error> finish_ready(StreamId stream, bool local);

    /// Removes a stream whose reset is complete and gives its credit back.
    std::expected<void, receive::Error> release_reset(StreamId stream);

    /// Checks that an Active of `r`'s stream exists for that reservation.
    std::expected<receive::Active*, receive::Error> active_of(credit::Reservation const& r);
};

namespace detail {

struct Inner {
    Inner(bool streams, std::uint64_t epoch, Clock const& clock)
        : state(State{receive::Incoming{opening::Book(epoch, streams)}})
        , streams(streams)
        , epoch(epoch)
        , clock(clock) {}

    ChangeSignal change;
    WakeList reset_earlier;
    CancelToken token;
    norvo_base::Guarded<State> state;
    bool streams;
    std::uint64_t epoch;
    Clock const& clock;
    std::weak_ptr<ControlCore> control;
};

}  // namespace detail

/// A shared handle on one link's ledger.
class Ledger {
public:
    Ledger(bool streams, std::uint64_t epoch, Clock const& clock)
        : inner_(std::make_shared<detail::Inner>(streams, epoch, clock)) {}

    /// Wakes every task waiting for a change of the ledger, and the reset deadline's waiter
    /// when the change brought the earliest deadline before the one it last looked at.
    void changed() const;

    /// Gives the link up: nothing is admitted, written or reset afterwards, and every waiter
    /// wakes. Retiring again changes nothing.
    void retire() const;

    /// The earliest instant by which some reset or opening must have been settled, as its
    /// waiter looks at it.
    std::optional<TimePoint> next_reset_deadline() const;

    /// Fires `wake` after a change that makes the earliest reset deadline earlier than the one
    /// last looked at with `next_reset_deadline`, or makes one where there was none: its one
    /// waiter wakes for that alone, not for every change of the ledger. A deadline that went
    /// or moved later wakes nobody; the waiter's timer for the old one comes early.
    [[nodiscard]] WakeList::Subscription subscribe_reset_deadline(WakePtr const& wake) const {
        return inner_->reset_earlier.subscribe(wake);
    }

    /// The local consumer of an accepted stream went away before the stream ended.
    std::expected<void, receive::Error> abandon_consumer(credit::Reservation const& r) const;

    /// Reserves call `id`'s channel with the window the server granted: the call's sender.
    /// Fails with "send link retired" or the pool's refusal.
    std::expected<Registration, send::Error> register_call(std::uint64_t id, WindowSize window,
                                                           CancelToken call) const;

    CancelToken const& token() const { return inner_->token; }

    ChangeSignal& change_signal() const { return inner_->change; }

    bool same(Ledger const& o) const { return inner_ == o.inner_; }

    detail::Inner& inner() const { return *inner_; }

    bool streams() const { return inner_->streams; }

    std::uint64_t epoch() const { return inner_->epoch; }

    Clock const& clock() const { return inner_->clock; }

    /// Whether the link is retired or its token cancelled, under the lock.
    bool dead(State const& s) const { return s.retired || inner_->token.cancelled(); }

    /// Counts for tests and checks: reserved send and receive bytes, and streams tracked.
    struct Usage {
        std::uint32_t send_bytes = 0;
        std::uint32_t receive_bytes = 0;
        std::size_t send_channels = 0;
        std::size_t active_streams = 0;
        bool pending = false;
        bool retired = false;
    };

    Usage usage() const;

private:
    std::shared_ptr<detail::Inner> inner_;
};

/// What a sender hands over for one message: a text message, or a stream frame.
struct FrameInput {
    StreamId stream;
    std::uint64_t seq = 0;
    std::optional<std::vector<std::uint8_t>> data{};  // none: the FIN
    // The bytes at the front of `data` that are room for the frame's header, not payload:
    // 0, or frame::HEADER_BYTES for bytes from `frame_bytes`.
    std::size_t head = 0;

    /// The payload's size; 0 for the FIN.
    std::size_t payload_size() const { return data ? data->size() - head : 0; }
};

using Input = std::variant<Envelope, FrameInput>;

/// Bytes for a FrameInput's data of `size` bytes with room for the frame's header in front of
/// them: the payload goes at `frame::HEADER_BYTES` and the input's `head` is that room, so that
/// the outbox writes the header in place instead of moving the payload or copying it. They are
/// bytes given back on this thread when some fit, and may then hold anything: a sender writes
/// every byte it sends and cuts the rest.
std::vector<std::uint8_t> frame_bytes(std::size_t size);

/// The most frames' bytes kept for reuse on one thread.
inline constexpr std::size_t kept_frames = 4;

/// Gives back the bytes of a frame written or consumed, whose contents are of no further use,
/// for a later `frame_bytes` or `frame_room` on this thread: a link's stream frames are made,
/// written, read and consumed on its home thread, so the room of one goes to the next without
/// being allocated and cleared again. Kept when fewer than `kept_frames` are kept and its
/// capacity is that of a frame of 4 KiB to 64 KiB with its header; dropped otherwise.
void give_frame_bytes(std::vector<std::uint8_t>&& bytes);

/// Bytes kept by `give_frame_bytes` on this thread, of any size and contents, or none (an empty
/// vector): room to read a frame into.
std::vector<std::uint8_t> frame_room();

/// One carrier message for `input`: a binary frame, or the envelope's text ("invalid charged
/// frame size" when it cannot be written).
std::expected<Frame, send::Error> encode(Input const& input);

/// The binary message of `frame`: its own bytes, the header written in the room left for it in
/// front of the payload; a copy behind the header for bytes without that room.
Frame encode(FrameInput&& frame);

namespace send {

/// The sending party of one channel.
class Owner {
public:
    Owner(Channel channel, std::shared_ptr<credit::Token const> reservation, Ledger ledger,
          std::uint64_t epoch, StreamRecord stream, std::optional<CancelToken> call_token)
        : channel(channel)
        , reservation(std::move(reservation))
        , ledger(std::move(ledger))
        , epoch(epoch)
        , stream(std::move(stream))
        , call_token(std::move(call_token)) {}

    Owner(Owner const&) = delete;
    Owner& operator=(Owner const&) = delete;
    ~Owner();

    /// The channel's send entry: "send link retired" or the pool's lookup error.
    std::expected<Entry*, Error> entry(State& s) const;

    /// The same, refusing a stream under reset with "stream reset by peer".
    std::expected<Entry*, Error> sendable(State& s) const;

    credit::Reservation reserved() const { return credit::Reservation{channel, reservation}; }

    Channel channel;
    std::shared_ptr<credit::Token const> reservation;
    Ledger ledger;
    Semaphore permits{SEND_PERMITS};
    std::uint64_t epoch;
    AsyncMutex write_turn;
    StreamRecord stream;
    std::optional<CancelToken> call_token;  // a call's own token
};

/// What a successful admission gives: the kind (0 data or chunk, 1 piece, 2 final), the
/// boundary of a charged input, and the permit it holds.
struct Admission {
    std::uint8_t kind = 0;
    std::uint64_t boundary = 0;
    std::shared_ptr<Owner> owner;
    Semaphore::Permit permit;
};

enum class Begin { Write, Skip };

/// A begun write of one input of an owner. Dropping it unsettled retires the ledger; its
/// permit goes back in every case.
class Receipt {
public:
    explicit Receipt(Admission&& a)
        : kind_(a.kind)
        , boundary_(a.boundary)
        , owner_(std::move(a.owner))
        , permit_(std::move(a.permit)) {}

    Receipt(Receipt&&) noexcept = default;
    Receipt& operator=(Receipt&&) noexcept = default;
    ~Receipt();

    /// Called just before the carrier gets the message: write, skip (the stream is being
    /// reset), or a refusal.
    std::expected<Begin, Error> begin();

    /// Whether this is the final of the owner whose data frame `previous` is, which may then
    /// go to the carrier in the same write as that frame (see `begin_after`).
    bool final_after(Receipt const& previous) const {
        return kind_ == 2 && previous.kind_ == 0 && owner_ == previous.owner_;
    }

    /// `begin` for the final that goes to the carrier in the same write as `previous`, which
    /// is begun and not yet committed: judged as `begin` would judge it once `previous` is
    /// committed. Commits still come in order, `previous` first.
    std::expected<Begin, Error> begin_after(Receipt const& previous);

    /// Called after the carrier took the message.
    std::expected<void, LinkError> commit() &&;

    std::uint8_t kind() const { return kind_; }

    std::uint64_t boundary() const { return boundary_; }

private:
    // `begin`, or with `previous` `begin_after`.
    std::expected<Begin, Error> begin_with(Receipt const* previous);

    std::uint8_t kind_;
    std::uint64_t boundary_;
    std::shared_ptr<Owner> owner_;
    Semaphore::Permit permit_;
    bool settled_ = false;
};

}  // namespace send

class Registration {
public:
    Registration() = default;

    explicit Registration(std::shared_ptr<send::Owner> owner) : owner_(std::move(owner)) {}

    /// The sender of an accepted stream's answer direction.
    static Registration accepted(StreamRecord const& record);

    /// Admits one input against the channel's state; the permit goes back on refusal.
    std::expected<send::Admission, send::Error> admit(Input const& input,
                                                      Semaphore::Permit permit) const;

    /// Asks for a local reset of the registration's stream with code Cancelled: true when a
    /// reset is now pending; false for a call, or when no reset could be requested.
    bool cancel_stream() const;

    /// The stream's reset token, cancelled when the stream is reset; none for a call.
    std::optional<CancelToken> reset_token() const;

    /// Whether `input` fits this registration (checked before and after the turn).
    bool fits(Input const& input) const;

    send::Owner& owner() const { return *owner_; }

    std::shared_ptr<send::Owner> const& owner_ptr() const { return owner_; }

    explicit operator bool() const { return owner_ != nullptr; }

private:
    std::shared_ptr<send::Owner> owner_{};
};

namespace reset {

class ResetWrite;

}  // namespace reset

}  // namespace norvo_link

// `receive::Pending` holds a sender of `receive::Handoff`, whose channel needs that type
// complete wherever this header is used; receive.hpp defines it and includes this header first.
#include "link/receive.hpp"  // IWYU pragma: export
