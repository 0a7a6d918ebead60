#include "link/write_turn.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvo_link {

namespace net = boost::asio;

void WriteTurn::attach(net::any_io_executor executor, WakePtr writer, CancelToken session) {
    if (auto const* home = executor.target<net::io_context::executor_type>()) {
        home_ = *home;
    }
    executor_ = std::move(executor);
    writer_ = std::move(writer);
    session_ = std::move(session);
}

bool WriteTurn::open() const {
    return send_ != nullptr && !writing_ && home_ && home_->running_in_this_thread() &&
           !session_.cancelled();
}

net::awaitable<bool> WriteTurn::write(Frame message, norvo_wire::Envelope& envelope) {
    SendHalf* send = std::exchange(send_, nullptr);
    writing_ = true;
    wake_at_end_ = false;
    abandoned_ = false;
    // The send runs under the turn's own cancellation, as the writer's sends run under the
    // session's: the producer's own cancellation does not cut a message in half.
    auto [thrown, sent] = co_await net::co_spawn(
        executor_, send->send(std::move(message)),
        net::bind_cancellation_slot(stop_.slot(), net::as_tuple(net::use_awaitable)));
    writing_ = false;
    bool const ok = !thrown && sent.has_value();
    if (!ok) {
        failed_ = Failed{.unsent = std::move(envelope), .thrown = thrown};
        if (!thrown && !abandoned_) {
            failed_->error = std::move(sent.error());
        }
    }
    if (!ok || wake_at_end_) {
        writer_->fire();
    } else {
        // The writer still waits with nothing to write.
        send_ = send;
    }
    co_return ok;
}

void WriteTurn::abandon() {
    if (writing_ && !abandoned_) {
        abandoned_ = true;
        stop_.emit(net::cancellation_type::terminal);
    }
}

}  // namespace norvo_link
