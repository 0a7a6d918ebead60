#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "link/clock.hpp"
#include "link/outbox.hpp"
#include "link/stream.hpp"
#include "link/tests/support/memory_carrier.hpp"
#include "wire/envelope.hpp"
#include "wire/frame.hpp"

namespace norvo_link::testing {

class FakeClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return now_; }

    void advance(std::chrono::steady_clock::duration d) { now_ += d; }

private:
    std::chrono::steady_clock::time_point now_{std::chrono::hours{1000}};
};

inline constexpr std::uint64_t EPOCH = 5;

/// One link session's send side on a hand-driven io_context: the outbox, its writer on an
/// in-memory carrier, and the server side's script of what the read loop would pass on.
class LinkHarness {
public:
    explicit LinkHarness(bool streams = true) {
        auto made = queues(streams, EPOCH, clock);
        outbox.emplace(std::move(made.first));
        queues_.emplace(std::move(made.second));
    }

    ~LinkHarness() {
        session.cancel();
        run();
    }

    /// Starts the writer.
    void start() {
        boost::asio::co_spawn(
            io, write(std::move(*queues_), std::make_unique<MemoryCarrier>(log), session),
            [this](std::exception_ptr e, Stopped s) {
                if (e) {
                    std::rethrow_exception(e);
                }
                stopped = std::move(s);
            });
        run();
    }

    /// Runs everything that is ready, without waiting.
    void run() {
        io.restart();
        io.poll();
    }

    /// Starts `a` and runs; the result lands in `out`.
    template <class T>
    void spawn(boost::asio::awaitable<T> a, std::optional<T>& out) {
        boost::asio::co_spawn(io, std::move(a), [&out](std::exception_ptr e, T v) {
            if (e) {
                std::rethrow_exception(e);
            }
            out = std::move(v);
        });
        run();
    }

    Envelope envelope(norvo_wire::Body body, std::optional<std::uint64_t> id = std::nullopt) const {
        return Envelope{.v = 1, .epoch = EPOCH, .id = id, .body = std::move(body)};
    }

    // The server's side, as the read loop passes it on.
    std::expected<void, LinkError> open(std::uint64_t stream, std::uint32_t window,
                                        norvo_wire::Purpose purpose = norvo_wire::Purpose::Http);
    std::expected<stream::Pending, LinkError> admit(std::uint64_t stream, std::uint32_t offered,
                                                    std::uint32_t granted = 131072);
    std::expected<void, LinkError> reset(std::uint64_t stream, norvo_wire::ResetCode code);
    std::expected<void, LinkError> ack(std::uint64_t stream);
    std::expected<void, LinkError> credit(norvo_wire::Channel channel, std::uint64_t consumed);
    std::expected<void, LinkError> data(std::uint64_t stream, std::uint64_t seq, std::size_t size,
                                        std::uint8_t fill = 'd');
    std::expected<void, LinkError> fin(std::uint64_t stream, std::uint64_t seq);

    /// The text messages sent so far, decoded.
    std::vector<Envelope> texts() const;

    /// The "t" of every message sent so far; binary frames show as "data" or "fin".
    std::vector<std::string> kinds() const;

    /// The binary frames sent so far.
    std::vector<std::vector<std::uint8_t>> binaries() const;

    FakeClock clock;
    boost::asio::io_context io;
    std::shared_ptr<CarrierLog> log = std::make_shared<CarrierLog>();
    CancelToken session;
    std::optional<Outbox> outbox;
    std::optional<Stopped> stopped;

private:
    std::optional<Queues> queues_;
};

}  // namespace norvo_link::testing
