/*
 * Follows streams through their whole life on a link: offer, acceptance, data under credit in both
 * directions, and the end by finish, reset, revocation or retirement. The helpers admit and claim
 * a stream and step its coroutines, while the harness plays the peer, offers a clock moved by hand
 * and records what was written. Writes can be held, which lets a test place a peer's message
 * before, during or after a write. Many cases close by checking that the ledger's pools are empty,
 * which needs both the peer's settlement and the handles dropped. A second group checks how frames
 * are encoded and how their buffers are reused per thread.
 */
#include "link/stream.hpp"

#include <algorithm>
#include <deque>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "link/tests/support/link_harness.hpp"

namespace norvo_link {
namespace {

using namespace norvo_wire;
using stream::Stream;
using testing::LinkHarness;
using NextResult = std::expected<std::optional<stream::Delivery>, LinkError>;

// Admits stream `id` for a consumer and lets the writer write the acceptance.
std::optional<Stream> accept(LinkHarness& h, std::uint64_t id, std::uint32_t offered = 131072) {
    // The harness must be started, or the acceptance is never written and the claim goes on
    // waiting.
    auto pending = h.admit(id, offered);
    EXPECT_TRUE(pending) << pending.error().message();
    // The outer optional is filled when the claim finishes; the inner one stays empty when the
    // opening ended without a stream, as after a peer's reset.
    std::optional<std::optional<Stream>> claimed;
    h.spawn(stream::claim(std::move(*pending)), claimed);
    EXPECT_TRUE(claimed);
    return claimed ? std::move(*claimed) : std::nullopt;
}

// Takes one delivery that must already be due. When the call still waits, the test is marked
// failed and the result looks like that of a stream past its end.
NextResult next(LinkHarness& h, Stream& s) {
    std::optional<NextResult> out;
    h.spawn(s.next(), out);
    EXPECT_TRUE(out) << "next() is still waiting";
    return out ? std::move(*out) : NextResult(std::nullopt);
}

// Expects a data chunk: the first star opens the result, the second the delivery. The bytes are
// copied, so they stay valid after the chunk is released.
std::vector<std::uint8_t> bytes_of(NextResult& r) {
    auto payload = std::get<stream::Data>(**r).payload();
    return {payload.begin(), payload.end()};
}

// The state of a link that owes nothing: no bytes reserved either way, no channel, no active
// stream and no pending opening.
void expect_empty(LinkHarness const& h) {
    auto u = h.outbox->ledger().usage();
    EXPECT_EQ(u.send_bytes, 0u);
    EXPECT_EQ(u.receive_bytes, 0u);
    EXPECT_EQ(u.send_channels, 0u);
    EXPECT_EQ(u.active_streams, 0u);
    EXPECT_FALSE(u.pending);
}

// Credit counts released chunks from the front without gaps and is cumulative. A small chunk is
// charged more than its size: 10 and 2000 bytes give 3024 consumed, so the first counts as 1024.
TEST(Streams, AnAcceptedStreamDeliversItsChunksAndCreditsThemInOrder) {
    LinkHarness h;
    h.start();
    auto s = accept(h, 3);
    ASSERT_TRUE(s);
    auto texts = h.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(std::get<StreamAccept>(texts[0].body).receive_window.bytes(), 131072u);
    EXPECT_FALSE(texts[0].id);

    ASSERT_TRUE(h.data(3, 0, 10));
    ASSERT_TRUE(h.data(3, 1, 2000));
    auto first = next(h, *s);
    auto second = next(h, *s);
    EXPECT_EQ(bytes_of(first).size(), 10u);
    EXPECT_EQ(bytes_of(second).size(), 2000u);
    // Resetting the delivery releases its chunk. The one before it is still held, so the consumed
    // position cannot move yet.
    second->reset();  // released before the first: no credit yet
    h.run();
    EXPECT_EQ(h.log->sent.size(), 1u);
    first->reset();
    h.run();
    texts = h.texts();
    // One credit covers both chunks, since the second had been waiting behind the first.
    ASSERT_EQ(texts.size(), 2u);
    auto const& credit = std::get<FlowCredit>(texts[1].body);
    EXPECT_EQ(credit.channel, Channel::stream(StreamId(3)));
    EXPECT_EQ(credit.consumed, 3024u);

    // The FIN takes the next sequence number after data frames 0 and 1.
    ASSERT_TRUE(h.fin(3, 2));
    auto end = next(h, *s);
    ASSERT_TRUE(end && *end);
    EXPECT_TRUE(std::holds_alternative<stream::End>(**end));
    // The end is delivered once; a later call gives an empty result instead of waiting.
    auto after = next(h, *s);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

TEST(Streams, AConsumerWaitingInNextWakesForTheNextChunk) {
    LinkHarness h;
    h.start();
    auto s = accept(h, 3);
    ASSERT_TRUE(s);
    std::optional<NextResult> out;
    h.spawn(s->next(), out);
    // Shows that the call really waits, so that the chunk below has to wake it.
    EXPECT_FALSE(out);
    ASSERT_TRUE(h.data(3, 0, 5));
    h.run();
    ASSERT_TRUE(out && *out && **out);
    EXPECT_EQ(std::get<stream::Data>(***out).payload().size(), 5u);
}

TEST(Streams, AConsumerWakesForEveryChunkAcrossWaitsAndAWaitGivenUp) {
    LinkHarness h;
    h.start();
    auto s = accept(h, 3);
    ASSERT_TRUE(s);
    std::uint64_t seq = 0;
    // Each chunk comes while the consumer waits, and is dropped before the next wait. The
    // results outlive a wait that never ends.
    std::deque<std::optional<NextResult>> results;
    // A failed ASSERT leaves only this lambda, not the test. The reference to the new element
    // stays good when more are added, as a deque does not move its elements at the back.
    auto wake_for = [&](std::size_t size) {
        auto& out = results.emplace_back();
        h.spawn(s->next(), out);
        EXPECT_FALSE(out) << "next() did not wait";
        // The sequence number grows here alone, so the wait given up later leaves no gap.
        ASSERT_TRUE(h.data(3, seq++, size));
        h.run();
        ASSERT_TRUE(out && *out && **out) << "next() did not wake for chunk " << seq;
        EXPECT_EQ(std::get<stream::Data>(***out).payload().size(), size);
        // Releases the chunk, which queues its credit before the next one comes.
        out.reset();
    };
    for (std::size_t size : {5u, 700u, 1u}) {
        wake_for(size);
    }
    // A wait given up ends without a chunk and leaves the next wait to wake as the others.
    boost::asio::cancellation_signal stop;
    bool ended = false;
    // Spawned directly because the cancellation slot has to be bound to the completion handler.
    boost::asio::co_spawn(h.io, s->next(),
                          boost::asio::bind_cancellation_slot(
                              stop.slot(), [&](std::exception_ptr, NextResult) { ended = true; }));
    h.run();
    // The wait must be under way before it is cancelled, or the signal would prove nothing.
    EXPECT_FALSE(ended);
    stop.emit(boost::asio::cancellation_type::terminal);
    h.run();
    EXPECT_TRUE(ended);
    for (std::size_t size : {9u, 64u}) {
        wake_for(size);
    }
    // Every chunk was credited once it was dropped.
    h.run();
    std::size_t credits = 0;
    for (auto const& t : h.texts()) {
        credits += std::holds_alternative<FlowCredit>(t.body) ? 1 : 0;
    }
    // Three chunks before the abandoned wait and two after it. Each was released before the next
    // came, so no credit covers two of them.
    EXPECT_EQ(credits, 5u);
}

TEST(Streams, FramesArrivingWhileTheAcceptanceIsWrittenAreDeliveredFirst) {
    LinkHarness h;
    // With the write held, the acceptance has been handed to the carrier but is not complete. Data
    // in that gap is legitimate, as the peer may already have seen the acceptance.
    h.log->hold = true;
    h.start();
    auto pending = h.admit(3, 131072);
    ASSERT_TRUE(pending);
    std::optional<std::optional<Stream>> claimed;
    h.spawn(stream::claim(std::move(*pending)), claimed);
    ASSERT_TRUE(h.data(3, 0, 7));
    h.log->release();
    h.run();
    ASSERT_TRUE(claimed && *claimed);
    auto first = next(h, **claimed);
    EXPECT_EQ(bytes_of(first).size(), 7u);
}

// A data frame whose payload differs in every byte, so that a payload cut at the wrong place
// shows.
std::vector<std::uint8_t> data_message(std::uint64_t stream, std::uint64_t seq, std::size_t size) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Steps of 7 repeat only after 256 bytes, and the sequence number shifts the pattern:
        // frame 1 begins 1, 8, 15.
        payload[i] = static_cast<std::uint8_t>(i * 7 + seq);
    }
    return frame::Header{frame::KIND_DATA, 1, stream, seq}.encode(payload);
}

std::vector<std::uint8_t> payload_of(std::vector<std::uint8_t> const& message) {
    return {message.begin() + frame::HEADER_BYTES, message.end()};
}

// What one run of received messages gave: each message's outcome, the chunks delivered, and
// the texts written.
struct Received {
    // Holds "ok" or the error's text, so that failures are compared word for word too.
    std::vector<std::string> outcomes;
    std::vector<std::vector<std::uint8_t>> chunks;
    std::vector<std::string> texts;
    // Lets two runs be compared as a whole: a difference in outcome, payload or written text fails
    // alike.
    bool operator==(Received const&) const = default;
};

// Plays the messages to stream 3 on a fresh link, either moving each vector in or passing a view
// of it. The first `early` messages arrive while the acceptance is being written, the rest after
// it.
Received receive_all(bool hand_over, std::vector<std::vector<std::uint8_t>> const& messages,
                     std::size_t early) {
    LinkHarness h;
    h.log->hold = true;
    h.start();
    Received out;
    // Taken by value, so that the overload which keeps the vector can have it and the case's own
    // messages remain for the other run.
    auto take = [&](std::vector<std::uint8_t> message) {
        auto r = hand_over ? h.outbox->receive_binary(std::move(message))
                           : h.outbox->receive_binary(std::span<std::uint8_t const>(message));
        out.outcomes.push_back(r ? "ok" : r.error().message());
    };
    auto pending = h.admit(3, 131072);
    EXPECT_TRUE(pending);
    std::optional<std::optional<Stream>> claimed;
    h.spawn(stream::claim(std::move(*pending)), claimed);
    for (std::size_t i = 0; i < early && i < messages.size(); ++i) {
        take(messages[i]);
    }
    h.log->release();
    h.run();
    EXPECT_TRUE(claimed && *claimed);
    for (std::size_t i = early; i < messages.size(); ++i) {
        take(messages[i]);
    }
    std::optional<NextResult> got;
    for (;;) {
        // Releases the former result and makes an empty one mean that this call is waiting.
        got.reset();
        h.spawn((*claimed)->next(), got);
        if (!got) {
            // Nothing more comes: ending the link ends the wait while the stream is here.
            h.outbox->ledger().retire();
            // Lets the wait finish while the stream and the result it writes to still exist.
            h.run();
            break;
        }
        // Stops on an error or on the empty result that follows the end.
        if (!*got || !**got) {
            break;
        }
        if (auto* d = std::get_if<stream::Data>(&***got)) {
            out.chunks.emplace_back(d->payload().begin(), d->payload().end());
        } else {
            // The end is recorded as an empty chunk, so three data frames and a FIN give four
            // entries.
            out.chunks.push_back({});  // the end
        }
        got.reset();  // released: its credit is queued
        h.run();
    }
    for (auto const& f : h.log->sent) {
        if (auto const* t = std::get_if<std::string>(&f)) {
            out.texts.push_back(*t);
        }
    }
    return out;
}

TEST(Streams, AMessageHandedOverIsReceivedAsACopiedOneIs) {
    struct Case {
        std::string name;
        std::vector<std::vector<std::uint8_t>> messages;
        std::size_t early;  // taken while the acceptance is being written
    };

    auto fin = frame::Header{frame::KIND_FIN, 1, 3, 3}.encode({});
    // One byte over 65536, the size of the largest chunk that the first case expects to pass.
    auto too_big =
        frame::Header{frame::KIND_DATA, 1, 3, 0}.encode(std::vector<std::uint8_t>(65537));
    std::vector<Case> cases{
        {"EarlyAndLaterChunksAndTheEnd",
         {data_message(3, 0, 7), data_message(3, 1, 65536), data_message(3, 2, 1), fin},
         1},
        {"AFrameOfAnotherStream", {data_message(3, 0, 100), data_message(9, 0, 100)}, 0},
        {"AnOversizedFrame", {too_big}, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto copied = receive_all(false, c.messages, c.early);
        auto handed = receive_all(true, c.messages, c.early);
        // The main check: both ways agree in each outcome, chunk and text. The checks after it
        // keep the two from agreeing on a wrong result.
        EXPECT_EQ(handed, copied);
        if (c.name == "EarlyAndLaterChunksAndTheEnd") {
            ASSERT_EQ(handed.chunks.size(), 4u);
            for (std::size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(handed.chunks[i], payload_of(c.messages[i]));
            }
            EXPECT_THAT(handed.outcomes, ::testing::Each(std::string("ok")));
        } else {
            // The spoiled message comes last in these cases, so its error is the last outcome.
            EXPECT_NE(handed.outcomes.back(), "ok");
        }
    }
}

TEST(Streams, AFrameBeforeTheAcceptanceIsWrittenEndsTheLink) {
    LinkHarness h;
    // The harness is not started, so the acceptance is still queued. The peer cannot know of it,
    // and data for the stream is a violation.
    auto pending = h.admit(3, 131072);
    ASSERT_TRUE(pending);
    EXPECT_EQ(h.data(3, 0, 7).error().message(),
              "protocol: unexpected opening write or acceptance state");
}

TEST(Streams, APeerResetDuringTheAcceptanceIsAcknowledgedAndNothingIsHandedOver) {
    LinkHarness h;
    h.log->hold = true;
    h.start();
    auto pending = h.admit(3, 131072);
    ASSERT_TRUE(pending);
    std::optional<std::optional<Stream>> claimed;
    h.spawn(stream::claim(std::move(*pending)), claimed);
    auto at = h.clock.now();
    ASSERT_TRUE(h.reset(3, ResetCode::Cancelled));
    // The time to settle runs from the arrival of the peer's reset, even though the
    // acknowledgement has to wait behind the held write.
    EXPECT_EQ(h.outbox->ledger().next_reset_deadline(), at + std::chrono::seconds{15});
    h.log->release();
    h.run();
    ASSERT_TRUE(claimed);
    // The claim ends, but without a stream.
    EXPECT_FALSE(*claimed);
    // A write already begun cannot be taken back, so the acceptance goes out and the
    // acknowledgement follows it.
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("stream_accept", "stream_reset_ack"));
    expect_empty(h);
    EXPECT_FALSE(h.outbox->ledger().next_reset_deadline());
    EXPECT_FALSE(h.outbox->ledger().usage().retired);
}

TEST(Streams, APeerResetBeforeTheAcceptanceIsWrittenReplacesItWithAnAcknowledgement) {
    LinkHarness h;
    auto pending = h.admit(3, 131072);
    ASSERT_TRUE(pending);
    // The writer has not started, so the queued acceptance can still be replaced and never reaches
    // the peer.
    ASSERT_TRUE(h.reset(3, ResetCode::Refused));
    h.start();
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("stream_reset_ack"));
    expect_empty(h);
}

TEST(Streams, AConsumerGoneBeforeTheWriteGetsARefusalInsteadOfTheAcceptance) {
    LinkHarness h;
    {
        // The pending opening dies with this block, before the writer looks at it. What is written
        // is decided at the time of the write, hence the refusal.
        auto pending = h.admit(3, 131072);
        ASSERT_TRUE(pending);
    }
    h.start();
    auto texts = h.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(std::get<StreamReset>(texts[0].body).code, ResetCode::Refused);
    expect_empty(h);
}

// Dropping the handle without finishing asks for a reset with Cancelled. Its deadline stays until
// the peer acknowledges, and only then are the pools checked to be empty.
TEST(Streams, ADroppedStreamIsResetAndReleasedOnceAcknowledged) {
    LinkHarness h;
    h.start();
    {
        auto s = accept(h, 3);
        ASSERT_TRUE(s);
    }
    h.run();
    auto texts = h.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(std::get<StreamReset>(texts[1].body).code, ResetCode::Cancelled);
    EXPECT_TRUE(h.outbox->ledger().next_reset_deadline());
    ASSERT_TRUE(h.ack(3));
    expect_empty(h);
    EXPECT_FALSE(h.outbox->ledger().next_reset_deadline());
}

// Our reset is already out when the peer's arrives. Each side's reset settles the other's, so the
// list of sent kinds ends with ours.
TEST(Streams, CrossingResetsSettleEachOtherWithoutAnAcknowledgement) {
    LinkHarness h;
    h.start();
    {
        auto s = accept(h, 3);
        ASSERT_TRUE(s);
    }
    h.run();
    ASSERT_TRUE(h.reset(3, ResetCode::Cancelled));
    h.run();
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("stream_accept", "stream_reset"));
    expect_empty(h);
}

TEST(Streams, APeerResetWakesTheReaderAndStopsTheSender) {
    LinkHarness h;
    h.start();
    // A window of 1024 holds a single small frame, since 10 bytes are charged as 1024: the first
    // send passes and the second waits for credit.
    auto s = accept(h, 3, 1024);
    ASSERT_TRUE(s);
    std::optional<NextResult> read;
    h.spawn(s->next(), read);
    std::optional<bool> sent;
    h.spawn(s->send(FrameInput{StreamId(3), 0, std::vector<std::uint8_t>(10, 1)}, CancelToken()),
            sent);
    EXPECT_EQ(sent, true);
    std::optional<bool> waiting;
    h.spawn(s->send(FrameInput{StreamId(3), 1, std::vector<std::uint8_t>(10, 1)}, CancelToken()),
            waiting);
    EXPECT_FALSE(waiting);
    ASSERT_TRUE(h.reset(3, ResetCode::Other));
    h.run();
    ASSERT_TRUE(read && !*read);
    // The reader gets an error with the reason, while the waiting send just reports false; the
    // link itself goes on.
    EXPECT_EQ(read->error().message(), "protocol: stream reset");
    EXPECT_EQ(waiting, false);
    EXPECT_FALSE(h.outbox->ledger().usage().retired);
    EXPECT_EQ(h.kinds().back(), "stream_reset_ack");
    // Data for a stream that has been reset is answered with the reset's error, not taken as data
    // for an unknown stream.
    EXPECT_EQ(h.data(3, 1, 5).error().message(), "protocol: stream reset");
}

TEST(Streams, ACreditForTheFrameBeingWrittenTakesEffectWhenItsWriteCommits) {
    LinkHarness h;
    h.start();
    auto s = accept(h, 3, 1024);
    ASSERT_TRUE(s);
    h.log->hold = true;
    std::optional<bool> first;
    h.spawn(s->send(FrameInput{StreamId(3), 0, std::vector<std::uint8_t>(10, 1)}, CancelToken()),
            first);
    EXPECT_EQ(first, true);  // queued, and now being written
    // The credit covers exactly the one frame, charged 1024, whose write is still held. It is
    // accepted now, but frees the window only when the write commits.
    ASSERT_TRUE(h.credit(Channel::stream(StreamId(3)), 1024));
    std::optional<bool> second;
    h.spawn(s->send(FrameInput{StreamId(3), 1, std::vector<std::uint8_t>(10, 1)}, CancelToken()),
            second);
    EXPECT_FALSE(second);  // the credit waits for the write
    h.log->release();
    h.run();
    // The release commits the first write, which applies the credit and lets the second frame go.
    EXPECT_EQ(second, true);
    EXPECT_EQ(h.binaries().size(), 2u);
    EXPECT_FALSE(h.outbox->ledger().usage().retired);
}

// A repeated reset from the peer is tolerated, and the list of sent kinds shows that one
// acknowledgement is enough.
TEST(Streams, ASecondPeerResetQueuesNothingMore) {
    LinkHarness h;
    h.start();
    auto s = accept(h, 3);
    ASSERT_TRUE(s);
    ASSERT_TRUE(h.reset(3, ResetCode::Cancelled));
    h.run();
    ASSERT_TRUE(h.reset(3, ResetCode::Cancelled));
    h.run();
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("stream_accept", "stream_reset_ack"));
    // The stream's handle outlived the reset, so the pools are looked at only after it is dropped.
    s.reset();
    h.run();
    expect_empty(h);
}

TEST(Streams, CancellingASendResetsTheStream) {
    LinkHarness h;
    h.start();
    auto s = accept(h, 3, 1024);
    ASSERT_TRUE(s);
    std::optional<bool> first;
    // Uses up the whole window, so that the next send is still waiting when its token is
    // cancelled.
    h.spawn(s->send(FrameInput{StreamId(3), 0, std::vector<std::uint8_t>(10, 1)}, CancelToken()),
            first);
    CancelToken cancel;
    std::optional<bool> second;
    h.spawn(s->send(FrameInput{StreamId(3), 1, std::vector<std::uint8_t>(10, 1)}, cancel), second);
    cancel.cancel();
    h.run();
    // A send given up would leave a hole in the sequence, and the stream is reset with it; the
    // link stays in use.
    EXPECT_EQ(second, false);
    auto texts = h.texts();
    EXPECT_EQ(std::get<StreamReset>(texts.back().body).code, ResetCode::Cancelled);
    EXPECT_FALSE(h.outbox->ledger().usage().retired);
}

TEST(Streams, RevocationResetsEveryStreamOnce) {
    LinkHarness h;
    h.start();
    auto a = accept(h, 3);
    auto b = accept(h, 4);
    ASSERT_TRUE(a && b);
    auto at = h.clock.now();
    // Moves the clock after the acceptances, so the deadline below shows that the fifteen seconds
    // run from the revocation.
    h.clock.advance(std::chrono::seconds{2});
    ASSERT_TRUE(h.outbox->revoke_streams());
    h.run();
    EXPECT_EQ(h.outbox->ledger().next_reset_deadline(),
              at + std::chrono::seconds{2} + std::chrono::seconds{15});
    // Both streams already have their reset, so revoking again must succeed and write nothing
    // more.
    ASSERT_TRUE(h.outbox->revoke_streams());
    h.run();
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("stream_accept", "stream_accept", "stream_reset",
                                                  "stream_reset"));
    EXPECT_EQ(next(h, *a).error().message(), "protocol: stream reset");
    // An offer after the revocation is refused.
    ASSERT_TRUE(h.admit(5, 1024));
    h.run();
    // The offer is answered in band, so the revocation closes the link to new streams without
    // ending it.
    EXPECT_EQ(std::get<StreamReset>(h.texts().back().body).code, ResetCode::Refused);
    ASSERT_TRUE(h.ack(3));
    ASSERT_TRUE(h.ack(4));
    // The acknowledgements settle the resets, but the handles are still held here and must go
    // before the pools are checked.
    a.reset();
    b.reset();
    h.run();
    expect_empty(h);
}

TEST(Streams, ARequestedResetMustBeSettledWithinFifteenSeconds) {
    LinkHarness h;
    h.start();
    EXPECT_FALSE(h.outbox->ledger().next_reset_deadline());
    auto s = accept(h, 3);
    ASSERT_TRUE(s);
    // The stream has lived forty seconds by now; the deadline must count from the drop of the
    // handle, not from the acceptance.
    h.clock.advance(std::chrono::seconds{40});
    auto at = h.clock.now();
    s.reset();
    h.run();
    EXPECT_EQ(h.outbox->ledger().next_reset_deadline(), at + std::chrono::seconds{15});
}

// The reset deadline's one waiter is woken when a deadline comes before the one it last looked
// at, and by no other change of the ledger.
TEST(Streams, TheResetDeadlinesWaiterWakesOnlyForAnEarlierDeadline) {
    LinkHarness h;
    h.start();
    int wakes = 0;
    auto wake = Wake::make(h.io.get_executor());
    auto watch = h.outbox->ledger().subscribe_reset_deadline(wake);
    boost::asio::co_spawn(
        h.io,
        [](WakePtr w, int& n) -> boost::asio::awaitable<void> {
            // Loops for good and counts each wake. The detached coroutine is left suspended at the
            // end and goes with the context.
            for (;;) {
                co_await w->wait();
                ++n;
            }
        }(wake, wakes),
        boost::asio::detached);
    // Brings the waiter to its first wait, so that a wake from here on is counted.
    h.run();
    auto& ledger = h.outbox->ledger();
    auto a = accept(h, 3);
    auto b = accept(h, 4);
    ASSERT_TRUE(a && b);
    // Announces a general change of the ledger, which wakes other waiters but must not wake this
    // one.
    ledger.changed();
    h.run();
    EXPECT_EQ(wakes, 0) << "no deadline yet";

    auto first = h.clock.now();
    a.reset();
    h.run();
    // Call this moment T. The deadline is T+15, and none existed before, so the waiter must look
    // again.
    EXPECT_EQ(wakes, 1) << "a deadline where there was none";
    EXPECT_EQ(ledger.next_reset_deadline(), first + std::chrono::seconds{15});

    h.clock.advance(std::chrono::seconds{5});
    // This reset falls due at T+20, behind the T+15 the waiter already knows, so waking it would
    // be useless.
    b.reset();
    h.run();
    EXPECT_EQ(wakes, 1) << "a deadline after the one looked at";
    ASSERT_TRUE(h.ack(3));
    h.run();
    EXPECT_EQ(wakes, 1) << "the earliest deadline gone, the next one later";
    // With stream 3 settled, T+20 is next. The waiter still looks at T+15 in time and finds the
    // later deadline then.
    EXPECT_EQ(ledger.next_reset_deadline(), first + std::chrono::seconds{20});
    ASSERT_TRUE(h.ack(4));
    h.run();
    EXPECT_EQ(wakes, 1) << "every deadline gone";
    EXPECT_FALSE(ledger.next_reset_deadline());

    // The clock stands at T+65 afterwards, so the next reset is due at T+80.
    h.clock.advance(std::chrono::seconds{60});
    auto c = accept(h, 5);
    ASSERT_TRUE(c);
    c.reset();
    h.run();
    EXPECT_EQ(wakes, 2) << "a later deadline than any before, where the waiter saw none";
    EXPECT_EQ(ledger.next_reset_deadline(), first + std::chrono::seconds{80});
}

// Stream 3, accepted with a window of 128 KiB and its request ended, answered with `first`,
// `second` and its end, each of which the window takes at once.
std::optional<Stream> answered(LinkHarness& h, FrameInput first, FrameInput second) {
    h.start();
    auto s = accept(h, 3, 131072);
    // A FIN with sequence 0 ends the request with no data frame before it.
    if (!s || !h.fin(3, 0)) {
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // by hand.
        ADD_FAILURE() << "stream 3 was not accepted and ended";
        return std::nullopt;
    }
    auto end = next(h, *s);
    EXPECT_TRUE(end && *end && std::holds_alternative<stream::End>(**end));
    std::optional<bool> a;
    std::optional<bool> b;
    std::optional<bool> fin;
    h.spawn(s->send(std::move(first), CancelToken()), a);
    h.spawn(s->send(std::move(second), CancelToken()), b);
    // An input without data is the FIN; it takes sequence 2, behind the two data frames.
    h.spawn(s->send(FrameInput{StreamId(3), 2, std::nullopt}, CancelToken()), fin);
    EXPECT_EQ(a, true);
    EXPECT_EQ(b, true);
    EXPECT_EQ(fin, true);
    return s;
}

// The two payloads add up to 65536 + 4464 = 70000 bytes, and the stream may finish only when the
// peer has credited them all.
TEST(Streams, AnAnswerIsSentUnderCreditAndTheStreamFinishesCleanly) {
    LinkHarness h;
    auto s = answered(h, FrameInput{StreamId(3), 0, std::vector<std::uint8_t>(65536, 1)},
                      FrameInput{StreamId(3), 1, std::vector<std::uint8_t>(4464, 2)});
    ASSERT_TRUE(s);
    auto frames = h.binaries();
    ASSERT_EQ(frames.size(), 3u);
    // Each frame is the 18-byte header with its payload behind it; a FIN is the header alone.
    EXPECT_EQ(frames[0].size(), 18u + 65536u);
    EXPECT_EQ(frames[2].size(), 18u);
    EXPECT_EQ(s->try_finish().value(), false);
    // Credit is the total consumed so far, so 65536 returns the first frame and 70000 the second
    // as well.
    ASSERT_TRUE(h.credit(Channel::stream(StreamId(3)), 65536));
    EXPECT_EQ(s->try_finish().value(), false);
    ASSERT_TRUE(h.credit(Channel::stream(StreamId(3)), 70000));
    EXPECT_EQ(s->try_finish().value(), true);
    // Asking again after the finish is harmless and gives the same answer.
    EXPECT_EQ(s->try_finish().value(), true);
    h.run();
    EXPECT_EQ(std::get<StreamReset>(h.texts().back().body).code, ResetCode::Finished);
    ASSERT_TRUE(h.ack(3));
    s.reset();
    h.run();
    expect_empty(h);
    EXPECT_FALSE(h.outbox->ledger().usage().retired);
}

// A payload of `size` bytes made as a sender may make it: a vector of its own size, one with
// spare capacity behind it, or bytes from frame_bytes with the header's room in front.
enum class Made { Exact, Spare, Room };

FrameInput made_input(Made made, std::uint64_t stream, std::uint64_t seq, std::size_t size) {
    std::vector<std::uint8_t> payload(size);
    for (std::size_t i = 0; i < size; ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 13 + seq);
    }
    FrameInput in{StreamId(stream), seq, std::nullopt};
    if (made == Made::Exact) {
        in.data = std::move(payload);
    } else if (made == Made::Spare) {
        std::vector<std::uint8_t> spare;
        spare.reserve(size + frame::HEADER_BYTES);
        // Filling the vector after the reservation keeps the capacity, so room for a header stays
        // free behind the payload.
        spare.assign(payload.begin(), payload.end());
        in.data = std::move(spare);
    } else {
        auto room = frame_bytes(size);
        // The payload starts behind the room left for the header, which the encoder can then write
        // in place.
        std::copy(payload.begin(), payload.end(), room.begin() + frame::HEADER_BYTES);
        in.data = std::move(room);
        // Marks where the payload begins; without it the header's room would count as payload.
        in.head = frame::HEADER_BYTES;
    }
    return in;
}

// Every way of making a payload gives the message the header's own encoding gives, over sizes
// around the header's length and a whole frame, and is charged its payload's size alone.
TEST(StreamFrames, AreEncodedAlikeHoweverTheirPayloadWasMade) {
    // 17, 18 and 19 lie around the 18-byte header and 36 is twice its length, where moving bytes
    // within one buffer could overlap wrongly; 65536 is a full frame.
    std::size_t const sizes[] = {1, 17, 18, 19, 36, 4464, 65535, 65536};
    // The second identity has bits set in its upper bytes, so a field cut short or written in the
    // wrong order shows.
    std::uint64_t const ids[] = {3, 0x00ff'ff00'0000'0003};
    for (auto made : {Made::Exact, Made::Spare, Made::Room}) {
        for (auto size : sizes) {
            for (auto id : ids) {
                SCOPED_TRACE(::testing::Message() << "made " << static_cast<int>(made) << ", size "
                                                  << size << ", stream " << id);
                // The base has eight different bytes, which makes a swapped one visible.
                auto const seq = std::uint64_t{0x0102'0304'0506'0708} + size;
                auto in = made_input(made, id, seq, size);
                EXPECT_EQ(in.payload_size(), size);
                auto const expected = frame::Header{frame::KIND_DATA, 1, id, seq}.encode(
                    *made_input(Made::Exact, id, seq, size).data);
                // Encodes a copy, so that `in` is still whole when it is moved into the encoder
                // below. Both routes must give the same bytes.
                auto const copied = encode(Input(in));
                ASSERT_TRUE(copied);
                EXPECT_EQ(std::get<std::vector<std::uint8_t>>(*copied), expected);
                EXPECT_EQ(std::get<std::vector<std::uint8_t>>(encode(std::move(in))), expected);
            }
        }
    }
}

// Empties what this thread keeps of given-back frames.
void drop_kept_frames() {
    // Each call takes one kept buffer out, and a vector without capacity says that none is left.
    // Tests on the same thread share this store, so one that counts buffers must start from an
    // empty one.
    while (frame_room().capacity() > 0) {
    }
}

// Given-back room serves the next frames of this thread, the most recent first, each at the
// size asked; room of another size, past the count kept or given on another thread does not.
TEST(FrameBytes, ReuseRoomGivenBackOnTheirThreadOnly) {
    drop_kept_frames();
    // One buffer too small and one too large to be kept: both are let go instead of stored.
    for (std::size_t size : {std::size_t{64}, std::size_t{1} << 20}) {
        give_frame_bytes(std::vector<std::uint8_t>(size));
    }
    EXPECT_EQ(frame_room().capacity(), 0U);
    std::vector<std::vector<std::uint8_t>> made;
    std::vector<std::uint8_t const*> given;
    // One more than the store keeps, so that giving them back also goes past its limit.
    for (std::size_t i = 0; i < kept_frames + 1; ++i) {
        made.push_back(frame_bytes(65'536));
        EXPECT_EQ(made.back().size(), 65'536 + frame::HEADER_BYTES);
        // Moving a vector keeps its buffer, so this address recognises the same room later.
        given.push_back(made.back().data());
    }
    for (auto& bytes : made) {
        give_frame_bytes(std::move(bytes));
    }
    // Another thread keeps its own room: none of this thread's.
    std::thread([] { EXPECT_EQ(frame_room().capacity(), 0U); }).join();
    // The last one given was past the count kept.
    for (std::size_t i = kept_frames; i > 0; --i) {
        SCOPED_TRACE(i);
        auto bytes = frame_bytes(i * 1000);
        // The latest kept comes first: index kept_frames was turned away, so the loop meets
        // kept_frames - 1 and works down to 0.
        EXPECT_EQ(bytes.data(), given[i - 1]);
        EXPECT_EQ(bytes.size(), i * 1000 + frame::HEADER_BYTES);
    }
    EXPECT_EQ(frame_room().capacity(), 0U);
    auto fresh = frame_bytes(100);
    // A newly allocated frame is zero throughout, the header's room included.
    EXPECT_EQ(fresh, std::vector<std::uint8_t>(100 + frame::HEADER_BYTES));
}

// Room too small for the frame asked is left for a smaller one; grown past what it held, a
// kept room is cleared there, and what it held before stays in front.
TEST(FrameBytes, TakeOnlyRoomLargeEnoughAndClearWhatTheyGrow) {
    drop_kept_frames();
    std::vector<std::uint8_t> small(8'000, 's');
    // Trims the capacity to the size, so that this room cannot hold the large frame below.
    small.shrink_to_fit();
    auto const* small_at = small.data();
    std::vector<std::uint8_t> cut(65'554, 'c');
    // Shrinks the size but not the capacity: the vector holds 1000 bytes with room for 65554.
    cut.resize(1'000);
    auto const* cut_at = cut.data();
    give_frame_bytes(std::move(cut));
    // Given last and therefore looked at first, so the next request has to pass over it.
    give_frame_bytes(std::move(small));
    // Needs 30000 + 18 bytes, which the small room lacks, so it gets the larger one beneath.
    auto large = frame_bytes(30'000);
    EXPECT_EQ(large.data(), cut_at);
    ASSERT_EQ(large.size(), 30'000 + frame::HEADER_BYTES);
    // The old bytes stay in front, so a caller must write its payload itself and not count on
    // zeros; only the 29018 bytes grown past the old size are cleared.
    EXPECT_EQ(std::count(large.begin(), large.begin() + 1'000, 'c'), 1'000);
    EXPECT_EQ(static_cast<std::size_t>(std::count(large.begin() + 1'000, large.end(), 0)),
              large.size() - 1'000);
    // 7000 + 18 bytes fit the 8000 that were left in place.
    EXPECT_EQ(frame_bytes(7'000).data(), small_at);
    drop_kept_frames();
}

// A stream's answer needs the same credit whichever way its payloads were made.
TEST(StreamFrames, PayloadsWithRoomForTheirHeaderNeedTheCreditOfTheirPayloads) {
    for (auto made : {Made::Exact, Made::Spare, Made::Room}) {
        SCOPED_TRACE(::testing::Message() << "made " << static_cast<int>(made));
        LinkHarness h;
        // The window is the same for each way of making the payloads: if the header's room were
        // charged too, the frames' boundaries would shift and the credits below would miss them.
        auto s = answered(h, made_input(made, 3, 0, 65536), made_input(made, 3, 1, 4464));
        ASSERT_TRUE(s);
        auto frames = h.binaries();
        ASSERT_EQ(frames.size(), 3u);
        auto const first = frame::Header{frame::KIND_DATA, 1, 3, 0}.encode(
            *made_input(Made::Exact, 3, 0, 65536).data);
        auto const second = frame::Header{frame::KIND_DATA, 1, 3, 1}.encode(
            *made_input(Made::Exact, 3, 1, 4464).data);
        EXPECT_EQ(frames[0], first);
        EXPECT_EQ(frames[1], second);
        // Credit goes back at the frames' boundaries: the first frame's ends at its payload.
        ASSERT_TRUE(h.credit(Channel::stream(StreamId(3)), 65536));
        EXPECT_EQ(s->try_finish().value(), false);
        ASSERT_TRUE(h.credit(Channel::stream(StreamId(3)), 70000));
        EXPECT_EQ(s->try_finish().value(), true);
    }
}

// Waits as the gate does: looks again at every change of the ledger until the stream finished.
boost::asio::awaitable<bool> finish_on_changes(std::shared_ptr<Stream> s) {
    // Takes the stream as a shared pointer held in the coroutine's frame, so the stream outlives a
    // wait that is still under way.
    auto wake = Wake::make(co_await boost::asio::this_coro::executor);
    // Subscribed before the first look, so a change that comes after the look finds the wake
    // registered.
    auto changes = s->on_change(wake);
    for (;;) {
        auto finished = s->try_finish();
        // An error, such as a retired link, ends the wait with false instead of waiting for
        // changes that may never come.
        if (!finished) {
            co_return false;
        }
        if (*finished) {
            co_return true;
        }
        co_await wake->wait();
    }
}

TEST(Streams, AFinishWaitingOnChangesCompletesWhicheverOfThePeersLastMessagesComesLast) {
    // Both directions carry two 64 KiB frames under 128 KiB windows, and each of the peer's
    // credits arrives while the frame it covers is still being written. The finish waits on
    // ledger changes alone; the consumer takes the peer's FIN before or after it released
    // the last chunk, so the last step is the FIN or the machine's last credit.
    for (bool fin_last : {false, true}) {
        SCOPED_TRACE(fin_last ? "the FIN taken after every credit"
                              : "the FIN taken before the last credit");
        LinkHarness h;
        h.start();
        auto accepted = accept(h, 3, 131072);
        ASSERT_TRUE(accepted);
        // Shared with the finish, which may still wait when the test fails.
        auto s = std::make_shared<Stream>(std::move(*accepted));
        std::optional<bool> finished;
        h.spawn(finish_on_changes(s), finished);
        std::uint64_t sent_charge = 0;
        for (std::uint64_t seq = 0; seq < 2; ++seq) {
            h.log->hold = true;
            std::optional<bool> sent;
            h.spawn(s->send(FrameInput{StreamId(3), seq, std::vector<std::uint8_t>(65536, 1)},
                            CancelToken()),
                    sent);
            EXPECT_EQ(sent, true);
            sent_charge += 65536;
            // Credits are cumulative: 65536 for the first frame, 131072 for the second. Each comes
            // while the write it covers is held, so it takes effect only when the write commits.
            ASSERT_TRUE(h.credit(Channel::stream(StreamId(3)), sent_charge));
            h.log->release();
            h.run();
        }
        std::optional<bool> fin;
        h.spawn(s->send(FrameInput{StreamId(3), 2, std::nullopt}, CancelToken()), fin);
        EXPECT_EQ(fin, true);

        ASSERT_TRUE(h.data(3, 0, 65536));
        ASSERT_TRUE(h.data(3, 1, 65536));
        auto first = next(h, *s);
        first->reset();
        h.run();
        // Keeps the last chunk in hand; when it is released decides which of the two orders is
        // tested.
        auto second = next(h, *s);
        if (fin_last) {
            second->reset();
            h.run();
        }
        // Our side is done and credited, but the peer's FIN has not been taken yet.
        EXPECT_FALSE(finished);
        ASSERT_TRUE(h.fin(3, 2));
        auto end = next(h, *s);
        ASSERT_TRUE(end && *end && std::holds_alternative<stream::End>(**end));
        h.run();
        if (!fin_last) {
            EXPECT_FALSE(finished);  // the last chunk is still held
            second->reset();
            h.run();
        }
        // Nothing calls try_finish here; the coroutine must have been woken by the last change of
        // the ledger.
        ASSERT_EQ(finished, true);
        // The reset that finishes the stream comes behind both flow credits, so the peer learns
        // that its data was consumed before the stream closes.
        EXPECT_THAT(h.kinds(),
                    ::testing::ElementsAre("stream_accept", "data", "data", "fin", "flow_credit",
                                           "flow_credit", "stream_reset"));
        EXPECT_EQ(std::get<StreamReset>(h.texts().back().body).code, ResetCode::Finished);
        ASSERT_TRUE(h.ack(3));
        s.reset();
        h.run();
        expect_empty(h);
        EXPECT_FALSE(h.outbox->ledger().usage().retired);
    }
}

TEST(Streams, AFinBehindDataWaitingForCreditWaitsBehindIt) {
    LinkHarness h;
    // The carrier may take several messages in one write. Even so, a FIN must not be gathered
    // ahead of data that still lacks credit.
    h.log->gather = true;
    h.start();
    auto s = accept(h, 3, 1024);
    ASSERT_TRUE(s);
    std::optional<bool> first;
    std::optional<bool> second;
    std::optional<bool> fin;
    h.spawn(s->send(FrameInput{StreamId(3), 0, std::vector<std::uint8_t>(10, 1)}, CancelToken()),
            first);
    h.spawn(s->send(FrameInput{StreamId(3), 1, std::vector<std::uint8_t>(10, 2)}, CancelToken()),
            second);
    // The FIN needs no window of its own, but passing the second frame would break the sequence,
    // so it waits too.
    h.spawn(s->send(FrameInput{StreamId(3), 2, std::nullopt}, CancelToken()), fin);
    EXPECT_EQ(first, true);
    EXPECT_FALSE(second);
    EXPECT_FALSE(fin);
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("stream_accept", "data"));
    ASSERT_TRUE(h.credit(Channel::stream(StreamId(3)), 1024));
    h.run();
    EXPECT_EQ(second, true);
    EXPECT_EQ(fin, true);
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("stream_accept", "data", "data", "fin"));
    auto frames = h.binaries();
    ASSERT_EQ(frames.size(), 3u);
    // The fill byte 2 identifies the frame that had been waiting.
    EXPECT_EQ(frames[1].back(), 2);
    EXPECT_FALSE(h.outbox->ledger().usage().retired);
}

// An answer's last frames, queued together while the writer is busy: a gathering carrier gets
// the last data frame and the FIN in one write. What is sent, and what a carrier failure at each
// message leaves, is the same as one message at a time.
TEST(Streams, AFinReadyBehindTheLastDataFrameGoesInItsWriteAndFailsAsOneAtATime) {
    // What can be observed from outside, compared as a whole between the two carriers.
    struct Outcome {
        std::vector<std::string> sent;
        std::vector<std::vector<std::uint8_t>> frames;
        std::string error;
        bool retired = false;

        bool operator==(Outcome const&) const = default;
    };

    constexpr std::size_t size = 2000;
    for (std::uint64_t data_frames = 0; data_frames <= 2; ++data_frames) {
        // Messages counted from 1: the acceptance, a ping, the data frames, the FIN.
        for (std::size_t fail_at = 3; fail_at <= data_frames + 4; ++fail_at) {
            bool const fails = fail_at <= data_frames + 3;
            SCOPED_TRACE(std::to_string(data_frames) + " data frames, " +
                         (fails ? "failing message " + std::to_string(fail_at) : "no failure"));
            std::vector<Outcome> outcomes;
            for (bool gather : {false, true}) {
                LinkHarness h;
                h.log->gather = gather;
                h.start();
                auto s = accept(h, 3);
                ASSERT_TRUE(s);
                if (fails) {
                    h.log->fail_at = fail_at;
                }
                // The writer holds on the ping's send while the answer's frames are queued.
                h.log->hold = true;
                EXPECT_TRUE(h.outbox->control(h.envelope(Ping{})));
                h.run();
                // Sized once in advance, because the spawned sends write their results into its
                // elements.
                std::vector<std::optional<bool>> queued(data_frames + 1);
                for (std::uint64_t seq = 0; seq <= data_frames; ++seq) {
                    std::optional<std::vector<std::uint8_t>> data;
                    // The last round leaves the data empty, which makes its frame the FIN.
                    if (seq < data_frames) {
                        data.emplace(size, static_cast<std::uint8_t>(seq + 1));
                    }
                    h.spawn(s->send(FrameInput{StreamId(3), seq, std::move(data)}, CancelToken()),
                            queued[seq]);
                    EXPECT_EQ(queued[seq], true);
                }
                h.log->release();
                h.run();
                if (!fails) {
                    // Only the last data frame and the FIN share a write, so there is one run of 2
                    // with either one or two data frames, and none when the FIN is alone.
                    EXPECT_EQ(h.log->runs, gather && data_frames > 0 ? std::vector<std::size_t>{2}
                                                                     : std::vector<std::size_t>{});
                    // The stream still finishes once the peer took everything.
                    if (data_frames > 0) {
                        // Each frame of 2000 bytes is charged its size, so the total credited is
                        // 2000 or 4000.
                        ASSERT_TRUE(h.credit(Channel::stream(StreamId(3)), size * data_frames));
                    }
                    ASSERT_TRUE(h.fin(3, 0));
                    auto end = next(h, *s);
                    ASSERT_TRUE(end && *end && std::holds_alternative<stream::End>(**end));
                    EXPECT_EQ(s->try_finish(), true);
                    h.run();
                }
                Outcome o{.sent = h.kinds(),
                          .frames = h.binaries(),
                          .retired = h.outbox->ledger().usage().retired};
                if (h.stopped && h.stopped->error) {
                    o.error = h.stopped->error->message();
                }
                outcomes.push_back(std::move(o));
            }
            EXPECT_EQ(outcomes[0], outcomes[1]);
            auto const& o = outcomes[1];
            if (fails) {
                EXPECT_EQ(o.error, "link: connection reset by peer");
                // The messages before the failing one count as sent, even when it shared a write
                // with one of them: a failure at the FIN still leaves the data frame in front of
                // it on record.
                EXPECT_EQ(o.sent.size(), fail_at - 1);
                EXPECT_TRUE(o.retired);
            } else {
                std::vector<std::string> kinds{"stream_accept", "ping"};
                kinds.insert(kinds.end(), data_frames, "data");
                kinds.insert(kinds.end(), {"fin", "stream_reset"});
                EXPECT_EQ(o.sent, kinds);
                EXPECT_EQ(o.frames.size(), data_frames + 1);
                EXPECT_FALSE(o.retired);
            }
        }
    }
}

TEST(Streams, AFinOutOfSequenceRetiresTheLink) {
    LinkHarness h;
    h.start();
    auto s = accept(h, 3, 131072);
    ASSERT_TRUE(s);
    std::optional<bool> a;
    std::optional<bool> fin;
    h.spawn(s->send(FrameInput{StreamId(3), 0, std::vector<std::uint8_t>(100, 1)}, CancelToken()),
            a);
    // Sequence 0 was already used by the data frame, so the FIN should carry 1. The send reports
    // false and the whole link is retired, not just this stream.
    h.spawn(s->send(FrameInput{StreamId(3), 0, std::nullopt}, CancelToken()), fin);
    EXPECT_EQ(a, true);
    EXPECT_EQ(fin, false);
    EXPECT_TRUE(h.outbox->ledger().usage().retired);
}

// Retirement must reach each kind of waiter, while what the handles reserve goes back only when
// they are dropped.
TEST(Streams, RetiringWakesEveryWaiterAndDroppingTheHandlesEmptiesThePools) {
    LinkHarness h;
    h.start();
    auto s = accept(h, 3, 1024);
    ASSERT_TRUE(s);
    std::optional<NextResult> read;
    h.spawn(s->next(), read);
    std::optional<bool> first;
    std::optional<bool> waiting;
    h.spawn(s->send(FrameInput{StreamId(3), 0, std::vector<std::uint8_t>(10, 1)}, CancelToken()),
            first);
    h.spawn(s->send(FrameInput{StreamId(3), 1, std::vector<std::uint8_t>(10, 1)}, CancelToken()),
            waiting);
    CancelToken call;
    // A registered call holds room on the ledger next to the stream, so the final check covers
    // both kinds of channel.
    auto reg = h.outbox->ledger().register_call(7, *WindowSize::of(1024), call).value();
    EXPECT_FALSE(read);
    EXPECT_FALSE(waiting);
    h.session.cancel();
    h.run();
    ASSERT_TRUE(h.stopped);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->error().message(), "protocol: stream link retired");
    EXPECT_EQ(waiting, false);
    // Asking a retired link to finish gives the link's error rather than a false that would invite
    // another wait.
    EXPECT_EQ(s->try_finish().error().message(), "protocol: stream link retired");
    s.reset();
    // Assigning an empty registration drops the one held; until then the call would still count.
    reg = Registration();
    h.run();
    expect_empty(h);
}

}  // namespace
}  // namespace norvo_link
