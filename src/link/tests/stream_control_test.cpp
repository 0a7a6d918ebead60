/*
 * Plays the server's side against a link's outbox with control messages and binary frames, and
 * checks which of them end the link, which are refused with a reset and which are ignored. The
 * violations that need only a few calls sit in a table, run by one parameterised test on a fresh
 * harness that is never started, so queued messages stay queued. The other tests start the
 * harness, whose log can hold a write back, so that a message arrives exactly while another is
 * waiting or being written. What the link answered is read back from the texts it sent.
 */
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/stream.hpp"
#include "link/tests/support/link_harness.hpp"

namespace norvo_link {
namespace {

using namespace norvo_wire;
using testing::LinkHarness;

// Each violation ends the link with its exact text.
struct Violation {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    std::string name;
    // Returns the result of its last step, the one that must fail; results of earlier steps are
    // discarded on purpose.
    std::function<std::expected<void, LinkError>(LinkHarness&)> script;
    std::string text;
};

// Drops the admitted opening and keeps only success or the error, so that an admission fits a
// script's result type. The consumer's side of the opening is therefore gone when this returns.
std::expected<void, LinkError> ignore(std::expected<stream::Pending, LinkError> r) {
    if (!r) {
        return std::unexpected(r.error());
    }
    return {};
}

std::vector<Violation> const violations = {
    {"StreamAcceptFromTheServer",
     [](LinkHarness& h) {
         // Accepting is this side's answer to an offer, so it is not a message the server may
         // send.
         return h.outbox->stream_control(
             h.envelope(StreamAccept{StreamId(3), *WindowSize::of(1024)}), std::nullopt);
     },
     "protocol: unsupported stream control"},
    {"FlowCreditWithAnIdentity",
     [](LinkHarness& h) {
         // The envelope's last argument gives it an identity, here 9, which a flow credit must not
         // carry.
         return h.outbox->stream_control(h.envelope(FlowCredit{*Channel::call(3), 1024}, 9),
                                         std::nullopt);
     },
     "protocol: unsupported stream control"},
    {"OtherKind",
     [](LinkHarness& h) { return h.outbox->stream_control(h.envelope(Ping{}), std::nullopt); },
     "protocol: unsupported stream control"},
    {"AdmissionWhileTheControlQueueIsFull",
     [](LinkHarness& h) {
         for (std::size_t i = 0; i < CONTROL_CAPACITY; ++i) {
             h.outbox->control(h.envelope(Ping{}));
         }
         // An admitted opening needs its response queued. With no room for it the link ends,
         // unlike a plain refusal, which may go unanswered.
         return ignore(h.admit(3, 1024));
     },
     "protocol: stream response could not be queued"},
    {"RefusalWhileTheControlQueueIsFullStillSpendsTheOffer",
     [](LinkHarness& h) {
         for (std::size_t i = 0; i < CONTROL_CAPACITY; ++i) {
             h.outbox->control(h.envelope(Ping{}));
         }
         (void)h.open(5, 1024);
         // The first offer of 5 was refused without an answer, yet its identity is spent: offering
         // it again is a violation, full queue or not.
         return h.open(5, 1024);
     },
     "protocol: stream identity was already attempted"},
    {"OpenOfAnotherVersion",
     [](LinkHarness& h) {
         auto e = h.envelope(StreamOpen{StreamId(3), Purpose::Http, *WindowSize::of(1024)});
         // Version, epoch and identity are checked under one error text, so the three entries from
         // here differ only in the field they spoil.
         e.v = 2;
         return h.outbox->stream_control(e, std::nullopt);
     },
     "protocol: invalid stream control epoch or request identity"},
    {"OpenOfAnotherEpoch",
     [](LinkHarness& h) {
         auto e = h.envelope(StreamOpen{StreamId(3), Purpose::Http, *WindowSize::of(1024)});
         e.epoch = 4;
         return h.outbox->stream_control(e, std::nullopt);
     },
     "protocol: invalid stream control epoch or request identity"},
    {"OpenWithAnIdentity",
     [](LinkHarness& h) {
         auto e = h.envelope(StreamOpen{StreamId(3), Purpose::Http, *WindowSize::of(1024)}, 1);
         return h.outbox->stream_control(e, std::nullopt);
     },
     "protocol: invalid stream control epoch or request identity"},
    {"OffersGoingBackwardsEvenAfterARefusal",
     [](LinkHarness& h) {
         (void)h.open(5, 1024);
         // Identities must rise from offer to offer, and a refused one counts: after 5, stream 3
         // comes too late.
         return h.open(3, 1024);
     },
     "protocol: stream identity was already attempted"},
    {"ResetAboveEveryOfferedStream",
     [](LinkHarness& h) {
         (void)h.open(7, 1024);
         // Stream 9 lies above the highest offer, 7, so the reset cannot be a late one for a
         // stream already released.
         return h.reset(9, ResetCode::Cancelled);
     },
     "protocol: no matching pending open"},
    {"FinishedResetOfThePendingOpening",
     [](LinkHarness& h) {
         (void)ignore(h.admit(3, 1024));
         // Finished closes a stream that ran to its end, which an opening still waiting for its
         // acceptance has not done.
         return h.reset(3, ResetCode::Finished);
     },
     "protocol: unexpected opening write or acceptance state"},
    {"DataForAnUnknownStream", [](LinkHarness& h) { return h.data(3, 0, 10); },
     "protocol: stream frame has no admitted machine consumer"},
    {"ShortBinaryMessage",
     [](LinkHarness& h) {
         // One byte less than the 18 of a frame's header.
         std::vector<std::uint8_t> bytes(17, 3);
         return h.outbox->receive_binary(bytes);
     },
     "protocol: binary frame: shorter than header"},
    {"AckWithoutAnyStream", [](LinkHarness& h) { return h.ack(3); },
     "protocol: stream opening owner mismatch"},
};

class StreamViolationTest : public ::testing::TestWithParam<Violation> {};

TEST_P(StreamViolationTest, EndsTheLinkWithItsText) {
    LinkHarness h;
    auto r = GetParam().script(h);
    // Stops here on an unexpected success, since an error may only be read from a result that
    // holds one.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Control, StreamViolationTest, ::testing::ValuesIn(violations),
                         [](auto const& info) { return info.param.name; });

// Gives an active stream with a window of 131072 bytes, on a started harness. The outer optional
// tells whether the claim finished, the inner one whether it yielded a stream.
std::optional<stream::Stream> accepted(LinkHarness& h, std::uint64_t id) {
    auto pending = h.admit(id, 131072);
    EXPECT_TRUE(pending);
    std::optional<std::optional<stream::Stream>> claimed;
    h.spawn(stream::claim(std::move(*pending)), claimed);
    return claimed ? std::move(*claimed) : std::nullopt;
}

// Each case has its own harness because the violation ends the link it is made on.
TEST(StreamControl, ViolationsOnAnActiveStreamEndTheLink) {
    {
        LinkHarness h;
        h.start();
        auto s = accepted(h, 3);
        ASSERT_TRUE(s);
        // The stream is active and neither side has ended it, so it cannot be finished yet.
        EXPECT_EQ(h.reset(3, ResetCode::Finished).error().message(),
                  "protocol: invalid or duplicate stream disposal");
    }
    {
        LinkHarness h;
        h.start();
        auto s = accepted(h, 3);
        ASSERT_TRUE(s);
        // The writer is stuck on the ping, so the reset is queued but not begun, and an
        // acknowledgement for it cannot be genuine.
        h.log->hold = true;
        ASSERT_TRUE(h.outbox->control(h.envelope(Ping{})));
        h.run();
        s.reset();  // queues our reset behind the held ping
        h.run();
        EXPECT_EQ(h.ack(3).error().message(),
                  "protocol: reset acknowledgement has no started local request");
    }
    {
        LinkHarness h;
        h.start();
        auto s = accepted(h, 3);
        ASSERT_TRUE(s);
        // No data frame was sent on this stream, so there is no frame boundary that 1024 could
        // reach.
        EXPECT_EQ(h.credit(Channel::stream(StreamId(3)), 1024).error().message(),
                  "protocol: credit does not advance consumption to a sent frame boundary");
    }
}

TEST(StreamControl, OffersThatCannotBeTakenAreRefusedInBand) {
    LinkHarness h;
    h.start();
    ASSERT_TRUE(h.open(1, 1024));  // no consumer
    // Offered with an unknown purpose, and with an admission whose receiving half goes away at
    // once.
    ASSERT_TRUE(h.outbox->stream_control(
        h.envelope(StreamOpen{StreamId(2), Purpose::Unknown, *WindowSize::of(1024)}),
        Admission{oneshot::channel<receive::Handoff>().first, *WindowSize::of(1024)}));
    // Held writes keep the acceptance of 3 from completing, so 3 is still the pending opening when
    // 4 arrives. Its handle is kept as well, since an opening whose consumer left would be refused
    // too.
    h.log->hold = true;
    auto pending = h.admit(3, 1024);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(h.admit(4, 1024));  // another opening is pending
    h.log->release();
    h.run();
    std::vector<std::pair<std::uint64_t, ResetCode>> refusals;
    for (auto const& e : h.texts()) {
        if (auto const* r = std::get_if<StreamReset>(&e.body)) {
            refusals.emplace_back(r->stream.value(), r->code);
        }
    }
    EXPECT_THAT(refusals, ::testing::ElementsAre(::testing::Pair(1, ResetCode::Refused),
                                                 ::testing::Pair(2, ResetCode::Refused),
                                                 ::testing::Pair(4, ResetCode::Limit)));
}

// A server that acknowledges the reset refusing its offer keeps the link: the acknowledgement of
// a stream offered and never active is ignored, while one for a stream never offered, or for the
// opening still pending without any reset, ends the link.
TEST(StreamControl, AnAcknowledgedRefusalKeepsTheLink) {
    LinkHarness h;
    h.start();
    ASSERT_TRUE(h.open(1, 1024));  // no consumer: refused
    h.log->hold = true;
    auto opening = h.admit(3, 1024);
    ASSERT_TRUE(opening);
    ASSERT_TRUE(h.admit(5, 1024));  // refused with limit: 3 is still pending
    h.log->release();
    h.run();
    std::vector<std::pair<std::uint64_t, ResetCode>> refusals;
    for (auto const& e : h.texts()) {
        if (auto const* r = std::get_if<StreamReset>(&e.body)) {
            refusals.emplace_back(r->stream.value(), r->code);
        }
    }
    ASSERT_THAT(refusals, ::testing::ElementsAre(::testing::Pair(1, ResetCode::Refused),
                                                 ::testing::Pair(5, ResetCode::Limit)));
    EXPECT_TRUE(h.ack(1));
    EXPECT_TRUE(h.ack(5));
    EXPECT_TRUE(h.ack(1));  // a repeat is as late as the first
    // Stream 7 was never offered, so unlike 1 and 5 it has no refusal that could be acknowledged.
    EXPECT_EQ(h.ack(7).error().message(), "protocol: stream opening owner mismatch");

    LinkHarness pending;
    // The opening is pending and no reset was sent for it, so an acknowledgement has nothing to
    // match.
    pending.log->hold = true;
    pending.start();
    ASSERT_TRUE(pending.admit(3, 1024));
    EXPECT_EQ(pending.ack(3).error().message(), "protocol: stream opening owner mismatch");
}

// With no room on the control queue a refusal goes unanswered, yet the link goes on: the next
// offer, once there is room, is answered as usual.
TEST(StreamControl, ARefusalWithAFullControlQueueKeepsTheLink) {
    LinkHarness h;
    // Filled before the start, because a running writer would drain the queue.
    for (std::size_t i = 0; i < CONTROL_CAPACITY; ++i) {
        ASSERT_TRUE(h.outbox->control(h.envelope(Ping{})));
    }
    ASSERT_TRUE(h.open(5, 1024));
    h.start();
    ASSERT_TRUE(h.open(6, 1024));
    h.run();
    std::vector<std::uint64_t> refused;
    for (auto const& e : h.texts()) {
        if (auto const* r = std::get_if<StreamReset>(&e.body)) {
            refused.push_back(r->stream.value());
        }
    }
    // Stream 5 gets no belated answer once there is room.
    EXPECT_THAT(refused, ::testing::ElementsAre(6u));
}

// Four streams with windows of 262144 bytes use up 1,048,576 bytes of receive budget, after which
// even 1024 more are refused.
TEST(StreamControl, AnOfferAboveTheReceiveBudgetIsRefusedWithLimit) {
    LinkHarness h;
    h.start();
    std::vector<std::optional<stream::Stream>> streams;
    for (std::uint64_t id = 1; id <= 4; ++id) {
        auto pending = h.outbox->admit_stream(
            h.envelope(StreamOpen{StreamId(id), Purpose::Http, *WindowSize::of(1024)}),
            *WindowSize::of(262144));
        ASSERT_TRUE(pending);
        std::optional<std::optional<stream::Stream>> claimed;
        h.spawn(stream::claim(std::move(*pending)), claimed);
        // Each stream must be claimed before the next offer, or the limit on pending openings
        // would refuse it first.
        ASSERT_TRUE(claimed && *claimed);
        // Keeps the stream alive, and with it its share of the budget.
        streams.push_back(std::move(*claimed));
    }
    EXPECT_EQ(h.outbox->ledger().usage().receive_bytes, 1'048'576u);
    ASSERT_TRUE(h.admit(5, 1024, 1024));
    h.run();
    EXPECT_EQ(std::get<StreamReset>(h.texts().back().body).code, ResetCode::Limit);
}

// Control for a channel that is gone may simply have crossed its release, so it is ignored. The
// credits name a call and a stream unknown to this link; the reset names a stream offered and
// refused.
TEST(StreamControl, LateControlForReleasedChannelsAndOtherFrameKindsAreIgnored) {
    LinkHarness h;
    h.start();
    EXPECT_TRUE(h.credit(*Channel::call(5), 1024));
    EXPECT_TRUE(h.credit(Channel::stream(StreamId(9)), 1024));
    (void)h.open(6, 1024);
    EXPECT_TRUE(h.reset(6, ResetCode::Cancelled));
    // A well-formed frame of a kind that is not stream data, skipped without an error.
    std::vector<std::uint8_t> kind1 = frame::Header{1, 1, 0, 0}.encode({});
    EXPECT_TRUE(h.outbox->receive_binary(kind1));
    EXPECT_FALSE(h.outbox->ledger().usage().retired);
}

TEST(StreamControl, WithoutStreamsBinaryMessagesAreIgnored) {
    LinkHarness h(false);
    std::vector<std::uint8_t> bytes(3, 0);
    // Three bytes are shorter than a header and would end a link with streams; here the message is
    // not parsed as a frame. Revoking succeeds as well with nothing to revoke.
    EXPECT_TRUE(h.outbox->receive_binary(bytes));
    EXPECT_TRUE(h.outbox->revoke_streams());
}

}  // namespace
}  // namespace norvo_link
