// The help and the manual page of norvo-app, from its command table.
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/shell/args.hpp"
#include "app/shell/command_table.hpp"
#include "base/testing/files.hpp"
#include "help/man_page.hpp"
#include "help/tests/support/help_text.hpp"
#include "help/tests/support/program_output.hpp"
#include "help/tests/support/roff.hpp"
#include "help/width.hpp"
#include "help/wrap.hpp"

namespace norvo_app::shell {
namespace {

using norvo_help::testing::example_words;
using norvo_help::testing::expect_within;
using norvo_help::testing::lines_of;

// Puts the program's name in front, as in a real argument vector, so callers pass just the words
// after it. The vector is taken by value, which leaves the caller's words as they were.
std::variant<Args, ParseExit> parse(std::vector<std::string> words, std::size_t width = 80) {
    words.insert(words.begin(), "norvo-app");
    return parse_args(words, width);
}

// The words that run a command of the table: the window takes none, status its name.
std::vector<std::string> words_of(CommandRow const& row) {
    return row.name == "norvo-app" ? std::vector<std::string>{}
                                   : std::vector<std::string>{std::string(row.name)};
}

class AppHelpAtWidth : public ::testing::TestWithParam<std::size_t> {};

// Walks the command table, so a command added there is checked at these widths without a change
// here.
TEST_P(AppHelpAtWidth, EveryHelpStaysWithinTheWidthAndEndsWithItsExample) {
    auto const width = GetParam();
    for (auto const& row : command_table()) {
        SCOPED_TRACE(row.name);
        auto words = words_of(row);
        words.emplace_back("--help");
        // std::get throws if the parser returned Args, so the test also fails when --help is taken
        // for an ordinary run.
        auto const exit = std::get<ParseExit>(parse(words, width));
        EXPECT_EQ(exit.status, 0);
        expect_within(exit.out, width);
        // Words are compared instead of raw text, so an example that had to be wrapped at 40
        // columns still counts as the same command.
        EXPECT_EQ(example_words(exit.out), norvo_help::shell_words(row.example.command));
        for (auto const& option : row.options) {
            // The option's display form has to appear unbroken; a line break inside it would make
            // the search fail.
            EXPECT_NE(exit.out.find(option.display()), std::string::npos) << option.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, AppHelpAtWidth,
    ::testing::Values(40, 80, 120,
                      // What the program is given when standard output is not a terminal.
                      norvo_help::help_width(std::nullopt, std::nullopt)),
    [](auto const& info) {
        // Test names within a suite must be unique, and the width without a terminal can equal one
        // of the listed numbers, so that case is named by its position. The 3 must follow if a
        // width is inserted before it.
        return info.index == 3 ? std::string("NotATerminal") : std::to_string(info.param);
    });

TEST(AppHelp, ListsEveryPageOnALineOfItsOwn) {
    auto const help = std::get<ParseExit>(parse({"--help"}, 80)).out;
    for (auto const& page : page_values()) {
        // The indent and dash are part of the search, so a page name that merely turns up in
        // running text is not enough.
        EXPECT_NE(help.find(fmt::format("  - {}", page.name)), std::string::npos) << page.name;
    }
}

TEST(AppExamples, EachRunsItsCommandWithTheRealParser) {
    for (auto const& row : command_table()) {
        SCOPED_TRACE(row.name);
        auto words = norvo_help::shell_words(row.example.command);
        ASSERT_FALSE(words.empty());
        EXPECT_EQ(words.front(), "norvo-app");
        EXPECT_FALSE(row.example.comment.empty());
        // The example starts with the program's name, which `parse` adds again; left in, it would
        // be read as an argument.
        words.erase(words.begin());
        auto const expected = words_of(row);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), words.begin()));
        auto const parsed = parse(words);
        ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ParseExit>(parsed).err;
        // Checks both directions: the status example must select the status command, and the other
        // examples must leave it unset.
        EXPECT_EQ(std::get<Args>(parsed).status.has_value(), row.name == "status");
    }
}

TEST(AppManPage, NamesEveryCommandAndOption) {
    auto const roff = norvo_help::render_man(man_page());
    EXPECT_EQ(norvo_help::testing::unknown_requests(roff), std::vector<std::string>{});
    // The checks below run on the text taken from the roff source and, where the man program is
    // installed, also on the page it renders. Without man the test still covers the source.
    std::vector<std::string> texts = {norvo_help::testing::roff_text(roff)};
    if (norvo_help::testing::have_program("man")) {
        auto const man = norvo_help::testing::man_text(roff);
        ASSERT_TRUE(man) << "man -l failed";
        EXPECT_EQ(man->warnings, "");
        texts.push_back(man->page);
    }
    for (auto const& text : texts) {
        EXPECT_NE(text.find("norvo-app status [OPTIONS]"), std::string::npos) << text;
        for (auto const& row : command_table()) {
            for (auto const& option : row.options) {
                EXPECT_NE(text.find(option.display()), std::string::npos) << option.display();
            }
            EXPECT_NE(text.find(row.example.command), std::string::npos) << row.example.command;
        }
        for (auto const& page : page_values()) {
            EXPECT_NE(text.find(fmt::format("- {}", page.name)), std::string::npos) << page.name;
        }
        for (auto section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS", "EXAMPLES",
                             "FILES", "SEE ALSO"}) {
            EXPECT_NE(text.find(section), std::string::npos) << section;
        }
    }
    // Roff writes a literal hyphen as a backslash and a dash, and C++ doubles the backslash. The
    // page must begin with this title line, with nothing ahead of it.
    EXPECT_TRUE(roff.starts_with(".TH NORVO\\-APP 1 ")) << roff.substr(0, 80);
}

TEST(AppManPage, TheBuildWroteTheSamePage) {
    // NORVO_MAN_PAGE is a path given at build time. Stopping here when the file is absent keeps
    // the byte comparison from reporting a missing page as a differing one.
    ASSERT_TRUE(std::filesystem::is_regular_file(NORVO_MAN_PAGE)) << NORVO_MAN_PAGE;
    EXPECT_EQ(norvo_base::testing::read_bytes(NORVO_MAN_PAGE), norvo_help::render_man(man_page()));
}

TEST(AppProgramHelp, FollowsTheTerminalsWidthAndColumnsAndIsEightyThroughAPipe) {
    // Runs the real program on a terminal 46 columns wide and expects what the parser gives in
    // this process for the same width. The usage line is asserted first, so a program that did not
    // start shows its output.
    auto const narrow = norvo_help::testing::output_on_terminal(NORVO_APP_PROGRAM, {"--help"}, 46);
    ASSERT_NE(narrow.find("Usage: norvo-app"), std::string::npos) << narrow;
    EXPECT_EQ(narrow, std::get<ParseExit>(parse({"--help"}, 46)).out);

    // A width told to the program is followed even through a pipe; without one, as in the next
    // run, the help falls back to 80 columns.
    auto const told =
        norvo_help::testing::output_through_pipe(NORVO_APP_PROGRAM, {"--help"}, "132");
    EXPECT_EQ(told, std::get<ParseExit>(parse({"--help"}, 132)).out);

    auto const piped =
        norvo_help::testing::output_through_pipe(NORVO_APP_PROGRAM, {"--help"}, std::nullopt);
    EXPECT_EQ(piped, std::get<ParseExit>(parse({"--help"}, 80)).out);
    // Rules out that the width is ignored, with the same text coming out on the terminal and
    // through the pipe.
    EXPECT_NE(piped, narrow);
}

}  // namespace
}  // namespace norvo_app::shell
