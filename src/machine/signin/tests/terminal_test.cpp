/*
 * Drives the whole terminal flow over TLS against the fake entrance, with string streams as
 * keyboard and screen. Each flow test scripts replies by path, types all its answers in advance
 * and checks the result together with the text shown or the requests recorded. The last test calls
 * `ask` alone for the handling of a single line.
 */
#include "machine/signin/terminal.hpp"

#include <gtest/gtest.h>
#include <sstream>

#include "machine/signin/tests/support/fake_entrance.hpp"
#include "machine/tls/tests/support/tls_test_env.hpp"

namespace norvo_machine::signin {
namespace {

namespace setup = norvo_wire::setup;
using norvo_machine::testing::run;
using norvo_machine::testing::ScopedEnv;

// Serves as the success reply for both the letter code and the second factor, since either can end
// the flow.
constexpr char const* added =
    R"({"state":"added","server":"wss://a.machines.norvo.dev/ws/machine",)"
    R"("base_url":"https://a.norvo.dev/","contour_name":"Home","email":"a@b.c"})";
constexpr char const* wrong = R"({"error":"wrong_code","message":"That code is not right."})";

class TerminalTest : public ::testing::Test {
protected:
    testing::FakeEntrance entrance_;
    norvo_machine::testing::TempDir dir_;
    ScopedEnv roots_{"SSL_CERT_FILE", dir_.write("ca.pem", entrance_.ca_pem()).string()};
    ScopedEnv no_dir_{"SSL_CERT_DIR", std::nullopt};
    identity::Identity identity_ = [] {
        std::array<std::byte, 32> k{};
        k.fill(std::byte{3});
        return identity::Identity::from_keys(norvo_keystore::Material(k),
                                             norvo_keystore::Material(k), std::unexpected("x"));
    }();
    Door door_{entrance_.origin(), identity_};
    About about_{.name = "box", .os = "linux", .arch = "x86_64", .agreement_version = "2"};

    // All input is available from the start, so a test can supply more lines than the flow should
    // read and detect an extra question by an extra request. `shown` is filled on failure as well.
    SignInResult<setup::Added> sign_in(std::string typed, std::string& shown) {
        std::istringstream in(typed);
        std::ostringstream err;
        auto r = run(at_terminal(door_, about_, in, err));
        shown = err.str();
        return r;
    }
};

TEST_F(TerminalTest, AsksAgainAfterABadAddressAndEndsWithTheAddedMachine) {
    entrance_.answer("/api/setup/email", 400, R"({"error":"bad_email","message":"No."})");
    // Queued behind the 400, so "nope" gets the refusal and the second address gets the 200.
    entrance_.then("/api/setup/email", 200, "{}");
    entrance_.answer("/api/setup/code", 200, added);
    std::string shown;
    auto r = sign_in("nope\n a@b.c \n 111 \n", shown);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->contour_name, "Home");
    EXPECT_EQ(shown, std::string(email_prompt) + "No.\n" + std::string(email_prompt) +
                         "We sent a code to a@b.c.\n" + std::string(letter_prompt));
    // The first 30 characters end just after the code's comma, which leaves the description of the
    // machine out of the comparison.
    EXPECT_EQ(entrance_.requests().back().body.substr(0, 30), R"({"email":"a@b.c","code":"111",)");
}

TEST_F(TerminalTest, AThirdWrongLetterCodeEndsTheFlowWithTheRefusal) {
    entrance_.answer("/api/setup/email", 200, "{}");
    // A single scripted answer stays in place, so each code sent is refused.
    entrance_.answer("/api/setup/code", 401, wrong);
    std::string shown;
    // The fourth code is there to be left unread: the flow ends on the third refusal, which makes
    // one address request plus three code requests.
    auto r = sign_in("a@b.c\n1\n2\n3\n4\n", shown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "That code is not right.");
    EXPECT_EQ(entrance_.requests().size(), 4u);  // the address and three codes
}

TEST_F(TerminalTest, TheSecondFactorKeepsItsAttemptAndAllowsThreeTries) {
    entrance_.answer("/api/setup/email", 200, "{}");
    entrance_.answer("/api/setup/code", 200, R"({"state":"second_factor","attempt":"at-9"})");
    // Two refusals and then a success: 7 and 8 are refused, and 9 is accepted as the last try
    // allowed.
    entrance_.answer("/api/setup/second-factor", 401, wrong);
    entrance_.then("/api/setup/second-factor", 401, wrong);
    entrance_.then("/api/setup/second-factor", 200, added);
    std::string shown;
    auto r = sign_in("a@b.c\n1\n7\n8\n9\n", shown);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(entrance_.requests().back().body, R"({"attempt":"at-9","code":"9"})");
    // Nothing is printed after the accepted code, so the last question ends the output.
    EXPECT_TRUE(shown.ends_with(std::string(factor_prompt)));
}

TEST_F(TerminalTest, OtherRefusalsEndTheFlowAtOnce) {
    entrance_.answer("/api/setup/email", 429,
                     R"({"error":"rate_limited","message":"Later.","retry_after":5})");
    std::string shown;
    // The address is typed twice so that asking again would succeed in sending; one recorded
    // request proves that the flow did not.
    auto r = sign_in("a@b.c\na@b.c\n", shown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().refusal()->error, setup::SetupError::RateLimited);
    EXPECT_EQ(entrance_.requests().size(), 1u);
}

TEST_F(TerminalTest, ClosingTheInputAtAPromptEndsTheFlow) {
    std::string shown;
    // Empty input fails at the first read, before the door is used, hence no requests.
    auto r = sign_in("", shown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the entrance could not be reached: the terminal closed");
    EXPECT_TRUE(entrance_.requests().empty());
}

TEST(Ask, RefusesALineThatIsNotUtf8AndTrimsTheAnswer) {
    std::ostringstream err;
    std::istringstream bad("\xff\xfe\n");
    auto r = ask(bad, err, "Q: ");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "the entrance could not be reached: the terminal: stream did not contain valid "
              "UTF-8");
    // A line of white space is an answer, not the end of input, and trims to an empty string.
    std::istringstream good("  \t  \n");
    EXPECT_EQ(*ask(good, err, "Q: "), "");
    // Both questions appear, so the prompt is written even when the answer is then rejected.
    EXPECT_EQ(err.str(), "Q: Q: ");
}

}  // namespace
}  // namespace norvo_machine::signin
