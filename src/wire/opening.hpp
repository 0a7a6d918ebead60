#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "wire/credit.hpp"
#include "wire/envelope.hpp"

/// The book of the one stream opening in progress on a link. The server opens every stream;
/// this side accepts or refuses. The book has no lock: it lives in the send ledger's state.
namespace norvo_wire::stream::opening {

enum class Code : std::uint8_t {
    NotNegotiated = 0,
    Retired = 1,
    WrongEndpoint = 2,
    BadHeader = 3,
    UnexpectedBody = 4,
    Unresolved = 5,
    AlreadyAttempted = 6,
    SpaceExhausted = 7,
    UnknownPurpose = 8,
    NoPending = 9,
    OtherReservation = 10,
    UnexpectedState = 11,
    WasReset = 12,
    Credit = 13,
    ResetControl = 14,
};

struct Error {
    Code code;
    std::string text{};  // the wrapped text of Credit and ResetControl

    static Error credit(credit::Error e) { return Error{Code::Credit, std::string(e.message())}; }

    std::string message() const;
};

template <class T>
using Result = std::expected<T, Error>;

enum class Accept { Prepared, Writing, Written, GivenUp };
enum class ResetState { None, Answered, PeerReset };

struct Pending {
    credit::Reservation receive;
    credit::Reservation send;
    StreamId stream;
    Purpose purpose = Purpose::Unknown;
    Accept accept = Accept::Prepared;
    ResetState reset = ResetState::None;
};

/// What leaves the book when an opening completes.
struct Admitted {
    credit::Reservation receive;
    credit::Reservation send;
    StreamId stream;
    Purpose purpose = Purpose::Unknown;
};

struct Offer {
    StreamId stream;
    WindowSize window{};
    Purpose purpose = Purpose::Unknown;
};

enum class PeerReset { PendingReset, NotOpening };

class Book {
public:
    Book(std::uint64_t epoch, bool negotiated) : epoch_(epoch), negotiated_(negotiated) {}

    /// Reads a stream_open; its stream must be above every stream offered before.
    Result<Offer> observe_offer(Envelope const& message);

    /// The same checks, answered by a stream_reset with code "refused".
    Result<Envelope> refuse_offer(Envelope const& message);

    /// A peer's stream_reset: whether it names the pending opening.
    Result<PeerReset> peer_reset(Envelope const& message);

    /// Stores the opening that was admitted and reserved.
    void store(Pending pending) { pending_ = std::move(pending); }

    /// Checks that `r` names the pending opening: NoPending, OtherReservation.
    Result<Pending*> named(credit::Reservation const& r);

    /// Retired, then not negotiated.
    Result<void> check_link() const;

    /// Charges a frame that arrived while the acceptance is being written.
    Result<std::optional<std::uint64_t>> receive_early(credit::Reservation const& r,
                                                       frame::StreamFrame const& f,
                                                       credit::Budget& budget);

    template <class T>
    Result<std::optional<Admitted>> take_ready(credit::Reservation const& r, credit::Budget& budget,
                                               credit::Pool<T>& pool) {
        if (auto c = check_link(); !c) {
            return std::unexpected(c.error());
        }
        auto p = named(r);
        if (!p) {
            return std::unexpected(p.error());
        }
        if ((*p)->reset != ResetState::None) {
            return std::unexpected(Error{Code::WasReset});
        }
        return take_admitted(r, budget, pool);
    }

    template <class T>
    Result<Admitted> take_peer_reset(credit::Reservation const& r, credit::Budget& budget,
                                     credit::Pool<T>& pool) {
        if (auto c = check_link(); !c) {
            return std::unexpected(c.error());
        }
        auto p = named(r);
        if (!p) {
            return std::unexpected(p.error());
        }
        if ((*p)->reset != ResetState::PeerReset) {
            return std::unexpected(Error{Code::UnexpectedState});
        }
        auto taken = take_admitted(r, budget, pool);
        if (!taken) {
            return std::unexpected(taken.error());
        }
        if (!*taken) {
            return std::unexpected(Error{Code::UnexpectedState});
        }
        return std::move(**taken);
    }

    template <class T>
    Result<std::optional<Admitted>> take_admitted(credit::Reservation const& r,
                                                  credit::Budget& budget, credit::Pool<T>& pool) {
        auto p = named(r);
        if (!p) {
            return std::unexpected(p.error());
        }
        if ((*p)->accept != Accept::Written) {
            return std::optional<Admitted>{};
        }
        if (auto w = budget.window((*p)->receive); !w) {
            return std::unexpected(Error::credit(w.error()));
        }
        if (auto e = pool.find((*p)->send); !e) {
            return std::unexpected(Error::credit(e.error()));
        }
        Admitted out{(*p)->receive, (*p)->send, (*p)->stream, (*p)->purpose};
        pending_.reset();
        return std::optional<Admitted>{std::move(out)};
    }

    /// Gives the opening up and releases both reservations: only once its answer is a reset
    /// or the link is retired, and the answer is no longer being written.
    template <class T>
    Result<void> abort_after_disposal(credit::Reservation const& r, credit::Budget& budget,
                                      credit::Pool<T>& pool) {
        auto p = named(r);
        if (!p) {
            return std::unexpected(p.error());
        }
        bool answered = (*p)->reset == ResetState::Answered;
        if ((*p)->accept == Accept::Writing || (!answered && !retired_)) {
            return std::unexpected(Error{Code::UnexpectedState});
        }
        if (auto w = budget.window((*p)->receive); !w) {
            return std::unexpected(Error::credit(w.error()));
        }
        if (auto e = pool.remove_after_drop((*p)->send); !e) {
            return std::unexpected(Error::credit(e.error()));
        }
        if (auto e = budget.reset_after_drop((*p)->receive); !e) {
            return std::unexpected(Error::credit(e.error()));
        }
        pending_.reset();
        return {};
    }

    std::optional<Pending>& pending() { return pending_; }

    std::uint64_t epoch() const { return epoch_; }

    bool negotiated() const { return negotiated_; }

    bool retired() const { return retired_; }

    void retire() { retired_ = true; }

    std::uint64_t highest_offered() const { return highest_offered_; }

    /// A stream control envelope of this book's epoch.
    Envelope envelope(Body body) const;

private:
    Result<void> check_message(Envelope const& message, bool right_kind) const;

    std::optional<Pending> pending_{};
    std::uint64_t epoch_;
    std::uint64_t highest_offered_ = 0;
    bool negotiated_;
    bool retired_ = false;
};

}  // namespace norvo_wire::stream::opening
