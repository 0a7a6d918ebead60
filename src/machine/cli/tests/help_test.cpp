// The help and the manual page of every command of the real definition.
#include <filesystem>
#include <gtest/gtest.h>
#include <set>

#include "base/testing/files.hpp"
#include "help/man_page.hpp"
#include "help/tests/support/help_text.hpp"
#include "help/tests/support/roff.hpp"
#include "help/width.hpp"
#include "help/wrap.hpp"
#include "machine/cli/help_page.hpp"
#include "machine/cli/man_page.hpp"
#include "machine/cli/parse.hpp"
#include "product/product.hpp"

namespace norvo_machine::cli {
namespace {

using norvo_help::testing::example_words_at;
using norvo_help::testing::expect_within;
using norvo_help::testing::lines_of;

struct Visit {
    CommandSpec const* spec;
    std::vector<std::string> words;  // the command words after "norvo"
};

// Every command of the definition, hidden ones too (their help is still printed when asked).
void every_command(CommandSpec const& spec, std::vector<std::string> words,
                   std::vector<Visit>& out) {
    out.push_back({&spec, words});
    for (auto const& sub : spec.subcommands) {
        auto below = words;
        below.emplace_back(sub.name);
        every_command(sub, below, out);
    }
}

std::vector<Visit> commands() {
    std::vector<Visit> out;
    every_command(definition(), {}, out);
    return out;
}

std::string path_of(Visit const& v) {
    std::string path = "norvo";
    for (auto const& w : v.words) {
        path += " " + w;
    }
    return path;
}

ParseOutcome parse(std::vector<std::string> const& words, std::size_t width = 80) {
    std::vector<std::string> args{"/usr/bin/norvo"};
    args.insert(args.end(), words.begin(), words.end());
    return parse_command_line(args, width);
}

struct Width {
    std::string name;
    std::size_t width;
};

class HelpAtWidth : public ::testing::TestWithParam<Width> {};

TEST_P(HelpAtWidth, EveryCommandsHelpStaysWithinTheWidthAndEndsWithItsExample) {
    auto const width = GetParam().width;
    for (auto const& v : commands()) {
        SCOPED_TRACE(path_of(v));
        auto words = v.words;
        words.emplace_back("--help");
        auto const result = parse(words, width);
        auto const* exit = std::get_if<ParseExit>(&result);
        ASSERT_NE(exit, nullptr);
        EXPECT_EQ(exit->status, 0);
        expect_within(exit->out, width);
        // The example comes last: its comment, then the command, which may go on over lines.
        auto const at = exit->out.rfind("\nExample:\n  # ");
        ASSERT_NE(at, std::string::npos) << exit->out;
        EXPECT_EQ(example_words_at(exit->out, at),
                  norvo_help::shell_words(v.spec->example.command));
    }
}

TEST_P(HelpAtWidth, TheHelpWordGroupsGivenNothingAndUsageLinesStayWithinTheWidth) {
    auto const width = GetParam().width;
    for (std::vector<std::string> words : {std::vector<std::string>{"help", "help"},
                                           {"config", "help", "help"},
                                           {"config"},
                                           {"service"},
                                           {"service", "update-linux-single-file"},
                                           {"frobnicate"}}) {
        SCOPED_TRACE(words.back());
        auto const result = parse(words, width);
        auto const& exit = std::get<ParseExit>(result);
        auto text = exit.out + exit.err;
        if (text.starts_with("norvo: ")) {
            // A usage error: the parser's message stays one line, the usage line is wrapped.
            text = text.substr(text.find("\n\n") + 2);
        }
        EXPECT_TRUE(text.starts_with("Usage: norvo") || text.find("\n\nUsage: norvo") != text.npos)
            << text;
        expect_within(text, width);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, HelpAtWidth,
    ::testing::Values(Width{"Forty", 40}, Width{"Eighty", 80}, Width{"HundredTwenty", 120},
                      // What the program is given when standard output is not a terminal.
                      Width{"NotATerminal", norvo_help::help_width(std::nullopt, std::nullopt)}),
    [](auto const& info) { return info.param.name; });

TEST(HelpWidth, IsWhatTheParserLaysOutAtWhenNotTold) {
    EXPECT_EQ(norvo_help::help_width(std::nullopt, std::nullopt), 80u);
    auto const plain = std::get<ParseExit>(parse({"run", "--help"}));
    EXPECT_EQ(std::get<ParseExit>(parse_command_line({"norvo", "run", "--help"})).out, plain.out);
    // 80 columns are used, not fewer: some line of this help is wider than 70.
    auto const lines = lines_of(plain.out);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](auto const& l) { return norvo_help::columns(l) > 70; }));
}

TEST(Examples, EveryCommandHasOneAndItRunsThatCommandWithTheRealParser) {
    for (auto const& v : commands()) {
        auto const& example = v.spec->example;
        SCOPED_TRACE(path_of(v));
        EXPECT_FALSE(example.comment.empty());
        EXPECT_FALSE(example.comment.ends_with('.')) << "a line, not a sentence with a stop";
        auto words = norvo_help::shell_words(example.command);
        ASSERT_GE(words.size(), v.words.size() + 1);
        EXPECT_EQ(words.front(), "norvo");
        // It runs the command it is shown under (a group's runs one of its commands).
        EXPECT_TRUE(std::equal(v.words.begin(), v.words.end(), words.begin() + 1))
            << example.command;
        words.erase(words.begin());
        auto const result = parse(words);
        auto const* exit = std::get_if<ParseExit>(&result);
        EXPECT_EQ(exit, nullptr) << example.command << ":\n" << (exit ? exit->err : "");
    }
}

TEST(Examples, TheHelpWordsExampleShowsAHelp) {
    for (std::vector<std::string> words :
         {std::vector<std::string>{"help", "help"}, {"config", "help", "help"}}) {
        auto const text = std::get<ParseExit>(parse(words)).out;
        auto const at = text.rfind("\n  norvo ");
        ASSERT_NE(at, std::string::npos) << text;
        auto example = norvo_help::shell_words(text.substr(at + 1));
        example.erase(example.begin());
        auto const shown = std::get<ParseExit>(parse(example));
        EXPECT_EQ(shown.status, 0);
        EXPECT_NE(shown.out.find("Usage: norvo"), std::string::npos);
    }
}

// What the manual shows of the page, as plain words: through man when it is here, else read
// from the roff directly.
std::string manual_words(std::string const& roff) { return norvo_help::testing::roff_text(roff); }

TEST(ManPage, NamesEveryShownCommandAndOptionAndNoHiddenOne) {
    auto const roff = norvo_help::render_man(man_page());
    EXPECT_EQ(norvo_help::testing::unknown_requests(roff), std::vector<std::string>{});
    std::vector<std::string> texts = {manual_words(roff)};
    if (norvo_help::testing::have_program("man")) {
        auto const man = norvo_help::testing::man_text(roff);
        ASSERT_TRUE(man) << "man -l failed";
        EXPECT_EQ(man->warnings, "");
        texts.push_back(man->page);
    }
    for (auto const& text : texts) {
        for (auto const& v : commands()) {
            bool hidden = false;
            CommandSpec const* spec = &definition();
            for (auto const& w : v.words) {
                spec = spec->find(w);
                hidden = hidden || !spec->shown();
            }
            auto const path = path_of(v);
            if (hidden) {
                EXPECT_EQ(text.find(path + " "), std::string::npos) << path << " is hidden";
                continue;
            }
            // The command's entry, then each of its options and its example.
            auto const at = text.find(usage_line(*v.spec, path));
            EXPECT_NE(at, std::string::npos) << usage_line(*v.spec, path) << "\n" << text;
            for (auto const& arg : v.spec->args) {
                auto const found = text.find(arg.display() + " ", at);
                if (arg.shown()) {
                    EXPECT_NE(found, std::string::npos) << path << " " << arg.display();
                } else if (!arg.misplaced) {
                    EXPECT_EQ(text.find(std::string(arg.long_name) + " "), std::string::npos)
                        << arg.long_name << " is hidden";
                }
            }
            EXPECT_NE(text.find(v.spec->example.command), std::string::npos)
                << v.spec->example.command;
        }
        for (auto section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                             "EXIT STATUS", "ENVIRONMENT", "EXAMPLES", "FILES", "SEE ALSO"}) {
            EXPECT_NE(text.find(section), std::string::npos) << section;
        }
        EXPECT_EQ(text.find("__"), std::string::npos);
    }
}

// A script needs the terms variable and the meaning of each status; each example shows once.
TEST(ManPage, SaysWhatAScriptNeedsAndShowsEachExampleOnce) {
    auto const page = man_page();
    auto const text = manual_words(norvo_help::render_man(page));
    auto const version = std::to_string(norvo_product::PRODUCT->agreement.version);
    EXPECT_NE(text.find("NORVO_ACCEPT_AGREEMENT=" + version + " norvo setup"), std::string::npos)
        << text;
    for (auto const* variable : {"NORVO_INSTALL_CODE", "NORVO_NO_METRICS", "DO_NOT_TRACK",
                                 "NORVO_LOG_FORMAT", "XDG_CONFIG_HOME"}) {
        EXPECT_NE(text.find(variable), std::string::npos) << variable;
    }
    auto const statuses = text.find("EXIT STATUS");
    ASSERT_NE(statuses, std::string::npos);
    for (auto const* status : {"0 Success.", "1 The command failed", "2 The command line",
                               "3 norvo control: the call needs a person"}) {
        EXPECT_NE(text.find(status, statuses), std::string::npos) << status << "\n" << text;
    }
    std::set<std::string> seen;
    for (auto const& e : page.examples) {
        EXPECT_TRUE(seen.insert(e.command).second) << e.command << " is shown twice";
    }
}

TEST(ManPage, TheBuildWroteTheSamePage) {
    ASSERT_TRUE(std::filesystem::is_regular_file(NORVO_MAN_PAGE)) << NORVO_MAN_PAGE;
    EXPECT_EQ(norvo_base::testing::read_bytes(NORVO_MAN_PAGE), norvo_help::render_man(man_page()));
}

}  // namespace
}  // namespace norvo_machine::cli
