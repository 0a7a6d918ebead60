/*
 * Feeds status answers, parsed from JSON by the same typed reader for every case, to version_line
 * and status_headline, and compares the words and lights they give.
 */
#include "app/shell/status_words.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "local-api/answer.hpp"

namespace norvo_app::shell {
namespace {

using StatusGet = norvo_local_api::answer::machine::StatusGet;

// An answer that does not fit the type fails the test and then counts as no status, so the caller
// can go on.
loop::Status read(std::string_view text) {
    auto s = norvo_local_api::read_answer<StatusGet>("status.get", boost::json::parse(text));
    EXPECT_TRUE(s) << text;
    return s ? loop::Status(*s) : std::nullopt;
}

// The window's own build, shown when the machine gives no status.
Build const own{.version = "0.1.25", .commit = "abcdef012345", .kind = BuildKind::release};

TEST(StatusWords, VersionLine) {
    struct Case {
        std::optional<std::string> status;  // none: the machine did not answer
        std::string line;
    };

    // Commits are cut to seven characters: "abcdef012345" becomes "abcdef0". A machine on 0.1.24
    // also gets "window 0.1.25", since the two differ. A failed update is named in the last row
    // but not for the dev build, and an answer without a version shows "?".
    for (
        auto const& c : std::vector<Case>{
            {std::nullopt, "NORVO 0.1.25 (abcdef0)"},
            {R"({"version":"0.1.24","commit":"0123456789ab","kind":"release","update":{"state":"available"}})",
             "NORVO 0.1.24 (0123456) · update available · window 0.1.25"},
            {R"({"version":"0.1.25","commit":"abcdef012345","kind":"dev","update":{"state":"failed"}})",
             "NORVO 0.1.25 (abcdef0) · dev build"},
            {R"({"kind":"release","update":{"state":"unknown"}})", "NORVO ?"},
            {R"({"version":"1","update":{"state":"put_back"}})", "NORVO 1 · put back"},
            {R"({"version":"1","update":{"state":"failed"}})", "NORVO 1 · update check failed"}}) {
        SCOPED_TRACE(c.status.value_or("none"));
        EXPECT_EQ(version_line(c.status ? read(*c.status) : std::nullopt, own), c.line);
    }
}

TEST(StatusWords, HeadlineOfATypedStatus) {
    EXPECT_EQ(status_headline(std::nullopt), (Headline{Light::grey, "Machine not running"}));
    EXPECT_EQ(status_headline(read(R"({"link":{"state":"up"}})")),
              (Headline{Light::green, "Online"}));
    EXPECT_EQ(status_headline(read(R"({"link":{"state":"refused","reason":"over_plan"}})")),
              (Headline{Light::red, "Over the contour's plan"}));
    // Paused outranks a link that is up: the light turns amber, not green.
    EXPECT_EQ(status_headline(read(R"({"link":{"state":"up"},"paused":true})")),
              (Headline{Light::amber, "Paused: agents cannot act"}));
}

}  // namespace
}  // namespace norvo_app::shell
