#include "app/shell/args.hpp"

#include <gtest/gtest.h>

namespace norvo_app::shell {
namespace {

std::variant<Args, ParseExit> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "norvo-app");
    return parse_args(words);
}

Args parsed(std::vector<std::string> words) {
    auto r = parse(std::move(words));
    EXPECT_TRUE(std::holds_alternative<Args>(r)) << std::get<ParseExit>(r).err;
    return std::holds_alternative<Args>(r) ? std::get<Args>(r) : Args{};
}

int exit_status(std::vector<std::string> words) {
    auto r = parse(std::move(words));
    return std::holds_alternative<ParseExit>(r) ? std::get<ParseExit>(r).status : -1;
}

TEST(WindowSize, FollowsTheBoundsAndTheLowercaseSeparator) {
    struct Case {
        std::optional<std::string> text;
        WindowSize size;
    };

    Case const cases[] = {
        {std::nullopt, {940, 640}}, {"1200x800", {1200, 800}}, {"1200X800", {940, 640}},
        {"500x800", {940, 640}},    {"1200x300", {940, 640}},  {"1200x800x600", {940, 640}},
        {"nanx800", {940, 640}},    {" 1200x800", {940, 640}}, {"x1200x800", {1200, 800}},
        {"560x320", {560, 320}},    {"infx800", {940, 640}},   {"1200.5x800", {1200.5, 800}},
        {"1200xx800", {1200, 800}}, {"", {940, 640}},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(window_size(c.text), c.size) << c.text.value_or("(none)");
    }
}

TEST(Theme, OnlyTheExactWordsForceALook) {
    EXPECT_EQ(theme_of("dark"), Theme::dark);
    EXPECT_EQ(theme_of("light"), Theme::light);
    EXPECT_EQ(theme_of("Dark"), Theme::system);
    EXPECT_EQ(theme_of(std::nullopt), Theme::system);
}

TEST(ParseArgs, ReadsEveryOptionInBothForms) {
    auto a = parsed({"--background", "--config-dir=/c", "--isolated", "--no-helper", "--no-ask",
                     "--page", "history", "--size", "1200x800", "--theme=dark", "--machine-label",
                     "l", "--agents-dir", "/a", "--owner-dir=/o", "--log", "/l"});
    EXPECT_TRUE(a.background && a.isolated && a.no_helper && a.no_ask);
    EXPECT_EQ(a.config_dir, std::filesystem::path("/c"));
    EXPECT_EQ(a.page, WindowPage::history);
    EXPECT_EQ(a.size, "1200x800");
    EXPECT_EQ(a.theme, "dark");
    EXPECT_EQ(a.machine_label, "l");
    EXPECT_EQ(a.agents_dir, std::filesystem::path("/a"));
    EXPECT_EQ(a.owner_dir, std::filesystem::path("/o"));
    EXPECT_EQ(a.log, std::filesystem::path("/l"));
    EXPECT_FALSE(a.status);
    EXPECT_EQ(parsed({}).machine_label, "example.norvo.machine");
}

TEST(ParseArgs, DockTakesZeroOrOneValue) {
    EXPECT_EQ(parsed({"--dock"}).dock, "");
    EXPECT_EQ(parsed({"--dock", "claude-code"}).dock, "claude-code");
    EXPECT_EQ(parsed({"--dock", "--no-helper"}).dock, "");
    EXPECT_FALSE(parsed({}).dock);
}

TEST(ParseArgs, StatusAndItsFlag) {
    EXPECT_EQ(parsed({"status"}).status, StatusCommand{false});
    EXPECT_EQ(parsed({"--config-dir", "/c", "status", "--require-ready"}).status,
              StatusCommand{true});
}

TEST(ParseArgs, UsageErrorsEndWithStatusTwo) {
    std::vector<std::vector<std::string>> const refused = {
        {"--isolated"},
        {"--page", "nowhere"},
        {"--unknown"},
        {"-x"},
        {"stray"},
        {"--size"},
        {"--size", "1", "--size", "2"},
        {"--no-helper=yes"},
        {"--config-dir", ""},
        {"status", "--no-helper"},
        {"--theme", "\xff"},
        // Only the embedded pages may speak to the app, so no window loads another server.
        {"--ui-url", "http://127.0.0.1:5173"},
    };
    for (auto const& words : refused) {
        EXPECT_EQ(exit_status(words), 2) << words.front();
    }
    auto usage = std::get<ParseExit>(parse({"--isolated"}));
    EXPECT_TRUE(usage.out.empty());
    EXPECT_NE(usage.err.find("--config-dir"), std::string::npos);
    EXPECT_EQ(std::get<ParseExit>(parse({"--help"})).out.find("--ui-url"), std::string::npos);
}

TEST(ParseArgs, HelpAndVersionGoToStandardOutput) {
    for (auto words :
         std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"status", "--help"}}) {
        auto r = std::get<ParseExit>(parse(words));
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.out.empty());
        EXPECT_TRUE(r.err.empty());
    }
    EXPECT_EQ(std::get<ParseExit>(parse({"--version"})).out, "norvo-app 0.1.25\n");
}

#if !defined(__APPLE__)
TEST(ParseArgs, LinuxHelpNamesNoMacThing) {
    auto help = std::get<ParseExit>(parse({"--help"})).out;
    for (std::string_view word : {"Mac", "launchd", "LaunchAgent", "Touch ID", "Applications",
                                  "System Settings", "development server"}) {
        EXPECT_EQ(help.find(word), std::string::npos) << word;
    }
    EXPECT_TRUE(help.starts_with("norvo desktop app: tray, window, permissions\n")) << help;
    EXPECT_NE(help.find("Access on this computer"), std::string::npos);
    EXPECT_NE(help.find("systemd user unit"), std::string::npos);
}
#endif

norvo_platform::Facts facts_with_home() {
    norvo_platform::Facts f;
    f.dirs.config = "/cfg";
    f.dirs.canonical = "/home/u/.config/norvo";
    f.dirs.data = "/home/u/.local/share/norvo";
    f.dirs.agents = "/home/u/.config/norvo-agents";
    f.dirs.owner = "/home/u/.config/norvo-owner";
    f.dirs.log = "/home/u/.local/state/norvo.log";
    return f;
}

TEST(ResolvePaths, TheLockMovesOnlyWithIsolated) {
    auto facts = facts_with_home();
    auto isolated = resolve_paths(parsed({"--isolated", "--config-dir", "/cfg"}), facts);
    ASSERT_TRUE(isolated);
    EXPECT_EQ(isolated->lock, std::filesystem::path("/cfg/gui.lock"));
    auto plain = resolve_paths(parsed({"--config-dir", "/cfg", "--log", "/x.log"}), facts);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->lock, std::filesystem::path("/home/u/.local/share/norvo/gui.lock"));
    EXPECT_EQ(plain->config, std::filesystem::path("/cfg"));
    EXPECT_EQ(plain->log, std::filesystem::path("/x.log"));
    EXPECT_EQ(plain->agents, std::filesystem::path("/home/u/.config/norvo-agents"));
}

TEST(ResolvePaths, WithoutAHomeTheFirstMissingOptionIsNamed) {
    norvo_platform::Facts f;
    f.dirs.config = "/cfg";
    EXPECT_EQ(resolve_paths(parsed({"--config-dir", "/cfg"}), f).error(),
              "norvo-app: no data folder on this system for the GUI lock: pass --isolated "
              "--config-dir <folder>");
    auto args = parsed({"--isolated", "--config-dir", "/cfg"});
    EXPECT_EQ(resolve_paths(args, f).error(),
              "norvo-app: no home folder on this system: pass --agents-dir");
    args.agents_dir = "/a";
    EXPECT_EQ(resolve_paths(args, f).error(),
              "norvo-app: no home folder on this system: pass --owner-dir");
    args.owner_dir = "/o";
    EXPECT_EQ(resolve_paths(args, f).error(),
              "norvo-app: no home folder on this system: pass --log");
    args.log = "/l";
    EXPECT_TRUE(resolve_paths(args, f));
}

}  // namespace
}  // namespace norvo_app::shell
