#include "help/man_page.hpp"

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "help/tests/support/roff.hpp"

namespace norvo_help {
namespace {

ManPage sample() {
    return ManPage{
        .name = "norvo-updater",
        .section = 8,
        .version = "0.1.25",
        .summary = "the update helper",
        .synopsis = {"norvo-updater <COMMAND> [OPTIONS]", "norvo-updater --help"},
        .description = "Replaces the program.\n.dot at the start, a back\\slash and `--now`",
        .sections = {ManSection{
            .title = "Commands",
            .entries = {ManEntry{
                .head = "norvo-updater cleanup <REQUEST>",
                .text = "Remove a stale owner",
                .entries = {ManEntry{.head = "--request-id <REQUEST_ID>", .text = "Its id"}},
            }},
        }},
        .examples = {Example{.command = "norvo-updater inspect /var/lib/r.json",
                             .comment = "Show a request"}},
        .files = {Entry{.head = "~/.config/norvo/updates/", .text = "update state"}},
        .see_also = {"norvo(1)", "norvo-app(1)"},
    };
}

TEST(ManPage, HasTheSectionsInOrderAndOnlyKnownRequests) {
    auto const roff = render_man(sample());
    std::vector<std::string> sections;
    std::istringstream in(roff);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, R"(.TH NORVO\-UPDATER 8 "" "norvo\-updater 0.1.25" "System Administration")");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(".SH ")) {
            sections.push_back(line.substr(4));
        }
    }
    EXPECT_EQ(testing::unknown_requests(roff), std::vector<std::string>{});
    EXPECT_EQ(sections, (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS",
                                                  "EXAMPLES", "FILES", "SEE ALSO"}));
    EXPECT_NE(roff.find(".SH NAME\nnorvo\\-updater \\- the update helper\n"), std::string::npos);
    EXPECT_NE(roff.find("\\&.dot at the start, a back\\eslash and \\fB\\-\\-now\\fR"),
              std::string::npos)
        << roff;
    EXPECT_NE(roff.find(".TP\n\\fBnorvo\\-updater\\fR \\fBcleanup\\fR \\fI<REQUEST>\\fR\n"),
              std::string::npos)
        << roff;
    EXPECT_NE(roff.find(".BR norvo (1),\n.BR norvo\\-app (1)\n"), std::string::npos) << roff;
}

TEST(ManPage, ManReadsItWithoutAWarning) {
    if (!testing::have_program("man")) {
        GTEST_SKIP() << "no man on this machine";
    }
    auto const text = testing::man_text(render_man(sample()));
    ASSERT_TRUE(text) << "man failed";
    EXPECT_EQ(text->warnings, "");
    for (std::string_view words :
         {"NAME", "norvo-updater - the update helper", "norvo-updater cleanup <REQUEST>",
          "--request-id <REQUEST_ID>", "Show a request:", "norvo-updater inspect /var/lib/r.json",
          ".dot at the start, a back\\slash and --now", "norvo(1), norvo-app(1)"}) {
        EXPECT_NE(text->page.find(words), std::string::npos) << words << " in\n" << text->page;
    }
}

}  // namespace
}  // namespace norvo_help
