#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "link/ledger.hpp"

/// The receive side of the link's streams: the write of an acceptance, the hand-over to the
/// consumer, delivery, credit returns, and the reset writes of both sides.
namespace norvo_link {

namespace reset {

/// A queued stream_reset or stream_reset_ack of an accepted stream. Dropped uncommitted, it
/// retires the ledger.
class ResetWrite {
public:
    ResetWrite(credit::Reservation receive, StreamId stream, Ledger ledger, Control kind)
        : receive_(std::move(receive)), stream_(stream), ledger_(std::move(ledger)), kind_(kind) {}

    ResetWrite(ResetWrite&& o) noexcept
        : receive_(std::move(o.receive_))
        , stream_(o.stream_)
        , ledger_(o.ledger_)
        , kind_(o.kind_)
        , committed_(std::exchange(o.committed_, true)) {}

    ResetWrite& operator=(ResetWrite&& o) noexcept {
        if (this != &o) {
            std::destroy_at(this);
            std::construct_at(this, std::move(o));
        }
        return *this;
    }

    ~ResetWrite();

    std::expected<void, receive::Error> begin();
    std::expected<void, LinkError> commit() &&;

private:
    credit::Reservation receive_;
    StreamId stream_;
    Ledger ledger_;
    Control kind_;
    bool committed_ = false;
};

/// A reset decided under the lock, published after it.
struct Action {
    struct Write {
        Envelope envelope;
        ResetWrite write;
    };

    std::optional<Write> write{};
    CancelToken token{};
    WakePtr waker{};
    Ledger ledger;

    /// Cancels the stream's token, wakes the consumer and queues the control message.
    std::expected<void, receive::Error> publish() &&;
};

/// Builds the reset of `stream` in `active`: drops what was staged unless finishing, takes the
/// consumer's waker, and with a kind prepares the control message.
Action action(receive::Active& active, Ledger const& ledger, StreamId stream,
              std::optional<Control> kind, norvo_wire::ResetCode code);

}  // namespace reset

namespace receive {

/// The queued answer to an offer.
class AcceptWrite {
public:
    AcceptWrite(credit::Reservation receive, Ledger ledger)
        : receive_(std::move(receive)), ledger_(std::move(ledger)) {}

    AcceptWrite(AcceptWrite&& o) noexcept
        : receive_(std::move(o.receive_))
        , ledger_(o.ledger_)
        , phase_(std::exchange(o.phase_, std::uint8_t{3})) {}

    AcceptWrite& operator=(AcceptWrite&& o) noexcept {
        if (this != &o) {
            std::destroy_at(this);
            std::construct_at(this, std::move(o));
        }
        return *this;
    }

    ~AcceptWrite();

    /// Checks the opening and decides what is written: the acceptance, or in its place a
    /// stream_reset (consumer gone, streams revoked) or a stream_reset_ack (peer reset).
    std::expected<void, Error> begin(std::string& message);
    std::expected<void, LinkError> commit() &&;

private:
    credit::Reservation receive_;
    Ledger ledger_;
    // 0 not begun, 1 writing the acceptance, 4 writing a replacement, 3 and 5 settled
    std::uint8_t phase_ = 0;
};

}  // namespace receive

namespace delivery {

/// The shared record of an accepted stream.
class Owner {
public:
    Owner(opening::Admitted admission, Ledger ledger, CancelToken token, std::uint64_t epoch)
        : admission(std::move(admission))
        , ledger(std::move(ledger))
        , token(std::move(token))
        , epoch(epoch) {}

    Owner(Owner const&) = delete;
    Owner& operator=(Owner const&) = delete;
    ~Owner();

    opening::Admitted admission;
    Ledger ledger;
    CancelToken token;
    std::uint64_t epoch;
};

/// Travels with a delivered chunk; dropping it returns the chunk's credit.
class Disposal {
public:
    Disposal(StreamRecord record, std::uint64_t boundary)
        : record_(std::move(record)), boundary_(boundary) {}

    Disposal(Disposal&& o) noexcept : record_(std::move(o.record_)), boundary_(o.boundary_) {}

    Disposal& operator=(Disposal&& o) noexcept {
        if (this != &o) {
            std::destroy_at(this);
            std::construct_at(this, std::move(o));
        }
        return *this;
    }

    ~Disposal();

    std::uint64_t boundary() const { return boundary_; }

private:
    StreamRecord record_;
    std::uint64_t boundary_;
};

/// A queued flow_credit. Dropped unwritten, it retires the ledger.
class CreditWrite {
public:
    CreditWrite(StreamRecord record, std::uint64_t offset)
        : record_(std::move(record)), offset_(offset) {}

    CreditWrite(CreditWrite&& o) noexcept
        : record_(std::move(o.record_))
        , offset_(o.offset_)
        , written_(std::exchange(o.written_, true)) {}

    CreditWrite& operator=(CreditWrite&& o) noexcept {
        if (this != &o) {
            std::destroy_at(this);
            std::construct_at(this, std::move(o));
        }
        return *this;
    }

    ~CreditWrite();

    std::expected<void, receive::Error> check(State& s) const;
    std::expected<void, receive::Error> begin();
    std::expected<void, LinkError> commit() &&;

private:
    StreamRecord record_;
    std::uint64_t offset_;
    bool written_ = false;
};

}  // namespace delivery

namespace receive {

/// One delivered chunk.
struct Chunk {
    std::vector<std::uint8_t> bytes;
    delivery::Disposal disposal;
    std::size_t offset = 0;  // where the payload starts in `bytes`
};

struct End {};

struct Done {};

struct NotYet {};

using Poll = std::variant<Chunk, End, Done, Error, NotYet>;

class Accepted {
public:
    explicit Accepted(StreamRecord record) : record_(std::move(record)) {}

    Accepted(Accepted&&) noexcept = default;

    Accepted& operator=(Accepted&& o) noexcept {
        if (this != &o) {
            std::destroy_at(this);
            std::construct_at(this, std::move(o));
        }
        return *this;
    }

    ~Accepted();

    /// The next chunk, the end, nothing more, an error, or not yet (then `waker` is kept and
    /// fired when something arrives).
    Poll poll_next(WakePtr const& waker);

    bool done() const { return done_; }

    void set_done() { done_ = true; }

    StreamRecord const& record() const { return record_; }

private:
    StreamRecord record_;
    bool done_ = false;
};

class Handoff {
public:
    Handoff(Accepted accepted, Registration registration)
        : parts_(std::in_place, std::move(accepted), std::move(registration)) {}

    /// The parts, once: "stream consumer is unavailable" when empty, "stream reset" when the
    /// link's streams were revoked.
    std::expected<std::pair<Accepted, Registration>, Error> claim();

private:
    std::optional<std::pair<Accepted, Registration>> parts_;
};

}  // namespace receive

}  // namespace norvo_link
