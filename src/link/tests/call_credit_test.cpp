/*
 * Exercises how sends of one call are charged against its credit window, ordered, held back and
 * refused, and when a fault takes the whole link down. Most tests register call 7 on the harness's
 * ledger, spawn sends through the outbox and read the outcome from an optional: empty while the
 * send waits, then true or false. Two tests bypass the outbox and admit frames directly on the
 * registration to check the exact errors. The registration's lifetime matters throughout, because
 * dropping it before the call's result is written can retire the link.
 */
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "link/outbox.hpp"
#include "link/tests/support/link_harness.hpp"

namespace norvo_link {
namespace {

using namespace norvo_wire;
using testing::LinkHarness;

// The default call matches the one call_of registers; another number gives a frame that the
// registration does not cover.
Envelope chunk(LinkHarness const& h, std::uint64_t seq, std::size_t size, std::uint64_t call = 7) {
    return h.envelope(CallChunk{.seq = seq, .payload = std::string(size, 'c')}, call);
}

// `pieces` has to equal the number of result pieces admitted before this final, or the ledger
// refuses it.
Envelope result(LinkHarness const& h, std::uint32_t pieces = 0, std::uint64_t call = 7) {
    return h.envelope(CallResult{.payload = "{}", .outcome = "ok", .pieces = pieces}, call);
}

// The default window of 1,024 bytes has room for exactly one small chunk, since even 10 bytes are
// charged as 1,024.
Registration call_of(LinkHarness& h, CancelToken const& token, std::uint32_t window = 1024) {
    return h.outbox->ledger().register_call(7, *WindowSize::of(window), token).value();
}

TEST(CallCredit, ASmallChunkIsChargedAWholeKibibyteAndWaitsForCredit) {
    LinkHarness h;
    h.start();
    CancelToken call;
    auto reg = call_of(h, call);
    std::optional<bool> first;
    std::optional<bool> second;
    h.spawn(h.outbox->reserved(chunk(h, 0, 10), reg, call), first);
    // Spawn has already run the send as far as it can go, so no separate run is needed before
    // looking at the outcome.
    EXPECT_EQ(first, true);
    h.spawn(h.outbox->reserved(chunk(h, 1, 10), reg, call), second);
    // The first chunk took 1,024 of 1,024, leaving 0, so the second can be neither queued nor
    // refused yet.
    EXPECT_FALSE(second);
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("call_chunk"));
    ASSERT_TRUE(h.credit(*Channel::call(7), 1024));
    h.run();
    EXPECT_EQ(second, true);
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("call_chunk", "call_chunk"));
    EXPECT_FALSE(h.outbox->ledger().usage().retired);
}

// One faulty send: `id` and `epoch` go into the envelope, while the registration stays that of
// call 7 in the harness's epoch.
struct RefusedCase {
    std::string name;
    std::size_t chunk_bytes;
    std::uint64_t id;
    std::uint64_t epoch;
};

class RefusedSendTest : public ::testing::TestWithParam<RefusedCase> {};

// These sends could not succeed however long they waited, so they answer false at once and retire
// the link instead of waiting for credit.
TEST_P(RefusedSendTest, RetiresTheLink) {
    auto const& c = GetParam();
    LinkHarness h;
    h.start();
    CancelToken call;
    auto reg = call_of(h, call);
    auto e = chunk(h, 0, c.chunk_bytes, c.id);
    // The harness stamps its own epoch on the envelope, so the case's epoch is written over it
    // afterwards.
    e.epoch = c.epoch;
    std::optional<bool> queued;
    h.spawn(h.outbox->reserved(std::move(e), reg, call), queued);
    EXPECT_EQ(queued, false);
    EXPECT_TRUE(h.outbox->ledger().usage().retired);
    EXPECT_TRUE(h.log->sent.empty());
}

// 65,537 is one byte over 64 KiB. 2,000 is well below that but more than the 1,024 window, so even
// a fully returned window could not cover it. The last two cases have an acceptable size and
// differ in one identity field each.
INSTANTIATE_TEST_SUITE_P(Sends, RefusedSendTest,
                         ::testing::ValuesIn(std::vector<RefusedCase>{
                             {"EmptyChunk", 0, 7, testing::EPOCH},
                             {"ChunkAboveTheFrameLimit", 65'537, 7, testing::EPOCH},
                             {"ChunkAboveTheWholeWindow", 2000, 7, testing::EPOCH},
                             {"AnotherCallIdentity", 10, 8, testing::EPOCH},
                             {"AnotherEpoch", 10, 7, testing::EPOCH + 1},
                         }),
                         [](auto const& info) { return info.param.name; });

// A registration dropped after its call was cancelled costs only the channel: its bytes and its
// place are given back. The next test drops one without cancelling and loses the link.
TEST(CallCredit, AWindowedCallWhoseTokenFiredLeavesTheLinkUp) {
    LinkHarness h;
    h.start();
    CancelToken call;
    std::optional<bool> first;
    std::optional<bool> waiting;
    {
        auto reg = call_of(h, call);
        h.spawn(h.outbox->reserved(chunk(h, 0, 10), reg, call), first);
        h.spawn(h.outbox->reserved(chunk(h, 1, 10), reg, call), waiting);
        EXPECT_FALSE(waiting);
        // Cancelling and running come before the scope ends, so the waiting send has its answer
        // while the registration is still alive.
        call.cancel();
        h.run();
    }
    EXPECT_EQ(waiting, false);
    auto usage = h.outbox->ledger().usage();
    EXPECT_FALSE(usage.retired);
    EXPECT_EQ(usage.send_channels, 0u);
    EXPECT_EQ(usage.send_bytes, 0u);
}

// The peer would be left with a call that has begun and gets no result, and neither a cancellation
// nor a result explains the drop, so the link is retired.
TEST(CallCredit, AnOwnerDroppedBeforeItsResultWasWrittenRetiresTheLink) {
    LinkHarness h;
    h.start();
    CancelToken call;
    {
        auto reg = call_of(h, call);
        std::optional<bool> queued;
        h.spawn(h.outbox->reserved(chunk(h, 0, 10), reg, call), queued);
        EXPECT_EQ(queued, true);
    }
    h.run();
    EXPECT_TRUE(h.outbox->ledger().usage().retired);
}

// Here the result is written as well, so the call is complete when its owner goes and dropping the
// registration frees the channel alone.
TEST(CallCredit, AnOwnerDroppedAfterItsResultWasWrittenOnlySignalsAChange) {
    LinkHarness h;
    h.start();
    CancelToken call;
    {
        auto reg = call_of(h, call);
        std::optional<bool> a;
        std::optional<bool> b;
        h.spawn(h.outbox->reserved(chunk(h, 0, 10), reg, call), a);
        h.spawn(h.outbox->result_part(result(h), call, reg), b);
        EXPECT_EQ(a, true);
        EXPECT_EQ(b, true);
    }
    h.run();
    EXPECT_THAT(h.kinds(), ::testing::ElementsAre("call_chunk", "call_result"));
    auto usage = h.outbox->ledger().usage();
    EXPECT_FALSE(usage.retired);
    EXPECT_EQ(usage.send_channels, 0u);
    // A late credit for the finished call is ignored.
    EXPECT_TRUE(h.credit(*Channel::call(7), 1024));
}

// The writer is not started, so frames are admitted but none is written. That exposes the checks
// at admission and, at the end, the separate check when a write begins.
TEST(CallCredit, ResultPiecesAndTheFinalFollowTheirOrder) {
    LinkHarness h;
    CancelToken call;
    auto reg = call_of(h, call);
    auto admit = [&](Envelope e) {
        return reg.admit(Input(std::move(e)), reg.owner().permits.try_acquire().second);
    };
    ASSERT_TRUE(admit(chunk(h, 0, 10)));
    // The first chunk used up the window. This refusal does not use up the sequence number or harm
    // the channel, as the admissions after it show.
    EXPECT_EQ(admit(chunk(h, 1, 10)).error().message(), "insufficient channel credit");
    // The piece is admitted with no credit left, so result pieces are not charged to the call's
    // window.
    auto piece = admit(h.envelope(CallResultPiece{.seq = 0, .payload = "a"}, 7));
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->kind, 1);
    // The same chunk now fails for its order and no longer for its credit: once a piece is
    // admitted, no further chunk may follow.
    EXPECT_EQ(admit(chunk(h, 1, 10)).error().message(),
              "frame is not the next frame of the exact channel");
    // One piece was admitted, so a final that announces 2 is refused and the one that announces 1
    // is taken. The refused attempt leaves the channel ready for the right one.
    EXPECT_EQ(admit(result(h, 2)).error().message(),
              "frame is not the next frame of the exact channel");
    auto final = admit(result(h, 1));
    ASSERT_TRUE(final);
    // The final may not be written while the chunk before it is uncommitted.
    send::Receipt receipt(std::move(*final));
    EXPECT_EQ(receipt.begin().error().message(),
              "frame is not the next frame of the exact channel");
    h.outbox->ledger().retire();
}

// The window of 4,096 holds both charges of 1,024 at once, so whatever stops the second write is
// order, not credit.
TEST(CallCredit, TwoWritesOfOneChannelCannotBeginTogether) {
    LinkHarness h;
    CancelToken call;
    auto reg = call_of(h, call, 4096);
    auto admit = [&](Envelope e) {
        return reg.admit(Input(std::move(e)), reg.owner().permits.try_acquire().second);
    };
    send::Receipt a(admit(chunk(h, 0, 10)).value());
    send::Receipt b(admit(chunk(h, 1, 10)).value());
    // Before `a` begins, `b` fails for not being next in the queue; after it, for the write under
    // way. Only the commit of `a` clears the way.
    EXPECT_EQ(b.begin().error().message(), "write boundary does not match the next queued frame");
    ASSERT_TRUE(a.begin());
    EXPECT_EQ(b.begin().error().message(), "a write is already in progress");
    ASSERT_TRUE(std::move(a).commit());
    ASSERT_TRUE(b.begin());
    ASSERT_TRUE(std::move(b).commit());
    EXPECT_FALSE(h.outbox->ledger().usage().retired);
    h.outbox->ledger().retire();
}

// A later send that would fit must not pass an earlier one that waits, or the chunks would leave
// out of sequence.
TEST(CallCredit, SendsOfOneOwnerAreQueuedInTheOrderTheyStarted) {
    LinkHarness h;
    h.start();
    CancelToken call;
    auto reg = call_of(h, call, 2048);
    std::optional<bool> first;
    std::optional<bool> a;
    std::optional<bool> b;
    h.spawn(h.outbox->reserved(chunk(h, 0, 10), reg, call), first);
    h.spawn(h.outbox->reserved(chunk(h, 1, 1500), reg, call), a);  // needs 1,500: waits
    h.spawn(h.outbox->reserved(chunk(h, 2, 10), reg, call), b);    // 1,024 would fit now
    EXPECT_EQ(first, true);
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
    // The window has 1,024 left, and this credit makes it 2,048. The second send takes 1,500 of
    // that, and the remaining 548 are too few for the third, which needs 1,024.
    ASSERT_TRUE(h.credit(*Channel::call(7), 1024));
    h.run();
    EXPECT_EQ(a, true);
    EXPECT_FALSE(b);
    // 2,524 is the sum of the first two charges, 1,024 and 1,500.
    ASSERT_TRUE(h.credit(*Channel::call(7), 2524));
    h.run();
    EXPECT_EQ(b, true);
    std::vector<std::uint64_t> seqs;
    for (auto const& e : h.texts()) {
        seqs.push_back(std::get<CallChunk>(e.body).seq);
    }
    EXPECT_THAT(seqs, ::testing::ElementsAre(0, 1, 2));
}

// What holds a reserved send back, and how it is let go.
struct Blocker {
    // Both functions capture the test's locals by reference, so they may be called only inside the
    // test that made them.
    std::function<void()> hold;
    std::function<void()> release;
};

// The things a reserved send must obtain before it is queued: the owner's write turn, channel
// credit, one of the owner's permits and a slot in the bulk queue.
enum class Held { Turn, Credit, Permit, Slot };

struct WaitCase {
    std::string name;
    Held held;
    bool cancel;  // ended by the call's cancellation instead of the release
};

class ReservedWaitTest : public ::testing::TestWithParam<WaitCase> {};

// A send that finds one step taken waits there, goes on once it frees, and gives way to the
// call's cancellation while it waits, as a send that had to wait at every step would.
TEST_P(ReservedWaitTest, WaitsAtTheStepThatIsTakenUntilItFreesOrTheCallEnds) {
    auto const& c = GetParam();
    LinkHarness h;
    CancelToken call;
    auto reg = call_of(h, call, 2048);
    // The ticket and the permits live until the test ends, so in the cancelled cases the step
    // stays taken and only the cancellation can end the wait.
    AsyncMutex::Ticket turn;
    std::vector<Semaphore::Permit> permits;
    Blocker b;
    switch (c.held) {
        case Held::Turn:
            b = {[&] { turn = reg.owner().write_turn.try_lock(); }, [&] { turn.release(); }};
            break;
        // A chunk of 2,000 out of 2,048 leaves 48, less than the 1,024 the tested send needs.
        case Held::Credit:
            b = {[&] {
                     std::optional<bool> first;
                     h.spawn(h.outbox->reserved(chunk(h, 0, 2000), reg, call), first);
                     ASSERT_EQ(first, true);
                 },
                 [&] { ASSERT_TRUE(h.credit(*Channel::call(7), 2000)); }};
            break;
        // Every permit is taken but only one is given back, which is all that a single send needs.
        case Held::Permit:
            b = {[&] {
                     while (reg.owner().permits.available() > 0) {
                         permits.push_back(reg.owner().permits.try_acquire().second);
                     }
                 },
                 [&] { permits.pop_back(); }};
            break;
        case Held::Slot:
            b = {[&] {
                     // Without a running writer nothing leaves the queue, so try_bulk ends the
                     // loop by returning false once the queue is full.
                     while (h.outbox->try_bulk(h.envelope(norvo_wire::Ping{}))) {
                     }
                 },
                 [&] {}};  // the writer's start drains the queue
            break;
    }
    // A writer started now would empty the queue as it is being filled, so the slot cases start it
    // later.
    if (c.held != Held::Slot) {
        h.start();
    }
    b.hold();
    // An ASSERT inside a lambda returns from the lambda only, so the test has to check for the
    // failure and stop itself.
    ASSERT_FALSE(HasFatalFailure());
    // In the credit cases the blocking chunk has already used sequence number 0.
    std::uint64_t const seq = c.held == Held::Credit ? 1 : 0;
    std::optional<bool> queued;
    h.spawn(h.outbox->reserved(chunk(h, seq, 10), reg, call), queued);
    h.run();
    EXPECT_FALSE(queued);
    if (c.cancel) {
        call.cancel();
    } else {
        b.release();
        ASSERT_FALSE(HasFatalFailure());
    }
    // In the cancelled case the cancellation is already in place when the writer starts to free
    // slots, and the send must still end with false.
    if (c.held == Held::Slot) {
        h.start();
    }
    h.run();
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, !c.cancel);
    std::vector<std::uint64_t> seqs;
    for (auto const& e : h.texts()) {
        // The pings that filled the queue are also written in the slot cases; only the chunks are
        // compared.
        if (auto const* chunk = std::get_if<CallChunk>(&e.body)) {
            seqs.push_back(chunk->seq);
        }
    }
    std::vector<std::uint64_t> want;
    // The chunk that used up the credit was queued before the wait, so it is written whether or
    // not the tested send is cancelled.
    if (c.held == Held::Credit) {
        want.push_back(0);
    }
    if (!c.cancel) {
        want.push_back(seq);
    }
    EXPECT_EQ(seqs, want);
    EXPECT_FALSE(h.outbox->ledger().usage().retired);
}

INSTANTIATE_TEST_SUITE_P(Steps, ReservedWaitTest,
                         ::testing::ValuesIn(std::vector<WaitCase>{
                             {"TurnReleased", Held::Turn, false},
                             {"TurnCancelled", Held::Turn, true},
                             {"CreditGranted", Held::Credit, false},
                             {"CreditCancelled", Held::Credit, true},
                             {"PermitReturned", Held::Permit, false},
                             {"PermitCancelled", Held::Permit, true},
                             {"SlotFreed", Held::Slot, false},
                             {"SlotCancelled", Held::Slot, true},
                         }),
                         [](auto const& info) { return info.param.name; });

// With the carrier held, the send stays open. Its true comes after the carrier let the write
// through, so it means written rather than merely queued.
TEST(CallCredit, APieceIsAcknowledgedOnlyOnceWritten) {
    LinkHarness h;
    h.log->hold = true;
    h.start();
    std::optional<bool> piece;
    h.spawn(h.outbox->result_part(h.envelope(CallResultPiece{.seq = 0, .payload = "p"}, 9),
                                  CancelToken(), std::nullopt),
            piece);
    EXPECT_FALSE(piece);
    h.log->release();
    h.run();
    EXPECT_EQ(piece, true);

    // Held again, so that the session ends with this piece still unwritten; its sender must then
    // get false rather than wait forever.
    h.log->hold = true;
    std::optional<bool> unwritten;
    h.spawn(h.outbox->result_part(h.envelope(CallResultPiece{.seq = 1, .payload = "p"}, 9),
                                  CancelToken(), std::nullopt),
            unwritten);
    h.session.cancel();
    h.run();
    EXPECT_EQ(unwritten, false);
}

TEST(CallCredit, ARegistrationOfAnotherLinkRetiresThisOne) {
    LinkHarness h;
    LinkHarness other;
    h.start();
    CancelToken call;
    // The call number and window are the usual ones, so the ledger the registration belongs to is
    // the only thing wrong with the send.
    auto reg = call_of(other, call);
    std::optional<bool> queued;
    h.spawn(h.outbox->reserved(chunk(h, 0, 10), reg, call), queued);
    EXPECT_EQ(queued, false);
    EXPECT_TRUE(h.outbox->ledger().usage().retired);
    EXPECT_FALSE(other.outbox->ledger().usage().retired);
    other.outbox->ledger().retire();
}

TEST(CallCredit, RegistrationsAreBoundedAndEndWithTheLink) {
    LinkHarness h;
    // The vector keeps all eight registrations alive, so their places stay taken when the ninth is
    // asked for.
    std::vector<Registration> regs;
    CancelToken call;
    for (std::uint64_t id = 1; id <= 8; ++id) {
        regs.push_back(h.outbox->ledger().register_call(id, *WindowSize::of(1024), call).value());
    }
    EXPECT_EQ(h.outbox->ledger().register_call(9, *WindowSize::of(1024), call).error().message(),
              "channel count limit reached");
    h.outbox->ledger().retire();
    // The same request now gets the other error although the places are still taken, so retirement
    // is checked ahead of the count.
    EXPECT_EQ(h.outbox->ledger().register_call(9, *WindowSize::of(1024), call).error().message(),
              "send link retired");
}

}  // namespace
}  // namespace norvo_link
