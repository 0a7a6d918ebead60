#include "machine/presence/presence.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace norvo_machine::presence {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class NonceTest : public ::testing::Test {
protected:
    std::chrono::steady_clock::time_point now_{std::chrono::hours{1}};
    NoncePresence presence_{30s, [this] { return now_; }};
    Peer app_{.signed_app = true};

    std::string nonce() {
        auto c = presence_.challenge(app_);
        EXPECT_TRUE(c);
        return std::string(c->at("nonce").as_string());
    }

    std::expected<void, norvo_tools::ToolError> use(std::string const& nonce,
                                                    std::string_view op = "pairs.add") {
        json::object args{{"key", "k"}, {"presence", json::object{{"nonce", nonce}}}};
        return presence_.check(op, args, app_);
    }
};

TEST_F(NonceTest, AChallengeIsThirtyTwoHexDigitsWithItsLifetime) {
    auto c = presence_.challenge(app_);
    ASSERT_TRUE(c);
    auto const& n = c->at("nonce").as_string();
    EXPECT_EQ(n.size(), 32u);
    EXPECT_EQ(std::string_view(n).find_first_not_of("0123456789abcdef"), std::string_view::npos);
    EXPECT_EQ(c->at("ttl_ms").to_number<std::uint64_t>(), 30000u);
}

TEST_F(NonceTest, ANonceWorksOnceForAnyOperation) {
    auto n = nonce();
    EXPECT_TRUE(use(n, "ceiling.apply"));
    auto again = use(n);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message,
              "pairs.add needs a fresh confirmation from a person at this computer (it expired "
              "or was used): try again");
    EXPECT_EQ(json::serialize(*again.error().details),
              R"({"need":"presence","op":"pairs.add","presence":"bad_nonce"})");
}

TEST_F(NonceTest, ANonceExpiresThirtySecondsAfterItsChallenge) {
    auto early = nonce();
    auto late = nonce();
    now_ += 30s - 1ns;
    EXPECT_TRUE(use(early));
    now_ += 1ns;
    EXPECT_FALSE(use(late));
}

TEST_F(NonceTest, TheNinthChallengePushesTheFirstOut) {
    std::vector<std::string> nonces;
    for (int i = 0; i < 9; ++i) {
        nonces.push_back(nonce());
    }
    EXPECT_FALSE(use(nonces[0]));
    for (int i = 1; i < 9; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(use(nonces[i]));
    }
}

TEST_F(NonceTest, AnUnsignedPeerIsRefusedBeforeItsNonceIsLookedAt) {
    auto n = nonce();
    json::object args{{"presence", json::object{{"nonce", n}}}};
    auto r = presence_.check("control.resume", args, Peer{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, norvo_tools::ErrorCode::needs_presence);
#if defined(__APPLE__)
    EXPECT_EQ(r.error().message,
              "control.resume raises what agents may do here, so it needs a person at this "
              "computer; only the norvo app can ask for one (Touch ID or the password). In a "
              "terminal on this computer, edit ceiling.json, run `norvo pair`, or delete "
              "control.pause");
#else
    EXPECT_EQ(r.error().message,
              "control.resume raises what agents may do here, so it needs a person at this "
              "computer; only the norvo app can ask for one (polkit's password prompt). In a "
              "terminal on this computer, edit ceiling.json, run `norvo pair`, or delete "
              "control.pause");
#endif
    EXPECT_EQ(json::serialize(*r.error().details),
              R"({"need":"presence","op":"control.resume","presence":"needs_signed_app"})");
    EXPECT_TRUE(use(n));

    auto c = presence_.challenge(Peer{});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "only the norvo app can ask for a presence challenge");
    EXPECT_EQ(json::serialize(*c.error().details),
              R"({"need":"presence","op":"presence.challenge","presence":"needs_signed_app"})");
}

TEST_F(NonceTest, ArgumentsWithoutANonceStringAreNoNonce) {
    for (auto const* args : {R"({})", R"({"presence":"abc"})", R"({"presence":{"nonce":5}})",
                             R"({"presence":null})", R"([1])", R"({"presence":{"nonce":{}}})"}) {
        SCOPED_TRACE(args);
        auto r = presence_.check("capabilities.approve", json::parse(args), app_);
        ASSERT_FALSE(r);
#if defined(__APPLE__)
        EXPECT_EQ(r.error().message,
                  "capabilities.approve needs a person at this computer: confirm with Touch ID "
                  "or the password");
#else
        EXPECT_EQ(r.error().message,
                  "capabilities.approve needs a person at this computer: confirm with polkit's "
                  "password prompt");
#endif
        EXPECT_EQ(r.error().details->at("presence").as_string(), "no_nonce");
    }
}

TEST(NoncePresence, AFailingRandomSourceIsAPlainFailure) {
    NoncePresence presence(30s, {}, [](std::span<std::byte>) -> std::expected<void, std::string> {
        return std::unexpected("entropy gone");
    });
    auto c = presence.challenge(Peer{.signed_app = true});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, norvo_tools::ErrorCode::failed);
    EXPECT_EQ(c.error().message, "no random numbers: entropy gone");
    EXPECT_FALSE(c.error().details);
}

}  // namespace
}  // namespace norvo_machine::presence
