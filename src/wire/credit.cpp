/*
 * Accounts for the bytes in flight on a channel with cumulative offsets. Charging a frame raises
 * the charged offset and stores it as a boundary; consuming moves the consumed offset up to a
 * stored boundary and so frees room in the window. A SendWindow adds the hand-over of frames:
 * queue or stream_frame, then begin_write, then commit_write, with credit accepted only for frames
 * handed over or being written. Budget keeps one Window per reserved channel and finds it by
 * reservation. A refused operation leaves the offsets as they were.
 */
#include "wire/credit.hpp"

#include <algorithm>
#include <limits>

namespace norvo_wire::stream::credit {

namespace {

constexpr auto U64_MAX = std::numeric_limits<std::uint64_t>::max();

std::unexpected<Error> fail(Code code) { return std::unexpected(Error{code}); }

}  // namespace

std::string_view Error::message() const {
    switch (code) {
        case Code::AlreadyReserved:
            return "channel identity is already reserved";
        case Code::NotReserved:
            return "channel is not reserved";
        case Code::OtherReservation:
            return "registration belongs to a different reservation";
        case Code::WrongChannel:
            return "frame does not belong to the registered channel";
        case Code::StreamUsed:
            return "stream identity was already used on this link";
        case Code::BudgetExhausted:
            return "directional receive budget exhausted";
        case Code::CountLimit:
            return "channel count limit reached";
        case Code::InvalidCharge:
            return "invalid data charge";
        case Code::InsufficientCredit:
            return "insufficient channel credit";
        case Code::Overflow:
            return "cumulative charge overflow";
        case Code::NotBoundary:
            return "credit does not advance consumption to a sent frame boundary";
        case Code::Unconsumed:
            return "unconsumed frames remain";
        case Code::BadSequence:
            return "stream frame sequence is not the next expected sequence";
        case Code::Finished:
            return "stream direction already finished";
        case Code::NoFin:
            return "stream direction has no FIN";
        case Code::SenderRetired:
            return "sender retired";
        case Code::WriteInProgress:
            return "a write is already in progress";
        case Code::WriteBoundary:
            return "write boundary does not match the next queued frame";
        case Code::CreditUncommitted:
            return "credit includes data not yet committed or currently writing";
    }
    return "credit error";
}

Result<std::uint32_t> charge_of(std::size_t length) {
    if (length == 0 || length > frame::MAX_DATA_BYTES) {
        return fail(Code::InvalidCharge);
    }
    // The check above bounds length, so the cast loses nothing; 10 bytes cost 1,024 and 3,000
    // bytes cost 3,000.
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(length), MIN_CHARGE);
}

std::uint64_t Window::available() const {
    if (finished) {
        return 0;
    }
    auto limit = consumed + size;  // consumed never passes charged, so this stays in range
    return limit > charged ? limit - charged : 0;
}

Result<std::uint64_t> Window::charge(std::size_t length) {
    auto charge = charge_of(length);
    if (!charge) {
        return std::unexpected(charge.error());
    }
    auto limit = consumed + static_cast<std::uint64_t>(size);
    // With size 4,096 and nothing consumed, frames of 100 and 3,000 bytes bring charged to 1,024
    // and then 4,024; the 72 bytes left refuse any further frame until some are consumed. Testing
    // limit < charged first keeps the unsigned subtraction from wrapping.
    if (limit < charged || limit - charged < *charge) {
        return fail(Code::InsufficientCredit);
    }
    if (charged > U64_MAX - *charge) {
        return fail(Code::Overflow);
    }
    charged += *charge;
    boundaries.push_back(charged);
    return charged;
}

Result<std::optional<std::uint64_t>> Window::stream_frame(std::uint64_t seq,
                                                          std::optional<std::size_t> length) {
    if (finished) {
        return fail(Code::Finished);
    }
    if (seq != next_seq) {
        return fail(Code::BadSequence);
    }
    if (!length) {
        // A FIN costs no credit and adds no boundary; frames charged before it can still be
        // consumed.
        finished = true;
        return std::optional<std::uint64_t>{};
    }
    // next_seq would wrap to 0 after this number, so data is refused here; a FIN has returned
    // above and may still carry it.
    if (seq == U64_MAX) {
        return fail(Code::Overflow);
    }
    auto end = charge(*length);
    if (!end) {
        return std::unexpected(end.error());
    }
    next_seq = seq + 1;
    return std::optional<std::uint64_t>{*end};
}

Result<void> Window::consume_through(std::uint64_t offset) {
    if (offset <= consumed || boundaries.empty()) {
        return fail(Code::NotBoundary);
    }
    auto it = std::find(boundaries.begin(), boundaries.end(), offset);
    if (it == boundaries.end()) {
        return fail(Code::NotBoundary);
    }
    // One offset may cover several frames: from boundaries 1,024, 3,072 and 4,096, consuming
    // through 3,072 drops the first two and leaves 4,096.
    boundaries.erase(boundaries.begin(), it + 1);
    consumed = offset;
    return {};
}

Result<std::uint64_t> SendWindow::queue(std::size_t length) {
    if (retired) {
        return fail(Code::SenderRetired);
    }
    if (window.finished) {
        return fail(Code::Finished);
    }
    return window.charge(length);
}

Result<CreditApplied> SendWindow::credit(std::uint64_t offset) {
    if (retired) {
        return fail(Code::SenderRetired);
    }
    // A credit must go past both the last one applied and one still deferred; repeats are refused.
    if (offset <= window.consumed || (pending && offset <= *pending)) {
        return fail(Code::NotBoundary);
    }
    if (std::find(window.boundaries.begin(), window.boundaries.end(), offset) ==
        window.boundaries.end()) {
        return fail(Code::NotBoundary);
    }
    if (offset > committed) {
        // The credited frame is still being written, so the credit waits in pending until
        // commit_write applies it. An offset beyond the write in progress is refused instead.
        if (writing && *writing == offset) {
            pending = offset;
            return CreditApplied::Deferred;
        }
        return fail(Code::CreditUncommitted);
    }
    auto r = window.consume_through(offset);
    if (!r) {
        return std::unexpected(r.error());
    }
    return CreditApplied::Now;
}

Result<std::optional<std::uint64_t>> SendWindow::stream_frame(std::uint64_t seq,
                                                              std::optional<std::size_t> length) {
    if (retired) {
        return fail(Code::SenderRetired);
    }
    return window.stream_frame(seq, length);
}

Result<void> SendWindow::begin_write(std::uint64_t end) {
    if (retired) {
        return fail(Code::SenderRetired);
    }
    if (writing) {
        return fail(Code::WriteInProgress);
    }
    // Boundaries ascend, so the first one above committed is the next frame in line; frames are
    // handed over in queue order, one at a time.
    auto it = std::find_if(window.boundaries.begin(), window.boundaries.end(),
                           [&](std::uint64_t b) { return b > committed; });
    if (it == window.boundaries.end() || *it != end) {
        return fail(Code::WriteBoundary);
    }
    writing = end;
    return {};
}

Result<void> SendWindow::commit_write(std::uint64_t end) {
    if (retired) {
        return fail(Code::SenderRetired);
    }
    if (!writing || *writing != end) {
        return fail(Code::WriteBoundary);
    }
    // Applied before the three fields below change, so a failure here returns with the write still
    // open.
    if (pending) {
        auto r = window.consume_through(*pending);
        if (!r) {
            return r;
        }
    }
    committed = end;
    writing.reset();
    pending.reset();
    return {};
}

Result<Reservation> Budget::reserve(Channel channel, WindowSize size) {
    Window w;
    w.size = size.bytes();
    return pool_.reserve(channel, size.bytes(), std::move(w));
}

Result<Window*> Budget::window(Reservation const& r) {
    auto e = pool_.find(r);
    if (!e) {
        return std::unexpected(e.error());
    }
    // The pointer refers into the pool's map, so it holds while other channels come and go, but
    // not past reset_after_drop of this one.
    return &(*e)->value;
}

Result<std::optional<std::uint64_t>> Budget::receive_stream(Reservation const& r,
                                                            frame::StreamFrame const& f) {
    auto w = window(r);
    if (!w) {
        return std::unexpected(w.error());
    }
    if (r.channel != Channel::stream(f.stream)) {
        return fail(Code::WrongChannel);
    }
    // An unset length means FIN. Data that is present but empty gives length 0, which charge_of
    // refuses as InvalidCharge.
    std::optional<std::size_t> length;
    if (f.data) {
        length = f.data->size();
    }
    return (*w)->stream_frame(f.seq, length);
}

Result<void> Budget::consume_through(Reservation const& r, std::uint64_t offset) {
    auto w = window(r);
    if (!w) {
        return std::unexpected(w.error());
    }
    return (*w)->consume_through(offset);
}

Result<void> Budget::reset_after_drop(Reservation const& r) {
    // Gives the channel's bytes back to the pool and discards its window, unconsumed boundaries
    // included.
    auto v = pool_.remove_after_drop(r);
    if (!v) {
        return std::unexpected(v.error());
    }
    return {};
}

}  // namespace norvo_wire::stream::credit
