/*
 * Checks signing out from the recorded server to the restarted service. Where the server belongs
 * to the sign-in service, the entrance is asked first, and only a granted leave removes the server
 * from machine.json; a self-hosted server is removed without asking. The JSON line is printed next
 * and the service restarted last, so that it starts without the old server. The line goes to the
 * normal output and the remarks to the error output.
 */
#include "machine/enrol/signout_command.hpp"

#include <sstream>

#include "machine/config/machine_config.hpp"
#include "machine/enrol/tests/support/enrol_fixture.hpp"
#include "machine/enrol/tests/support/fake_runner.hpp"

namespace norvo_machine::enrol {
namespace {

class SignoutCommand : public testing::EnrolFixture {
protected:
    testing::FakeRunner runner_;
    std::ostringstream out_, err_;
    // The spacing and line breaks are part of the value: the refusal test compares the file with
    // this text byte for byte, so a mere rewrite of the same settings would be noticed.
    std::string const signed_in_ =
        "{\n  \"schema_version\": 1,\n  \"server\": "
        "\"wss://ab12cd34.machines.norvo.example/ws/machine\",\n  \"name\": \"desk\"\n}\n";

    std::expected<int, std::string> signout() {
        facts_.os = norvo_platform::Os::linux_;
        return signout_command(facts_, identity_, product_, runner_, out_, err_);
    }
};

// With no server recorded there is nothing to leave: the exit code is 0, left is false, and no
// machine.json is created along the way.
TEST_F(SignoutCommand, ASignedOutMachineAsksNobody) {
    auto r = signout();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(out_.str(), "{\"left\":false,\"state\":\"signed_out\"}\n");
    EXPECT_TRUE(entrance_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(machine_json()));
    EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(SignoutCommand, ALeftMachineForgetsItsServerAndRestartsTheService) {
    write_machine_json(signed_in_);
    entrance_.answer("/api/setup/leave", 200, R"({"left":true})");
    auto r = signout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(out_.str(), "{\"left\":true,\"state\":\"signed_out\"}\n");
    auto loaded = config::load_with_metadata(config_);
    // Only the server is removed; other settings such as the name stay for the next sign-in.
    EXPECT_FALSE(loaded->config.server);
    EXPECT_EQ(loaded->config.name, "desk");
    EXPECT_EQ(entrance_.requests().at(0).path, "/api/setup/leave");
    EXPECT_EQ(runner_.calls(),
              std::vector<std::string>{"systemctl --user restart norvo-machine.service"});
    EXPECT_EQ(err_.str(), "");
}

// A self-hosted server was joined without the sign-in service: signing out forgets it here,
// asks the service nobody, and says so.
TEST_F(SignoutCommand, ASelfHostedServerIsForgottenHereWithoutAskingTheSignInService) {
    // The third address begins with the service's domain but ends in box.test, so it belongs to
    // someone else. It would be taken for a hosted one if the domain were looked for anywhere in
    // the host and not at its end.
    for (auto const* server : {"wss://box.test/ws/machine", "ws://127.0.0.1:41101/ws/machine",
                               "wss://norvo.example.box.test/ws/machine"}) {
        SCOPED_TRACE(server);
        out_.str("");
        err_.str("");
        write_machine_json(std::string(R"({"schema_version": 1, "server": ")") + server +
                           R"(", "name": "desk"})");
        auto r = signout();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, 0);
        EXPECT_EQ(out_.str(), "{\"left\":false,\"state\":\"signed_out\"}\n");
        EXPECT_EQ(err_.str(),
                  std::string("norvo signout: this machine no longer links to the self-hosted "
                              "server ") +
                      server +
                      "; the sign-in service was not asked. Its operator can remove this "
                      "machine's key there.\n");
        auto loaded = config::load_with_metadata(config_);
        EXPECT_FALSE(loaded->config.server);
        EXPECT_EQ(loaded->config.name, "desk");
        // The runner keeps the calls of the earlier passes, so the last one is looked at.
        EXPECT_EQ(runner_.calls().back(), "systemctl --user restart norvo-machine.service");
    }
    // Checked after the loop, so it covers all three servers.
    EXPECT_TRUE(entrance_.requests().empty());
}

TEST_F(SignoutCommand, TheLineIsPrintedBeforeTheServiceManagerIsAsked) {
    write_machine_json(signed_in_);
    entrance_.answer("/api/setup/leave", 200, R"({"left":true})");
    std::string printed_by_then;
    // Copies the output at the moment a command is run. The line has to be there already, so a
    // restart that hangs or fails cannot hold back the answer.
    runner_.on_run = [&] { printed_by_then = out_.str(); };
    auto r = signout();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(printed_by_then, "{\"left\":true,\"state\":\"signed_out\"}\n");
}

TEST_F(SignoutCommand, AServiceThatDoesNotRestartIsOnlyAWarning) {
    write_machine_json(signed_in_);
    entrance_.answer("/api/setup/leave", 200, R"({"left":true})");
    // The machine has already left and its server is forgotten by the time the restart fails, so
    // the exit code stays 0 and the failure goes to the error output.
    runner_.fail_on = "restart";
    auto r = signout();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(err_.str(),
              "norvo signout: the service was not restarted: Unit norvo-machine.service not "
              "found.\n");
    EXPECT_EQ(out_.str(), "{\"left\":true,\"state\":\"signed_out\"}\n");
}

// A refusal is printed with exit code 1, and the machine stays linked: the file is not touched and
// the service is not restarted.
TEST_F(SignoutCommand, ARefusalLeavesMachineJsonByteForByte) {
    write_machine_json(signed_in_);
    entrance_.answer("/api/setup/leave", 403, R"({"error":"suspended","message":"No."})");
    auto r = signout();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1);
    EXPECT_EQ(out_.str(), "{\"error\":\"suspended\",\"message\":\"No.\"}\n");
    EXPECT_EQ(read_machine_json(), signed_in_);
    EXPECT_TRUE(runner_.calls().empty());
}

}  // namespace
}  // namespace norvo_machine::enrol
