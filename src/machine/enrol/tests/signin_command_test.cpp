/*
 * Checks the sign-in steps that print one JSON line for a calling program. Each step sends one
 * signed request to the scripted entrance, turns the answer into a line and an exit code, and
 * records a server in machine.json when the answer leads to one. Refusals and network failures are
 * printed with exit code 1, while a broken machine.json is returned as an error before a request
 * is made. The last test covers the recording on its own.
 */
#include "machine/enrol/signin_command.hpp"

#include <sstream>

#include "machine/config/machine_config.hpp"
#include "machine/enrol/tests/support/enrol_fixture.hpp"

namespace norvo_machine::enrol {
namespace {

using SigninCommandRun = testing::EnrolFixture;

// One scripted exchange: the step to run, the path, status and body the entrance answers with, and
// the line, exit code and saved server that must follow. An empty server means that none may be
// recorded.
struct SigninCase {
    std::string name;
    SigninStep step;
    std::string path;
    unsigned status;
    std::string body;
    std::string line;
    int exit;
    std::optional<std::string> server;  // recorded afterwards
};

class SigninCommand : public testing::EnrolFixture,
                      public ::testing::WithParamInterface<SigninCase> {};

TEST_P(SigninCommand, PrintsOneLineAndRecordsTheServerItNames) {
    auto const& c = GetParam();
    entrance_.answer(c.path, c.status, c.body);
    std::ostringstream out;
    auto r = signin_command(facts_, identity_, c.step, product_, config::FixedEnvironment{}, out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.exit);
    // The whole output is compared, so a second line or any other text around the JSON would fail;
    // a calling program can read exactly one line.
    EXPECT_EQ(out.str(), c.line + "\n");
    auto loaded = config::load_with_metadata(config_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->config.server, c.server);
    auto seen = entrance_.requests();
    // One step makes one request, with no retry after a refusal, and the request carries a valid
    // signature.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_TRUE(seen[0].signature_ok);
}

// The keys stand in another order here than in the printed lines, where they are sorted by name:
// the answer is read and written anew, not passed through.
constexpr char const* added_body =
    R"({"state":"added","server":"wss://ab12cd34.machines.norvo.dev/ws/machine",)"
    R"("base_url":"https://ab12cd34.norvo.dev","contour_name":"Home","email":"a@b.c"})";

INSTANTIATE_TEST_SUITE_P(
    Enrol, SigninCommand,
    ::testing::Values(
        SigninCase{"CodeSent",
                   SigninEmail{"  a@b.c "},
                   "/api/setup/email",
                   200,
                   R"({"resend_in":30})",
                   R"({"expires_in":null,"resend_in":30})",
                   0,
                   {}},
        SigninCase{"Added", SigninCode{"a@b.c", "1"}, "/api/setup/code", 200, added_body,
                   R"({"base_url":"https://ab12cd34.norvo.dev","contour_name":"Home",)"
                   R"("email":"a@b.c","server":"wss://ab12cd34.machines.norvo.dev/ws/machine",)"
                   R"("state":"added"})",
                   0, "wss://ab12cd34.machines.norvo.dev/ws/machine"},
        SigninCase{"SecondFactor",
                   SigninCode{"a@b.c", "1"},
                   "/api/setup/code",
                   200,
                   R"({"state":"second_factor","attempt":"at"})",
                   R"({"attempt":"at","state":"second_factor"})",
                   0,
                   {}},
        SigninCase{"SecondFactorAdded", SigninSecondFactor{"at", "2"}, "/api/setup/second-factor",
                   200, added_body,
                   R"({"base_url":"https://ab12cd34.norvo.dev","contour_name":"Home",)"
                   R"("email":"a@b.c","server":"wss://ab12cd34.machines.norvo.dev/ws/machine",)"
                   R"("state":"added"})",
                   0, "wss://ab12cd34.machines.norvo.dev/ws/machine"},
        SigninCase{"RateLimited",
                   SigninEmail{"a@b.c"},
                   "/api/setup/email",
                   429,
                   R"({"error":"rate_limited","message":"Later.","retry_after":60})",
                   R"({"error":"rate_limited","message":"Later.","retry_after":60})",
                   1,
                   {}},
        SigninCase{"HtmlPage",
                   SigninEmail{"a@b.c"},
                   "/api/setup/email",
                   503,
                   "<html></html>",
                   R"({"error":"unavailable","message":"the entrance answered 503, which this )"
                   R"(program does not read"})",
                   1,
                   {}},
        SigninCase{"AdmittedWithBase", SigninCode{"a@b.c", "1"}, "/api/setup/code", 409,
                   R"({"error":"admitted","message":"Added before.",)"
                   R"("base_url":"https://ab12cd34.norvo.dev/"})",
                   R"({"base_url":"https://ab12cd34.norvo.dev/","error":"admitted",)"
                   R"("message":"Added before."})",
                   1, "wss://ab12cd34.norvo.dev/ws/machine"},
        SigninCase{"AdmittedWithoutBase",
                   SigninCode{"a@b.c", "1"},
                   "/api/setup/code",
                   409,
                   R"({"error":"admitted","message":"Added before."})",
                   R"({"error":"admitted","message":"Added before."})",
                   1,
                   {}}),
    [](auto const& info) { return info.param.name; });

TEST_F(SigninCommandRun, AnUnloadableMachineJsonFailsBeforeAnyRequest) {
    // The daemon value must be an object, so the number makes the file unloadable. The file is
    // read first, so no code is sent out for a sign-in whose server could not be saved.
    write_machine_json("{\"daemon\": 5}");
    std::ostringstream out;
    auto r = signin_command(facts_, identity_, SigninEmail{"a@b.c"}, product_,
                            config::FixedEnvironment{}, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(entrance_.requests().empty());
}

TEST_F(SigninCommandRun, AnEntranceThatIsGoneIsUnavailableAndChangesNothing) {
    write_machine_json("{\"name\": \"x\"}");
    auto product = product_;
    product.entrance = "https://127.0.0.1:1";
    std::ostringstream out;
    auto r = signin_command(facts_, identity_, SigninEmail{"a@b.c"}, product,
                            config::FixedEnvironment{}, out);
    // An entrance out of reach is a result with a printed line and exit code 1, unlike the broken
    // file above, which gives an error and prints nothing.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1);
    EXPECT_TRUE(out.str().starts_with(
        R"({"error":"unavailable","message":"the entrance could not be reached: )"));
    EXPECT_EQ(read_machine_json(), "{\"name\": \"x\"}");
}

TEST_F(SigninCommandRun, RecordingDropsAnInvalidServerButNotAnotherInvalidValue) {
    // The wrong server value is about to be replaced, so it does not block the recording, and the
    // valid name beside it is kept.
    write_machine_json(R"({"server": 5, "name": "n"})");
    ASSERT_TRUE(record_server(config_, "wss://ab12cd34.machines.norvo.dev/ws/machine"));
    EXPECT_EQ(config::load_with_metadata(config_)->config.name, "n");

    // This invalid value is not the one being replaced. Recording refuses, names the setting to
    // fix and leaves the file exactly as it was, so a user's mistake is not silently dropped.
    write_machine_json(R"({"daemon": {"restart": "always"}})");
    auto r = record_server(config_, "wss://ab12cd34.machines.norvo.dev/ws/machine");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with("(fix it with `norvo config set daemon.restart`)"))
        << r.error();
    EXPECT_EQ(read_machine_json(), R"({"daemon": {"restart": "always"}})");
}

}  // namespace
}  // namespace norvo_machine::enrol
