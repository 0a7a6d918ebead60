/*
 * Exercises the outbox's two queues and the writer that drains them: capacity, control before
 * bulk, oversized messages, runs on a gathering carrier, failures, and answers written without
 * passing through a queue. Tests fill the queues before or after starting the writer, then steer
 * the harness's carrier log, which can hold a send, fail the nth one or accept runs. What was sent
 * is read from the log, and what the writer left behind from h.stopped. Whether something is
 * queued before or after the start decides what the writer finds, so the order of these steps
 * matters.
 */
#include "link/outbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/tests/support/link_harness.hpp"
#include "wire/body.hpp"

namespace norvo_link {
namespace {

using namespace norvo_wire;
using testing::LinkHarness;

Envelope ping(LinkHarness const& h) { return h.envelope(Ping{}); }

// A call_result of call 7 whose JSON text is exactly `bytes` long.
Envelope result_of_size(LinkHarness const& h, std::size_t bytes) {
    // The overhead is measured with an empty payload. An x needs no escaping in JSON, so each one
    // adds exactly one byte. `bytes` must be at least the overhead, because the unsigned
    // subtraction would wrap otherwise.
    auto e = h.envelope(CallResult{.payload = "", .outcome = "ok"}, 7);
    auto overhead = e.to_json().value().size();
    std::get<CallResult>(e.body).payload.assign(bytes - overhead, 'x');
    return e;
}

Envelope task_ended(LinkHarness const& h, std::uint64_t task) {
    return h.envelope(TaskEnded{.task = task});
}

// The writer holds one message outside the queue, so 16 more fit behind it and 17 are sent in the
// end. The refused one is gone: it does not turn up once the carrier is released.
TEST(Outbox, SixteenControlEnvelopesFitWhileTheWriterIsBlockedAndTheSeventeenthIsDropped) {
    LinkHarness h;
    h.log->hold = true;
    EXPECT_TRUE(h.outbox->control(ping(h)));
    h.start();  // the writer takes the first and holds on its send
    for (int i = 0; i < 16; ++i) {
        EXPECT_TRUE(h.outbox->control(ping(h))) << i;
    }
    EXPECT_FALSE(h.outbox->control(ping(h)));
    h.log->release();
    h.run();
    EXPECT_EQ(h.log->sent.size(), 17u);
}

TEST(Outbox, ControlItemsOvertakeBulkItems) {
    LinkHarness h;
    // Both are queued before the writer starts, so the order sent is the writer's choice and not
    // that of arrival.
    EXPECT_TRUE(h.outbox->try_bulk(task_ended(h, 1)));
    EXPECT_TRUE(h.outbox->control(h.envelope(Pong{})));
    h.start();
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("pong", "task_ended"));
}

// The caller is waiting for an answer, so the result is replaced rather than dropped. The
// replacement keeps the call's id and epoch, and the send still reports true.
TEST(Outbox, AnOversizedCallResultArrivesAsItsTooLargeRefusal) {
    LinkHarness h;
    h.start();
    auto big = result_of_size(h, 20'000'000);
    std::optional<bool> queued;
    h.spawn(h.outbox->bulk_unless(std::move(big), CancelToken()), queued);
    ASSERT_EQ(queued, true);
    auto texts = h.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].id, 7u);
    EXPECT_EQ(texts[0].epoch, testing::EPOCH);
    auto const& result = std::get<CallResult>(texts[0].body);
    EXPECT_EQ(result.outcome, "too_large");
    EXPECT_EQ(result.pieces, 0u);
    EXPECT_THAT(
        result.payload,
        ::testing::HasSubstr("the result is 20000000 bytes; one result may be at most 16777216"));
}

TEST(Outbox, AnOversizedCallResultUnderCreditIsRefusedTooWithoutRetiringTheLink) {
    LinkHarness h;
    h.start();
    CancelToken call;
    // The window of 65,536 is far smaller than the result. A chunk above its window retires the
    // link, but an oversized result is exchanged for its small refusal and the link stays up.
    auto reg = h.outbox->ledger().register_call(7, *WindowSize::of(65536), call).value();
    auto big = result_of_size(h, 20'000'000);
    std::optional<bool> queued;
    h.spawn(h.outbox->result_part(std::move(big), call, reg), queued);
    ASSERT_EQ(queued, true);
    auto texts = h.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(std::get<CallResult>(texts[0].body).outcome, "too_large");
    EXPECT_THAT(std::get<CallResult>(texts[0].body).payload, ::testing::HasSubstr("20000000"));
    EXPECT_FALSE(h.outbox->ledger().usage().retired);
}

TEST(Outbox, OtherOversizedMessagesAreSkippedAndTheNextIsWritten) {
    LinkHarness h;
    h.start();
    // True means the piece was queued, not that it will be written. At 17,000,000 bytes it is over
    // the limit of 16,777,216 and is skipped later, without stopping the writer.
    EXPECT_TRUE(h.outbox->try_bulk(
        h.envelope(CallResultPiece{.seq = 0, .payload = std::string(17'000'000, 'x')}, 3)));
    EXPECT_TRUE(h.outbox->try_bulk(task_ended(h, 2)));
    h.run();
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("task_ended"));
    EXPECT_FALSE(h.stopped);
}

TEST(Outbox, AFailedBulkSendComesBackFirstInUnsentFollowedByTheQueue) {
    LinkHarness h;
    // The ping overtakes the bulk queue and is send 1, so send 2, the failing one, is task 1. It
    // was taken off the queue but not delivered, so it leads the unsent list and a resend keeps
    // the order.
    h.log->fail_at = 2;
    for (std::uint64_t t = 1; t <= 4; ++t) {
        EXPECT_TRUE(h.outbox->try_bulk(task_ended(h, t)));
    }
    EXPECT_TRUE(h.outbox->control(ping(h)));
    h.start();
    ASSERT_TRUE(h.stopped);
    ASSERT_TRUE(h.stopped->error);
    EXPECT_EQ(h.stopped->error->kind, LinkErrorKind::Carrier);
    EXPECT_EQ(h.stopped->error->message(), "link: connection reset by peer");
    std::vector<std::uint64_t> tasks;
    for (auto const& e : h.stopped->unsent) {
        tasks.push_back(std::get<TaskEnded>(e.body).task);
    }
    EXPECT_THAT(tasks, ::testing::ElementsAre(1, 2, 3, 4));
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("ping"));
    EXPECT_TRUE(h.outbox->ledger().usage().retired);
}

// Gathering may change how messages are handed to the carrier, but not what is sent or in which
// order.
TEST(Outbox, MessagesReadyTogetherGoToAGatheringCarrierAsOneRunWholeAndInOrder) {
    std::vector<std::vector<std::string>> kinds;
    for (bool gather : {false, true}) {
        SCOPED_TRACE(gather ? "gathering" : "one at a time");
        LinkHarness h;
        h.log->gather = gather;
        for (std::uint64_t t = 1; t <= 3; ++t) {
            EXPECT_TRUE(h.outbox->try_bulk(task_ended(h, t)));
        }
        EXPECT_TRUE(h.outbox->control(ping(h)));
        EXPECT_TRUE(h.outbox->control(h.envelope(Pong{})));
        h.start();
        // Two control and three bulk messages are ready together and make one run of 5. The
        // carrier that takes one at a time records no runs.
        EXPECT_EQ(h.log->runs, gather ? std::vector<std::size_t>{5} : std::vector<std::size_t>{});
        std::vector<std::uint64_t> tasks;
        for (auto const& e : h.texts()) {
            if (auto const* t = std::get_if<TaskEnded>(&e.body)) {
                tasks.push_back(t->task);
            }
        }
        EXPECT_THAT(tasks, ::testing::ElementsAre(1, 2, 3));
        kinds.push_back(h.kinds());
    }
    // Index 1 is the gathering pass, since the loop goes through false first.
    EXPECT_THAT(kinds[1],
                ::testing::ElementsAre("ping", "pong", "task_ended", "task_ended", "task_ended"));
    EXPECT_EQ(kinds[0], kinds[1]);
}

TEST(Outbox, ARunEndsAtTheFirstWriteThatIsCommittedOnceSent) {
    LinkHarness h;
    h.log->gather = true;
    h.log->hold = true;
    EXPECT_TRUE(h.outbox->control(ping(h)));
    h.start();  // the writer takes the ping alone and holds on its send
    CancelToken call;
    // The chunk belongs to a call with a window, so its write must be committed before the next
    // one begins. That is what ends the run.
    auto reg = h.outbox->ledger().register_call(7, *WindowSize::of(1024), call).value();
    EXPECT_TRUE(h.outbox->try_bulk(task_ended(h, 1)));
    std::optional<bool> queued;
    h.spawn(h.outbox->reserved(h.envelope(CallChunk{.seq = 0, .payload = std::string(10, 'c')}, 7),
                               reg, call),
            queued);
    EXPECT_EQ(queued, true);
    // Queued behind the chunk, so it is ready in time for the run but has to stay out of it.
    EXPECT_TRUE(h.outbox->try_bulk(task_ended(h, 2)));
    EXPECT_TRUE(h.outbox->control(h.envelope(Pong{})));
    h.log->release();
    h.run();
    // The chunk's write is begun last in its run and committed before anything after it is
    // begun; the last message goes alone.
    EXPECT_EQ(h.log->runs, std::vector<std::size_t>{3});
    EXPECT_THAT(h.kinds(),
                ::testing::ElementsAre("ping", "pong", "task_ended", "call_chunk", "task_ended"));
    EXPECT_FALSE(h.outbox->ledger().usage().retired);
}

// What a carrier failure at each message leaves: the same whether the carrier takes runs or
// one message at a time.
TEST(Outbox, AFailureInsideARunIsReportedAsOneAtATime) {
    // The defaulted comparison covers every field, so one check compares all that a failure leaves
    // behind in both modes.
    struct Outcome {
        std::vector<std::string> sent;
        std::vector<std::uint64_t> unsent;
        std::string error;
        bool retired = false;

        bool operator==(Outcome const&) const = default;
    };

    // Six messages are queued, ping, pong and four tasks, so 1 to 6 fail at each of them in turn
    // and 7 is the round without a failure.
    for (std::size_t fail_at = 1; fail_at <= 7; ++fail_at) {
        SCOPED_TRACE("failing message " + std::to_string(fail_at));
        std::vector<Outcome> outcomes;
        for (bool gather : {false, true}) {
            LinkHarness h;
            h.log->gather = gather;
            h.log->fail_at = fail_at;
            for (std::uint64_t t = 1; t <= 4; ++t) {
                EXPECT_TRUE(h.outbox->try_bulk(task_ended(h, t)));
            }
            EXPECT_TRUE(h.outbox->control(ping(h)));
            EXPECT_TRUE(h.outbox->control(h.envelope(Pong{})));
            h.start();
            // Without a failure the writer would keep waiting for more, so the session is
            // cancelled to make it stop and fill h.stopped.
            if (fail_at > 6) {
                h.session.cancel();
                h.run();
            }
            ASSERT_TRUE(h.stopped);
            Outcome o{.sent = h.kinds(), .retired = h.outbox->ledger().usage().retired};
            for (auto const& e : h.stopped->unsent) {
                o.unsent.push_back(std::get<TaskEnded>(e.body).task);
            }
            if (h.stopped->error) {
                o.error = h.stopped->error->message();
            }
            outcomes.push_back(std::move(o));
        }
        EXPECT_EQ(outcomes[0], outcomes[1]);
        if (fail_at <= 6) {
            EXPECT_EQ(outcomes[1].error, "link: connection reset by peer");
            EXPECT_EQ(outcomes[1].sent.size(), fail_at - 1);
            // Control messages do not come back, so at most the four tasks do. A failure at
            // message 5 hits the third task and leaves 7 - 5 = 2, the third and the fourth; a
            // failure at 1 leaves all 4.
            EXPECT_EQ(outcomes[1].unsent.size(), std::min<std::size_t>(4, 7 - fail_at));
        }
    }
}

// A session that ends normally stops the writer without an error. Later sends get false straight
// away instead of waiting for a slot that no writer would free.
TEST(Outbox, AfterTheWriterStoppedNothingIsQueued) {
    LinkHarness h;
    h.start();
    h.session.cancel();
    h.run();
    ASSERT_TRUE(h.stopped);
    EXPECT_FALSE(h.stopped->error);
    EXPECT_FALSE(h.outbox->control(ping(h)));
    std::optional<bool> queued;
    h.spawn(h.outbox->bulk_unless(task_ended(h, 1), CancelToken()), queued);
    EXPECT_EQ(queued, false);
}

// The writer is not started at first, so the queue stays full and the two producers can be told
// apart by how their waits end.
TEST(Outbox, AFullBulkQueueHoldsItsProducerUntilRoomOrCancellation) {
    LinkHarness h;
    for (std::uint64_t t = 0; t < BULK_CAPACITY; ++t) {
        ASSERT_TRUE(h.outbox->try_bulk(task_ended(h, t)));
    }
    EXPECT_FALSE(h.outbox->try_bulk(task_ended(h, 99)));
    CancelToken cancel;
    std::optional<bool> cancelled;
    h.spawn(h.outbox->bulk_unless(task_ended(h, 100), cancel), cancelled);
    std::optional<bool> waiting;
    h.spawn(h.outbox->bulk_unless(task_ended(h, 101), CancelToken()), waiting);
    EXPECT_FALSE(cancelled);
    EXPECT_FALSE(waiting);
    // The cancelled producer returns while the queue is still full, so its wait does not depend on
    // a slot coming free.
    cancel.cancel();
    h.run();
    EXPECT_EQ(cancelled, false);
    EXPECT_FALSE(waiting);
    h.start();
    EXPECT_EQ(waiting, true);
    auto texts = h.texts();
    // The full queue plus the one producer that kept waiting. Task 100 was cancelled and task 99
    // refused, so 101 comes last.
    ASSERT_EQ(texts.size(), BULK_CAPACITY + 1);
    EXPECT_EQ(std::get<TaskEnded>(texts.back().body).task, 101u);
}

// The three outcomes differ: true is queued, none leaves the envelope with the caller for a
// waiting send, and false means the queue is closed and waiting would not help.
TEST(Outbox, AtOnceQueuesOnlyWhatNeedsNoWaitAndLeavesTheRestAsItWas) {
    LinkHarness h;
    CancelToken live;
    auto first = task_ended(h, 1);
    EXPECT_EQ(h.outbox->bulk_at_once(first, live), true);
    // A cancelled producer is left to the waiting send, even with a slot free.
    CancelToken cancelled;
    cancelled.cancel();
    auto kept = task_ended(h, 2);
    EXPECT_EQ(h.outbox->bulk_at_once(kept, cancelled), std::nullopt);
    EXPECT_EQ(std::get<TaskEnded>(kept.body).task, 2u);
    // Tasks 3 to BULK_CAPACITY + 1 are BULK_CAPACITY - 1 messages, which fill the queue together
    // with task 1. Task 2 was not queued and takes no slot.
    for (std::uint64_t t = 3; t < BULK_CAPACITY + 2; ++t) {
        ASSERT_TRUE(h.outbox->try_bulk(task_ended(h, t)));
    }
    // Full: nothing is queued and the envelope is still whole for the waiting send.
    auto waits = task_ended(h, 100);
    EXPECT_EQ(h.outbox->bulk_at_once(waits, live), std::nullopt);
    EXPECT_EQ(std::get<TaskEnded>(waits.body).task, 100u);
    std::optional<bool> queued;
    h.spawn(h.outbox->bulk_unless(std::move(waits), live), queued);
    EXPECT_FALSE(queued);
    h.start();
    EXPECT_EQ(queued, true);
    auto texts = h.texts();
    ASSERT_EQ(texts.size(), BULK_CAPACITY + 1);
    EXPECT_EQ(std::get<TaskEnded>(texts.front().body).task, 1u);
    EXPECT_EQ(std::get<TaskEnded>(texts.back().body).task, 100u);
    // Once the writer has stopped, the queue is closed.
    h.session.cancel();
    h.run();
    auto late = task_ended(h, 101);
    EXPECT_EQ(h.outbox->bulk_at_once(late, live), false);
}

Envelope answer_of(LinkHarness const& h, std::uint64_t id) {
    return h.envelope(CallResult{.payload = "{}", .outcome = "ok"}, id);
}

TEST(Outbox, AnAnswerWhileTheWriterIdlesIsWrittenInItsPlaceAndWhatComesMeanwhileWaitsBehindIt) {
    LinkHarness h;
    h.start();
    // Set after the start, when the writer is already idle, so that the first send to be held is
    // the answer's own.
    h.log->hold = true;
    auto answer = answer_of(h, 7);
    // The outer optional says whether the send has returned, the inner one what it returned. An
    // inner none means that the answer was left to the caller.
    std::optional<std::optional<bool>> written;
    h.spawn(h.outbox->answer_at_once(answer, CancelToken()), written);
    // The answer's own write is under way: it completes only once the carrier took it.
    EXPECT_EQ(h.log->attempts, 1u);
    EXPECT_FALSE(written);
    // Control overtakes queued bulk messages but not a write under way, so the ping comes after
    // the answer and before the task.
    EXPECT_TRUE(h.outbox->control(ping(h)));
    EXPECT_TRUE(h.outbox->try_bulk(task_ended(h, 1)));
    h.run();
    // Still one attempt: the writer must not start a send of its own while the answer is with the
    // carrier.
    EXPECT_EQ(h.log->attempts, 1u);
    h.log->release();
    h.run();
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, true);
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("call_result", "ping", "task_ended"));
    EXPECT_FALSE(h.stopped);
}

TEST(Outbox, AnAnswerAfterQueuedMessagesOrBehindAWriteUnderWayIsQueuedBehindThem) {
    // Queued just before, in the same turn: the writer has been woken and has not run yet.
    {
        LinkHarness h;
        h.start();
        // Queueing and answering in one coroutine leaves the writer no chance to run in between.
        // The lambda is a named local because its coroutine reaches the captures through the
        // lambda object, which must outlive it.
        auto queue_then_answer = [&]() -> boost::asio::awaitable<std::optional<bool>> {
            EXPECT_TRUE(h.outbox->try_bulk(task_ended(h, 1)));
            auto answer = answer_of(h, 7);
            co_return co_await h.outbox->answer_at_once(answer, CancelToken());
        };
        std::optional<std::optional<bool>> queued;
        h.spawn(queue_then_answer(), queued);
        ASSERT_TRUE(queued);
        EXPECT_EQ(*queued, true);
        EXPECT_THAT(h.kinds(), ::testing::ElementsAre("task_ended", "call_result"));
    }
    // The writer's own send is under way.
    {
        LinkHarness h;
        h.start();
        h.log->hold = true;
        EXPECT_TRUE(h.outbox->control(ping(h)));
        // Lets the writer take the ping and get stuck in its send before the answer is tried.
        h.run();
        auto answer = answer_of(h, 7);
        std::optional<std::optional<bool>> queued;
        h.spawn(h.outbox->answer_at_once(answer, CancelToken()), queued);
        ASSERT_TRUE(queued);
        EXPECT_EQ(*queued, true);  // queued, not written
        // The one attempt is the ping's, so the true above did not come from a write of the
        // answer.
        EXPECT_EQ(h.log->attempts, 1u);
        h.log->release();
        h.run();
        EXPECT_THAT(h.kinds(), ::testing::ElementsAre("ping", "call_result"));
    }
}

TEST(Outbox, AnAnswerWrittenInTheWritersPlaceThatFailsEndsTheLinkAndComesBackUnsent) {
    LinkHarness h;
    h.start();
    // The queues are empty, so the first send the carrier sees, and fails, is the answer's.
    h.log->fail_at = 1;
    auto answer = answer_of(h, 7);
    std::optional<std::optional<bool>> written;
    h.spawn(h.outbox->answer_at_once(answer, CancelToken()), written);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, false);
    // A failure in the producer's own write must end the link as one in the writer's would: the
    // writer stops with the carrier's error, the ledger is retired and the answer is among the
    // unsent.
    ASSERT_TRUE(h.stopped);
    ASSERT_TRUE(h.stopped->error);
    EXPECT_EQ(h.stopped->error->message(), "link: connection reset by peer");
    ASSERT_EQ(h.stopped->unsent.size(), 1u);
    EXPECT_EQ(h.stopped->unsent[0].id, 7u);
    EXPECT_TRUE(h.outbox->ledger().usage().retired);
    EXPECT_TRUE(h.log->sent.empty());
}

TEST(Outbox, TheSessionsEndAbandonsAnAnswerWrittenInTheWritersPlaceWithoutAnError) {
    LinkHarness h;
    h.start();
    h.log->hold = true;
    auto answer = answer_of(h, 7);
    std::optional<std::optional<bool>> written;
    h.spawn(h.outbox->answer_at_once(answer, CancelToken()), written);
    EXPECT_FALSE(written);
    // The carrier still holds the answer, so ending the session has to break off that write. Its
    // producer gets false and the answer comes back unsent, but with no error, since nothing
    // failed.
    h.session.cancel();
    h.run();
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, false);
    ASSERT_TRUE(h.stopped);
    EXPECT_FALSE(h.stopped->error);
    ASSERT_EQ(h.stopped->unsent.size(), 1u);
    EXPECT_EQ(h.stopped->unsent[0].id, 7u);
    EXPECT_TRUE(h.stopped->send);
    EXPECT_TRUE(h.log->sent.empty());
}

TEST(Outbox, AnAnswerIsLeftToTheQueuesWhenItsProducerIsCancelledOrNoWriterRuns) {
    LinkHarness h;
    CancelToken cancelled;
    cancelled.cancel();
    auto kept = answer_of(h, 7);
    std::optional<std::optional<bool>> left;
    h.spawn(h.outbox->answer_at_once(kept, cancelled), left);
    ASSERT_TRUE(left);
    // None rather than false: the answer was neither queued nor consumed, and the caller still has
    // it whole.
    EXPECT_EQ(*left, std::nullopt);
    EXPECT_EQ(kept.id, 7u);
    // No writer yet: the answer is queued, and written once the writer starts.
    auto queued_answer = answer_of(h, 8);
    std::optional<std::optional<bool>> queued;
    h.spawn(h.outbox->answer_at_once(queued_answer, CancelToken()), queued);
    ASSERT_TRUE(queued);
    // With no writer running there is no place to write in, so true means queued here and the log
    // is still empty.
    EXPECT_EQ(*queued, true);
    EXPECT_TRUE(h.log->sent.empty());
    h.start();
    auto texts = h.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].id, 8u);
}

TEST(Outbox, OnlyTheFirstCurrentReportIsSent) {
    LinkHarness h;
    // The fence reads this shared flag; while it is true, the report is held back by its deadline
    // alone.
    auto valid = std::make_shared<std::atomic<bool>>(true);
    auto deadline = h.clock.now() + std::chrono::seconds{5};
    h.outbox->resource(Report{"first", deadline, Fence(valid)});
    // As current as the first, but the first is still waiting to be sent, so this one does not go
    // out.
    h.outbox->resource(Report{"second", deadline, Fence(valid)});
    h.start();
    ASSERT_EQ(h.log->sent.size(), 1u);
    EXPECT_EQ(std::get<std::string>(h.log->sent[0]), "first");
    // Its deadline lies one second before the clock while its fence still holds, so the deadline
    // alone keeps it back.
    h.outbox->resource(Report{"late", h.clock.now() - std::chrono::seconds{1}, Fence(valid)});
    h.run();
    auto stale = std::make_shared<std::atomic<bool>>(false);
    // The reverse case: the deadline is still 5 seconds ahead of the start, but the flag behind
    // the fence is false.
    h.outbox->resource(Report{"fenced", deadline, Fence(stale)});
    h.run();
    EXPECT_EQ(h.log->sent.size(), 1u);
}

TEST(Frame, ACallResultWithoutAnIdentityIsSkippedRatherThanRefused) {
    Envelope big{.v = 1,
                 .epoch = 3,
                 .id = std::nullopt,
                 .body = CallResult{.payload = std::string(17'000'000, 'x')}};
    // 17,000,000 bytes are over the limit of 16,777,216, but a refusal has to carry the call's id
    // and there is none. The outcome is a success that holds no frame, so the writer can go on to
    // the next message.
    auto r = frame(big);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

}  // namespace
}  // namespace norvo_link
