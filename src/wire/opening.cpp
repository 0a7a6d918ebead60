#include "wire/opening.hpp"

namespace norvo_wire::stream::opening {

namespace {

std::unexpected<Error> fail(Code code) { return std::unexpected(Error{code}); }

}  // namespace

std::string Error::message() const {
    switch (code) {
        case Code::NotNegotiated:
            return "stream mode not negotiated";
        case Code::Retired:
            return "link opening owner retired";
        case Code::WrongEndpoint:
            return "wrong endpoint for stream control";
        case Code::BadHeader:
            return "invalid stream control epoch or request identity";
        case Code::UnexpectedBody:
            return "unexpected stream control body";
        case Code::Unresolved:
            return "another stream opening is unresolved";
        case Code::AlreadyAttempted:
            return "stream identity was already attempted";
        case Code::SpaceExhausted:
            return "stream identity space exhausted";
        case Code::UnknownPurpose:
            return "unknown stream purpose";
        case Code::NoPending:
            return "no matching pending open";
        case Code::OtherReservation:
            return "opening callback belongs to a different reservation";
        case Code::UnexpectedState:
            return "unexpected opening write or acceptance state";
        case Code::WasReset:
            return "opening was reset";
        case Code::Credit:
        case Code::ResetControl:
            return text;
    }
    return "opening error";
}

Envelope Book::envelope(Body body) const {
    return Envelope{
        .v = WIRE_VERSION, .epoch = epoch_, .id = std::nullopt, .body = std::move(body)};
}

Result<void> Book::check_link() const {
    if (retired_) {
        return fail(Code::Retired);
    }
    if (!negotiated_) {
        return fail(Code::NotNegotiated);
    }
    return {};
}

Result<void> Book::check_message(Envelope const& message, bool right_kind) const {
    if (auto c = check_link(); !c) {
        return c;
    }
    if (message.v != WIRE_VERSION || message.epoch != epoch_ || message.id) {
        return fail(Code::BadHeader);
    }
    if (!right_kind) {
        return fail(Code::UnexpectedBody);
    }
    return {};
}

Result<Offer> Book::observe_offer(Envelope const& message) {
    if (auto c = check_message(message, std::holds_alternative<StreamOpen>(message.body)); !c) {
        return std::unexpected(c.error());
    }
    auto const& open = std::get<StreamOpen>(message.body);
    if (open.stream.value() <= highest_offered_) {
        return fail(Code::AlreadyAttempted);
    }
    highest_offered_ = open.stream.value();
    return Offer{open.stream, open.receive_window, open.purpose};
}

Result<Envelope> Book::refuse_offer(Envelope const& message) {
    auto offer = observe_offer(message);
    if (!offer) {
        return std::unexpected(offer.error());
    }
    return envelope(StreamReset{offer->stream, ResetCode::Refused});
}

Result<PeerReset> Book::peer_reset(Envelope const& message) {
    if (auto c = check_message(message, std::holds_alternative<StreamReset>(message.body)); !c) {
        return std::unexpected(c.error());
    }
    auto const& reset = std::get<StreamReset>(message.body);
    if (!pending_ || pending_->stream != reset.stream) {
        if (reset.stream.value() > highest_offered_) {
            return fail(Code::NoPending);
        }
        return PeerReset::NotOpening;
    }
    if (reset.code == ResetCode::Finished) {
        return fail(Code::UnexpectedState);
    }
    if (pending_->reset != ResetState::Answered) {
        pending_->reset = ResetState::PeerReset;
    }
    return PeerReset::PendingReset;
}

Result<Pending*> Book::named(credit::Reservation const& r) {
    if (!pending_) {
        return fail(Code::NoPending);
    }
    if (!pending_->receive.same(r)) {
        return fail(Code::OtherReservation);
    }
    return &*pending_;
}

Result<std::optional<std::uint64_t>> Book::receive_early(credit::Reservation const& r,
                                                         frame::StreamFrame const& f,
                                                         credit::Budget& budget) {
    if (auto c = check_link(); !c) {
        return std::unexpected(c.error());
    }
    auto p = named(r);
    if (!p) {
        return std::unexpected(p.error());
    }
    if ((*p)->reset != ResetState::None) {
        return fail(Code::WasReset);
    }
    if ((*p)->accept != Accept::Writing) {
        return fail(Code::UnexpectedState);
    }
    auto charged = budget.receive_stream((*p)->receive, f);
    if (!charged) {
        return std::unexpected(Error::credit(charged.error()));
    }
    return *charged;
}

}  // namespace norvo_wire::stream::opening
