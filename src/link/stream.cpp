/*
 * Turns a handed-over offer into a Stream handle, then reads, answers and finishes that stream.
 * The claim functions wait for the hand-over and build the handle from its two parts and the
 * pending's outbox. From then on next() polls the receive side, send() goes through the outbox
 * with the stored registration, and try_finish() changes the ledger's shared state under its lock.
 * Both waiting loops poll again after each wake, so a wake is a hint that something may have
 * changed and carries no result.
 */
#include "link/stream.hpp"

#include <boost/asio/this_coro.hpp>

namespace norvo_link::stream {

namespace net = boost::asio;
using receive::Error;
using receive::Kind;

net::awaitable<std::optional<Stream>> Pending::claim(WakePtr wake) && {
    if (!wake) {
        wake = Wake::make(co_await net::this_coro::executor);
    }
    // Subscribing comes before the first try_take, so a hand-over that arrives between the poll
    // and the wait still reaches the wake. The subscription has to live as long as the loop.
    auto sub = handoff.subscribe(wake);
    for (;;) {
        auto taken = handoff.try_take();
        if (taken.first == oneshot::State::Ready) {
            // Ready says only that a hand-over arrived; claiming it can still come back empty,
            // which the caller sees just like a closed channel.
            auto parts = taken.second->claim();
            if (!parts) {
                co_return std::nullopt;
            }
            co_return Stream(std::move(parts->first), std::move(parts->second), outbox);
        }
        if (taken.first == oneshot::State::Closed) {
            co_return std::nullopt;
        }
        co_await wake->wait();
    }
}

net::awaitable<std::optional<Stream>> claim(Pending pending) {
    // The member coroutine refers to this frame's pending, so it is awaited here rather than
    // returned, which would end the frame first.
    auto op = std::move(pending).claim();
    co_return co_await std::move(op);
}

net::awaitable<std::expected<std::optional<Delivery>, LinkError>> Stream::next() {
    using Result = std::expected<std::optional<Delivery>, LinkError>;
    if (accepted_.done()) {
        co_return Result(std::nullopt);
    }
    // A chunk already staged is taken without a wake; one is made only to wait.
    WakePtr wake;
    for (;;) {
        // The first poll passes a null wake. If nothing is staged, a wake is made and the poll
        // repeated with it, so the wait below is not entered on a wake that poll_next has not
        // seen.
        auto polled = accepted_.poll_next(wake);
        if (auto* chunk = std::get_if<receive::Chunk>(&polled)) {
            co_return Result(
                Delivery(Data{std::move(chunk->bytes), std::move(chunk->disposal), chunk->offset}));
        }
        if (std::holds_alternative<receive::End>(polled)) {
            // The FIN is handed out as a delivery, distinct from the empty result that Done gives.
            co_return Result(Delivery(End{}));
        }
        if (std::holds_alternative<receive::Done>(polled)) {
            co_return Result(std::nullopt);
        }
        if (auto* e = std::get_if<Error>(&polled)) {
            co_return Result(std::unexpected(LinkError::protocol(e->message())));
        }
        if (!wake) {
            wake = Wake::make(co_await net::this_coro::executor);
            continue;
        }
        co_await wake->wait();
    }
}

net::awaitable<bool> Stream::send(FrameInput frame, CancelToken cancel) {
    // The reserved send's own operation, without a coroutine of this handle around it.
    return outbox_.reserved_input_with_settlement(std::nullopt, registration_, std::move(cancel),
                                                  Input(std::move(frame)));
}

std::expected<bool, LinkError> Stream::try_finish() {
    auto const& record = accepted_.record();
    auto fail = [](Error e) { return std::unexpected(LinkError::protocol(e.message())); };
    auto const& receive = record->admission.receive;
    if (receive.channel.kind() != norvo_wire::ChannelKind::Stream) {
        return fail(Error{Kind::NoConsumer});
    }
    auto const& ledger = record->ledger;
    // Filled under the state lock and published after the lock is released.
    std::optional<reset::Action> action;
    {
        auto s = ledger.inner().state.lock();
        if (ledger.dead(*s)) {
            return fail(Error{Kind::LinkRetired});
        }
        auto a = s->active_of(receive);
        if (!a) {
            return fail(a.error());
        }
        // Request together with finishing is the mark set further down, so a repeated call answers
        // true without publishing a second reset. Any other control in place is a reset and fails
        // the call.
        bool own_finish = (*a)->control == reset::Control::Request && (*a)->finishing;
        if ((*a)->control && !own_finish) {
            return fail(Error{Kind::Reset});
        }
        if (own_finish) {
            return true;
        }
        auto ready = s->finish_ready(record->admission.stream, true);
        if (!ready) {
            return fail(ready.error());
        }
        // Not ready leaves the stream's control untouched, so the caller can ask again later.
        if (!*ready) {
            return false;
        }
        (*a)->control = reset::Control::Request;
        (*a)->phase = 0;
        (*a)->finishing = true;
        (*a)->deadline = saturating_add(ledger.clock().now(), RESET_DEADLINE);
        action = reset::action(**a, ledger, record->admission.stream, reset::Control::Request,
                               norvo_wire::ResetCode::Finished);
    }
    if (auto p = std::move(*action).publish(); !p) {
        return fail(p.error());
    }
    ledger.changed();
    return true;
}

}  // namespace norvo_link::stream
