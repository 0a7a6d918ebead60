/*
 * Settles the receiving side of a stream at three points: when its accept, reset or credit message
 * is written, when the consumer polls a chunk, and when a chunk or handle is dropped. Write
 * objects travel with their text: `begin` checks before the carrier write, `commit` records it,
 * and destruction without a commit retires the link. All of them meet in the ledger's one locked
 * state, so each step decides under that lock and leaves waking waiters, retiring the ledger and
 * dropping objects whose destructors lock it until afterwards. An accept moves a stream from
 * pending to active; disposals then turn consumed chunks into credit.
 */
#include "link/receive.hpp"

#include <algorithm>

#include "link/detail/log.hpp"
#include "link/queued.hpp"

namespace norvo_link {

using norvo_wire::ChannelKind;
using norvo_wire::FlowCredit;
using norvo_wire::ResetCode;
using norvo_wire::StreamReset;
using norvo_wire::StreamResetAck;
using receive::Error;
using receive::Kind;

namespace {

// No `id` is set: the envelope belongs to the link's epoch, and the stream is named inside the
// body.
Envelope control_envelope(Ledger const& ledger, norvo_wire::Body body) {
    return Envelope{.v = norvo_wire::WIRE_VERSION,
                    .epoch = ledger.epoch(),
                    .id = std::nullopt,
                    .body = std::move(body)};
}

std::unexpected<Error> fail(Kind kind) { return std::unexpected(Error{kind}); }

}  // namespace

// Reset actions and writes

namespace reset {

// Runs under the caller's state lock and only collects what is to be done; the caller calls
// `publish` after unlocking. Without a `kind` nothing is sent, and the action just cancels the
// token and wakes the reader. `code` goes out with a Request only, since an Ack carries none.
Action action(receive::Active& active, Ledger const& ledger, StreamId stream,
              std::optional<Control> kind, ResetCode code) {
    // A finishing stream keeps its staged chunks, because `poll_next` goes on delivering them even
    // when a control is set. Otherwise no chunk will be read again, and later disposals return at
    // the control check before they look for their boundary.
    if (!active.finishing) {
        active.staged.clear();
        active.delivered.clear();
    }
    Action out{.write = std::nullopt, .token = active.token, .waker = nullptr, .ledger = ledger};
    if (kind) {
        norvo_wire::Body body = *kind == Control::Request
                                    ? norvo_wire::Body(StreamReset{stream, code})
                                    : norvo_wire::Body(StreamResetAck{stream});
        out.write.emplace(Action::Write{control_envelope(ledger, std::move(body)),
                                        ResetWrite(active.receive, stream, ledger, *kind)});
    }
    // Taking the waker leaves null in the entry, so the same waker cannot be fired again from
    // there.
    out.waker = std::exchange(active.waker, nullptr);
    return out;
}

// Call without the state lock: a reset that cannot be queued is destroyed, and its destructor
// takes that lock to retire the link. The token is cancelled before the waker fires, so a woken
// reader already finds it cancelled, even if queueing then fails.
std::expected<void, Error> Action::publish() && {
    token.cancel();
    if (waker) {
        waker->fire();
    }
    if (!write) {
        return {};
    }
    auto core = ledger.inner().control.lock();
    if (!core) {
        return fail(Kind::CreditNotQueued);
    }
    auto text = write->envelope.to_json();
    if (!text) {
        return std::unexpected(Error::wire(text.error()));
    }
    SlotQueue<Queued> queue(core);
    // A full or closed queue hands the item back. It dies on return from here, so the caller gets
    // the error and the link is retired as well.
    auto bounced = queue.try_send(Queued{Queued::Reset{std::move(*text), std::move(write->write)}});
    write.reset();
    if (bounced) {
        return fail(Kind::CreditNotQueued);
    }
    return {};
}

// The entry's `phase` runs 0 queued, 1 being written, 2 written, 3 dropped unwritten. Phases 0 and
// 1 may become 3; any other state is logged and left alone. The link is retired in every
// uncommitted case, because the peer may never see this reset.
ResetWrite::~ResetWrite() {
    if (committed_) {
        return;
    }
    {
        auto s = ledger_.inner().state.lock();
        auto a = s->active_of(receive_);
        if (!a) {
            NORVO_LINK_WARN("machine reset control disposal refused",
                            {"error", a.error().message()});
        } else if ((*a)->control != kind_ || (*a)->phase > 1) {
            NORVO_LINK_WARN("machine reset control disposal refused",
                            {"error", receive::UNEXPECTED_RESET_WRITE});
        } else {
            (*a)->phase = 3;
        }
        // Set in the same locked step as the phase, while `retire` waits until the lock is
        // released.
        s->retired = true;
    }
    ledger_.retire();
}

// Refuses a message that the state has overtaken: if a Request was queued and the stream's control
// has since become an Ack, the kinds differ and the old text must not go out.
std::expected<void, Error> ResetWrite::begin() {
    auto s = ledger_.inner().state.lock();
    if (ledger_.dead(*s)) {
        return fail(Kind::LinkRetired);
    }
    auto a = s->active_of(receive_);
    if (!a) {
        return std::unexpected(a.error());
    }
    if ((*a)->control != kind_ || (*a)->phase != 0) {
        return std::unexpected(Error::reset_control(receive::UNEXPECTED_RESET_WRITE));
    }
    (*a)->phase = 1;
    return {};
}

// Moves the phase from 1 to 2 and tries to release the stream. `~Owner` also calls `release_reset`
// after setting its own mark, so whichever of the two comes second finds both marks set. Should
// the release fail, `committed_` stays false and the destructor retires the link.
std::expected<void, LinkError> ResetWrite::commit() && {
    auto r = [&]() -> std::expected<void, Error> {
        auto s = ledger_.inner().state.lock();
        if (ledger_.dead(*s)) {
            return fail(Kind::LinkRetired);
        }
        auto a = s->active_of(receive_);
        if (!a) {
            return std::unexpected(a.error());
        }
        if ((*a)->control != kind_ || (*a)->phase != 1) {
            return std::unexpected(Error::reset_control(receive::UNEXPECTED_RESET_WRITE));
        }
        (*a)->phase = 2;
        return s->release_reset(stream_);
    }();
    if (!r) {
        return std::unexpected(LinkError::protocol(r.error().message()));  // the drop retires
    }
    committed_ = true;
    ledger_.changed();
    NORVO_LINK_DEBUG("machine reset control committed", {"stream", stream_.value()},
                     {"kind", name(kind_)});
    return {};
}

}  // namespace reset

// Acceptance

namespace receive {

// May replace `message` at the last moment, since the stream's fate can change while the accept is
// queued. `phase_` becomes 1 for the accept itself or 4 for a replacement; `commit` turns these
// into 3 and 5, the only values the destructor treats as settled.
std::expected<void, Error> AcceptWrite::begin(std::string& message) {
    auto s = ledger_.inner().state.lock();
    if (ledger_.dead(*s)) {
        return fail(Kind::LinkRetired);
    }
    auto& in = s->incoming;
    auto& book = in.book;
    if (!book.pending() || !book.pending()->receive.same(receive_)) {
        return fail(Kind::OwnerMismatch);
    }
    if (auto c = book.check_link(); !c) {
        return std::unexpected(Error::opening(c.error()));
    }
    auto& p = *book.pending();
    if (p.accept != opening::Accept::Prepared || p.reset == opening::ResetState::Answered) {
        return std::unexpected(Error::opening(opening::Error{opening::Code::UnexpectedState}));
    }
    // A peer's reset comes first and is acknowledged, even if the link is also revoked. Otherwise
    // the offer is refused when streams are revoked, no local consumer is pending, or the consumer
    // has closed its receiver.
    std::optional<norvo_wire::Body> replacement;
    if (p.reset == opening::ResetState::PeerReset) {
        replacement = StreamResetAck{p.stream};
    } else if (in.revoked || !in.pending || in.pending->consumer.receiver_closed()) {
        replacement = StreamReset{p.stream, ResetCode::Refused};
    }
    if (replacement) {
        // The new text is built before anything changes, so a failed conversion leaves the
        // message, the phase and the book as they were.
        auto text = book.envelope(std::move(*replacement)).to_json();
        if (!text) {
            return std::unexpected(Error::wire(text.error()));
        }
        message = std::move(*text);
        p.reset = opening::ResetState::Answered;
        phase_ = 4;
    } else {
        phase_ = 1;
    }
    p.accept = opening::Accept::Writing;
    return {};
}

// For phase 4 this only clears the pending stream. For phase 1 it makes the stream active and then
// either hands it to the consumer or, if a reset or revocation arrived during the write, starts
// the reset.
std::expected<void, LinkError> AcceptWrite::commit() && {
    // These locals outlive the locked lambda on purpose: dropping a pending stream, publishing a
    // reset and sending the handoff must all happen after the lock is released.
    std::optional<Pending> dropped;
    std::optional<reset::Action> action;
    std::optional<oneshot::Sender<Handoff>> consumer;
    std::optional<opening::Admitted> admitted;
    CancelToken token;
    auto r = [&]() -> std::expected<void, Error> {
        auto s = ledger_.inner().state.lock();
        auto& in = s->incoming;
        auto& book = in.book;
        auto named = book.named(receive_);
        if (!named) {
            return std::unexpected(Error::opening(named.error()));
        }
        auto& p = **named;
        if (p.accept != opening::Accept::Writing) {
            return std::unexpected(Error::opening(opening::Error{opening::Code::UnexpectedState}));
        }
        p.accept = opening::Accept::Written;
        // Every failure after this point must put `Writing` back, because the destructor gives up
        // a begun write only in that state; with `Written` left in place it would log and return
        // with the stream still pending. The book is checked again since the calls below may have
        // taken the entry.
        auto undo = [&] {
            if (book.pending() && book.pending()->receive.same(receive_)) {
                book.pending()->accept = opening::Accept::Writing;
            }
        };
        if (phase_ == 4) {
            if (!in.pending || !in.pending->receive.same(receive_)) {
                undo();
                return fail(Kind::OwnerMismatch);
            }
            dropped = std::move(in.pending);
            in.pending.reset();
            if (auto a = book.abort_after_disposal(receive_, in.budget, s->pool); !a) {
                undo();
                return std::unexpected(Error::opening(a.error()));
            }
            phase_ = 5;
            return {};
        }
        // Tested only for a real accept. A replacement opens nothing, so the branch above settles
        // it on a dead link too.
        if (ledger_.dead(*s)) {
            undo();
            return fail(Kind::LinkRetired);
        }
        auto stream = StreamId(receive_.channel.id());
        if (!in.pending || !in.pending->receive.same(receive_) ||
            receive_.channel.kind() != ChannelKind::Stream || in.active.contains(stream)) {
            undo();
            return fail(Kind::OwnerMismatch);
        }
        // Either time may have been set between `begin` and now, when the accept could no longer
        // be replaced. The stream then becomes active only to be reset.
        auto peer_at = in.pending->reset_at;
        auto revoked = in.revoked;
        std::optional<opening::Admitted> taken;
        if (peer_at) {
            auto t = book.take_peer_reset(receive_, in.budget, s->pool);
            if (!t) {
                undo();
                return std::unexpected(Error::opening(t.error()));
            }
            taken = std::move(*t);
        } else {
            auto t = book.take_ready(receive_, in.budget, s->pool);
            if (!t) {
                undo();
                return std::unexpected(Error::opening(t.error()));
            }
            if (!*t) {
                undo();
                return fail(Kind::OwnerMismatch);
            }
            taken = std::move(**t);
        }
        Active a{.receive = taken->receive, .send = taken->send};
        a.token = token;
        if (!peer_at && !revoked) {
            // Pieces that came in before the accept was committed become the first ones the
            // consumer polls.
            a.staged = std::move(in.pending->early);
            consumer.emplace(std::move(in.pending->consumer));
            admitted = std::move(taken);
        } else {
            // The deadline counts from the earlier event. With a peer reset at 50 and a revocation
            // at 30, `from` is 30, yet the control is still an Ack because the peer did reset. The
            // addition saturates, so a late time cannot wrap round to an early deadline.
            auto from = peer_at && revoked ? std::min(*peer_at, *revoked)
                        : peer_at          ? *peer_at
                                           : *revoked;
            a.control = peer_at ? reset::Control::Ack : reset::Control::Request;
            a.peer_seen = peer_at.has_value();
            // No owner record is made on this path, so no `~Owner` will ever set this mark;
            // without it here, the owner's half of the reset would stay open.
            a.owner_disposed = true;
            a.deadline = saturating_add(from, RESET_DEADLINE);
        }
        dropped = std::move(in.pending);
        in.pending.reset();
        auto [it, inserted] = in.active.emplace(stream, std::move(a));
        if (it->second.control) {
            action = reset::action(it->second, ledger_, stream, it->second.control,
                                   ResetCode::Cancelled);
        }
        // From here the active entry answers for the stream, and the destructor has nothing left
        // to undo.
        phase_ = 3;
        return {};
    }();
    dropped.reset();
    if (!r) {
        return std::unexpected(LinkError::protocol(r.error().message()));  // the drop retires
    }
    if (admitted) {
        auto record = std::make_shared<delivery::Owner>(*admitted, ledger_, token, ledger_.epoch());
        auto channel = admitted->receive.channel;
        auto registration = Registration::accepted(record);
        // The receiver may have closed since `begin` looked. The handoff then comes back in `back`
        // and is dropped with this block, which abandons the stream through `~Accepted`.
        auto back = consumer->send(Handoff(Accepted(std::move(record)), std::move(registration)));
        if (!back) {
            std::string text;
            norvo_wire::describe(text, channel);
            NORVO_LINK_DEBUG("accept write committed and handoff offered", {"channel", text});
        }
    }
    if (action) {
        if (auto p = std::move(*action).publish(); !p) {
            return std::unexpected(LinkError::protocol(p.error().message()));
        }
    }
    ledger_.changed();
    return {};
}

// Covers a write that never began as well as one that failed: the link is retired, the book entry
// given up and its budget and pool shares returned.
AcceptWrite::~AcceptWrite() {
    if (phase_ == 3 || phase_ == 5) {
        return;
    }
    ledger_.retire();
    // Declared outside the locked block so that the pending stream is destroyed after the lock is
    // released.
    std::optional<Pending> taken;
    {
        auto s = ledger_.inner().state.lock();
        auto& in = s->incoming;
        auto& book = in.book;
        if (!book.pending() || !book.pending()->receive.same(receive_)) {
            return;
        }
        auto& p = *book.pending();
        // A begun write must still be marked `Writing`. One that was dropped before `begin` has
        // another phase and passes this test.
        if ((phase_ == 1 || phase_ == 4) && p.accept != opening::Accept::Writing) {
            NORVO_LINK_WARN("accept write failure settlement refused",
                            {"error", "unexpected opening write or acceptance state"});
            return;
        }
        p.accept = opening::Accept::GivenUp;
        book.retire();
        if (in.pending && in.pending->receive.same(receive_)) {
            taken = std::move(in.pending);
            in.pending.reset();
        }
        if (auto a = book.abort_after_disposal(receive_, in.budget, s->pool); !a) {
            NORVO_LINK_WARN("accept disposal refused", {"error", a.error().message()});
        }
    }
}

// Yields the stream once; a second call finds no parts and fails with `ConsumerUnavailable`.
std::expected<std::pair<Accepted, Registration>, Error> Handoff::claim() {
    if (!parts_) {
        return fail(Kind::ConsumerUnavailable);
    }
    auto parts = std::move(*parts_);
    parts_.reset();
    auto const& ledger = parts.first.record()->ledger;
    // The lock lasts for this statement only. If the link is revoked, `parts` is dropped on
    // return, and `~Accepted` then needs the ledger.
    bool revoked = ledger.inner().state.lock()->incoming.revoked.has_value();
    if (revoked) {
        return fail(Kind::Reset);
    }
    return parts;
}

// Delivery

Poll Accepted::poll_next(WakePtr const& waker) {
    // Every final result sets `done_`, so an end or an error is reported once and later polls give
    // `Done`.
    if (done_) {
        return Done{};
    }
    auto const& ledger = record_->ledger;
    bool retire = false;
    Poll out = NotYet{};
    {
        auto s = ledger.inner().state.lock();
        if (ledger.dead(*s)) {
            done_ = true;
            return Error{Kind::LinkRetired};
        }
        auto a = s->active_of(record_->admission.receive);
        if (!a) {
            done_ = true;
            return a.error();
        }
        if ((*a)->control && !(*a)->finishing) {
            done_ = true;
            return Error{Kind::Reset};
        }
        // The empty check and the storing of the waker share one lock, so a piece staged under
        // that lock cannot slip in between and leave the reader asleep. A later poll replaces the
        // waker.
        if ((*a)->staged.empty()) {
            (*a)->waker = waker;
            return NotYet{};
        }
        auto staged = std::move((*a)->staged.front());
        (*a)->staged.pop_front();
        (*a)->waker.reset();
        // A charged piece with data is a chunk, and neither means the end of the stream. The mixed
        // cases break the accounting and retire the link. The boundary is recorded as delivered
        // because the chunk's `Disposal` looks it up when dropped.
        if (staged.data && staged.charged) {
            (*a)->delivered.push_back(Charged{staged.boundary, false});
            out = Chunk{std::move(*staged.data), delivery::Disposal(record_, staged.boundary),
                        staged.offset};
        } else if (!staged.data && !staged.charged) {
            done_ = true;
            out = End{};
        } else {
            s->retired = true;
            retire = true;
            done_ = true;
            out = Error{Kind::BadDisposal};
        }
    }
    if (retire) {
        ledger.retire();
    } else if (std::holds_alternative<End>(out)) {
        // Taking the FIN may be what completes the stream's finish, which waits on ledger
        // changes: a peer whose FIN comes after every credit would otherwise never wake it.
        ledger.changed();
    }
    return out;
}

// If the ledger refuses to abandon the stream, the link is retired and the call made once more,
// now against a retired ledger; a second refusal is only logged.
Accepted::~Accepted() {
    if (!record_) {
        return;
    }
    auto const& ledger = record_->ledger;
    auto const& receive = record_->admission.receive;
    if (auto r = ledger.abandon_consumer(receive); !r) {
        NORVO_LINK_WARN("machine consumer abandonment refused", {"error", r.error().message()});
        ledger.retire();
        if (auto again = ledger.abandon_consumer(receive); !again) {
            NORVO_LINK_WARN("retired machine consumer disposal refused",
                            {"error", again.error().message()});
        }
    }
}

}  // namespace receive

namespace delivery {

// Dropping a chunk is what returns credit, and chunks may be dropped in any order. Credit covers
// only an unbroken run from the oldest: with boundaries 100, 250 and 400, dropping 250 sends
// nothing, then dropping 100 removes both and sends one credit with `consumed` 250, while 400
// stays.
Disposal::~Disposal() {
    if (!record_) {
        return;
    }
    auto const& ledger = record_->ledger;
    auto const& receive = record_->admission.receive;
    // Kept outside the lambda because a bounced credit retires the ledger in its destructor, which
    // must not run under the state lock.
    std::optional<Queued> bounced;
    auto r = [&]() -> std::expected<void, Error> {
        auto s = ledger.inner().state.lock();
        if (ledger.dead(*s)) {
            return {};
        }
        auto failed = [&](Error e) {
            s->retired = true;
            return std::unexpected(std::move(e));
        };
        auto a = s->active_of(receive);
        if (!a) {
            return failed(a.error());
        }
        // A stream under reset needs no more credit, and its delivered list may already have been
        // cleared.
        if ((*a)->control) {
            return {};
        }
        auto& delivered = (*a)->delivered;
        auto it = std::find_if(delivered.begin(), delivered.end(),
                               [&](receive::Charged const& c) { return c.boundary == boundary_; });
        if (it == delivered.end() || it->disposed) {
            return failed(Error{Kind::BadDisposal});
        }
        it->disposed = true;
        if (!delivered.front().disposed) {
            return {};
        }
        std::uint64_t offset = 0;
        while (!delivered.empty() && delivered.front().disposed) {
            offset = delivered.front().boundary;
            delivered.pop_front();
        }
        // Must come before the credit is queued: `CreditWrite::check` refuses an offset beyond
        // what the budget counts as consumed.
        if (auto c = s->incoming.budget.consume_through(receive, offset); !c) {
            return failed(Error::credit(c.error()));
        }
        auto core = ledger.inner().control.lock();
        if (!core) {
            return failed(Error{Kind::CreditNotQueued});
        }
        SlotQueue<Queued> queue(core);
        // Nothing can wait inside a destructor, so a full control queue counts as failure and
        // retires the link rather than losing the credit silently.
        auto [got, slot] = queue.try_reserve();
        if (got != SlotQueue<Queued>::Reserve::Yes) {
            return failed(Error{Kind::CreditNotQueued});
        }
        // The envelope writer's text, written straight: a credit is never near the size limit.
        auto text = norvo_wire::flow_credit_text(
            {.v = norvo_wire::WIRE_VERSION,
             .epoch = record_->epoch,
             .credit = FlowCredit{.channel = receive.channel, .consumed = offset}});
        bounced = slot.send(Queued{Queued::Credit{std::move(text), CreditWrite(record_, offset)}});
        return {};
    }();
    bounced.reset();
    if (!r) {
        ledger.retire();
        NORVO_LINK_WARN("stream disposal credit refused", {"error", r.error().message()});
    }
}

// Expects the caller to hold the lock on `s`. The offset must lie above the last credit and at or
// below the consumed count: with 100 credited and 250 consumed, 250 passes, while 100 is a repeat
// and 300 too far.
std::expected<void, Error> CreditWrite::check(State& s) const {
    auto const& ledger = record_->ledger;
    if (ledger.dead(s)) {
        return fail(Kind::LinkRetired);
    }
    auto a = s.active_of(record_->admission.receive);
    if (!a) {
        return std::unexpected(a.error());
    }
    auto w = s.incoming.budget.window(record_->admission.receive);
    if (!w) {
        return std::unexpected(Error::credit(w.error()));
    }
    if (offset_ <= (*a)->credited || offset_ > (*w)->consumed) {
        return std::unexpected(Error::credit(credit::Error{credit::Code::NotBoundary}));
    }
    return {};
}

std::expected<void, Error> CreditWrite::begin() {
    auto s = record_->ledger.inner().state.lock();
    return check(*s);
}

// Repeats the check of `begin`, since the lock was free during the carrier write and the stream
// may have been reset or the link retired meanwhile.
std::expected<void, LinkError> CreditWrite::commit() && {
    auto const& ledger = record_->ledger;
    bool signal = false;
    auto r = [&]() -> std::expected<void, Error> {
        auto s = ledger.inner().state.lock();
        if (auto c = check(*s); !c) {
            return c;
        }
        auto a = s->active_of(record_->admission.receive);
        if (!a) {
            return std::unexpected(a.error());
        }
        (*a)->credited = offset_;
        // The credited offset matters only to the stream's finish, which also needs the peer's
        // FIN; before it, the commit would only wake every waiter for nothing.
        auto w = s->incoming.budget.window(record_->admission.receive);
        signal = !w || (*w)->finished;
        return {};
    }();
    if (!r) {
        return std::unexpected(LinkError::protocol(r.error().message()));  // the drop retires
    }
    written_ = true;
    if (signal) {
        ledger.changed();
    }
    return {};
}

// The budget already counts these bytes as consumed, so an unwritten credit would leave the two
// sides with different windows; the link is retired instead.
CreditWrite::~CreditWrite() {
    if (!written_ && record_) {
        record_->ledger.retire();
    }
}

// Runs when the last holder of the record lets go. A stream under reset gets its owner mark and a
// release attempt; one no longer in the registry has its receive window and send entry released
// here. An active stream without a control is only logged.
Owner::~Owner() {
    std::optional<Error> failure;
    bool bump = false;
    {
        auto s = ledger.inner().state.lock();
        auto& in = s->incoming;
        auto it = in.active.find(admission.stream);
        if (it != in.active.end()) {
            auto& a = it->second;
            // The registry is keyed by stream id alone, so `same` makes sure the entry is the one
            // this record was admitted for.
            if (a.receive.same(admission.receive) && a.control) {
                if (a.owner_disposed) {
                    failure = Error::reset_control(receive::DUPLICATE_RESET_DISPOSAL);
                    s->retired = true;
                } else {
                    a.owner_disposed = true;
                    if (auto r = s->release_reset(admission.stream); !r) {
                        failure = r.error();
                        s->retired = true;
                    }
                }
                bump = true;
            } else {
                NORVO_LINK_WARN("consumer final registry disposal refused");
            }
        } else if (auto w = in.budget.window(admission.receive); !w) {
            // Both the window and the send entry are looked up before either is released, so if
            // one is missing the other is left untouched.
            NORVO_LINK_WARN("consumer receive disposal refused", {"error", w.error().message()});
        } else if (auto e = s->pool.find(admission.send); !e) {
            NORVO_LINK_WARN("consumer send disposal refused", {"error", e.error().message()});
        } else if (auto rr = in.budget.reset_after_drop(admission.receive); !rr) {
            NORVO_LINK_WARN("consumer receive release refused", {"error", rr.error().message()});
        } else if (auto rs = s->pool.remove_after_drop(admission.send); !rs) {
            NORVO_LINK_WARN("consumer send release refused", {"error", rs.error().message()});
        }
    }
    // Waiters are woken and the ledger retired only now, after the block above has released the
    // lock.
    if (bump) {
        ledger.changed();
    }
    if (failure) {
        NORVO_LINK_WARN("machine reset owner disposal refused", {"error", failure->message()});
        ledger.retire();
    }
}

}  // namespace delivery

}  // namespace norvo_link
