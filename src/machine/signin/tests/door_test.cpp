/*
 * Checks `Door` against a fake TLS entrance that records requests and verifies their signatures,
 * and checks the signing itself with a fixed clock and nonce source. The fixture tests script an
 * answer, run the door's coroutine to its end, then look at the result and often at the recorded
 * request. The signing tests build their own doors and need no server. The last test covers how
 * `About::of` decides on the install code from a setting and an injected environment.
 */
#include "machine/signin/door.hpp"

#include <gtest/gtest.h>
#include <map>
#include <openssl/sha.h>

#include "base/base64.hpp"
#include "machine/signin/tests/support/fake_entrance.hpp"
#include "machine/tls/tests/support/tls_test_env.hpp"

namespace norvo_machine::signin {
namespace {

namespace setup = norvo_wire::setup;
using norvo_machine::testing::run;
using norvo_machine::testing::ScopedEnv;

// Fills both keys with constants, so each call gives the same identity and the tests do not depend
// on generated keys.
identity::Identity test_identity() {
    std::array<std::byte, 32> seed{}, box{};
    seed.fill(std::byte{7});
    box.fill(std::byte{9});
    return identity::Identity::from_keys(norvo_keystore::Material(seed),
                                         norvo_keystore::Material(box), std::unexpected("none"));
}

// The members depend on their order of declaration: the entrance must exist before its CA
// certificate is written to `dir_`, the variable must name that file before a request is made, and
// `identity_` must be built before `door_` takes it.
class DoorTest : public ::testing::Test {
protected:
    testing::FakeEntrance entrance_;
    norvo_machine::testing::TempDir dir_;
    ScopedEnv roots_{"SSL_CERT_FILE", dir_.write("ca.pem", entrance_.ca_pem()).string()};
    ScopedEnv no_dir_{"SSL_CERT_DIR", std::nullopt};
    identity::Identity identity_ = test_identity();
    // The extra slash has to be dropped by the door. The fake looks paths up exactly, so
    // "//api/setup/email" would find no script and get a 404.
    Door door_{entrance_.origin() + "/", identity_};
    About about_{.name = "box", .os = "linux", .arch = "x86_64", .agreement_version = "2"};
};

TEST_F(DoorTest, SignsEveryRequestSoTheEntranceCanVerifyIt) {
    entrance_.answer("/api/setup/email", 200, R"({"expires_in":600,"resend_in":30})");
    auto sent = run(door_.send_code("  Ann@Example.COM\n"));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, (setup::CodeSent{.expires_in = 600, .resend_in = 30}));
    auto seen = entrance_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/setup/email");
    // The surrounding spaces and the newline are gone, but the capitals stay: the address is
    // trimmed and not folded to lower case.
    EXPECT_EQ(seen[0].body, R"({"email":"Ann@Example.COM"})");
    EXPECT_TRUE(seen[0].signature_ok);
    EXPECT_EQ(seen[0].key, identity_.public_key_text());
    // These lengths follow from base64 without padding: 18 bytes are 144 bits, or 24 characters,
    // and a 64-byte signature is 512 bits, which needs 86.
    EXPECT_EQ(seen[0].nonce.size(), 24u);
    EXPECT_EQ(seen[0].sig.size(), 86u);
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
}

TEST_F(DoorTest, TwoRequestsInOneSecondCarryDifferentNoncesAndSignatures) {
    entrance_.answer("/api/setup/email", 200, "{}");
    ASSERT_TRUE(run(door_.send_code("a@b.c")));
    // Same address, so the same body. Ed25519 signatures are deterministic, so within one second
    // only a fresh nonce can make the second signature differ from the first.
    ASSERT_TRUE(run(door_.send_code("a@b.c")));
    auto seen = entrance_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].nonce, seen[1].nonce);
    EXPECT_NE(seen[0].sig, seen[1].sig);
    EXPECT_TRUE(seen[1].signature_ok);
}

TEST_F(DoorTest, TheCodeRequestTrimsTheCodeAndDescribesTheMachine) {
    entrance_.answer("/api/setup/code", 200, R"({"state":"second_factor","attempt":" at1 "})");
    auto about = about_;
    // An install code that is present but empty must still be sent as an empty string, not left
    // out. The change is made on a copy of `about_`.
    about.install_code = "";
    auto r = run(door_.verify(" a@b.c ", " 123456 ", about));
    ASSERT_TRUE(r) << r.error().message();
    // The attempt keeps its spaces, unlike the address and the code, because it has to go back to
    // the entrance exactly as received.
    EXPECT_EQ(std::get<setup::SecondFactor>(*r).attempt, " at1 ");
    EXPECT_EQ(entrance_.requests()[0].body,
              R"({"email":"a@b.c","code":"123456","name":"box","os":"linux","arch":"x86_64",)"
              R"("agreement_version":"2","install_code":""})");
}

TEST_F(DoorTest, TheSecondFactorKeepsTheAttemptAsGivenAndRefusesAFurtherFactor) {
    // The body is well formed and would be accepted from the code request, but after a second
    // factor only an added machine counts as success.
    entrance_.answer("/api/setup/second-factor", 201,
                     R"({"state":"second_factor","attempt":"again"})");
    auto r = run(door_.second_factor(" at1 ", " 42 "));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the entrance answered 200, which this program does not read");
    EXPECT_EQ(entrance_.requests()[0].body, R"({"attempt":" at1 ","code":"42"})");
}

TEST_F(DoorTest, LeaveSignsTheDigestOfTheEmptyObject) {
    entrance_.answer("/api/setup/leave", 200, R"({"left":true})");
    auto r = run(door_.leave());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    auto seen = entrance_.requests()[0];
    // The fake hashes the body it received, so a good signature here shows that the door signed
    // the same two bytes it sent, not an empty body.
    EXPECT_EQ(seen.body, "{}");
    EXPECT_TRUE(seen.signature_ok);
}

// `name` becomes the end of the generated test's name, so it must be unique and use only
// characters that GoogleTest accepts there. `refused` is compared only when `message` is not
// empty.
struct AnswerCase {
    std::string name;
    unsigned status;
    std::string body;
    std::string message;  // empty: a CodeSent
    bool refused = false;
};

class DoorAnswers : public DoorTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(DoorAnswers, ReadAsTheirStatusSays) {
    auto const& c = GetParam();
    entrance_.answer("/api/setup/email", c.status, c.body);
    auto r = run(door_.send_code("a@b.c"));
    if (c.message.empty()) {
        EXPECT_TRUE(r);
        return;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // Separates a refusal the door could parse from an answer it could not read; both are errors,
    // but only the first has a refusal to show.
    EXPECT_EQ(r.error().refusal() != nullptr, c.refused);
}

// An empty object at 200 succeeds, so the reply's fields may be absent, while an empty body is
// unreadable. An error status becomes a refusal only when its body is JSON with a known code; an
// HTML page or an unknown code gives the message with the status number.
INSTANTIATE_TEST_SUITE_P(
    Door, DoorAnswers,
    ::testing::Values(AnswerCase{"EmptyObject", 200, "{}", ""},
                      AnswerCase{"EmptyBody", 200, "",
                                 "the entrance answered 200, which this program does not read"},
                      AnswerCase{
                          "RateLimited", 429,
                          R"({"error":"rate_limited","message":"Slow down.","retry_after":60})",
                          "Slow down.", true},
                      AnswerCase{"HtmlPage", 503, "<html>down</html>",
                                 "the entrance answered 503, which this program does not read"},
                      AnswerCase{"UnknownCode", 400, R"({"error":"no_such_code","message":"x"})",
                                 "the entrance answered 400, which this program does not read"}),
    [](auto const& info) { return info.param.name; });

TEST(DoorSigning, ClockAndRandomnessAreTheCallers) {
    auto id = test_identity();
    // Both sources are injected so that the headers can be predicted: the time is 1700000000 and
    // the nonce bytes are all zero, which base64 writes as a run of 'A'. The address ends in two
    // slashes to show that `base()` drops more than one.
    Door fixed(
        "https://e.test//", id,
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds{1700000000}); },
        [](std::span<std::byte> buf) {
            std::ranges::fill(buf, std::byte{0});
            return true;
        });
    EXPECT_EQ(fixed.base(), "https://e.test");
    std::vector<std::uint8_t> body{'{', '}'};
    // The authority is passed in and differs from the door's own address, which shows that the
    // argument is what gets signed.
    auto headers = fixed.signed_headers("e.test:8443", body);
    ASSERT_TRUE(headers);
    ASSERT_EQ(headers->size(), 4u);
    EXPECT_EQ((*headers)[0].first, "x-norvo-key");
    EXPECT_EQ((*headers)[1], (std::pair<std::string, std::string>{"x-norvo-ts", "1700000000"}));
    EXPECT_EQ((*headers)[2].second, "AAAAAAAAAAAAAAAAAAAAAAAA");
    EXPECT_EQ((*headers)[3].first, "x-norvo-sig");
    // Five lines joined by newlines with none at the end; the last is the SHA-256 of the body "{}"
    // in hexadecimal.
    auto text = signed_text("e.test:8443", "1700000000", "AAAAAAAAAAAAAAAAAAAAAAAA", body);
    EXPECT_EQ(text,
              "norvo.v1 setup\ne.test:8443\n1700000000\nAAAAAAAAAAAAAAAAAAAAAAAA\n"
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    // The signature is decoded and checked against the text built above, so the headers and
    // `signed_text` must agree byte for byte.
    auto sig = norvo_base::unb64((*headers)[3].second);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(
        identity::verify(id.public_key(),
                         std::span<unsigned char const>(
                             reinterpret_cast<unsigned char const*>(text.data()), text.size()),
                         std::span<unsigned char const>(
                             reinterpret_cast<unsigned char const*>(sig->data()), sig->size())));

    // One second before the epoch has to fail instead of producing a negative timestamp.
    Door before_epoch("https://e.test", id, [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds{-1});
    });
    EXPECT_FALSE(before_epoch.signed_headers("e.test", body));
    // A random source that reports failure must stop the signing, and `leave` must pass that on as
    // an error naming the nonce.
    Door no_random("https://e.test", id, {}, [](std::span<std::byte>) { return false; });
    EXPECT_FALSE(no_random.signed_headers("e.test", body));
    auto r = run(no_random.leave());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the entrance could not be reached: no randomness for a nonce");
}

TEST(DoorSigning, AnAddressWithoutAnAuthorityIsUnreachableAndNothingIsSent) {
    auto id = test_identity();
    Door door("not a url", id);
    auto r = run(door.leave());
    ASSERT_FALSE(r);
    // The message shows the base and the path already joined, so the address is judged as a whole
    // when a request is made, not when the door is built.
    EXPECT_EQ(
        r.error().message(),
        "the entrance could not be reached: not a url/api/setup/leave is not an https address");
}

TEST(AboutOf, SendsTheInstallCodeOnlyWhenMetricsAreAllowed) {
    struct Case {
        std::optional<bool> metrics;
        std::map<std::string, std::string> env;
        bool sent;
    };

    // An unset choice counts as permission, and a false one is enough to withhold the code. Of the
    // variables, "1" and "yes" opt out, while "0", an empty value and bytes that are not UTF-8 do
    // not.
    for (auto const& c : std::vector<Case>{{std::nullopt, {}, true},
                                           {true, {{"NORVO_NO_METRICS", "0"}}, true},
                                           {true, {{"DO_NOT_TRACK", ""}}, true},
                                           {false, {}, false},
                                           {true, {{"DO_NOT_TRACK", "1"}}, false},
                                           {std::nullopt, {{"NORVO_NO_METRICS", "yes"}}, false},
                                           {true, {{"NORVO_NO_METRICS", "\xff"}}, true}}) {
        // Gives nullopt for an unset variable and a string for a set one, so the case with an
        // empty value stays distinct from an absent one.
        auto env = [&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        };
        auto about = About::of("box", c.metrics, std::string("camp"), env);
        EXPECT_EQ(about.install_code.has_value(), c.sent);
        EXPECT_EQ(about.agreement_version, "2");
        EXPECT_EQ(about.os, "linux");
    }
}

}  // namespace
}  // namespace norvo_machine::signin
