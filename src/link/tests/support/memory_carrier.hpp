#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "link/send_half.hpp"
#include "link/wake.hpp"

namespace norvo_link::testing {

/// What the in-memory carrier was given, and how it behaves: it records every send, holds
/// sends while `hold` is set, and fails the send of the message numbered `fail_at` (counted
/// from 1). With `gather` set it takes runs of messages, recording the length of each in `runs`.
struct CarrierLog {
    std::vector<Frame> sent;
    bool hold = false;
    std::optional<std::size_t> fail_at;
    std::size_t attempts = 0;
    bool gather = false;
    std::vector<std::size_t> runs;
    WakeList released;

    void release() {
        hold = false;
        released.fire_all();
    }
};

class MemoryCarrier final : public SendHalf {
public:
    explicit MemoryCarrier(std::shared_ptr<CarrierLog> log) : log_(std::move(log)) {}

    boost::asio::awaitable<std::expected<void, CarrierError>> send(Frame frame) override {
        ++log_->attempts;
        if (log_->fail_at && log_->attempts == *log_->fail_at) {
            co_return std::unexpected(CarrierError{"connection reset by peer"});
        }
        if (auto held = co_await held_back(); !held) {
            co_return held;
        }
        log_->sent.push_back(std::move(frame));
        co_return std::expected<void, CarrierError>{};
    }

    bool gathers() const override { return log_->gather; }

    // One write for the run: the messages before a failing one are taken, the rest are not.
    boost::asio::awaitable<SentAll> send_all(std::vector<Frame> frames) override {
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        SentAll out;
        log_->runs.push_back(frames.size());
        if (auto held = co_await held_back(); !held) {
            out.result = held;
            co_return out;
        }
        for (auto& frame : frames) {
            ++log_->attempts;
            if (log_->fail_at && log_->attempts == *log_->fail_at) {
                out.result = std::unexpected(CarrierError{"connection reset by peer"});
                co_return out;
            }
            log_->sent.push_back(std::move(frame));
            ++out.taken;
        }
        co_return out;
    }

private:
    boost::asio::awaitable<std::expected<void, CarrierError>> held_back() {
        auto wake = Wake::make(co_await boost::asio::this_coro::executor);
        auto sub = log_->released.subscribe(wake);
        while (log_->hold) {
            co_await wake->wait();
            auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none) {
                co_return std::unexpected(CarrierError{"send abandoned"});
            }
        }
        co_return std::expected<void, CarrierError>{};
    }

    std::shared_ptr<CarrierLog> log_;
};

}  // namespace norvo_link::testing
