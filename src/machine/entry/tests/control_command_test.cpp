#include "machine/entry/control_command.hpp"

#include <deque>
#include <gtest/gtest.h>
#include <sstream>

#include <boost/json.hpp>

namespace norvo_machine::entry {
namespace {

namespace json = boost::json;

// A control service as the client sees it: one scripted answer to every call, frames to read.
struct Script {
    std::optional<CallError> connect_error{};
    CallResult<json::value> answer = json::value(nullptr);
    std::deque<CallResult<std::optional<json::value>>> frames{};
    // What the command did.
    std::string socket{};
    std::string client{};
    std::string op{};
    json::value args{};
    std::optional<std::vector<std::string>> topics{};
    bool timeout_cleared = false;
};

class FakeConnection final : public ControlConnection {
public:
    explicit FakeConnection(Script& script) : script_(script) {}

    CallResult<json::value> call(std::string_view op, json::value const& args) override {
        script_.op = op;
        script_.args = args;
        return script_.answer;
    }

    CallResult<void> subscribe(std::vector<std::string> const& topics) override {
        script_.topics = topics;
        return {};
    }

    CallResult<void> clear_read_timeout() override {
        script_.timeout_cleared = true;
        return {};
    }

    CallResult<std::optional<json::value>> read_raw() override {
        if (script_.frames.empty()) {
            ADD_FAILURE() << "read past the end of the stream";
            return std::optional<json::value>{};
        }
        auto frame = std::move(script_.frames.front());
        script_.frames.pop_front();
        return frame;
    }

private:
    Script& script_;
};

class FakeConnector final : public ControlConnector {
public:
    explicit FakeConnector(Script& script) : script_(script) {}

    CallResult<ControlConnectionPtr> connect(std::filesystem::path const& socket,
                                             std::string_view client_name) const override {
        script_.socket = socket.string();
        script_.client = client_name;
        if (script_.connect_error) {
            return std::unexpected(*script_.connect_error);
        }
        return std::make_unique<FakeConnection>(script_);
    }

private:
    Script& script_;
};

struct Ran {
    Status status;
    std::string out;
    std::string err;
};

Ran run(Script& script, std::string call, std::optional<std::string> args = std::nullopt) {
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    Console console{.in = in, .out = out, .err = err};
    FakeConnector connector(script);
    auto status = control_command("/cfg", call, args, connector, console);
    return Ran{std::move(status), out.str(), err.str()};
}

CallError refusal(std::string code, std::string message,
                  std::optional<json::value> details = std::nullopt) {
    return CallError{.kind = CallError::Kind::tool,
                     .message = std::move(message),
                     .code = std::move(code),
                     .details = std::move(details)};
}

TEST(ControlCommand, AnAnswerIsPrintedIndentedWithStatusZero) {
    Script script;
    script.answer = json::parse(R"({"state":"up","n":[1,2]})");
    auto ran = run(script, "audit.tail", R"({"limit":20})");
    ASSERT_TRUE(ran.status);
    EXPECT_EQ(*ran.status, 0);
    EXPECT_EQ(ran.out, "{\n  \"state\": \"up\",\n  \"n\": [\n    1,\n    2\n  ]\n}\n");
    EXPECT_EQ(script.socket, "/cfg/control.sock");
    EXPECT_EQ(script.client, "norvo control");
    EXPECT_EQ(script.op, "audit.tail");
    EXPECT_EQ(json::serialize(script.args), R"({"limit":20})");
}

TEST(ControlCommand, NoArgumentsSendAnEmptyObject) {
    Script script;
    auto ran = run(script, "status.get");
    ASSERT_TRUE(ran.status);
    EXPECT_EQ(json::serialize(script.args), "{}");
}

TEST(ControlCommand, ArgumentsThatAreNotJsonFailBeforeConnecting) {
    Script script;
    auto ran = run(script, "status.get", "{limit:");
    ASSERT_FALSE(ran.status);
    EXPECT_TRUE(ran.status.error().display().starts_with("the arguments are not JSON: "))
        << ran.status.error().display();
    EXPECT_TRUE(script.socket.empty());
}

struct RefusalCase {
    std::string name;
    CallError error;
    int status;
    std::string err;
};

class ControlRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ControlRefusal, IsPrintedOnStandardErrorWithItsStatus) {
    Script script;
    script.answer = std::unexpected(GetParam().error);
    auto ran = run(script, "pairs.add");
    ASSERT_TRUE(ran.status);
    EXPECT_EQ(*ran.status, GetParam().status);
    EXPECT_EQ(ran.err, GetParam().err);
    EXPECT_TRUE(ran.out.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ControlRefusal,
    ::testing::Values(
        RefusalCase{"needs_presence", refusal("needs_presence", "a person must confirm"), 3,
                    "{\n  \"err\": {\n    \"code\": \"needs_presence\",\n    \"message\": \"a "
                    "person must confirm\"\n  }\n}\n"},
        RefusalCase{"with_details", refusal("bad_args", "no", json::parse(R"({"want":1})")), 1,
                    "{\n  \"err\": {\n    \"code\": \"bad_args\",\n    \"message\": \"no\",\n    "
                    "\"details\": {\n      \"want\": 1\n    }\n  }\n}\n"},
        RefusalCase{"without_details", refusal("failed", "broken"), 1,
                    "{\n  \"err\": {\n    \"code\": \"failed\",\n    \"message\": \"broken\"\n  "
                    "}\n}\n"}),
    [](auto const& info) { return info.param.name; });

TEST(ControlCommand, AnIoFailureOfTheCallIsTheCommandsFailure) {
    Script script;
    script.answer = std::unexpected(CallError{.kind = CallError::Kind::io, .message = "timed out"});
    auto ran = run(script, "status.get");
    ASSERT_FALSE(ran.status);
    EXPECT_EQ(ran.status.error().display(), "timed out");
}

struct ConnectCase {
    std::string name;
    CallError error;
    int status;
    std::string err;
};

class ControlConnect : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ControlConnect, FailureHasItsOwnLineAndStatus) {
    Script script;
    script.connect_error = GetParam().error;
    auto ran = run(script, "status.get");
    ASSERT_TRUE(ran.status);
    EXPECT_EQ(*ran.status, GetParam().status);
    EXPECT_EQ(ran.err, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Connections, ControlConnect,
    ::testing::Values(
        ConnectCase{"not_running",
                    CallError{.kind = CallError::Kind::not_running, .message = "refused"}, 2,
                    "norvo: not running: no answer on /cfg/control.sock (refused). Start it with "
                    "`norvo run`, or use `--config-dir` for another folder\n"},
        ConnectCase{"io", CallError{.kind = CallError::Kind::io, .message = "peer unknown"}, 1,
                    "norvo: cannot establish local control: peer unknown\n"},
        ConnectCase{"greeting_refused", refusal("bad_args", "protocol 2 is not spoken here"), 1,
                    "norvo: protocol 2 is not spoken here\n"}),
    [](auto const& info) { return info.param.name; });

TEST(ControlCommand, SubscribePrintsFramesUntilShutdown) {
    Script script;
    script.frames.push_back(std::optional(json::parse(R"({"event":"status.changed","data":{}})")));
    script.frames.push_back(
        std::optional(json::parse(R"({"event":"shutdown","data":{"reason":"stopping"}})")));
    script.frames.push_back(std::optional(json::parse(R"({"event":"never"})")));
    auto ran = run(script, "subscribe", R"({"topics":["status",7,"audit"]})");
    ASSERT_TRUE(ran.status);
    EXPECT_EQ(*ran.status, 0);
    EXPECT_EQ(ran.out,
              "{\"event\":\"status.changed\",\"data\":{}}\n"
              "{\"event\":\"shutdown\",\"data\":{\"reason\":\"stopping\"}}\n");
    EXPECT_EQ(script.topics, (std::vector<std::string>{"status", "audit"}));
    EXPECT_TRUE(script.timeout_cleared);
    EXPECT_EQ(script.frames.size(), 1u);
}

TEST(ControlCommand, SubscribeEndsWithTheStreamAndFailsOnAReadError) {
    Script ended;
    ended.frames.push_back(std::optional<json::value>{});
    auto ran = run(ended, "subscribe");
    ASSERT_TRUE(ran.status);
    EXPECT_EQ(*ran.status, 0);
    EXPECT_EQ(ended.topics, std::vector<std::string>{});

    Script broken;
    broken.frames.push_back(
        std::unexpected(CallError{.kind = CallError::Kind::io, .message = "reset"}));
    auto failed = run(broken, "subscribe", R"({"topics":"status"})");
    ASSERT_FALSE(failed.status);
    EXPECT_EQ(failed.status.error().display(), "reset");
    EXPECT_EQ(broken.topics, std::vector<std::string>{});
}

}  // namespace
}  // namespace norvo_machine::entry
