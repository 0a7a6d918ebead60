#include "machine/link/backoff.hpp"

#include <gtest/gtest.h>
#include <vector>

#include "machine/link/exit_status.hpp"

namespace norvo_machine::link {
namespace {

using namespace std::chrono_literals;

class PinnedRandom final : public Random {
public:
    explicit PinnedRandom(double value) : value_(value) {}

    double uniform() override { return value_; }

    double value_;
};

std::vector<std::chrono::nanoseconds> delays(Backoff& backoff, int n) {
    std::vector<std::chrono::nanoseconds> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(backoff.next());
    }
    return out;
}

TEST(Backoff, DoublesFromTheMinimumToTheCapAndJittersWithoutFeedback) {
    PinnedRandom none{0.0};
    Backoff plain{1s, 60s, none};
    std::vector<std::chrono::nanoseconds> expected = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
    EXPECT_EQ(delays(plain, 9), expected);

    PinnedRandom most{0.999};
    Backoff jittered{1s, 60s, most};
    auto got = delays(jittered, 9);
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(got[i], expected[i]);
        EXPECT_LT(got[i], expected[i] * 2);
    }
    EXPECT_EQ(got.back(), 60s + std::chrono::nanoseconds{59'940'000'000});
}

TEST(Backoff, StartsOverOnlyAfterALinkThatStayedUpLongEnough) {
    PinnedRandom none{0.0};
    Backoff backoff{1s, 60s, none};
    delays(backoff, 3);  // 1, 2, 4
    backoff.link_ended(20s, 30s);
    EXPECT_EQ(backoff.next(), 8s);
    backoff.link_ended(std::nullopt, 30s);
    EXPECT_EQ(backoff.next(), 16s);
    backoff.link_ended(45s, 30s);
    EXPECT_EQ(backoff.next(), 1s);
    backoff.next();
    backoff.reset();
    EXPECT_EQ(backoff.next(), 1s);
}

TEST(ExitStatus, NewProgramWinsThenTheKeptFailureThenZero) {
    auto tls = LinkError::tls_failed(tls::TlsError::from_library("bad"));
    EXPECT_EQ(exit_status(std::nullopt, false), 0);
    EXPECT_EQ(exit_status(std::nullopt, std::nullopt), 0);
    EXPECT_EQ(exit_status(std::nullopt, true), 75);
    EXPECT_EQ(exit_status(tls, true), 75);
    auto failed = exit_status(tls, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, LinkErrorKind::tls);
    EXPECT_FALSE(exit_status(tls, std::nullopt).has_value());
}

TEST(ExitStatus, ARequestedStopDropsFailuresThatWouldOnlyHaveBeenRetried) {
    EXPECT_FALSE(kept_at_stop(LinkError::refused(401), false));
    EXPECT_FALSE(kept_at_stop(LinkError::over_plan("pro", 2, 1), false));
    EXPECT_FALSE(kept_at_stop(LinkError::moved("wss://b"), true));
    EXPECT_TRUE(kept_at_stop(LinkError::moved("wss://b"), false));
    EXPECT_TRUE(kept_at_stop(LinkError::bad_url("x"), false));
    EXPECT_TRUE(kept_at_stop(LinkError::tls_failed(tls::TlsError::from_library("x")), false));
}

}  // namespace
}  // namespace norvo_machine::link
