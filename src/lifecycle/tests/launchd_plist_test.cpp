/*
 * Checks how a launchd job description is validated and turned into plist text, and how scopes and
 * labels form launchctl targets. The render tests start from one small valid spec, change what
 * they are about, and look at the text or the first refusal. Output is compared by line count and
 * by exact fragments, so layout and indentation are part of what is fixed here.
 */
#include "lifecycle/launchd_plist.hpp"

#include <algorithm>
#include <gtest/gtest.h>

namespace norvo_lifecycle::launchd {
namespace {

// The smallest spec that renders. Fields not named here keep their defaults, and both streams may
// share one log file.
LaunchdPlistSpec minimal() {
    return LaunchdPlistSpec{.label = "example.norvo.machine",
                            .program_arguments = {"/usr/local/bin/norvo"},
                            .throttle_interval = 60,
                            .stdout_path = "/tmp/norvo.log",
                            .stderr_path = "/tmp/norvo.log"};
}

// Counts line feeds, so a last line without one would not be counted.
std::size_t lines(std::string const& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(LabelTest, AcceptsAndRefusesByTheLabelRule) {
    // Spaces and non-ASCII text are allowed. U+00A0 passes because the control characters past
    // ASCII end at U+009F; U+0085 in the next list falls inside that range.
    for (std::string label :
         {"example.norvo.machine", "a label with spaces", "ünïcode", "nbsp\u00a0inside"}) {
        EXPECT_TRUE(validate_label(label)) << label;
    }
    // A slash would add a part to a target such as gui/501/label, and a leading dash could be read
    // as an option.
    for (std::string label : {"", "-x", "a/b", "line\nfeed", "c1\u0085control", "del\x7f"}) {
        ASSERT_FALSE(validate_label(label)) << label;
        EXPECT_EQ(validate_label(label).error(),
                  "launchd label must be non-empty, relative, and control-free");
    }
}

TEST(ScopeTest, NamesDomainsTargetsAndPrintArguments) {
    EXPECT_EQ(LaunchdScope::gui(501).target("example.norvo.app"), "gui/501/example.norvo.app");
    EXPECT_EQ(LaunchdScope::system().target("example.norvo.app"), "system/example.norvo.app");
    EXPECT_EQ(LaunchdScope::gui(501).debug_text(), "Gui { uid: 501 }");
    EXPECT_EQ(LaunchdScope::system().debug_text(), "System");
    EXPECT_EQ(*print_args(LaunchdScope::gui(501), "l"),
              (std::vector<std::string>{"print", "gui/501/l"}));
    // The label rule is applied before arguments are built, so a bad label never reaches
    // launchctl.
    EXPECT_FALSE(print_args(LaunchdScope::gui(501), "a/b"));
}

TEST(RenderTest, MinimalSpecRendersEighteenOrTwentyOneLines) {
    auto spec = minimal();
    auto plain = render_plist(spec);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(lines(*plain), 18u);
    spec.restart_on_failure = true;
    auto restarting = render_plist(spec);
    ASSERT_TRUE(restarting);
    // The restart block checked below is five lines long but the text grows by three, so two lines
    // of the plain form give way to it.
    EXPECT_EQ(lines(*restarting), 21u);
    EXPECT_NE(restarting->find("  <key>KeepAlive</key>\n  <dict>\n    <key>SuccessfulExit</key>\n"
                               "    <false/>\n  </dict>\n"),
              std::string::npos);
    EXPECT_EQ(*render_plist(spec), *restarting);  // deterministic
    EXPECT_EQ(plain->find('\t'), std::string::npos);
    EXPECT_EQ(plain->find('\r'), std::string::npos);
}

TEST(RenderTest, EscapesTheFiveXmlCharactersAndReplacesInvalidPathBytes) {
    auto spec = minimal();
    spec.program_arguments = {"/bin/x", "a&b<c>", "say \"hi\"", "it's"};
    // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD expected
    // below, instead of making the render fail.
    spec.stdout_path = std::filesystem::path("/tmp/bad\xff.log");
    // The largest 32-bit value, which must be printed unsigned.
    spec.throttle_interval = 4294967295u;
    auto text = render_plist(spec);
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("    <string>a&amp;b&lt;c&gt;</string>\n"), std::string::npos);
    EXPECT_NE(text->find("&quot;hi&quot;"), std::string::npos);
    EXPECT_NE(text->find("it&apos;s"), std::string::npos);
    EXPECT_NE(text->find("<string>/tmp/bad\xEF\xBF\xBD.log</string>"), std::string::npos);
    EXPECT_NE(text->find("  <integer>4294967295</integer>\n"), std::string::npos);
}

TEST(RenderTest, RefusesInValidationOrder) {
    struct Case {
        std::string name;
        // A plain function pointer is enough, as lambdas without captures convert to it.
        void (*change)(LaunchdPlistSpec&);
        std::string error;
    };

    // Each case breaks one field. The empty stdout path reports "absolute" and not "non-empty",
    // which shows that the absolute check runs first; "/tmp/a\nb" passes that check and fails on
    // the line feed.
    std::vector<Case> const cases = {
        {"BadLabel", [](LaunchdPlistSpec& s) { s.label = "c1\u0085"; },
         "launchd label must be non-empty, relative, and control-free"},
        {"NoArguments", [](LaunchdPlistSpec& s) { s.program_arguments.clear(); },
         "launchd program arguments must not be empty"},
        {"RelativeProgram",
         [](LaunchdPlistSpec& s) {
             s.program_arguments = {"norvo", "run"};
         },
         "launchd program must be an absolute path"},
        {"EmptyArgument", [](LaunchdPlistSpec& s) { s.program_arguments.push_back(""); },
         "launchd program argument must be non-empty and control-free"},
        {"RelativeLog", [](LaunchdPlistSpec& s) { s.stdout_path = ""; },
         "launchd stdout path must be an absolute path"},
        {"LogWithLineFeed", [](LaunchdPlistSpec& s) { s.stderr_path = "/tmp/a\nb"; },
         "launchd stderr path must be non-empty and control-free"},
        {"EmptySessionType", [](LaunchdPlistSpec& s) { s.session_type = ""; },
         "launchd session type must be non-empty and control-free"},
        {"BundleWithControl", [](LaunchdPlistSpec& s) { s.bundle_identifier = "a\tb"; },
         "launchd bundle identifier must be non-empty and control-free"},
        {"EmptyProcessType", [](LaunchdPlistSpec& s) { s.process_type = ""; },
         "launchd process type must be non-empty and control-free"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh spec for each case keeps one change from hiding the error of the next.
        auto spec = minimal();
        c.change(spec);
        auto text = render_plist(spec);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), c.error);
    }
}

}  // namespace
}  // namespace norvo_lifecycle::launchd
