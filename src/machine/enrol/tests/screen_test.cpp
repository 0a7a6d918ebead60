/*
 * Checks the text that set-up shows and the choices behind it. A Style, built by hand or from the
 * environment, decides marks and colours; the line functions return strings, so whole outputs are
 * compared with their escape codes. The place worked out from the server address selects which
 * links the ending shows. The app step is run with a fake runner, which shows both its outcome and
 * whether a command was started.
 */
#include "machine/enrol/screen.hpp"

#include <gtest/gtest.h>
#include <map>

#include "base/testing/temp_dir.hpp"
#include "machine/enrol/tests/support/fake_runner.hpp"

namespace norvo_machine::enrol::screen {
namespace {

TEST(Screen, StepAndWorkingLinesFollowTheStyle) {
    Style plain{.colour = false, .utf8 = false, .terminal = false};
    EXPECT_EQ(working(plain, "Service", "starting…"), "  . Service     starting…");
    // The working line has no newline at its end, so the result must deal with the open line.
    // Without a terminal it starts with a newline; on a terminal it goes back with \r and erases
    // the line with \x1b[2K.
    EXPECT_EQ(service_result(plain, false, "Service", "up"), "\n  + Service     up\n");
    Style term{.colour = true, .utf8 = true, .terminal = true};
    EXPECT_EQ(service_result(term, true, "Service", "x"),
              "\r\x1b[2K  \x1b[1;33m!\x1b[0m \x1b[1mService    \x1b[0m x\n");
    // Labels are padded to 11 columns before the bold is closed, then one space follows: App gets
    // 8 spaces inside the escape codes, so colour does not shift the text after it.
    EXPECT_EQ(step(term, false, "App", "y"), "  \x1b[1;32m✓\x1b[0m \x1b[1mApp        \x1b[0m y\n");
    EXPECT_EQ(link(plain, "Connect an agent", "u"), "    Connect an agent u\n");
}

TEST(Screen, TheLocaleChoosesTheMarks) {
    using config::FixedEnvironment;
    // An empty LC_ALL counts as unset and LANG decides; in the next check LC_ALL is C and wins
    // over the UTF-8 LANG.
    EXPECT_TRUE(utf8_locale(FixedEnvironment({{"LC_ALL", ""}, {"LANG", "en_GB.UTF-8"}})));
    EXPECT_FALSE(utf8_locale(FixedEnvironment({{"LC_ALL", "C"}, {"LANG", "en_GB.UTF-8"}})));
    EXPECT_FALSE(utf8_locale(FixedEnvironment()));
    // NO_COLOR turns colour off although the second argument is true. With an empty environment,
    // as below, that argument alone decides.
    EXPECT_FALSE(Style::of(FixedEnvironment(
                               std::map<std::string, std::string, std::less<>>{{"NO_COLOR", "1"}}),
                           true)
                     .colour);
    EXPECT_TRUE(Style::of(FixedEnvironment(), true).colour);
    EXPECT_FALSE(Style::of(FixedEnvironment(), false).colour);
}

TEST(Screen, TheMenuListsFourCommands) {
    EXPECT_EQ(menu(Style{}),
              "\n  Commands:\n"
              "    norvo update       install the newest release now\n"
              "    norvo config show  this machine's settings\n"
              "    norvo signout      take this computer off your account\n"
              "    norvo help         every command\n");
}

TEST(PlaceOf, AServerOfTheHostedServiceIsItsPage) {
    // The page address keeps the host of the server, with https for wss and the path cut to a
    // slash. A host outside the service's domain gives a Server that carries the machine's key.
    auto hosted =
        place_of("https://enter.norvo.dev", "wss://ab12cd34.machines.norvo.dev/ws/machine", "KEY");
    ASSERT_TRUE(std::holds_alternative<Page>(hosted));
    EXPECT_EQ(std::get<Page>(hosted).address, "https://ab12cd34.machines.norvo.dev/");
    auto own = place_of("https://enter.norvo.dev", "wss://box.test/ws/machine", "KEY");
    ASSERT_TRUE(std::holds_alternative<Server>(own));
    EXPECT_EQ(std::get<Server>(own).key, "KEY");
    EXPECT_TRUE(
        std::holds_alternative<Server>(place_of("https://enter.norvo.dev", "http://x", "K")));
}

TEST(Ending, ThePageFormWithANote) {
    // The connect link is the page address with m/all/agents/connect put straight after it, so the
    // address has to end in a slash. The note comes last, after an empty line.
    EXPECT_EQ(
        ending(Style{}, Page{"https://p.test/"}, screen::SetUp{}, "D", "W", std::string_view("n")),
        "\n  NORVO service is set up. Open your page:\n"
        "    Your machines    https://p.test/\n"
        "    Connect an agent https://p.test/m/all/agents/connect\n"
        "    Docs             D\n"
        "    Website          W\n"
        "\n  n\n");
}

TEST(AppStep, DecidesBeforeOpeningTheApp) {
    norvo_base::testing::TempDir tmp;
    auto bundle = std::optional<std::filesystem::path>(tmp.path());
    testing::FakeRunner runner;
    config::GuiPolicy on{};

    struct Case {
        config::GuiPolicy policy;
        bool interactive;
        int session;
        bool has_bundle;
        AppOutcome outcome;
    };

    // Changes a copy, so each row differs from the default policy by its own change and rows
    // cannot affect one another.
    auto with = [&](auto change) {
        auto p = on;
        change(p);
        return p;
    };
    // The two login rows differ only in the bundle: a missing app is reported before the launch is
    // put off. In the last two rows session 4 means unknown and 1 unavailable, while 0 lets the
    // step go on.
    for (auto const& c : std::vector<Case>{
             {with([](auto& p) { p.enabled = false; }), true, 0, true, AppOutcome::policy_disabled},
             {with([](auto& p) { p.launch = config::GuiLaunchMode::manual; }), true, 0, true,
              AppOutcome::manual_launch},
             {with([](auto& p) { p.launch = config::GuiLaunchMode::login; }), true, 0, false,
              AppOutcome::app_not_found},
             {with([](auto& p) { p.launch = config::GuiLaunchMode::login; }), true, 0, true,
              AppOutcome::launch_deferred},
             {on, false, 0, true, AppOutcome::launch_deferred},
             {on, true, 4, true, AppOutcome::session_unknown},
             {on, true, 1, true, AppOutcome::session_unavailable},
         }) {
        SCOPED_TRACE(name(c.outcome));
        EXPECT_EQ(app_step(c.policy, c.interactive, c.session, c.has_bundle ? bundle : std::nullopt,
                           runner),
                  c.outcome);
    }
    // None of the rows above may have run a command. This has to be checked before the next call,
    // which does open the app.
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_EQ(app_step(on, true, 0, bundle, runner), AppOutcome::launch_requested);
    EXPECT_EQ(runner.calls(), std::vector<std::string>{"open -a " + tmp.path().string()});
    runner.fail_on = "open";
    EXPECT_EQ(app_step(on, true, 0, bundle, runner), AppOutcome::launch_failed);
    EXPECT_EQ(app_bundle(std::nullopt, tmp / "nohome"), std::nullopt);
}

}  // namespace
}  // namespace norvo_machine::enrol::screen
