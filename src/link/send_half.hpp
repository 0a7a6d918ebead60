#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link/frame.hpp"
#include "link/link_error.hpp"

namespace norvo_link {

/// What a send of several messages did: how many the carrier took whole, in order, and the
/// failure that stopped it.
struct SentAll {
    std::size_t taken = 0;
    std::expected<void, CarrierError> result{};
};

/// The sending half of the link's carrier. Only the outbox's writer sends on it, one message
/// or one run of messages at a time.
class SendHalf {
public:
    virtual ~SendHalf() = default;

    /// Sends one message; completes when the carrier took it or failed. Cancelling the
    /// awaiting operation abandons the send.
    virtual boost::asio::awaitable<std::expected<void, CarrierError>> send(Frame frame) = 0;

    /// Sends one message as `send` does, except that only `slot` cancels it: not the awaiting
    /// coroutine's own cancellation. This one runs `send` as a coroutine of its own bound to
    /// `slot`; a carrier can bind its write to `slot` without one.
    virtual boost::asio::awaitable<std::expected<void, CarrierError>> send_under(
        Frame frame, boost::asio::cancellation_slot slot) {
        auto executor = co_await boost::asio::this_coro::executor;
        auto [thrown, sent] = co_await boost::asio::co_spawn(
            executor, send(std::move(frame)),
            boost::asio::bind_cancellation_slot(slot,
                                                boost::asio::as_tuple(boost::asio::use_awaitable)));
        if (thrown) {
            std::rethrow_exception(thrown);
        }
        co_return std::move(sent);
    }

    /// Whether `send_all` hands several messages to the connection in fewer writes than one
    /// each. The writer gives a carrier that does not several messages only one at a time.
    virtual bool gathers() const { return false; }

    /// Sends `frames` in order; completes when the carrier took them all or one failed, the
    /// messages after a failed one not sent. Cancelling the awaiting operation abandons what is
    /// not sent yet. This one sends them one at a time.
    virtual boost::asio::awaitable<SentAll> send_all(std::vector<Frame> frames) {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        SentAll out;
        for (auto& frame : frames) {
            if (out.taken > 0) {
                auto const state = co_await boost::asio::this_coro::cancellation_state;
                if (state.cancelled() != boost::asio::cancellation_type::none) {
                    out.result = std::unexpected(CarrierError{"send abandoned"});
                    co_return out;
                }
            }
            out.result = co_await send(std::move(frame));
            if (!out.result) {
                co_return out;
            }
            ++out.taken;
        }
        co_return out;
    }
};

using SendHalfPtr = std::unique_ptr<SendHalf>;

}  // namespace norvo_link
