/*
 * Exercises flow control accounting, from the charge of one frame up to a pool of channels that
 * share a budget. Frames add charges to a window, and a credit frees them again if it names the
 * end of a sent frame. SendWindow adds the state of the write in progress, and Pool and Budget
 * hand out reservations that later calls must present. Fixed scenarios trace the numbers, and a
 * random run checks the limits that hold throughout.
 */
#include "wire/credit.hpp"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace norvo_wire::stream::credit {
namespace {

// The StreamId constructor asserts on 0, so `id` must be nonzero.
Channel stream(std::uint64_t id) { return Channel::stream(StreamId(id)); }

// Dereferences the result unchecked, so `id` must be one that Channel::call accepts.
Channel call(std::uint64_t id) { return *Channel::call(id); }

std::string text(Error e) { return std::string(e.message()); }

// Two codes are also pinned by number, so renumbering them fails here even if their texts stay.
TEST(CreditError, EveryVariantKeepsItsNumberAndText) {
    EXPECT_EQ(text({Code::AlreadyReserved}), "channel identity is already reserved");
    EXPECT_EQ(static_cast<int>(Code::NotBoundary), 10);
    EXPECT_EQ(text({Code::NotBoundary}),
              "credit does not advance consumption to a sent frame boundary");
    EXPECT_EQ(text({Code::Unconsumed}), "unconsumed frames remain");
    EXPECT_EQ(text({Code::NoFin}), "stream direction has no FIN");
    EXPECT_EQ(static_cast<int>(Code::CreditUncommitted), 18);
    EXPECT_EQ(text({Code::CreditUncommitted}),
              "credit includes data not yet committed or currently writing");
}

TEST(Charge, SmallFramesChargeTheMinimum) {
    struct Case {
        std::size_t length;
        std::optional<std::uint32_t> charge;
    };

    // Up to 1024 bytes the charge is 1024, and from there to 65536 it is the length itself. Length
    // 0 and anything longer are refused.
    for (auto c : std::vector<Case>{{1, 1024},
                                    {1024, 1024},
                                    {1025, 1025},
                                    {65'536, 65'536},
                                    {0, std::nullopt},
                                    {65'537, std::nullopt}}) {
        SCOPED_TRACE(c.length);
        auto r = charge_of(c.length);
        if (c.charge) {
            EXPECT_EQ(r.value(), *c.charge);
        } else {
            EXPECT_EQ(text(r.error()), "invalid data charge");
        }
    }
}

// The frames charge 1024, 2000 and 1024, so their ends lie at 1024, 3024 and 4048, and 4096 - 4048
// leaves 48. A credit of 2048 falls inside the second frame and is refused. Crediting 3024 frees
// 48 + 3024 = 3072 and drops two boundaries, which leaves only 4048.
TEST(Window, BoundariesAndCreditFollowTheCharges) {
    Window w;
    w.size = 4096;
    EXPECT_EQ(w.stream_frame(0, 10).value(), 1024u);
    EXPECT_EQ(w.stream_frame(1, 2000).value(), 3024u);
    EXPECT_EQ(w.stream_frame(2, 10).value(), 4048u);
    EXPECT_EQ(w.available(), 48u);
    EXPECT_EQ(w.consume_through(2048).error().code, Code::NotBoundary);
    ASSERT_TRUE(w.consume_through(3024));
    EXPECT_EQ(w.available(), 3072u);
    EXPECT_EQ(w.consume_through(3024).error().code, Code::NotBoundary);
    EXPECT_EQ(w.boundaries.size(), 1u);
}

TEST(Window, FillsAndRefusesBeyondTheWindow) {
    Window one;
    one.size = 1024;
    // A single byte already costs the minimum of 1024 and fills this window.
    ASSERT_TRUE(one.stream_frame(0, 1));
    EXPECT_EQ(one.stream_frame(1, 1).error().code, Code::InsufficientCredit);
    Window w;
    w.size = 4096;
    for (std::uint64_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(w.stream_frame(i, 10));
    }
    EXPECT_EQ(text(w.stream_frame(4, 10).error()), "insufficient channel credit");
    ASSERT_TRUE(w.consume_through(1024));
    // Sequence 4 is still the next one, because the refusal above did not use it up.
    EXPECT_TRUE(w.stream_frame(4, 10));
}

// A frame without a length is the FIN. It must carry the next sequence number, here 1, but gives
// no boundary and leaves `next_seq` at 1. After it both data and a second FIN are refused.
TEST(Window, SequenceAndFinAreChecked) {
    Window w;
    w.size = 4096;
    EXPECT_EQ(w.stream_frame(1, 5).error().code, Code::BadSequence);
    ASSERT_TRUE(w.stream_frame(0, 5));
    EXPECT_EQ(w.stream_frame(0, std::nullopt).error().code, Code::BadSequence);
    EXPECT_FALSE(w.stream_frame(1, std::nullopt).value());
    EXPECT_EQ(w.next_seq, 1u);
    EXPECT_EQ(w.stream_frame(1, 5).error().code, Code::Finished);
    EXPECT_EQ(w.stream_frame(1, std::nullopt).error().code, Code::Finished);
}

TEST(SendWindow, ACreditOnTheFrameBeingWrittenIsDeferredUntilItsCommit) {
    SendWindow s;
    s.window.size = 4096;
    auto a = s.stream_frame(0, 10).value().value();
    auto b = s.stream_frame(1, 10).value().value();
    ASSERT_TRUE(s.begin_write(a));
    EXPECT_EQ(s.begin_write(a).error().code, Code::WriteInProgress);
    // `a` ends at 1024 and is still being written, so its credit is held back and the room stays
    // at 4096 - 2048 = 2048. The commit applies it and the room becomes 3072.
    EXPECT_EQ(s.credit(a).value(), CreditApplied::Deferred);
    EXPECT_EQ(s.available(), 2048u);
    // `b` lies beyond the frame being written, so its credit is refused and not deferred.
    EXPECT_EQ(s.credit(b).error().code, Code::CreditUncommitted);
    ASSERT_TRUE(s.commit_write(a));
    EXPECT_EQ(s.available(), 3072u);
    // No write of `b` has begun, and `a` is already committed, so both calls name a wrong
    // boundary.
    EXPECT_EQ(s.commit_write(b).error().code, Code::WriteBoundary);
    EXPECT_EQ(s.begin_write(a).error().code, Code::WriteBoundary);
    ASSERT_TRUE(s.begin_write(b));
    ASSERT_TRUE(s.commit_write(b));
    EXPECT_EQ(s.credit(b).value(), CreditApplied::Now);
    EXPECT_EQ(s.credit(b).error().code, Code::NotBoundary);
    s.retired = true;
    EXPECT_EQ(s.credit(b).error().code, Code::SenderRetired);
    EXPECT_EQ(s.available(), 0u);
}

TEST(Pool, StreamIdentitiesOnlyIncreaseEvenWhenAReservationFails) {
    Pool<int> pool;
    ASSERT_TRUE(pool.reserve(stream(2), BUDGET_BYTES, 0));
    // The failed reservation still uses up identity 7, so 5 is refused afterwards as too old.
    // Stream 2 is still held and gets the more exact AlreadyReserved.
    EXPECT_EQ(pool.reserve(stream(7), 1, 0).error().code, Code::BudgetExhausted);
    EXPECT_EQ(text(pool.reserve(stream(5), 1, 0).error()),
              "stream identity was already used on this link");
    EXPECT_EQ(pool.reserve(stream(2), 1, 0).error().code, Code::AlreadyReserved);
}

// Streams and calls are counted apart, up to 64 and 8. In the second pool 1048575 + 2 passes the
// budget by one byte, while 1048575 + 1 fills it exactly.
TEST(Pool, CountsAndBudgetAreBounded) {
    Pool<int> pool;
    for (std::uint64_t i = 1; i <= 64; ++i) {
        ASSERT_TRUE(pool.reserve(stream(i), 1024, 0));
    }
    EXPECT_EQ(text(pool.reserve(stream(65), 1024, 0).error()), "channel count limit reached");
    for (std::uint64_t i = 1; i <= 8; ++i) {
        ASSERT_TRUE(pool.reserve(call(i), 1024, 0));
    }
    EXPECT_EQ(pool.reserve(call(9), 1024, 0).error().code, Code::CountLimit);

    Pool<int> bytes;
    ASSERT_TRUE(bytes.reserve(call(1), 1'048'575, 0));
    EXPECT_EQ(text(bytes.reserve(call(2), 2, 0).error()), "directional receive budget exhausted");
    ASSERT_TRUE(bytes.reserve(call(3), 1, 0));
    EXPECT_EQ(bytes.total(), 1'048'576u);
}

TEST(Pool, OldReservationsNeverMatchANewerEntry) {
    Pool<int> pool;
    auto first = pool.reserve(call(3), 1024, 1).value();
    EXPECT_EQ(pool.remove_after_drop(first).value(), 1);
    EXPECT_EQ(text(pool.size(first).error()), "channel is not reserved");
    // The same channel gets a new registration. The old one now fails as belonging to another
    // reservation, where before it failed because the channel was free.
    auto second = pool.reserve(call(3), 2048, 2).value();
    EXPECT_EQ(text(pool.size(first).error()), "registration belongs to a different reservation");
    EXPECT_EQ(pool.size(second).value(), 2048u);
    EXPECT_EQ(pool.total(), 2048u);
}

TEST(Budget, ReceivesOnlyFramesOfItsStream) {
    Budget budget;
    auto r = budget.reserve(stream(4), *WindowSize::of(1024)).value();
    std::uint8_t byte = 1;
    // The window belongs to stream 4, so a frame of stream 5 is refused before the good one is
    // charged.
    frame::StreamFrame other{StreamId(5), 0, std::span<std::uint8_t const>(&byte, 1)};
    EXPECT_EQ(budget.receive_stream(r, other).error().code, Code::WrongChannel);
    frame::StreamFrame mine{StreamId(4), 0, std::span<std::uint8_t const>(&byte, 1)};
    EXPECT_EQ(budget.receive_stream(r, mine).value(), 1024u);
    ASSERT_TRUE(budget.consume_through(r, 1024));
    ASSERT_TRUE(budget.reset_after_drop(r));
    EXPECT_EQ(budget.pool().total(), 0u);
    EXPECT_EQ(budget.window(r).error().code, Code::NotReserved);
}

// Random charges, credits, writes and commits never leave more than a window outstanding, and
// every refusal leaves the window as it was.
TEST(SendWindow, RandomChargesAndCreditsNeverExceedTheWindow) {
    // The fixed seed repeats the same run each time, so a failure can be reproduced.
    std::mt19937_64 random(20261219);
    for (int round = 0; round < 200; ++round) {
        SendWindow s;
        // The size goes from 1024 up to 1024 * 128 = 131072, so small windows refuse often and
        // large ones seldom.
        s.window.size = 1024u << (round % 8);
        for (int step = 0; step < 400; ++step) {
            auto before = s.window;
            auto committed = s.committed;
            bool ok = true;
            switch (random() % 4) {
                case 0:
                    ok = s.stream_frame(s.window.next_seq, 1 + random() % 5000).has_value();
                    break;
                case 1:
                    if (!s.window.boundaries.empty()) {
                        auto i = random() % s.window.boundaries.size();
                        // Adding 0 or 1 makes some credits hit a boundary and others miss it by
                        // one.
                        ok = s.credit(s.window.boundaries[i] + random() % 2).has_value();
                    }
                    break;
                case 2:
                    if (s.writing) {
                        ok = s.commit_write(*s.writing).has_value();
                    } else {
                        // The first boundary past `committed` is the end of the next frame to
                        // write.
                        for (auto b : s.window.boundaries) {
                            if (b > s.committed) {
                                ok = s.begin_write(b).has_value();
                                break;
                            }
                        }
                    }
                    break;
                default:
                    // The range reaches one past everything charged, so credits for data that was
                    // not sent occur too.
                    ok = s.credit(random() % (s.window.charged + 2)).has_value();
                    break;
            }
            ASSERT_LE(s.window.charged - s.window.consumed, s.window.size);
            ASSERT_LE(s.window.consumed, s.committed);
            if (!ok) {
                ASSERT_EQ(s.window.charged, before.charged);
                ASSERT_EQ(s.window.consumed, before.consumed);
                ASSERT_EQ(s.committed, committed);
            }
        }
    }
}

}  // namespace
}  // namespace norvo_wire::stream::credit
