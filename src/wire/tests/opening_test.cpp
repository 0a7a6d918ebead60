/*
 * Exercises the book that follows a stream opening from the peer's offer to its admission or
 * release. An offer is observed first, then its window is reserved in both the budget and the
 * pool, and the two reservations are stored in a pending record. The budget reservation then acts
 * as the key for later calls: receive_early takes data before admission, take_ready hands the
 * stream over, and abort_after_disposal gives the credit back. The tests move an opening forward
 * by setting the accept and reset states on the pending record directly.
 */
#include "wire/opening.hpp"

#include <gtest/gtest.h>

namespace norvo_wire::stream::opening {
namespace {

constexpr std::uint64_t EPOCH = 4;

Envelope open(std::uint64_t stream, Purpose purpose = Purpose::Http) {
    return Envelope{.v = 1,
                    .epoch = EPOCH,
                    .id = std::nullopt,
                    .body = StreamOpen{StreamId(stream), purpose, *WindowSize::of(4096)}};
}

Envelope reset(std::uint64_t stream, ResetCode code) {
    return Envelope{
        .v = 1, .epoch = EPOCH, .id = std::nullopt, .body = StreamReset{StreamId(stream), code}};
}

struct Fixture {
    Book book{EPOCH, true};
    credit::Budget budget;
    credit::Pool<int> pool;

    // Runs an offer up to the pending state. Both reservations use the same channel and window
    // size and are stored together, so that one later call can settle both. The budget's
    // reservation is returned because the book's later calls ask for it.
    credit::Reservation pend(std::uint64_t stream) {
        auto offer = book.observe_offer(open(stream)).value();
        auto r = budget.reserve(Channel::stream(offer.stream), offer.window).value();
        auto s = pool.reserve(Channel::stream(offer.stream), offer.window.bytes(), 0).value();
        book.store(Pending{r, s, offer.stream, offer.purpose});
        return r;
    }
};

TEST(Book, OffersMustIncreaseEvenAfterARefusal) {
    Book book(EPOCH, true);
    // A refusal uses up the identity as well. After 5 is refused, 3 counts as already attempted
    // although it was never offered, while 6 is accepted, even with an unknown purpose.
    auto refusal = book.refuse_offer(open(5)).value();
    EXPECT_EQ(std::get<StreamReset>(refusal.body).code, ResetCode::Refused);
    EXPECT_EQ(refusal.epoch, EPOCH);
    EXPECT_EQ(book.observe_offer(open(3)).error().message(),
              "stream identity was already attempted");
    EXPECT_EQ(book.observe_offer(open(6, Purpose::Unknown)).value().purpose, Purpose::Unknown);
}

TEST(Book, ChecksTheLinkAndTheHeaderFirst) {
    Book off(EPOCH, false);
    EXPECT_EQ(off.observe_offer(open(1)).error().message(), "stream mode not negotiated");
    Book book(EPOCH, true);
    // Each envelope breaks one header rule and keeps a valid body: version 2, epoch 5 instead of
    // 4, or a request identity where none is allowed.
    for (auto bad : {Envelope{.v = 2, .epoch = EPOCH, .body = open(1).body},
                     Envelope{.v = 1, .epoch = EPOCH + 1, .body = open(1).body},
                     Envelope{.v = 1, .epoch = EPOCH, .id = 3, .body = open(1).body}}) {
        EXPECT_EQ(book.observe_offer(bad).error().message(),
                  "invalid stream control epoch or request identity");
    }
    EXPECT_EQ(book.observe_offer(reset(1, ResetCode::Other)).error().message(),
              "unexpected stream control body");
    book.retire();
    EXPECT_EQ(book.observe_offer(open(1)).error().message(), "link opening owner retired");
}

TEST(Book, PeerResetsNameThePendingOpeningAnEarlierStreamOrNothing) {
    Fixture f;
    f.pend(7);
    // With 7 pending, a reset for 9 names a stream not yet offered and is an error. A reset for 6
    // is taken as one for an earlier stream and changes nothing.
    EXPECT_EQ(f.book.peer_reset(reset(9, ResetCode::Cancelled)).error().message(),
              "no matching pending open");
    EXPECT_EQ(f.book.peer_reset(reset(6, ResetCode::Cancelled)).value(), PeerReset::NotOpening);
    // Finished is not a valid reset code for an opening. The refusal leaves the record in place,
    // so the Limit reset below still finds it.
    EXPECT_EQ(f.book.peer_reset(reset(7, ResetCode::Finished)).error().message(),
              "unexpected opening write or acceptance state");
    EXPECT_EQ(f.book.peer_reset(reset(7, ResetCode::Limit)).value(), PeerReset::PendingReset);
    EXPECT_EQ(f.book.pending()->reset, ResetState::PeerReset);
}

TEST(Book, AnAcceptedOpeningIsTakenOnlyOnceWritten) {
    Fixture f;
    auto r = f.pend(3);
    // An opening that is not yet accepted is no error: the call succeeds with an empty optional
    // and the record stays.
    EXPECT_EQ(f.book.take_ready(r, f.budget, f.pool).value(), std::nullopt);
    std::uint8_t byte = 1;
    frame::StreamFrame early{StreamId(3), 0, std::span<std::uint8_t const>(&byte, 1)};
    EXPECT_EQ(f.book.receive_early(r, early, f.budget).error().message(),
              "unexpected opening write or acceptance state");
    f.book.pending()->accept = Accept::Writing;
    // The frame carries one byte but the call returns 1024, so the result must not be read as the
    // payload length.
    EXPECT_EQ(f.book.receive_early(r, early, f.budget).value(), 1024u);
    f.book.pending()->accept = Accept::Written;
    // Same channel, new token: a reservation is recognised by its token, so a matching channel is
    // not enough.
    auto other = credit::Reservation{r.channel, std::make_shared<credit::Token const>()};
    EXPECT_EQ(f.book.take_ready(other, f.budget, f.pool).error().message(),
              "opening callback belongs to a different reservation");
    auto admitted = f.book.take_ready(r, f.budget, f.pool).value();
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->stream.value(), 3u);
    EXPECT_FALSE(f.book.pending());
    // Once taken, the record is gone and the same key gives an error, unlike the empty optional
    // that means "not ready yet".
    EXPECT_EQ(f.book.take_ready(r, f.budget, f.pool).error().message(), "no matching pending open");
}

TEST(Book, AnAnsweredOpeningIsReleasedWithBothReservations) {
    Fixture f;
    auto r = f.pend(3);
    EXPECT_EQ(f.book.abort_after_disposal(r, f.budget, f.pool).error().message(),
              "unexpected opening write or acceptance state");
    f.book.pending()->reset = ResetState::Answered;
    f.book.pending()->accept = Accept::Written;
    ASSERT_TRUE(f.book.abort_after_disposal(r, f.budget, f.pool));
    // The budget has a pool of its own besides the fixture's, so both totals must return to zero
    // to show that neither reservation leaked.
    EXPECT_EQ(f.budget.pool().total(), 0u);
    EXPECT_EQ(f.pool.total(), 0u);
    EXPECT_FALSE(f.book.pending());
}

}  // namespace
}  // namespace norvo_wire::stream::opening
