#include "machine/service/new_program.hpp"

#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "observe/filter.hpp"
#include "observe/log.hpp"
#include "observe/logger.hpp"
#include "observe/sink.hpp"

namespace norvo_machine::service {
namespace {

class StringSink final : public norvo_observe::Sink {
public:
    explicit StringSink(std::string& out) : out_(out) {}

    void write(std::string_view line) override { out_ += line; }

private:
    std::string& out_;
};

TEST(ReregisterAgentTest, OnlyTheServicesOwnLaunchdJobIsRegisteredAgain) {
    struct Case {
        std::string name;
        std::optional<std::string> xpc;
        std::optional<std::filesystem::path> home;
        bool fails = false;
        std::vector<std::filesystem::path> registered;
        std::string logged;
    };

    std::vector<Case> cases{
        {"from a terminal", std::nullopt, "/home/u", false, {}, ""},
        {"another job", "example.norvo.app", "/home/u", false, {}, ""},
        {"the service's job",
         "example.norvo.machine",
         "/home/u",
         false,
         {"/home/u/Library/LaunchAgents/example.norvo.machine.plist"},
         ""},
        {"no home folder",
         "example.norvo.machine",
         std::nullopt,
         false,
         {},
         "no home folder; launchd retries the agent"},
        {"a failed hand-over",
         "example.norvo.machine",
         "/home/u",
         true,
         {"/home/u/Library/LaunchAgents/example.norvo.machine.plist"},
         "the agent is not registered again; launchd retries it error=\"bootout failed\""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        norvo_observe::detail::reset_for_test();
        norvo_observe::Config config;
        config.filter = *norvo_observe::Filter::parse("debug");
        config.sink = std::make_unique<StringSink>(log);
        ASSERT_TRUE(
            norvo_observe::install(std::make_unique<norvo_observe::Logger>(std::move(config))));

        norvo_platform::Facts facts{};
        facts.home = c.home;
        auto env = [&](std::string_view name) -> std::optional<std::string> {
            return name == "XPC_SERVICE_NAME" ? c.xpc : std::nullopt;
        };
        std::vector<std::filesystem::path> registered;
        reregister_agent(facts, env,
                         [&](std::filesystem::path const& p) -> std::expected<void, std::string> {
                             registered.push_back(p);
                             if (c.fails) {
                                 return std::unexpected(std::string("bootout failed"));
                             }
                             return {};
                         });
        EXPECT_EQ(registered, c.registered);
        if (c.logged.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        norvo_observe::detail::reset_for_test();
    }
}

}  // namespace
}  // namespace norvo_machine::service
