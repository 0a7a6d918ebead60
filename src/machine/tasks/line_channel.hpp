#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace norvo_machine::tasks {

namespace detail {

// One stored wake-up: a signal given while nobody waits is kept, several count as one.
class Notice {
public:
    explicit Notice(boost::asio::any_io_executor ex) : channel_(ex, 1) {}

    void notify() { channel_.try_send(boost::system::error_code{}); }

    /// Completes at the next notice; false when the wait was cancelled.
    boost::asio::awaitable<bool> wait();

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

struct LineQueue {
    explicit LineQueue(boost::asio::any_io_executor ex) : data(ex), space(ex) {}

    std::mutex mutex;
    std::deque<std::string> lines;
    bool sender_done = false;
    bool receiver_gone = false;
    Notice data;
    Notice space;
};

}  // namespace detail

/// Room in a line channel.
inline constexpr std::size_t line_channel_capacity = 256;

/// The sending end of a bounded channel of text lines. Releasing it ends the channel: the
/// receiver gets the lines already sent, then the end.
class LineSender {
public:
    explicit LineSender(std::shared_ptr<detail::LineQueue> q) : q_(std::move(q)) {}

    LineSender(LineSender&&) = default;
    ~LineSender();

    /// Sends one line, waiting while the channel is full. False when the receiver is gone or
    /// the wait was cancelled.
    boost::asio::awaitable<bool> send(std::string line);

    bool receiver_gone() const;

private:
    std::shared_ptr<detail::LineQueue> q_;
};

/// The receiving end. Releasing it makes the sender stop at its next line.
class LineReceiver {
public:
    explicit LineReceiver(std::shared_ptr<detail::LineQueue> q) : q_(std::move(q)) {}

    LineReceiver(LineReceiver&&) = default;
    LineReceiver& operator=(LineReceiver&&) = default;
    ~LineReceiver();

    /// The next line, or none at the end of the channel (or when the wait was cancelled).
    boost::asio::awaitable<std::optional<std::string>> next();

private:
    std::shared_ptr<detail::LineQueue> q_;
};

/// A new channel's two ends.
std::pair<LineSender, LineReceiver> line_channel(boost::asio::any_io_executor ex);

}  // namespace norvo_machine::tasks
