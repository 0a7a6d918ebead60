// The help and the manual page of norvo-updater, from its command table.
#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/files.hpp"
#include "help/man_page.hpp"
#include "help/tests/support/help_text.hpp"
#include "help/tests/support/program_output.hpp"
#include "help/tests/support/roff.hpp"
#include "help/width.hpp"
#include "help/wrap.hpp"
#include "updater/cli.hpp"
#include "updater/command_table.hpp"

namespace norvo_updater {
namespace {

using norvo_help::testing::example_words;
using norvo_help::testing::expect_within;
using norvo_help::testing::lines_of;

// Puts the program's name in front, because the parser takes the words as argv has them. The
// result holds either a Cli to run or a ParseExit with status and text. A test names the one it
// expects through std::get, which throws if the other is there.
std::variant<Cli, ParseExit> parse(std::vector<std::string> words, std::size_t width = 80) {
    words.insert(words.begin(), "norvo-updater");
    return parse_command_line(words, width);
}

class UpdaterHelpAtWidth : public ::testing::TestWithParam<std::size_t> {};

TEST_P(UpdaterHelpAtWidth, EveryHelpStaysWithinTheWidthAndEndsWithItsExample) {
    auto const width = GetParam();
    // The general help ends with the example of the table's first row, so moving another row to
    // the front changes what both of these pages must end with.
    std::vector<std::pair<std::vector<std::string>, std::string>> pages = {
        {{"--help"}, std::string(command_table().front().example.command)},
        {{"help"}, std::string(command_table().front().example.command)},
    };
    // Both spellings, "requeue --help" and "help requeue", must end with that row's example.
    for (auto const& row : command_table()) {
        pages.push_back({{std::string(row.name), "--help"}, row.example.command});
        pages.push_back({{"help", std::string(row.name)}, row.example.command});
    }
    for (auto const& [words, example] : pages) {
        SCOPED_TRACE(words.front() + " " + words.back());
        auto const exit = std::get<ParseExit>(parse(words, width));
        EXPECT_EQ(exit.status, 0);
        expect_within(exit.out, width);
        // Compared as lists of words, so that it does not matter where a narrow width breaks the
        // example.
        EXPECT_EQ(example_words(exit.out), norvo_help::shell_words(example));
    }
    // Given nothing, the help goes to standard error; a usage error's usage line is wrapped too.
    auto const bare = std::get<ParseExit>(parse({}, width));
    expect_within(bare.err, width);
    auto const refused = std::get<ParseExit>(parse({"cleanup", "/r"}, width));
    EXPECT_EQ(refused.status, 2);
    // The check starts at the first blank line, so the error message above it is not held to the
    // width. With no blank line, find gives npos and substr throws, which fails the test.
    expect_within(refused.err.substr(refused.err.find("\n\n")), width);
}

INSTANTIATE_TEST_SUITE_P(
    Widths, UpdaterHelpAtWidth,
    ::testing::Values(40, 80, 120,
                      // What the program is given when standard output is not a terminal.
                      norvo_help::help_width(std::nullopt, std::nullopt)),
    [](auto const& info) {
        // The fourth width is computed and may equal one of the first three. gtest needs distinct
        // names: if it came to 80, to_string would name two tests "80", so it is named by its
        // index.
        return info.index == 3 ? std::string("NotATerminal") : std::to_string(info.param);
    });

TEST(UpdaterExamples, EachRunsItsCommandWithTheRealParser) {
    for (auto const& row : command_table()) {
        SCOPED_TRACE(row.name);
        auto words = norvo_help::shell_words(row.example.command);
        // Must stop the test here, since the next lines index the first two words.
        ASSERT_GE(words.size(), 2u);
        EXPECT_EQ(words[0], "norvo-updater");
        EXPECT_EQ(words[1], row.name);
        EXPECT_FALSE(row.example.comment.empty());
        // parse() adds the program's name itself; left in, it would be read as the command.
        words.erase(words.begin());
        auto const parsed = parse(words);
        // gtest evaluates the streamed message only on failure, so std::get<ParseExit> does not
        // throw when a Cli came back.
        EXPECT_TRUE(std::holds_alternative<Cli>(parsed)) << std::get<ParseExit>(parsed).err;
    }
}

TEST(UpdaterManPage, NamesEveryCommandAndOption) {
    auto const roff = norvo_help::render_man(man_page());
    EXPECT_EQ(norvo_help::testing::unknown_requests(roff), std::vector<std::string>{});
    // The text drawn from the roff source is checked on any machine; the page as man renders it
    // joins the list only where man is installed.
    std::vector<std::string> texts = {norvo_help::testing::roff_text(roff)};
    if (norvo_help::testing::have_program("man")) {
        auto const man = norvo_help::testing::man_text(roff);
        ASSERT_TRUE(man) << "man -l failed";
        EXPECT_EQ(man->warnings, "");
        texts.push_back(man->page);
    }
    for (auto const& text : texts) {
        EXPECT_NE(text.find("norvo-updater - applies"), std::string::npos) << text;
        for (auto const& row : command_table()) {
            // The arguments are looked for from this position on, so one that appears only before
            // the command's own usage line does not count.
            auto const at = text.find(fmt::format("norvo-updater {} <REQUEST>", row.name));
            ASSERT_NE(at, std::string::npos) << row.name << " in\n" << text;
            for (auto const& arg : row.args) {
                EXPECT_NE(text.find(arg.display(), at), std::string::npos) << arg.display();
            }
            EXPECT_NE(text.find(row.example.command), std::string::npos) << row.example.command;
        }
        for (auto section :
             {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "EXAMPLES", "FILES", "SEE ALSO"}) {
            EXPECT_NE(text.find(section), std::string::npos) << section;
        }
    }
    // In roff a plain hyphen may be set as a typographic one, so the name carries "\-", written
    // with a doubled backslash in C++.
    EXPECT_TRUE(roff.starts_with(".TH NORVO\\-UPDATER 8 ")) << roff.substr(0, 80);
}

TEST(UpdaterManPage, TheBuildWroteTheSamePage) {
    ASSERT_TRUE(std::filesystem::is_regular_file(NORVO_MAN_PAGE)) << NORVO_MAN_PAGE;
    EXPECT_EQ(norvo_base::testing::read_bytes(NORVO_MAN_PAGE), norvo_help::render_man(man_page()));
}

TEST(UpdaterProgramHelp, FollowsTheTerminalsWidthAndColumnsAndIsEightyThroughAPipe) {
    auto const narrow =
        norvo_help::testing::output_on_terminal(NORVO_UPDATER_PROGRAM, {"requeue", "--help"}, 44);
    ASSERT_NE(narrow.find("Usage: norvo-updater requeue"), std::string::npos) << narrow;
    expect_within(narrow, 44);
    EXPECT_EQ(narrow, std::get<ParseExit>(parse({"requeue", "--help"}, 44)).out);

    // A pipe has no width to ask for, so the 52 handed over decides. Without it, the output must
    // match the 80-column help.
    auto const told = norvo_help::testing::output_through_pipe(NORVO_UPDATER_PROGRAM,
                                                               {"requeue", "--help"}, "52");
    EXPECT_EQ(told, std::get<ParseExit>(parse({"requeue", "--help"}, 52)).out);

    auto const piped = norvo_help::testing::output_through_pipe(
        NORVO_UPDATER_PROGRAM, {"requeue", "--help"}, std::nullopt);
    EXPECT_EQ(piped, std::get<ParseExit>(parse({"requeue", "--help"}, 80)).out);
    // Guards the comparisons above: if the help wrapped alike at 44 and 80 columns, they would
    // pass whatever width the program used.
    EXPECT_NE(piped, narrow);
}

}  // namespace
}  // namespace norvo_updater
