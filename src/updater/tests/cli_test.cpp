#include "updater/cli.hpp"

#include <gtest/gtest.h>

namespace norvo_updater {
namespace {

std::variant<Cli, ParseExit> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "norvo-updater");
    return parse_command_line(words);
}

struct Exit {
    std::string name;
    std::vector<std::string> words;
    int status;
    bool on_stdout;
    std::string says;  // a part of what is printed
};

class UpdaterCliExit : public ::testing::TestWithParam<Exit> {};

TEST_P(UpdaterCliExit, EndsWithoutACommand) {
    auto const& c = GetParam();
    auto parsed = parse(c.words);
    auto const* exit = std::get_if<ParseExit>(&parsed);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, c.status);
    auto const& text = c.on_stdout ? exit->out : exit->err;
    EXPECT_TRUE((c.on_stdout ? exit->err : exit->out).empty());
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterCliExit,
    ::testing::Values(
        Exit{"NoArguments", {}, 2, false, "Usage: norvo-updater"},
        Exit{"Version", {"--version"}, 2, false, "unexpected argument '--version' found"},
        Exit{"Help", {"--help"}, 0, true, "requeue"},
        Exit{"HelpCommand", {"help"}, 0, true, "Requeue a stale pre-activation claim"},
        Exit{"HelpOfCleanup", {"help", "cleanup"}, 0, true, "--request-id"},
        Exit{"UnknownCommand",
             {"apply", "/r"},
             2,
             false,
             "the subcommand 'apply' wasn't recognized"},
        Exit{"CleanupWithoutId", {"cleanup", "/r"}, 2, false, "--request-id"},
        Exit{"RunWithoutRequest", {"run"}, 2, false, "REQUEST"},
        Exit{"NegativeSeconds",
             {"requeue", "/r", "--request-id", "r1", "--stale-after-seconds", "-5"},
             2,
             false,
             "--stale-after-seconds"},
        Exit{"WordSeconds",
             {"requeue", "/r", "--request-id", "r1", "--stale-after-seconds", "soon"},
             2,
             false,
             "--stale-after-seconds"},
        Exit{"IdNotUtf8", {"cleanup", "/r", "--request-id", "r\xff"}, 2, false, "UTF-8"}),
    [](auto const& info) { return info.param.name; });

TEST(UpdaterCli, RequeueWaitsThreeHundredSecondsUnlessTold) {
    auto parsed = parse({"requeue", "/q/r.json", "--request-id", "r1"});
    auto const& command = std::get<Requeue>(std::get<Cli>(parsed).command);
    EXPECT_EQ(command.request, "/q/r.json");
    EXPECT_EQ(command.request_id, "r1");
    EXPECT_EQ(command.stale_after_seconds, 300u);

    parsed = parse({"requeue", "/q/r.json", "--request-id", "r1", "--stale-after-seconds", "0"});
    EXPECT_EQ(std::get<Requeue>(std::get<Cli>(parsed).command).stale_after_seconds, 0u);
}

TEST(UpdaterCli, ARequestPathMayHoldAnyBytes) {
    auto parsed = parse({"run", "/q/r\xff\xfe.json"});
    auto const& command = std::get<norvo_updater::Run>(std::get<Cli>(parsed).command);
    EXPECT_EQ(command.request.native(), "/q/r\xff\xfe.json");
}

TEST(UpdaterCli, EachCommandKeepsItsArguments) {
    EXPECT_TRUE(std::holds_alternative<Inspect>(std::get<Cli>(parse({"inspect", "/a"})).command));
    EXPECT_TRUE(std::holds_alternative<Launch>(std::get<Cli>(parse({"launch", "/a"})).command));
    auto cleanup =
        std::get<Cleanup>(std::get<Cli>(parse({"cleanup", "/a", "--request-id", "r9"})).command);
    EXPECT_EQ(cleanup.request_id, "r9");
}

}  // namespace
}  // namespace norvo_updater
