/*
 * Feeds a byte string to one outbox as a sequence of operations and then checks that the ledger's
 * counters are back at zero. Each round of the loop reads an op byte, the arguments that op needs,
 * and a last byte that moves the clock. Protocol calls act on the outbox directly, while claims,
 * reads, sends and call chunks are coroutines that advance only when the io_context is polled, so
 * the script also picks how they interleave. Handles sit in local containers until an op or the
 * cleanup drops them, and the ledger is read last, after the io_context is gone.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "link/outbox.hpp"
#include "link/stream.hpp"
#include "link/tests/support/memory_carrier.hpp"
#include "wire/frame.hpp"

/// Plays a byte string as a script of what the server and the local consumers do to one
/// outbox: stream control messages, binary frames, consumers reading, sending, dropping and
/// finishing their streams, calls sending under credit, the writer running, the clock moving.
/// The first link error ends the script; then the ledger is retired and every handle dropped.
/// Used by the fuzz target and by a randomised test.
namespace norvo_link::testing {

// Time stands still between script steps: now() gives back the stored instant, which run_script
// moves forward itself.
class ScriptClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return now_; }

    std::chrono::steady_clock::time_point now_{std::chrono::hours{10}};
};

/// Whether everything the link reserved was released once every handle was dropped; with
/// `gather`, the carrier takes runs of messages.
inline bool run_script(std::span<std::uint8_t const> script, bool gather = false) {
    using namespace norvo_wire;
    constexpr std::uint64_t epoch = 2;
    // Declared outside the inner block, so the clock outlives the outbox, the writer and the
    // coroutines made there.
    ScriptClock clock;
    auto log = std::make_shared<CarrierLog>();
    log->gather = gather;
    // Filled inside the block but read after it, which is why it is an optional out here.
    std::optional<Ledger> ledger;
    {
        // First in the block, so destroyed last: coroutines still suspended then are destroyed
        // with it, along with the handles in their frames.
        boost::asio::io_context io;
        auto run = [&] {
            // A poll that runs out of work leaves the context stopped, and a stopped context runs
            // nothing until it is restarted. poll never blocks, so a held-up operation cannot hang
            // the script.
            io.restart();
            io.poll();
        };
        CancelToken session;
        auto made = queues(true, epoch, clock);
        auto& outbox = made.first;
        ledger = outbox.ledger();
        // Only queued here: the writer first runs when an op, or the cleanup, polls the context.
        boost::asio::co_spawn(
            io, write(std::move(made.second), std::make_unique<MemoryCarrier>(log), session),
            boost::asio::detached);
        // Pending operations share their stream, as a forward task owns its handle.
        using Slot = std::shared_ptr<std::optional<stream::Stream>>;
        // A slot is empty until its claim coroutine completes.
        std::list<Slot> streams;
        std::list<stream::Data> held;
        std::vector<Registration> calls;
        std::size_t at = 0;
        // Past the end every read gives 0, so an op cut short by the end of the script still gets
        // its arguments.
        auto byte = [&]() -> std::uint8_t { return at < script.size() ? script[at++] : 0; };
        // Streams are mostly named in order and frames mostly numbered right, so that scripts
        // get past the first violation often enough to reach deep states.
        std::uint64_t next_offer = 1;
        std::map<std::uint64_t, std::uint64_t> next_seq;  // admitted stream -> next frame seq
        auto stream_id = [&] {
            auto b = byte();
            // With streams 1, 2 and 3 known, byte 5 picks index 5 % 3 = 2, which is stream 3. A
            // multiple of 16 gives stream 1, known or not; with no stream known, the byte gives an
            // id from 1 to 8.
            if (b % 16 != 0 && !next_seq.empty()) {
                auto it = next_seq.begin();
                std::advance(it, b % next_seq.size());
                return it->first;
            }
            return std::uint64_t{1} + b % 8;
        };
        auto offer_id = [&] {
            auto b = byte();
            // A multiple of 8 offers stream 1 and leaves the counter alone, so an id can be
            // offered twice; any other byte takes the next id in order.
            return b % 8 != 0 ? next_offer++ : std::uint64_t{1} + b % 8;
        };
        // Powers of two from 1024 (byte 0) to 262144 (byte 8).
        auto window = [&] { return *WindowSize::of(1024u << (byte() % 9)); };
        auto env = [&](Body body) {
            return Envelope{.v = 1, .epoch = epoch, .id = std::nullopt, .body = std::move(body)};
        };
        auto nth_stream = [&]() -> std::list<Slot>::iterator {
            if (streams.empty()) {
                return streams.end();
            }
            auto it = streams.begin();
            std::advance(it, byte() % streams.size());
            // A stream whose claim is still pending counts as no stream, so callers may
            // dereference the slot they get. With no slots at all, no byte is read.
            return (*it)->has_value() ? it : streams.end();
        };
        bool ended = false;
        while (at < script.size() && !ended) {
            // Starts as success, so an op that does not assign it lets the script go on.
            std::expected<void, LinkError> r;
            auto op = byte() % 16;
            // Raw binary messages and acknowledgements are mostly out of place and end the
            // script, as do frames and resets before any stream was offered: keep them rare.
            bool early = next_seq.empty() && (op == 2 || op == 4 || op == 5);
            // These ops cost one extra byte: op 3 followed by 5 becomes a plain run, while op 3
            // followed by 16 stays op 3.
            if ((op == 6 || op == 3 || early) && byte() % 8 != 0) {
                op = 8;
            }
            switch (op) {
                case 0:
                    r = outbox.stream_control(
                        env(StreamOpen{StreamId(offer_id()), Purpose::Http, window()}),
                        std::nullopt);
                    break;
                case 1: {
                    auto id = offer_id();
                    // emplace leaves an existing entry alone, so offering a known id again does
                    // not reset its frame count.
                    next_seq.emplace(id, 0);
                    // Drawn in its own statement, so its byte comes before the one for the second
                    // window; function arguments have no fixed evaluation order.
                    auto offered = window();
                    auto pending = outbox.admit_stream(
                        env(StreamOpen{StreamId(id), Purpose::Http, offered}), window());
                    if (!pending) {
                        r = std::unexpected(pending.error());
                        break;
                    }
                    auto slot =
                        streams.emplace_back(std::make_shared<std::optional<stream::Stream>>());
                    // The lambda captures nothing and takes its state as parameters, which live in
                    // the coroutine frame; captures would die with the temporary lambda. The same
                    // holds for the other coroutines below.
                    boost::asio::co_spawn(
                        io,
                        [](stream::Pending p, Slot out) -> boost::asio::awaitable<void> {
                            auto op = stream::claim(std::move(p));
                            *out = co_await std::move(op);
                        }(std::move(*pending), slot),
                        boost::asio::detached);
                    break;
                }
                case 2:
                    r = outbox.stream_control(
                        env(StreamReset{StreamId(stream_id()), static_cast<ResetCode>(byte() % 7)}),
                        std::nullopt);
                    break;
                case 3:
                    r = outbox.stream_control(env(StreamResetAck{StreamId(stream_id())}),
                                              std::nullopt);
                    break;
                case 4: {
                    auto channel = byte() % 2 ? Channel::stream(StreamId(stream_id()))
                                              : *Channel::call(1 + byte() % 3);
                    r = outbox.stream_control(
                        env(FlowCredit{channel, std::uint64_t{1024} * (1 + byte() % 16)}),
                        std::nullopt);
                    break;
                }
                case 5: {
                    bool data = byte() % 4 != 0;
                    // Data is 1 to 2041 bytes long. A fin is empty and reads no length byte.
                    std::vector<std::uint8_t> payload(data ? 1 + byte() * 8 : 0, 0x61);
                    auto id = stream_id();
                    // Adds the id at 0 if it is new, after which stream_id can pick it.
                    auto& seq = next_seq[id];
                    // Seven byte values in eight use the expected number; the rest take one from 0
                    // to 3, which may still happen to match.
                    auto use = byte() % 8 != 0 ? seq : static_cast<std::uint64_t>(byte() % 4);
                    // Only a data frame with the expected number moves the count. The header uses
                    // the copy in `use`, so it still carries the number from before the increment.
                    if (data && use == seq) {
                        ++seq;
                    }
                    auto bytes =
                        frame::Header{data ? frame::KIND_DATA : frame::KIND_FIN, 1, id, use}.encode(
                            payload);
                    r = outbox.receive_binary(bytes);
                    break;
                }
                case 6: {
                    std::size_t n = byte() % 32;
                    std::vector<std::uint8_t> raw;
                    for (std::size_t i = 0; i < n; ++i) {
                        raw.push_back(byte());
                    }
                    r = outbox.receive_binary(raw);
                    break;
                }
                case 7:
                    r = outbox.revoke_streams();
                    break;
                case 8:
                case 9:
                    run();
                    break;
                case 10:
                    if (auto it = nth_stream(); it != streams.end()) {
                        boost::asio::co_spawn(
                            io,
                            [](Slot st,
                               std::list<stream::Data>& keep) -> boost::asio::awaitable<void> {
                                auto got = co_await (*st)->next();
                                // The outer check covers a failed read, the inner one a read that
                                // brought nothing; neither ends the script.
                                if (got && *got) {
                                    if (auto* d = std::get_if<stream::Data>(&**got)) {
                                        keep.push_back(std::move(*d));
                                    }
                                }
                            }(*it, held),
                            boost::asio::detached);
                    }
                    break;
                case 11:
                    if (!held.empty()) {
                        auto it = held.begin();
                        std::advance(it, byte() % held.size());
                        // Any held piece may go first, so data is not always dropped in the order
                        // it arrived.
                        held.erase(it);
                    }
                    break;
                case 12:
                    if (auto it = nth_stream(); it != streams.end()) {
                        std::optional<std::vector<std::uint8_t>> data;
                        // One byte value in four leaves the payload unset; otherwise it is 1 to
                        // 4081 bytes.
                        if (byte() % 4 != 0) {
                            data.emplace(1 + byte() * 16, 0x62);
                        }
                        FrameInput f{(**it)->id(), static_cast<std::uint64_t>(byte() % 4),
                                     std::move(data)};
                        boost::asio::co_spawn(
                            io,
                            [](Slot st, FrameInput in) -> boost::asio::awaitable<void> {
                                // Lives in the coroutine frame, so it lasts as long as the send
                                // that uses it.
                                CancelToken never;
                                auto op = (*st)->send(std::move(in), never);
                                (void)co_await std::move(op);
                            }(*it, std::move(f)),
                            boost::asio::detached);
                    }
                    break;
                case 13:
                    if (auto it = nth_stream(); it != streams.end()) {
                        if (auto f = (**it)->try_finish(); !f) {
                            r = std::unexpected(f.error());
                        }
                    }
                    break;
                case 14:
                    if (auto it = nth_stream(); it != streams.end()) {
                        // Drops only the list's share: a read or send under way keeps the stream
                        // alive until it ends. The id stays in next_seq, so later frames can still
                        // name it.
                        streams.erase(it);
                    }
                    break;
                default: {
                    auto reg =
                        outbox.ledger().register_call(1 + byte() % 3, window(), CancelToken());
                    // A refused registration is skipped without ending the script.
                    if (reg) {
                        calls.push_back(*reg);
                        auto chunk = Envelope{.v = 1,
                                              .epoch = epoch,
                                              .id = reg->owner().channel.id(),
                                              .body = CallChunk{0, std::string(1 + byte(), 'c')}};
                        boost::asio::co_spawn(
                            io, outbox.reserved(std::move(chunk), *reg, CancelToken()),
                            boost::asio::detached);
                    }
                    break;
                }
            }
            // Moves time by 0, 100, 200 or 300 ms after every op, including one that failed.
            clock.now_ += std::chrono::milliseconds{byte() % 4 * 100};
            if (!r) {
                ended = true;
            }
        }
        // Reached after an error as well as at the script's end. Ready work runs first, then the
        // session is cancelled and the ledger retired, and the next run lets the coroutines react.
        // The handles are dropped only after that, and the last run finishes whatever their
        // release woke.
        run();
        session.cancel();
        outbox.ledger().retire();
        run();
        held.clear();
        streams.clear();
        calls.clear();
        run();
    }
    // Read after the block, so handles owned by unfinished coroutines have been released too.
    auto usage = ledger->usage();
    return usage.send_bytes == 0 && usage.receive_bytes == 0 && usage.send_channels == 0 &&
           usage.active_streams == 0 && !usage.pending;
}

}  // namespace norvo_link::testing
