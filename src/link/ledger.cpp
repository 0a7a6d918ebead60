/*
 * Turns outgoing messages into carrier frames and moves a link's channels from registration to
 * finish, reset or retirement. The link's state sits in one State behind a lock: the State methods
 * and the Owner lookups rely on the caller holding it, while Ledger calls such as `retire` and
 * `changed` take it themselves and so run after it is let go. An outgoing message goes through
 * `admit`, then a receipt's begin, then its commit, with `phase` on the send entry marking how far
 * the channel has got. A refused commit, or a receipt dropped unsettled, retires the whole link.
 */
#include "link/ledger.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "link/detail/log.hpp"
#include "link/receive.hpp"
#include "wire/frame.hpp"

namespace norvo_link {

using norvo_wire::CallChunk;
using norvo_wire::CallResult;
using norvo_wire::CallResultPiece;
using norvo_wire::ChannelKind;
using norvo_wire::ResetCode;

char const* reset::name(Control c) { return c == Control::Request ? "Request" : "Ack"; }

std::expected<Frame, send::Error> encode(Input const& input) {
    if (auto const* f = std::get_if<FrameInput>(&input)) {
        norvo_wire::frame::Header header{
            .kind = f->data ? norvo_wire::frame::KIND_DATA : norvo_wire::frame::KIND_FIN,
            .version = norvo_wire::frame::VERSION,
            .id = f->stream.value(),
            .seq = f->seq};
        // `head` is the offset at which the payload starts in `data`, so it must not exceed the
        // size of `data`. The bytes before it are left out of the frame.
        if (f->data) {
            return Frame(header.encode(std::span<std::uint8_t const>(*f->data).subspan(f->head)));
        }
        return Frame(header.encode({}));
    }
    auto text = std::get<Envelope>(input).to_json();
    // A failed conversion is reported as BadSize whatever its cause; this is the one path on which
    // this overload fails.
    if (!text) {
        return std::unexpected(send::Error{send::Code::BadSize});
    }
    return Frame(std::move(*text));
}

namespace {

// The room given back on this thread, the most recently given first.
struct KeptFrames {
    // Slots below `count` hold usable room, oldest first. Slots from `count` on have been moved
    // from or never filled.
    std::array<std::vector<std::uint8_t>, kept_frames> bytes{};
    std::size_t count = 0;
};

// One store per thread, so it needs no lock. Room joins the store of the thread that gives it
// back, which may not be the one that took it.
thread_local KeptFrames kept;

// Room outside these two bounds is not kept: small buffers would fill slots and seldom fit a
// request, and huge ones would stay pinned for the life of the thread.
constexpr std::size_t least_kept = norvo_wire::frame::HEADER_BYTES + 4096;
constexpr std::size_t most_kept =
    norvo_wire::frame::HEADER_BYTES + norvo_wire::frame::MAX_DATA_BYTES + 64;

}  // namespace

// Returns a buffer of exactly header plus `size` bytes, reusing the newest kept room that is large
// enough. Reused bytes may still hold an earlier frame, so the caller must overwrite all of them
// before sending.
std::vector<std::uint8_t> frame_bytes(std::size_t size) {
    auto const n = norvo_wire::frame::HEADER_BYTES + size;
    for (std::size_t i = kept.count; i > 0; --i) {
        auto& room = kept.bytes[i - 1];
        if (room.capacity() >= n) {
            auto out = std::move(room);
            // Closes the gap so that the order by age holds. With three kept and the middle one
            // taken (i = 2), slot 2 moves to slot 1 and the count drops to 2; when the newest is
            // taken the range is empty.
            std::move(kept.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                      kept.bytes.begin() + static_cast<std::ptrdiff_t>(kept.count),
                      kept.bytes.begin() + static_cast<std::ptrdiff_t>(i - 1));
            --kept.count;
            // Cleared only where it grows past what it held.
            out.resize(n);
            return out;
        }
    }
    return std::vector<std::uint8_t>(n);
}

// Takes the buffer only when its capacity is within bounds and a slot is free. Otherwise nothing
// is moved and the buffer stays with the caller, to be freed there.
void give_frame_bytes(std::vector<std::uint8_t>&& bytes) {
    auto const room = bytes.capacity();
    if (room < least_kept || room > most_kept || kept.count == kept_frames) {
        return;
    }
    kept.bytes[kept.count++] = std::move(bytes);
}

// Hands out the newest room whatever its capacity, with its old size and contents. The caller must
// set the size itself, and gets a vector with no capacity when nothing is kept.
std::vector<std::uint8_t> frame_room() {
    if (kept.count == 0) {
        return {};
    }
    return std::move(kept.bytes[--kept.count]);
}

Frame encode(FrameInput&& frame) {
    norvo_wire::frame::Header header{
        .kind = frame.data ? norvo_wire::frame::KIND_DATA : norvo_wire::frame::KIND_FIN,
        .version = norvo_wire::frame::VERSION,
        .id = frame.stream.value(),
        .seq = frame.seq};
    if (!frame.data) {
        return Frame(header.encode({}));
    }
    auto& data = *frame.data;
    // When exactly a header's length was left free in front of the payload, the header is written
    // into that gap and the buffer becomes the frame, with no copy of the payload. Any other
    // `head` falls back to building a new frame.
    if (frame.head == norvo_wire::frame::HEADER_BYTES) {
        header.write(std::span<std::uint8_t, norvo_wire::frame::HEADER_BYTES>(
            data.data(), norvo_wire::frame::HEADER_BYTES));
        return Frame(std::move(data));
    }
    return Frame(header.encode(std::span<std::uint8_t const>(data).subspan(frame.head)));
}

// State

std::expected<receive::Active*, receive::Error> State::active_of(credit::Reservation const& r) {
    if (r.channel.kind() != ChannelKind::Stream) {
        return std::unexpected(receive::Error{receive::Kind::OwnerMismatch});
    }
    auto it = incoming.active.find(StreamId(r.channel.id()));
    if (it == incoming.active.end() || !it->second.receive.same(r)) {
        return std::unexpected(receive::Error{receive::Kind::OwnerMismatch});
    }
    return &it->second;
}

// Tells whether both directions of a stream have run dry, so that it can be finished. `local` asks
// for the stricter view, in which our own final frame is committed and all consumed bytes have
// been credited back.
std::expected<bool, receive::Error> State::finish_ready(StreamId stream, bool local) {
    auto it = incoming.active.find(stream);
    if (it == incoming.active.end()) {
        return std::unexpected(receive::Error{receive::Kind::OwnerMismatch});
    }
    auto& a = it->second;
    auto w = incoming.budget.window(a.receive);
    if (!w) {
        return std::unexpected(receive::Error::credit(w.error()));
    }
    auto e = pool.find(a.send);
    if (!e) {
        return std::unexpected(receive::Error::credit(e.error()));
    }
    auto const& rw = **w;
    auto const& entry = (*e)->value;
    bool receive_done = rw.finished && rw.boundaries.empty();
    if (local) {
        // Phase 4 means our final frame's commit went through.
        receive_done =
            receive_done && a.staged.empty() && a.credited == rw.consumed && entry.phase == 4;
    } else {
        // Phase 3 is enough here: our final frame has begun its write, though its commit may still
        // be to come.
        receive_done = receive_done && (entry.phase == 3 || entry.phase == 4);
    }
    auto const& sw = entry.window;
    // Nothing may be left in flight: every charged byte is committed, with no write open and no
    // credit pending. A retired window never counts as done.
    bool send_done = a.delivered.empty() && sw.window.finished && !sw.retired && !sw.writing &&
                     sw.committed == sw.window.charged && sw.window.boundaries.empty() &&
                     !sw.pending;
    return receive_done && send_done;
}

// Drops a reset stream's record and both its credit holdings once nobody needs them. If the reset
// is not complete yet this succeeds and changes nothing, so it can be called again after each
// step.
std::expected<void, receive::Error> State::release_reset(StreamId stream) {
    auto it = incoming.active.find(stream);
    if (it == incoming.active.end()) {
        return std::unexpected(receive::Error{receive::Kind::OwnerMismatch});
    }
    auto& a = it->second;
    // The owner must have let go in either case. On a live link the peer's side must also have
    // been seen and phase 2 reached; on a retired link the peer is not waited for, and phase 3
    // will do as well.
    bool complete = a.owner_disposed && a.control &&
                    ((a.peer_seen && a.phase == 2) || (retired && (a.phase == 2 || a.phase == 3)));
    if (!complete) {
        return {};
    }
    // Both lookups come before the erase, so a missing window or entry is reported while the
    // record is still in place.
    if (auto w = incoming.budget.window(a.receive); !w) {
        return std::unexpected(receive::Error::credit(w.error()));
    }
    if (auto e = pool.find(a.send); !e) {
        return std::unexpected(receive::Error::credit(e.error()));
    }
    // Copied out because `a` refers into the map and dangles after the erase.
    auto receive = a.receive;
    auto send = a.send;
    incoming.active.erase(it);
    if (auto r = incoming.budget.reset_after_drop(receive); !r) {
        return std::unexpected(receive::Error::credit(r.error()));
    }
    if (auto r = pool.remove_after_drop(send); !r) {
        return std::unexpected(receive::Error::credit(r.error()));
    }
    return {};
}

// Ledger

void Ledger::retire() const {
    // Wakers are collected under the lock and fired after it, so that woken code which takes the
    // lock does not meet it held here. Exchanging them for null means a second `retire` does not
    // fire them again.
    std::vector<WakePtr> wakers;
    {
        auto s = inner_->state.lock();
        // Set before the `release_reset` calls below, which read it to stop waiting for the peer.
        s->retired = true;
        s->incoming.book.retire();
        for (auto& [id, a] : s->incoming.active) {
            if (a.waker) {
                wakers.push_back(std::exchange(a.waker, nullptr));
            }
        }
        for (auto& [channel, entry] : s->pool.entries()) {
            entry.value.window.retired = true;
            entry.value.window.writing.reset();
            entry.value.window.pending.reset();
        }
        // The ids are copied first because `release_reset` erases from the map, which would break
        // a loop running over it.
        std::vector<StreamId> ids;
        for (auto const& [id, a] : s->incoming.active) {
            ids.push_back(id);
        }
        for (auto id : ids) {
            if (auto r = s->release_reset(id); !r) {
                NORVO_LINK_WARN("machine retired reset disposal refused", {"stream", id.value()},
                                {"error", r.error().message()});
            }
        }
    }
    inner_->token.cancel();
    inner_->change.changed();
    for (auto& w : wakers) {
        w->fire();
    }
}

// The earliest time at which some reset runs out, or nothing when none is under way.
std::optional<TimePoint> State::next_reset_deadline() const {
    std::optional<TimePoint> best;
    auto consider = [&](TimePoint t) {
        if (!best || t < *best) {
            best = t;
        }
    };
    for (auto const& [id, a] : incoming.active) {
        // These resets have got far enough that their deadline no longer matters; counting them
        // would keep waking the timer for nothing.
        if (a.control && (a.phase == 3 || (a.phase == 2 && a.peer_seen))) {
            continue;
        }
        if (a.deadline) {
            consider(*a.deadline);
        }
    }
    if (auto const& p = incoming.pending) {
        // A pending stream has no deadline of its own, so it runs from the earlier of its reset
        // and the revocation. With one at 5 s and the other at 3 s, the deadline is 3 s plus
        // RESET_DEADLINE.
        std::optional<TimePoint> from;
        for (auto t : {p->reset_at, incoming.revoked}) {
            if (t && (!from || *t < *from)) {
                from = t;
            }
        }
        if (from) {
            consider(saturating_add(*from, RESET_DEADLINE));
        }
    }
    return best;
}

std::optional<TimePoint> Ledger::next_reset_deadline() const {
    auto s = inner_->state.lock();
    // Remembers what the caller was told, so that `changed` can tell whether a later deadline
    // would make it wake too late.
    s->reset_seen = s->next_reset_deadline();
    return s->reset_seen;
}

// Wakes those waiting on the state, and the deadline waiter only when it would otherwise sleep too
// long. If it last saw 10 s, a new 7 s fires `reset_earlier`, while 12 s is just stored. It takes
// the state lock, so call it with the lock released.
void Ledger::changed() const {
    inner_->change.changed();
    bool earlier = false;
    {
        auto s = inner_->state.lock();
        auto next = s->next_reset_deadline();
        earlier = next && (!s->reset_seen || *next < *s->reset_seen);
        s->reset_seen = next;
    }
    if (earlier) {
        inner_->reset_earlier.fire_all();
    }
}

std::expected<void, receive::Error> Ledger::abandon_consumer(credit::Reservation const& r) const {
    if (r.channel.kind() != ChannelKind::Stream) {
        return std::unexpected(receive::Error{receive::Kind::NoConsumer});
    }
    std::optional<reset::Action> action;
    {
        auto s = inner_->state.lock();
        auto a = s->active_of(r);
        if (!a) {
            return std::unexpected(a.error());
        }
        // A reset is already under way from either side; a second request would restart its phase
        // and deadline.
        if ((*a)->control) {
            return {};
        }
        // On a dead link no reset is sent, so the record is simply dropped. `*a` dangles from here
        // on.
        if (dead(*s)) {
            s->incoming.active.erase(StreamId(r.channel.id()));
        } else {
            (*a)->control = reset::Control::Request;
            (*a)->phase = 0;
            (*a)->deadline = saturating_add(inner_->clock.now(), RESET_DEADLINE);
            // Built under the lock while the record is at hand, but published after the lock is
            // released.
            action = reset::action(**a, *this, StreamId(r.channel.id()), reset::Control::Request,
                                   ResetCode::Cancelled);
        }
    }
    std::expected<void, receive::Error> published;
    if (action) {
        published = std::move(*action).publish();
    }
    changed();
    return published;
}

std::expected<Registration, send::Error> Ledger::register_call(std::uint64_t id, WindowSize window,
                                                               CancelToken call) const {
    auto channel = Channel::call(id);
    if (!channel) {
        return std::unexpected(send::Error{send::Code::BadRegistration});
    }
    auto s = inner_->state.lock();
    if (dead(*s)) {
        return std::unexpected(send::Error{send::Code::LinkRetired});
    }
    send::Entry entry;
    entry.window.window.size = window.bytes();
    auto r = s->pool.reserve(*channel, window.bytes(), std::move(entry));
    if (!r) {
        return std::unexpected(send::Error::credit(r.error()));
    }
    // From here the owner holds the reservation, and its destructor gives it back. The null stream
    // marks it as a call.
    return Registration(std::make_shared<send::Owner>(*channel, r->token, *this, inner_->epoch,
                                                      nullptr, std::move(call)));
}

Ledger::Usage Ledger::usage() const {
    // All figures are read under one lock, so they belong to the same moment.
    auto s = inner_->state.lock();
    return Usage{.send_bytes = s->pool.total(),
                 .receive_bytes = s->incoming.budget.pool().total(),
                 .send_channels = s->pool.entries().size(),
                 .active_streams = s->incoming.active.size(),
                 .pending = s->incoming.pending.has_value() || s->incoming.book.pending(),
                 .retired = s->retired};
}

// Owner

namespace send {

Owner::~Owner() {
    if (stream) {
        return;  // an accepted stream is disposed of by its record
    }
    bool retire = false;
    {
        auto s = ledger.inner().state.lock();
        auto e = s->pool.find(reserved());
        if (!e) {
            return;
        }
        auto phase = (*e)->value.phase;
        if (!s->pool.remove_after_drop(reserved())) {
            return;
        }
        // The server counts a call as ended once it cancelled it, so a cancelled call's
        // unfinished channel leaves the link in step.
        if (phase != 4 && !(call_token && call_token->cancelled())) {
            // Set in the same locked section that removes the entry, so no one can see the channel
            // gone with the link still marked live. `retire` below then does the rest of the work,
            // outside the lock.
            s->retired = true;
            retire = true;
        }
    }
    if (retire) {
        ledger.retire();
    } else {
        ledger.changed();
    }
}

std::expected<Entry*, Error> Owner::entry(State& s) const {
    if (ledger.dead(s)) {
        return std::unexpected(Error{Code::LinkRetired});
    }
    auto e = s.pool.find(reserved());
    if (!e) {
        return std::unexpected(Error::credit(e.error()));
    }
    return &(*e)->value;
}

// Like `entry`, but refuses a stream under reset. The reset is checked first, so such a stream
// reports PeerReset even on a dead link, and also when the reset was asked for on this side.
std::expected<Entry*, Error> Owner::sendable(State& s) const {
    if (channel.kind() == ChannelKind::Stream) {
        auto it = s.incoming.active.find(StreamId(channel.id()));
        if (it != s.incoming.active.end() && it->second.control) {
            return std::unexpected(Error{Code::PeerReset});
        }
    }
    return entry(s);
}

// A receipt dropped before it settles leaves its message's fate unknown, so the link cannot go on.
// A skipped or committed receipt is settled and does no harm here.
Receipt::~Receipt() {
    if (owner_ && !settled_) {
        owner_->ledger.retire();
    }
}

std::expected<Begin, Error> Receipt::begin() { return begin_with(nullptr); }

std::expected<Begin, Error> Receipt::begin_after(Receipt const& previous) {
    if (!final_after(previous)) {
        return std::unexpected(Error{Code::OutOfOrder});
    }
    return begin_with(&previous);
}

// Checks that this message's turn has come and marks its write as begun. Kind 0 is a data frame,
// kind 1 a piece of a call result, and kind 2 the final message. `previous` matters only to kinds
// 1 and 2, which carry no boundary of their own.
std::expected<Begin, Error> Receipt::begin_with(Receipt const* previous) {
    auto s = owner_->ledger.inner().state.lock();
    bool under_reset = false;
    if (owner_->channel.kind() == ChannelKind::Stream) {
        auto it = s->incoming.active.find(StreamId(owner_->channel.id()));
        under_reset = it != s->incoming.active.end() && it->second.control.has_value();
    }
    auto e = owner_->entry(*s);
    if (!e) {
        return std::unexpected(e.error());
    }
    // The stream is being reset, so its frame need not be written. Settling the receipt lets the
    // caller drop it without retiring the link.
    if (under_reset) {
        settled_ = true;
        return Begin::Skip;
    }
    auto& entry = **e;
    auto& w = entry.window;
    // After `previous`, the channel is idle once its write, the last one charged, commits.
    bool idle = previous == nullptr ? !w.writing && !w.retired && w.committed == w.window.charged
                                    : w.writing && *w.writing == previous->boundary_ &&
                                          !w.retired && previous->boundary_ == w.window.charged;
    switch (kind_) {
        case 1:
            if (!idle) {
                return std::unexpected(Error{Code::OutOfOrder});
            }
            return Begin::Write;
        case 2:
            if (!idle || entry.phase != 2) {
                return std::unexpected(Error{Code::OutOfOrder});
            }
            // Only streams pass through phase 3; a call's final message stays at 2 until its
            // commit.
            if (owner_->channel.kind() == ChannelKind::Stream) {
                entry.phase = 3;
            }
            return Begin::Write;
        default:
            if (auto r = w.begin_write(boundary_); !r) {
                return std::unexpected(Error::write(r.error()));
            }
            return Begin::Write;
    }
}

// Records that the message was written and settles the receipt, whatever the result. Any refusal
// retires the link, since the books no longer match what was sent.
std::expected<void, LinkError> Receipt::commit() && {
    std::expected<void, Error> r;
    bool signal = true;
    {
        auto s = owner_->ledger.inner().state.lock();
        auto e = owner_->entry(*s);
        if (!e) {
            r = std::unexpected(e.error());
        } else {
            auto& entry = **e;
            auto& w = entry.window;
            if (kind_ == 0) {
                // A data frame's commit changes what a waiter can see only through the credit
                // it applies: the credit left, or the end of a finish, which waits for the final.
                signal = w.pending.has_value();
                if (auto c = w.commit_write(boundary_); !c) {
                    r = std::unexpected(Error::write(c.error()));
                }
            } else if (kind_ == 2) {
                // A final message may begin behind an open write, but that write must commit
                // first, or this is out of order.
                auto want = owner_->channel.kind() == ChannelKind::Call ? 2 : 3;
                if (entry.phase != want || w.retired || w.writing ||
                    w.committed != w.window.charged) {
                    r = std::unexpected(Error{Code::OutOfOrder});
                } else {
                    entry.phase = 4;
                }
            }
        }
    }
    // Keeps the owner alive through the calls below. This may be the last reference, and the
    // owner's destructor can take the state lock, so it must not end inside the block above.
    auto owner = std::move(owner_);
    settled_ = true;
    permit_.release();
    if (!r) {
        owner->ledger.retire();
        return std::unexpected(LinkError::protocol(r.error().message()));
    }
    if (signal) {
        owner->ledger.changed();
    }
    return {};
}

}  // namespace send

// Registration

Registration Registration::accepted(StreamRecord const& record) {
    auto const& send = record->admission.send;
    return Registration(std::make_shared<send::Owner>(send.channel, send.token, record->ledger,
                                                      record->epoch, record, std::nullopt));
}

bool Registration::fits(Input const& input) const {
    auto const& channel = owner_->channel;
    if (auto const* env = std::get_if<Envelope>(&input)) {
        return channel.kind() == ChannelKind::Call && env->epoch == owner_->epoch && env->id &&
               *env->id == channel.id();
    }
    auto const& f = std::get<FrameInput>(input);
    return channel.kind() == ChannelKind::Stream && channel.id() == f.stream.value();
}

std::expected<send::Admission, send::Error> Registration::admit(Input const& input,
                                                                Semaphore::Permit permit) const {
    using send::Code;
    using send::Error;
    // Also guarantees that the input's type matches the channel's kind, which the plain `std::get`
    // calls below depend on.
    if (!fits(input)) {
        return std::unexpected(Error{Code::BadRegistration});
    }
    auto s = owner_->ledger.inner().state.lock();
    auto e = owner_->sendable(*s);
    if (!e) {
        return std::unexpected(e.error());
    }
    auto& entry = **e;
    send::Admission out{.kind = 0, .boundary = 0, .owner = owner_, .permit = Semaphore::Permit()};
    auto out_of_order = std::unexpected(Error{Code::OutOfOrder});
    // A call sends chunks in phase 0, result pieces in phase 1 and its result in phase 2, never
    // going back. The first piece therefore ends the chunks, while a call without pieces may go
    // from 0 straight to 2.
    if (owner_->channel.kind() == ChannelKind::Call) {
        auto const& body = std::get<Envelope>(input).body;
        if (auto const* chunk = std::get_if<CallChunk>(&body)) {
            // The largest number is refused so that the increment below cannot wrap round to zero.
            if (entry.phase != 0 || chunk->seq != entry.next_chunk ||
                chunk->seq == std::numeric_limits<std::uint64_t>::max()) {
                return out_of_order;
            }
            auto end = entry.window.queue(chunk->payload.size());
            if (!end) {
                return std::unexpected(Error::write(end.error()));
            }
            // Counted only after the window took the bytes, so a refused chunk keeps its number
            // and can be admitted again.
            ++entry.next_chunk;
            out.boundary = *end;
        } else if (auto const* piece = std::get_if<CallResultPiece>(&body)) {
            if (entry.phase > 1 || piece->seq != entry.next_piece ||
                piece->seq == std::numeric_limits<std::uint32_t>::max()) {
                return out_of_order;
            }
            ++entry.next_piece;
            entry.phase = 1;
            out.kind = 1;
        } else if (auto const* result = std::get_if<CallResult>(&body)) {
            // The result must state the number of pieces admitted: with `next_piece` at 3, only a
            // result with `pieces` of 3 passes.
            if (entry.phase > 1 || result->pieces != entry.next_piece) {
                return out_of_order;
            }
            entry.phase = 2;
            out.kind = 2;
        } else {
            return out_of_order;
        }
    } else {
        auto const& f = std::get<FrameInput>(input);
        if (entry.phase != 0) {
            return out_of_order;
        }
        // Left empty for a frame without data, which keeps the end of the stream distinct from a
        // data frame of length zero.
        std::optional<std::size_t> length;
        if (f.data) {
            length = f.payload_size();
        }
        auto end = entry.window.stream_frame(f.seq, length);
        if (!end) {
            return std::unexpected(Error::write(end.error()));
        }
        // The window gives a boundary for data and none for the end of the stream, which then
        // becomes the final message.
        if (*end) {
            out.boundary = **end;
        } else {
            entry.phase = 2;
            out.kind = 2;
        }
    }
    out.permit = std::move(permit);
    return out;
}

// Asks for a reset of an accepted stream. Returns true as well when a reset was already under way,
// without publishing another; false for a call, a dead link, a replaced record or a failed
// publish.
bool Registration::cancel_stream() const {
    if (!owner_->stream) {
        return false;
    }
    auto const& record = *owner_->stream;
    auto const& ledger = record.ledger;
    auto result = [&]() -> std::expected<void, receive::Error> {
        auto const& r = record.admission.receive;
        if (r.channel.kind() != ChannelKind::Stream) {
            return std::unexpected(receive::Error{receive::Kind::NoConsumer});
        }
        std::optional<reset::Action> action;
        {
            auto s = ledger.inner().state.lock();
            if (ledger.dead(*s)) {
                return std::unexpected(receive::Error{receive::Kind::LinkRetired});
            }
            auto a = s->active_of(r);
            if (!a) {
                return std::unexpected(a.error());
            }
            if ((*a)->control) {
                return {};
            }
            (*a)->control = reset::Control::Request;
            (*a)->phase = 0;
            (*a)->deadline = saturating_add(ledger.clock().now(), RESET_DEADLINE);
            NORVO_LINK_DEBUG("machine local stream reset admitted", {"stream", r.channel.id()},
                             {"code", "Cancelled"});
            action = reset::action(**a, ledger, StreamId(r.channel.id()), reset::Control::Request,
                                   ResetCode::Cancelled);
        }
        // `action` is always set here, as each path that leaves it empty has already returned.
        auto published = std::move(*action).publish();
        if (!published) {
            return published;
        }
        ledger.changed();
        return {};
    }();
    if (!result) {
        NORVO_LINK_WARN("machine stream cancel refused", {"error", result.error().message()});
        return false;
    }
    return true;
}

// Only an accepted stream has such a token; a registered call gets nothing.
std::optional<CancelToken> Registration::reset_token() const {
    if (!owner_->stream) {
        return std::nullopt;
    }
    return owner_->stream->token;
}

}  // namespace norvo_link
