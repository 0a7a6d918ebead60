/*
 * Checks the app policy from three sides: the verdict for an app, window title and exec flag, the
 * glob matching behind the names, and the reader that builds a policy from JSON text. Verdicts are
 * table cases against one shared policy, while the matcher is compared with a slow recursive
 * definition over a complete set of short inputs.
 */
#include "computer/apps_policy.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace norvo_computer {
namespace {

struct VerdictCase {
    std::string_view app;
    std::optional<std::string_view> title;
    // Passed as the third argument of verdict; the two iTerm2 cases differ in nothing else and go
    // from denied to allowed.
    bool exec;
    std::string_view word;
};

// The table pins which rule wins. KeePassXC and Zed are denied although an allow pattern matches
// them, and System Settings depends on the window title. A pattern without a star has to cover the
// whole name, so "safari" admits Safari while Safari Technology Preview is left at ask.
TEST(AppsPolicy, RulesApplyInTheirOrder) {
    AppsPolicy policy{{"safari", "*KeePass*", "iTerm2", "Ghostty", "System Settings", "Zed"},
                      {"Zed"}};
    for (auto c : {VerdictCase{"KeePassXC", std::nullopt, true, "denied"},
                   VerdictCase{"com.1password.1password", std::nullopt, true, "denied"},
                   VerdictCase{"NORVO Helper", std::nullopt, true, "denied"},
                   VerdictCase{"System Settings", "Privacy & Security", true, "denied"},
                   VerdictCase{"System Settings", "Displays", false, "allowed"},
                   VerdictCase{"com.apple.systempreferences", "Passwords", true, "denied"},
                   VerdictCase{"Zed", std::nullopt, true, "denied"},
                   VerdictCase{"iTerm2", std::nullopt, false, "denied"},
                   VerdictCase{"iTerm2", std::nullopt, true, "allowed"},
                   VerdictCase{"Alacritty", std::nullopt, true, "ask"},
                   VerdictCase{"Safari", std::nullopt, false, "allowed"},
                   VerdictCase{"Safari Technology Preview", std::nullopt, false, "ask"}}) {
        SCOPED_TRACE(c.app);
        EXPECT_EQ(policy.verdict(c.app, c.title, c.exec).word(), c.word);
    }
    EXPECT_EQ(AppsPolicy{}.verdict("Safari", std::nullopt, true).reason,
              "the app is not on this machine's apps.allow list");
    AppsPolicy const everything{{"*"}, {}};
    EXPECT_EQ(everything.verdict("Mail", std::nullopt, false).word(), "allowed");
}

// A backtracking matcher written from the definition, to check the one-star-memory loop.
bool reference(std::u32string_view p, std::u32string_view t) {
    if (p.empty())
        return t.empty();
    if (p[0] == U'*') {
        // k runs up to and including t.size(), so the star may swallow nothing or the whole text.
        for (std::size_t k = 0; k <= t.size(); ++k) {
            if (reference(p.substr(1), t.substr(k)))
                return true;
        }
        return false;
    }
    // The emptiness test comes first because t[0] must not be read from an empty text.
    return !t.empty() && (p[0] == U'?' || p[0] == t[0]) && reference(p.substr(1), t.substr(1));
}

TEST(GlobMatch, AgreesWithABacktrackingReference) {
    // The wildcards are in the alphabet so that they also turn up in texts, as ordinary
    // characters. Up to length 4 this gives 1 + 4 + 16 + 64 + 256 = 341 words and 116,281 pairs.
    std::u32string const alphabet = U"ab*?";
    // Every pattern and text of up to four characters over a small alphabet.
    auto all = [&](std::size_t n) {
        std::vector<std::u32string> out{U""};
        for (std::size_t len = 1; len <= n; ++len) {
            std::vector<std::u32string> next;
            for (auto const& s : out) {
                // Extending just the words of the previous length yields each word once; they
                // gather in `next` because growing `out` inside its own loop would invalidate the
                // iteration.
                if (s.size() == len - 1) {
                    for (char32_t c : alphabet) next.push_back(s + c);
                }
            }
            out.insert(out.end(), next.begin(), next.end());
        }
        return out;
    };
    auto words = all(4);
    for (auto const& p : words) {
        for (auto const& t : words) {
            ASSERT_EQ(glob_match_lowered(p, t), reference(p, t))
                << std::string(p.begin(), p.end()) << " vs " << std::string(t.begin(), t.end());
        }
    }
}

TEST(GlobMatch, IgnoresCaseFully) {
    EXPECT_TRUE(glob_match("*SAFARI*", "Safari"));
    EXPECT_TRUE(glob_match("Saf?ri", "Safari"));
    EXPECT_TRUE(glob_match("ÉCRAN", "écran"));
    // Lowercasing can change the length: U+0130 becomes an i followed by U+0307, so one character
    // of the text meets two of the pattern.
    EXPECT_TRUE(glob_match("i\u0307stanbul", "\u0130stanbul"));
    EXPECT_TRUE(glob_match("\u03BF\u03C2", "\u039F\u03A3"));  // a word-final capital sigma
    EXPECT_FALSE(glob_match("", "a"));
    EXPECT_TRUE(glob_match("*", ""));
}

TEST(AppsPolicyReader, ReadsObjectsAndPairsAndRefusesBadShapes) {
    // An unknown key is ignored, and the array form below is positional, allow first and deny
    // second.
    auto o = AppsPolicy::read_text(R"({"allow":["a"],"deny":["b"],"other":1})");
    ASSERT_TRUE(o);
    EXPECT_EQ(*o, (AppsPolicy{{"a"}, {"b"}}));
    auto pair = AppsPolicy::read_text(R"([["a"],["b"]])");
    ASSERT_TRUE(pair);
    EXPECT_EQ(*pair, (AppsPolicy{{"a"}, {"b"}}));
    EXPECT_EQ(*AppsPolicy::read_text("{}"), AppsPolicy{});

    // A repeated key is an error that names the field, even when both values are equal.
    auto twice = AppsPolicy::read_text(R"({"allow":[],"allow":[]})");
    ASSERT_FALSE(twice);
    EXPECT_NE(twice.error().message().find("duplicate field `allow`"), std::string::npos)
        << twice.error().message();
    EXPECT_FALSE(AppsPolicy::read_text(R"({"allow":"Safari"})"));
    EXPECT_FALSE(AppsPolicy::read_text(R"({"deny":[1]})"));
    EXPECT_FALSE(AppsPolicy::read_text(R"([[],[],[]])"));
    EXPECT_FALSE(AppsPolicy::read_text(R"("all")"));
}

}  // namespace
}  // namespace norvo_computer
