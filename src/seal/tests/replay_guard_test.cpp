#include "seal/replay_guard.hpp"

#include <gtest/gtest.h>

namespace norvo_seal {
namespace {

Key id_of(std::uint32_t n) {
    Key key{};
    for (int i = 0; i < 4; ++i) {
        key[i] = static_cast<unsigned char>(n >> (8 * i));
    }
    return key;
}

constexpr std::string_view clock_text =
    "the sealed call is too old or from the future (check the clocks)";

TEST(ReplayGuard, AcceptsUpTo120SecondsOfSkewEachWayAndRecordsNothingBeyond) {
    ReplayGuard guard;
    std::uint64_t const now = 1'000'000;

    struct Case {
        std::uint64_t ts;
        bool accepted;
    };

    Case cases[] = {{999'880, true}, {1'000'120, true}, {999'879, false}, {1'000'121, false}};
    std::uint32_t n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.ts);
        auto r = guard.check(id_of(++n), c.ts, now);
        EXPECT_EQ(r.has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(r.error(), clock_text);
        }
    }
    EXPECT_EQ(guard.size(), 2u);
    // A clock before 1970 reads as 0: every real call is then too far away.
    EXPECT_EQ(guard.check(id_of(99), 1'700'000'000, 0).error(), clock_text);
}

TEST(ReplayGuard, RefusesTheSameCallTwice) {
    ReplayGuard guard;
    ASSERT_TRUE(guard.check(id_of(1), 500, 500).has_value());
    auto again = guard.check(id_of(1), 500, 510);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "this sealed call was seen before (a replay)");
    EXPECT_TRUE(guard.check(id_of(2), 500, 510).has_value());
}

TEST(ReplayGuard, ForgetsAnIdentityOnlyMoreThan240SecondsLater) {
    ReplayGuard guard;
    std::uint64_t const t = 10'000;
    ASSERT_TRUE(guard.check(id_of(1), t, t).has_value());
    // A check at t + 240 keeps it; the identity is still a replay then.
    ASSERT_TRUE(guard.check(id_of(2), t + 240, t + 240).has_value());
    EXPECT_EQ(guard.size(), 2u);
    // A check at t + 241 evicts it.
    ASSERT_TRUE(guard.check(id_of(3), t + 241, t + 241).has_value());
    EXPECT_EQ(guard.size(), 2u);
    EXPECT_TRUE(guard.check(id_of(1), t + 241, t + 241).has_value());
}

TEST(ReplayGuard, HoldsAtMost100000IdentitiesUntilSomeAgeOut) {
    ReplayGuard guard;
    std::uint64_t const t = 50'000;
    for (std::uint32_t i = 0; i < ReplayGuard::max_held; ++i) {
        ASSERT_TRUE(guard.check(id_of(i), t, t).has_value());
    }
    auto full = guard.check(id_of(200'000), t, t);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error(), "too many sealed calls at once");
    EXPECT_EQ(guard.size(), ReplayGuard::max_held);
    // Once the old ones are more than 240 s away, new calls are taken again.
    EXPECT_TRUE(guard.check(id_of(200'000), t + 241, t + 241).has_value());
    EXPECT_EQ(guard.size(), 1u);
}

}  // namespace
}  // namespace norvo_seal
