/*
 * Takes a link's outgoing messages from their producers and places them in bounded queues: control
 * messages, bulk messages and reports. An unreserved message is queued at once or waits for a bulk
 * slot until it is cancelled. A reserved send passes fixed stages: its owner's write turn, credit
 * if the input is charged, a permit, a bulk slot, then admission against the ledger and queueing
 * together with a receipt. On a link with streams, a result piece also waits for the signal tied
 * to its queued message. A reserved send that fails for a reason other than a reset or an orderly
 * cancellation retires the link's ledger.
 */
#include "link/outbox.hpp"

#include <random>

#include <boost/asio/this_coro.hpp>

#include "link/detail/log.hpp"
#include "wire/result_pieces.hpp"

namespace norvo_link {

namespace net = boost::asio;
using norvo_wire::CallChunk;
using norvo_wire::CallResult;
using norvo_wire::CallResultPiece;
using norvo_wire::WireErrorKind;

namespace {

// Each thread seeds its own generator on first use, so callers on different threads share no state
// and need no lock.
bool coin() {
    thread_local std::minstd_rand random(std::random_device{}());
    return (random() & 1) != 0;
}

// The envelope moves to the heap and the queue item holds only the pointer to it. It is turned
// into text later, by whoever takes the item.
Queued text_item(Envelope envelope) {
    return Queued{Queued::Text{std::make_unique<Envelope>(std::move(envelope))}};
}

// The charged size of an input: a data frame's bytes or a call chunk's payload; none for the
// inputs that are not charged.
std::optional<std::size_t> charged_size(Input const& input) {
    // An empty data frame gives 0, which is not the same as none: it still goes through the credit
    // step, while the FIN skips it. Room left for a header is not counted, since `payload_size`
    // subtracts `head`.
    if (auto const* f = std::get_if<FrameInput>(&input)) {
        if (f->data) {
            return f->payload_size();
        }
        return std::nullopt;
    }
    // The variant has two alternatives and the frame was ruled out above, so this `get` cannot
    // throw.
    if (auto const* chunk = std::get_if<CallChunk>(&std::get<Envelope>(input).body)) {
        return chunk->payload.size();
    }
    return std::nullopt;
}

// One message for `input`; a call result over the size limit becomes its refusal first.
std::expected<Frame, send::Error> message_of(Input const& input) {
    if (auto const* env = std::get_if<Envelope>(&input);
        env && std::holds_alternative<CallResult>(env->body)) {
        auto text = frame(*env);
        // `frame` gives an empty optional for an oversized message it cannot replace, here a call
        // result without an id. That counts as a bad size, just like a failed serialization.
        if (!text || !*text) {
            return std::unexpected(send::Error{send::Code::BadSize});
        }
        return Frame(std::move(**text));
    }
    return encode(input);
}

}  // namespace

// The outbox and the returned `Queues` are built from the same queues, ledger and write turn, so
// what one side puts in the other takes out.
std::pair<Outbox, Queues> queues(bool streams, std::uint64_t epoch, Clock const& clock) {
    SlotQueue<Queued> control(CONTROL_CAPACITY);
    SlotQueue<Queued> bulk(BULK_CAPACITY);
    SlotQueue<Report> reports(REPORT_CAPACITY);
    Ledger ledger(streams, epoch, clock);
    // The ledger holds the control queue's core through a weak pointer, so it does not keep that
    // queue alive and must lock the pointer before each use.
    ledger.inner().control = control.core();
    auto turn = std::make_shared<WriteTurn>();
    Outbox outbox(control, bulk, reports, ledger, streams, turn);
    return {std::move(outbox), Queues{control, bulk, reports, ledger, std::move(turn)}};
}

// `try_send` returns the item it could not place, so an empty result means queued and becomes true
// here. It never waits.
bool Outbox::control(Envelope envelope) {
    return !control_.try_send(text_item(std::move(envelope)));
}

// A report the queue does not take is dropped without notice to the caller.
void Outbox::resource(Report report) { (void)reports_.try_send(std::move(report)); }

bool Outbox::try_bulk(Envelope envelope) { return !bulk_.try_send(text_item(std::move(envelope))); }

// True means queued, false means the queue is closed or bounced the item, and none means nothing
// was decided. The envelope is moved from only once a slot is held, so after none the caller may
// still use it, as `bulk_unless` does.
std::optional<bool> Outbox::bulk_at_once(Envelope& envelope, CancelToken const& cancel) {
    // Only a producer whose cancellation has not fired takes a free slot at once: for one that
    // has, `bulk_unless` draws which of the two it looks at first.
    if (cancel.cancelled()) {
        return std::nullopt;
    }
    auto reserved = bulk_.try_reserve();
    if (reserved.first == SlotQueue<Queued>::Reserve::Yes) {
        return !reserved.second.send(text_item(std::move(envelope)));
    }
    if (reserved.first == SlotQueue<Queued>::Reserve::Closed) {
        return false;
    }
    return std::nullopt;
}

// Tries the direct write first and falls back to one attempt at a bulk slot. None leaves the
// envelope intact, so the caller can still send it another way.
net::awaitable<std::optional<bool>> Outbox::answer_at_once(Envelope& envelope,
                                                           CancelToken const& cancel) {
    if (cancel.cancelled()) {
        co_return std::nullopt;
    }
    // Written now only where the writer would write it next, with nothing before it; a message
    // the writer would refuse or replace is left to the writer.
    if (turn_->open() && control_.size() == 0 && bulk_.size() == 0 && reports_.size() == 0) {
        // `frame` only reads the envelope. If it fails or yields no text, the envelope is still
        // whole for the queue attempt below.
        if (auto framed = frame(envelope); framed && *framed) {
            co_return co_await turn_->write(std::move(**framed), envelope);
        }
    }
    co_return bulk_at_once(envelope, cancel);
}

// The envelope and the token are taken by value because the coroutine may suspend and outlive the
// caller's own objects.
net::awaitable<bool> Outbox::bulk_unless(Envelope envelope, CancelToken cancel) {
    // Most sends find a slot: they make no wake and no subscription.
    if (auto now = bulk_at_once(envelope, cancel)) {
        co_return *now;
    }
    auto wake = Wake::make(co_await net::this_coro::executor);
    // Both subscriptions come before the first look in the loop. A slot freed or a cancellation
    // fired between the look and the wait still wakes this task.
    auto room = bulk_.subscribe_room(wake);
    auto cancelled = cancel.subscribe(wake);
    for (;;) {
        // When a slot and a cancellation are both there, the coin decides which wins. With
        // `slot_first` true, turn 0 tries the slot and turn 1 the token; with false, turn 0 looks
        // at the token and turn 1 tries the slot. Both are looked at before each wait.
        bool slot_first = coin();
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == slot_first) {
                auto reserved = bulk_.try_reserve();
                if (reserved.first == SlotQueue<Queued>::Reserve::Yes) {
                    co_return !reserved.second.send(text_item(std::move(envelope)));
                }
                if (reserved.first == SlotQueue<Queued>::Reserve::Closed) {
                    co_return false;
                }
            } else if (cancel.cancelled()) {
                co_return false;
            }
        }
        co_await wake->wait();
    }
}

// Three outcomes: text to send, an empty optional for an oversized message that is dropped with a
// warning, and a protocol error for any other serialization failure. Callers must check both the
// expected and the optional before using the text.
std::expected<std::optional<std::string>, LinkError> frame(Envelope const& envelope) {
    auto text = envelope.to_json();
    if (text) {
        return std::optional<std::string>(std::move(*text));
    }
    auto const& error = text.error();
    if (error.kind != WireErrorKind::MessageTooLarge) {
        return std::unexpected(LinkError::protocol(error.message()));
    }
    // Only a result with an id can be replaced, because the refusal answers that same call: it
    // keeps the epoch and id, carries the rejected size in its payload and announces 0 pieces.
    if (std::holds_alternative<CallResult>(envelope.body) && envelope.id) {
        Envelope refusal{.v = norvo_wire::WIRE_VERSION,
                         .epoch = envelope.epoch,
                         .id = envelope.id,
                         .body = CallResult{.payload = norvo_wire::too_large_outcome(error.size),
                                            .outcome = "too_large",
                                            .pieces = 0}};
        auto written = refusal.to_json();
        if (!written) {
            return std::unexpected(LinkError::protocol(written.error().message()));
        }
        return std::optional<std::string>(std::move(*written));
    }
    NORVO_LINK_WARN("a message above the size limit was not sent", {"bytes", error.size});
    return std::optional<std::string>();
}

net::awaitable<bool> Outbox::reserved(Envelope envelope, Registration registration,
                                      CancelToken cancel) {
    // GCC 12 may destroy temporaries of a co_await expression twice: build the operation first.
    std::optional<WrittenSignal> none;
    Input input(std::move(envelope));
    auto op = reserved_input_with_settlement(std::move(none), std::move(registration),
                                             std::move(cancel), std::move(input));
    co_return co_await std::move(op);
}

// Only a result piece on a link with streams waits for its written signal. On any other path, true
// means no more than that the message was queued.
net::awaitable<bool> Outbox::result_part(Envelope envelope, CancelToken cancel,
                                         std::optional<Registration> registration) {
    bool piece = std::holds_alternative<CallResultPiece>(envelope.body);
    if (!(streams_ && piece)) {
        if (registration) {
            auto op = reserved(std::move(envelope), std::move(*registration), std::move(cancel));
            co_return co_await std::move(op);
        }
        auto op = bulk_unless(std::move(envelope), std::move(cancel));
        co_return co_await std::move(op);
    }
    auto channel = oneshot::channel<oneshot::Done>();
    auto written = std::move(channel.second);
    CancelToken link = ledger_.token();
    if (registration) {
        std::optional<WrittenSignal> settlement(std::move(channel.first));
        Input input(std::move(envelope));
        auto op = reserved_input_with_settlement(std::move(settlement), std::move(*registration),
                                                 cancel, std::move(input));
        bool queued = co_await std::move(op);
        if (!queued) {
            co_return false;
        }
    } else {
        // Without a registration there is no turn, credit or permit to obtain, so this branch
        // waits only for a bulk slot, watching the caller's token and the link's.
        auto wake = Wake::make(co_await net::this_coro::executor);
        auto s1 = cancel.subscribe(wake);
        auto s2 = link.subscribe(wake);
        auto s3 = bulk_.subscribe_room(wake);
        SlotQueue<Queued>::Permit slot;
        for (;;) {
            if (cancel.cancelled() || link.cancelled()) {
                co_return false;
            }
            auto reserved = bulk_.try_reserve();
            if (reserved.first == SlotQueue<Queued>::Reserve::Yes) {
                slot = std::move(reserved.second);
                break;
            }
            if (reserved.first == SlotQueue<Queued>::Reserve::Closed) {
                co_return false;
            }
            co_await wake->wait();
        }
        // Either token may have fired while the slot was being taken, so both are looked at once
        // more before the piece is serialized and queued.
        if (cancel.cancelled() || link.cancelled()) {
            co_return false;
        }
        auto text = envelope.to_json();
        if (!text) {
            // A piece that cannot be serialized would leave a gap in its result, and the whole
            // link is given up.
            ledger_.retire();
            co_return false;
        }
        // The item has no receipt, as nothing was admitted in the ledger for it. The signal
        // travels with the item, so an item dropped unwritten closes the channel and the wait
        // below ends with false.
        auto bounced = slot.send(Queued{Queued::Signalled{
            Frame(std::move(*text)), std::nullopt, WrittenSignal(std::move(channel.first))}});
        if (bounced) {
            co_return false;
        }
    }
    auto wake = Wake::make(co_await net::this_coro::executor);
    auto s1 = cancel.subscribe(wake);
    auto s2 = link.subscribe(wake);
    auto s3 = written.subscribe(wake);
    for (;;) {
        // Cancellation is looked at before the signal, so false does not prove the piece went
        // unsent: it is already queued, and nothing here withdraws it.
        if (cancel.cancelled() || link.cancelled()) {
            co_return false;
        }
        auto taken = written.try_take();
        if (taken.first == oneshot::State::Ready) {
            co_return true;
        }
        if (taken.first == oneshot::State::Closed) {
            co_return false;
        }
        co_await wake->wait();
    }
}

namespace {

// The waits of one reserved send, raced in a fixed order: the stream's reset, the caller's
// cancellation, the link's token, then the step's own event.
struct Races {
    // The tokens below are references to the coroutine's own parameter and local, which must
    // outlive this object. The reset is absent for a call.
    std::optional<CancelToken> reset;
    CancelToken const& cancel;
    CancelToken const& link;

    // The order decides how the send ends. If the stream was reset and the link is also cancelled,
    // the result is `PeerReset`, which ends quietly, and not `LinkRetired`, which goes on to the
    // warning.
    std::optional<send::Error> interrupted() const {
        if (reset && reset->cancelled()) {
            return send::Error{send::Code::PeerReset};
        }
        if (cancel.cancelled()) {
            return send::Error{send::Code::Cancelled};
        }
        if (link.cancelled()) {
            return send::Error{send::Code::LinkRetired};
        }
        return std::nullopt;
    }
};

}  // namespace

net::awaitable<bool> Outbox::reserved_input_with_settlement(std::optional<WrittenSignal> settlement,
                                                            Registration registration,
                                                            CancelToken cancel, Input input) {
    // The reference stays valid through every suspension because `registration` is held by value
    // in the coroutine and is not moved from.
    auto const& owner = registration.owner();
    if (!owner.ledger.same(ledger_)) {
        NORVO_LINK_WARN("reserved send belongs to a different link");
        ledger_.retire();
        co_return false;
    }
    std::optional<send::Error> failure;
    CancelToken link = ledger_.token();
    Races races{registration.reset_token(), cancel, link};
    // Each step is tried before anything is set up to wait for it: a send that finds its turn,
    // credit, permit and slot free makes no wake and no subscription. A step that must wait
    // subscribes first and then looks again, so no event between the two is lost.
    WakePtr wake;
    std::optional<WakeList::Subscription> on_reset;
    std::optional<WakeList::Subscription> on_cancel;
    std::optional<WakeList::Subscription> on_link;
    auto executor = co_await net::this_coro::executor;
    // Runs its body once per send: later steps reuse the same wake, which then also fires for a
    // reset, a cancellation or the end of the link. The subscriptions live outside the lambda so
    // that they last until the send ends.
    auto arm = [&] {
        if (wake) {
            return;
        }
        wake = Wake::make(executor);
        if (races.reset) {
            on_reset.emplace(races.reset->subscribe(wake));
        }
        on_cancel.emplace(cancel.subscribe(wake));
        on_link.emplace(link.subscribe(wake));
    };
    AsyncMutex::Ticket turn;
    Semaphore::Permit permit;
    SlotQueue<Queued>::Permit slot;

    if (!registration.fits(input)) {
        failure = send::Error{send::Code::BadRegistration};
    }
    // The owner's write turn orders its sends.
    if (!failure) {
        turn = registration.owner().write_turn.try_lock();
        if (!turn.granted()) {
            arm();
            turn = registration.owner().write_turn.enqueue(wake);
        }
        // Interruption is looked at before the grant, so a send cancelled while queued for its
        // turn does not go on even if the turn has just arrived. The cleanup at the end releases
        // the turn.
        for (;;) {
            if ((failure = races.interrupted())) {
                break;
            }
            if (turn.granted()) {
                break;
            }
            co_await wake->wait();
        }
    }
    // Credit, for charged inputs.
    auto size = charged_size(input);
    if (!failure && size) {
        auto charge = credit::charge_of(*size);
        if (!charge) {
            failure = send::Error{send::Code::BadSize};
        }
        std::optional<WakeList::Subscription> on_change;
        while (!failure) {
            if ((failure = races.interrupted())) {
                break;
            }
            // Nothing is debited here, this only checks that the charge would fit. The write turn,
            // still held, keeps the owner's other sends through this function from using that
            // credit before admission.
            bool fits = false;
            {
                // The state lock is confined to this block, so it is released before the
                // `co_await` below. Holding it while suspended would block every other user of the
                // ledger.
                auto s = ledger_.inner().state.lock();
                auto reserved = s->pool.size(owner.reserved());
                auto entry = owner.sendable(*s);
                if (!reserved) {
                    failure = send::Error::credit(reserved.error());
                } else if (!entry) {
                    failure = entry.error();
                } else if ((*entry)->phase != 0) {
                    failure = send::Error{send::Code::OutOfOrder};
                } else if ((*entry)->window.available() >= *charge) {
                    // Example: with 1000 reserved and 300 available, a charge of 300 fits, 400
                    // waits for credit, and 1200 fails at once because it exceeds the whole
                    // reservation and waiting could not help.
                    fits = true;
                } else if (*charge > *reserved) {
                    failure = send::Error{send::Code::BadSize};
                }
            }
            if (fits || failure) {
                break;
            }
            if (ledger_.change_signal().closed()) {
                failure = send::Error{send::Code::LinkRetired};
                break;
            }
            // The first miss only subscribes and goes round again; the task sleeps from the second
            // miss on. Credit that arrived before the subscription is found by that second look.
            if (!on_change) {
                arm();
                on_change.emplace(ledger_.change_signal().subscribe(wake));
                continue;
            }
            co_await wake->wait();
        }
    }
    // One of the owner's permits.
    if (!failure) {
        std::optional<WakeList::Subscription> on_permit;
        for (;;) {
            if ((failure = races.interrupted())) {
                break;
            }
            auto taken = registration.owner().permits.try_acquire();
            if (taken.first == Semaphore::Taken::Yes) {
                permit = std::move(taken.second);
                break;
            }
            if (taken.first == Semaphore::Taken::Closed) {
                failure = send::Error{send::Code::LinkRetired};
                break;
            }
            if (!on_permit) {
                arm();
                on_permit.emplace(registration.owner().permits.subscribe(wake));
                continue;
            }
            co_await wake->wait();
        }
    }
    // A slot of the bulk queue.
    if (!failure) {
        // The slot is the last thing waited for, so a send short of credit or permits does not
        // occupy room in the queue it shares with other senders.
        std::optional<WakeList::Subscription> on_room;
        for (;;) {
            if ((failure = races.interrupted())) {
                break;
            }
            auto reserved = bulk_.try_reserve();
            if (reserved.first == SlotQueue<Queued>::Reserve::Yes) {
                slot = std::move(reserved.second);
                break;
            }
            if (reserved.first == SlotQueue<Queued>::Reserve::Closed) {
                failure = send::Error{send::Code::LinkRetired};
                break;
            }
            if (!on_room) {
                arm();
                on_room.emplace(bulk_.subscribe_room(wake));
                continue;
            }
            co_await wake->wait();
        }
    }
    // Admission and queueing.
    if (!failure) {
        // The last look at the caller's token: once the input is admitted, this function no longer
        // acts on a cancellation.
        if (cancel.cancelled()) {
            failure = send::Error{send::Code::Cancelled};
        }
    }
    if (!failure) {
        // A stream frame is framed from its own bytes once admitted; it cannot fail.
        auto* frame_input = std::get_if<FrameInput>(&input);
        // Text is built before admission, so a message that cannot be encoded leaves the channel's
        // state untouched. A stream frame gets an empty placeholder instead, since encoding moves
        // its bytes out and `admit` still has to read the input.
        auto message =
            frame_input != nullptr ? std::expected<Frame, send::Error>(Frame()) : message_of(input);
        if (!message) {
            failure = message.error();
        } else {
            auto admitted = registration.admit(input, std::move(permit));
            if (!admitted) {
                failure = admitted.error();
            } else {
                if (frame_input != nullptr) {
                    *message = encode(std::move(*frame_input));
                }
                // From here on the admission must be settled. If the queue bounces the item, the
                // receipt is dropped with it unsettled, which retires the ledger.
                send::Receipt receipt(std::move(*admitted));
                std::optional<Queued> bounced;
                if (settlement) {
                    bounced = slot.send(Queued{Queued::Signalled{
                        std::move(*message), std::move(receipt), std::move(settlement)}});
                } else {
                    bounced = slot.send(
                        Queued{Queued::Reserved{std::move(*message), std::move(receipt)}});
                }
                if (bounced) {
                    failure = send::Error{send::Code::LinkRetired};
                } else {
                    co_return true;
                }
            }
        }
    }
    // Reached only with `failure` set, as the one successful path has returned. Everything held is
    // given back before the outcome is judged, and resetting the settlement closes its channel for
    // the receiver.
    slot.give_back();
    permit.release();
    turn.release();
    settlement.reset();
    // A cancellation spares the link in two cases: a stream for which a reset is now pending, or a
    // call whose own token has fired. For a call `cancel_stream` gives false, so if only the
    // caller's token fired, the link is retired below.
    if (failure->code == send::Code::Cancelled) {
        if (registration.cancel_stream()) {
            co_return false;
        }
        // The server counts a call as ended once it cancelled it.
        if (owner.call_token && owner.call_token->cancelled()) {
            co_return false;
        }
    } else if (failure->code == send::Code::PeerReset) {
        co_return false;
    }
    NORVO_LINK_WARN("reserved send refused; retiring issuing link", {"error", failure->message()});
    owner.ledger.retire();
    co_return false;
}

}  // namespace norvo_link
