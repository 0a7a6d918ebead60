#include "link/write_turn.hpp"

#include <expected>

namespace norvo_link {

namespace net = boost::asio;

void WriteTurn::attach(net::any_io_executor executor, WakePtr writer, CancelToken session) {
    if (auto const* home = executor.target<net::io_context::executor_type>()) {
        home_ = *home;
    }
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
    std::exception_ptr thrown;
    std::expected<void, CarrierError> sent;
    try {
        sent = co_await send->send_under(std::move(message), stop_.slot());
    } catch (...) {
        thrown = std::current_exception();
    }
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
