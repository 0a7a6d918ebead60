#include "link/detail/log.hpp"
#include "link/outbox.hpp"
#include "link/stream.hpp"

namespace norvo_link {

using norvo_wire::ChannelKind;
using norvo_wire::FlowCredit;
using norvo_wire::Purpose;
using norvo_wire::ResetCode;
using norvo_wire::StreamAccept;
using norvo_wire::StreamOpen;
using norvo_wire::StreamReset;
using norvo_wire::StreamResetAck;

namespace {

std::unexpected<LinkError> protocol(std::string text) {
    return std::unexpected(LinkError::protocol(std::move(text)));
}

template <class E>
std::unexpected<LinkError> protocol_of(E const& e) {
    return protocol(std::string(e.message()));
}

bool answerable(credit::Error e) {
    return e.code == credit::Code::BudgetExhausted || e.code == credit::Code::CountLimit;
}

}  // namespace

std::expected<void, LinkError> Outbox::stream_control(Envelope const& envelope,
                                                      std::optional<Admission> admission) {
    auto const& body = envelope.body;
    auto now = [&] { return ledger_.clock().now(); };
    using receive::Error;
    using receive::Kind;

    if (auto const* open = std::get_if<StreamOpen>(&body)) {
        auto reserved = control_.try_reserve();
        if (reserved.first != SlotQueue<Queued>::Reserve::Yes) {
            if (admission) {
                return protocol("stream response could not be queued");
            }
            // A refusal with no room to answer: the offer is still spent here, so nothing of
            // it is ever taken, and the link goes on.
            auto s = ledger_.inner().state.lock();
            if (ledger_.dead(*s)) {
                return protocol_of(Error{Kind::LinkRetired});
            }
            if (auto answer = s->incoming.book.refuse_offer(envelope); !answer) {
                return protocol_of(answer.error());
            }
            NORVO_LINK_DEBUG("stream refusal not queued", {"stream", open->stream.value()});
            return {};
        }
        auto slot = std::move(reserved.second);
        std::optional<Envelope> refusal;
        std::optional<credit::Reservation> accepted;
        std::optional<receive::Pending> replaced;
        {
            auto s = ledger_.inner().state.lock();
            auto& in = s->incoming;
            if (ledger_.dead(*s)) {
                return protocol_of(Error{Kind::LinkRetired});
            }
            if (!admission || in.revoked || admission->consumer.receiver_closed()) {
                auto answer = in.book.refuse_offer(envelope);
                if (!answer) {
                    return protocol_of(answer.error());
                }
                refusal = std::move(*answer);
            } else {
                auto offer = in.book.observe_offer(envelope);
                if (!offer) {
                    return protocol_of(offer.error());
                }
                auto limit = [&] {
                    return in.book.envelope(StreamReset{offer->stream, ResetCode::Limit});
                };
                auto channel = Channel::stream(offer->stream);
                if (offer->purpose == Purpose::Unknown) {
                    refusal = in.book.envelope(StreamReset{offer->stream, ResetCode::Refused});
                } else if (in.book.pending()) {
                    refusal = limit();
                } else if (auto rr = in.budget.reserve(channel, admission->window); !rr) {
                    if (!answerable(rr.error())) {
                        return protocol_of(rr.error());
                    }
                    refusal = limit();
                } else {
                    send::Entry entry;
                    entry.window.window.size = offer->window.bytes();
                    auto sr = s->pool.reserve(channel, offer->window.bytes(), std::move(entry));
                    if (!sr) {
                        (void)in.budget.reset_after_drop(*rr);
                        if (!answerable(sr.error())) {
                            return protocol_of(sr.error());
                        }
                        refusal = limit();
                    } else {
                        in.book.store(opening::Pending{.receive = *rr,
                                                       .send = *sr,
                                                       .stream = offer->stream,
                                                       .purpose = offer->purpose});
                        replaced = std::move(in.pending);
                        in.pending.emplace(
                            receive::Pending{.receive = *rr,
                                             .early = {},
                                             .reset_at = std::nullopt,
                                             .consumer = std::move(admission->consumer),
                                             .window = admission->window});
                        accepted = *rr;
                    }
                }
            }
        }
        replaced.reset();
        if (refusal) {
            (void)slot.send(Queued{Queued::Text{std::make_unique<Envelope>(std::move(*refusal))}});
            return {};
        }
        receive::AcceptWrite write(*accepted, ledger_);
        auto text = Envelope{.v = norvo_wire::WIRE_VERSION,
                             .epoch = ledger_.epoch(),
                             .id = std::nullopt,
                             .body = StreamAccept{open->stream, admission->window}}
                        .to_json();
        if (!text) {
            return protocol_of(text.error());
        }
        (void)slot.send(Queued{Queued::Accept{std::move(*text), std::move(write)}});
        return {};
    }

    if (auto const* reset = std::get_if<StreamReset>(&body)) {
        std::optional<reset::Action> action;
        {
            auto s = ledger_.inner().state.lock();
            auto& in = s->incoming;
            if (ledger_.dead(*s)) {
                return protocol_of(Error{Kind::LinkRetired});
            }
            auto seen = in.book.peer_reset(envelope);
            if (!seen) {
                return protocol_of(seen.error());
            }
            if (*seen == opening::PeerReset::PendingReset) {
                if (!in.pending) {
                    return protocol_of(Error{Kind::OwnerMismatch});
                }
                if (!in.pending->reset_at) {
                    in.pending->reset_at = now();
                }
                in.pending->early.clear();
            } else {
                auto it = in.active.find(reset->stream);
                if (it == in.active.end()) {
                    return {};  // a late reset for a stream already released
                }
                auto& a = it->second;
                bool finished = reset->code == ResetCode::Finished;
                if (finished && !a.control) {
                    auto ready = s->finish_ready(reset->stream, false);
                    if (!ready || !*ready) {
                        return protocol_of(Error{Kind::BadDisposal});
                    }
                }
                bool crossing = a.control.has_value();
                if (!crossing) {
                    a.finishing = finished;
                } else if (!finished) {
                    a.finishing = false;
                }
                a.peer_seen = true;
                std::string code;
                norvo_wire::describe(code, reset->code);
                NORVO_LINK_DEBUG("machine peer stream reset observed",
                                 {"stream", reset->stream.value()}, {"code", code});
                if (!crossing) {
                    a.control = reset::Control::Ack;
                    a.phase = 0;
                    a.deadline = saturating_add(now(), RESET_DEADLINE);
                    action =
                        reset::action(a, ledger_, reset->stream, reset::Control::Ack, reset->code);
                } else {
                    action = reset::action(a, ledger_, reset->stream, std::nullopt, reset->code);
                    if (auto r = s->release_reset(reset->stream); !r) {
                        return protocol_of(r.error());
                    }
                }
            }
        }
        if (action) {
            if (auto p = std::move(*action).publish(); !p) {
                return protocol_of(p.error());
            }
        }
        ledger_.changed();
        return {};
    }

    if (auto const* ack = std::get_if<StreamResetAck>(&body)) {
        {
            auto s = ledger_.inner().state.lock();
            auto& in = s->incoming;
            if (ledger_.dead(*s)) {
                return protocol_of(Error{Kind::LinkRetired});
            }
            if (!in.book.negotiated()) {
                return protocol_of(opening::Error{opening::Code::NotNegotiated});
            }
            if (envelope.v != norvo_wire::WIRE_VERSION || envelope.epoch != in.book.epoch() ||
                envelope.id) {
                return protocol_of(opening::Error{opening::Code::BadHeader});
            }
            auto it = in.active.find(ack->stream);
            if (it == in.active.end()) {
                // A server may acknowledge the reset that refused its offer; that stream never
                // became active, so the acknowledgement is late news, like a late reset.
                auto const& pending = in.book.pending();
                bool unanswered = pending && pending->stream == ack->stream &&
                                  pending->reset != opening::ResetState::Answered;
                if (ack->stream.value() > in.book.highest_offered() || unanswered) {
                    return protocol_of(Error{Kind::OwnerMismatch});
                }
                return {};
            }
            auto& a = it->second;
            if (a.peer_seen || a.control != reset::Control::Request ||
                (a.phase != 1 && a.phase != 2)) {
                return protocol_of(Error::reset_control(receive::ACK_WITHOUT_REQUEST));
            }
            a.peer_seen = true;
            if (auto r = s->release_reset(ack->stream); !r) {
                return protocol_of(r.error());
            }
        }
        ledger_.changed();
        return {};
    }

    if (auto const* credit = std::get_if<FlowCredit>(&body)) {
        if (envelope.id) {
            return protocol("unsupported stream control");
        }
        bool signal = false;
        {
            auto s = ledger_.inner().state.lock();
            if (ledger_.dead(*s)) {
                return protocol_of(send::Error{send::Code::LinkRetired});
            }
            auto const& channel = credit->channel;
            if (channel.kind() == ChannelKind::Stream) {
                auto it = s->incoming.active.find(StreamId(channel.id()));
                if (it != s->incoming.active.end() && it->second.control) {
                    return {};
                }
            }
            auto it = s->pool.entries().find(channel);
            if (it == s->pool.entries().end()) {
                return {};
            }
            auto& entry = it->second.value;
            if (channel.kind() == ChannelKind::Call && entry.phase == 4) {
                return {};
            }
            auto applied = entry.window.credit(credit->consumed);
            if (!applied) {
                return protocol_of(send::Error::write(applied.error()));
            }
            signal = *applied == credit::CreditApplied::Now;
        }
        if (signal) {
            ledger_.changed();
        }
        return {};
    }

    return protocol("unsupported stream control");
}

std::expected<stream::Pending, LinkError> Outbox::admit_stream(Envelope const& open,
                                                               WindowSize window) {
    auto channel = oneshot::channel<receive::Handoff>();
    auto r = stream_control(open, Admission{std::move(channel.first), window});
    if (!r) {
        return std::unexpected(std::move(r.error()));
    }
    return stream::Pending{std::move(channel.second), *this};
}

std::expected<void, LinkError> Outbox::receive_binary(std::span<std::uint8_t const> bytes) {
    return receive_binary_from(bytes, nullptr);
}

std::expected<void, LinkError> Outbox::receive_binary(std::vector<std::uint8_t>&& message) {
    return receive_binary_from(message, &message);
}

std::expected<void, LinkError> Outbox::receive_binary_from(std::span<std::uint8_t const> bytes,
                                                           std::vector<std::uint8_t>* owned) {
    using receive::Error;
    using receive::Kind;
    WakePtr waker;
    {
        auto s = ledger_.inner().state.lock();
        if (!ledger_.streams()) {
            return {};
        }
        if (ledger_.dead(*s)) {
            return protocol_of(Error{Kind::LinkRetired});
        }
        auto decoded = norvo_wire::frame::decode(bytes);
        if (!decoded) {
            return protocol_of(decoded.error());
        }
        auto const* f = std::get_if<norvo_wire::frame::StreamFrame>(&*decoded);
        if (!f) {
            return {};
        }
        auto& in = s->incoming;
        // The payload is stored once: in the message's own buffer when the message was
        // handed over, behind its header, which stays; otherwise as a copy.
        std::size_t offset = 0;
        auto copy = [&]() -> std::optional<std::vector<std::uint8_t>> {
            if (!f->data) {
                return std::nullopt;
            }
            if (owned != nullptr) {
                offset = static_cast<std::size_t>(f->data->data() - owned->data());
                owned->resize(offset + f->data->size());
                return std::move(*owned);
            }
            return std::vector<std::uint8_t>(f->data->begin(), f->data->end());
        };
        auto it = in.active.find(f->stream);
        if (it != in.active.end()) {
            auto& a = it->second;
            if (a.peer_seen) {
                return protocol_of(Error{Kind::Reset});
            }
            auto charged = in.budget.receive_stream(a.receive, *f);
            if (!charged) {
                return protocol_of(charged.error());
            }
            if (!a.control) {
                a.staged.push_back(receive::Staged{.data = copy(),
                                                   .boundary = charged->value_or(0),
                                                   .charged = charged->has_value(),
                                                   .offset = offset});
                waker = std::exchange(a.waker, nullptr);
            }
        } else {
            if (!in.pending) {
                return protocol_of(Error{Kind::NoConsumer});
            }
            auto charged = in.book.receive_early(in.pending->receive, *f, in.budget);
            if (!charged) {
                return protocol_of(charged.error());
            }
            if (!in.revoked && !in.pending->consumer.receiver_closed()) {
                in.pending->early.push_back(receive::Staged{.data = copy(),
                                                            .boundary = charged->value_or(0),
                                                            .charged = charged->has_value(),
                                                            .offset = offset});
            } else {
                in.pending->early.clear();
            }
        }
    }
    if (waker) {
        waker->fire();
    }
    return {};
}

std::expected<void, LinkError> Outbox::revoke_streams() {
    std::vector<reset::Action> actions;
    {
        auto s = ledger_.inner().state.lock();
        auto& in = s->incoming;
        if (!ledger_.streams() || in.revoked) {
            return {};
        }
        if (ledger_.dead(*s)) {
            return protocol_of(receive::Error{receive::Kind::LinkRetired});
        }
        auto now = ledger_.clock().now();
        in.revoked = now;
        if (in.pending) {
            in.pending->early.clear();
        }
        for (auto& [id, a] : in.active) {
            if (a.control) {
                continue;
            }
            a.control = reset::Control::Request;
            a.phase = 0;
            a.deadline = saturating_add(now, RESET_DEADLINE);
            actions.push_back(
                reset::action(a, ledger_, id, reset::Control::Request, ResetCode::Cancelled));
        }
    }
    for (auto& action : actions) {
        if (auto p = std::move(action).publish(); !p) {
            return protocol_of(p.error());
        }
    }
    ledger_.changed();
    return {};
}

}  // namespace norvo_link
