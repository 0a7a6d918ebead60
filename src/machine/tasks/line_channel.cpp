/*
 * Passes text lines between two coroutines through a shared queue guarded by a mutex. Each end
 * loops: it looks at the queue under the lock, and if it cannot go on it releases the lock and
 * waits for the other end's notice, `data` or `space`. Destroying an end sets its flag and wakes
 * the other.
 */
#include "machine/tasks/line_channel.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvo_machine::tasks {

namespace net = boost::asio;

net::awaitable<bool> detail::Notice::wait() {
    // `as_tuple` delivers a cancelled wait as an error code instead of an exception.
    auto [ec] = co_await channel_.async_receive(net::as_tuple(net::use_awaitable));
    co_return !ec;
}

std::pair<LineSender, LineReceiver> line_channel(net::any_io_executor ex) {
    auto q = std::make_shared<detail::LineQueue>(ex);
    return {LineSender(q), LineReceiver(q)};
}

LineSender::~LineSender() {
    if (!q_) {
        return;
    }
    {
        std::lock_guard lock(q_->mutex);
        q_->sender_done = true;
    }
    q_->data.notify();
}

bool LineSender::receiver_gone() const {
    std::lock_guard lock(q_->mutex);
    return q_->receiver_gone;
}

net::awaitable<bool> LineSender::send(std::string line) {
    for (;;) {
        {
            // The block ends the lock before the `co_await` below, so the receiver can take lines
            // while this end is suspended.
            std::lock_guard lock(q_->mutex);
            if (q_->receiver_gone) {
                co_return false;
            }
            if (q_->lines.size() < line_channel_capacity) {
                q_->lines.push_back(std::move(line));
                break;
            }
        }
        if (!co_await q_->space.wait()) {
            co_return false;
        }
    }
    q_->data.notify();
    co_return true;
}

LineReceiver::~LineReceiver() {
    if (!q_) {
        return;
    }
    {
        std::lock_guard lock(q_->mutex);
        q_->receiver_gone = true;
        q_->lines.clear();
    }
    q_->space.notify();
}

net::awaitable<std::optional<std::string>> LineReceiver::next() {
    for (;;) {
        {
            std::lock_guard lock(q_->mutex);
            // Lines are checked before `sender_done`, so those already queued still arrive after
            // the sender has gone.
            if (!q_->lines.empty()) {
                auto line = std::move(q_->lines.front());
                q_->lines.pop_front();
                q_->space.notify();
                co_return line;
            }
            if (q_->sender_done) {
                co_return std::nullopt;
            }
        }
        if (!co_await q_->data.wait()) {
            co_return std::nullopt;
        }
    }
}

}  // namespace norvo_machine::tasks
