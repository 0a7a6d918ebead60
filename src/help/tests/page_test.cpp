#include "help/page.hpp"

#include <gtest/gtest.h>

#include "help/tests/support/help_text.hpp"
#include "help/wrap.hpp"

namespace norvo_help {
namespace {

using norvo_help::testing::expect_within;
using norvo_help::testing::lines_of;

Page sample() {
    return Page{
        .about = "Verify or apply a signed local single-file daemon update through Linux systemd",
        .usage = "norvo service update-linux-single-file [OPTIONS] --unit <UNIT>",
        .sections = {Section{
            .title = "Options",
            .entries =
                {
                    {"--unit <UNIT>", "systemd unit name, for example `norvo-machine.service`"},
                    {"--wait-timeout-seconds <WAIT_TIMEOUT_SECONDS>",
                     "Maximum seconds to wait for the helper result when `--wait-helper` is set"},
                    {"--apply", ""},
                    {"-h, --help", "Print help"},
                },
        }},
        .example =
            Example{
                .command =
                    R"(norvo service update-linux-single-file --unit norvo-machine.service --program /home/me/.local/bin/norvo --request 'a=b c')",
                .comment = "Check a downloaded release against the running service without "
                           "changing anything",
            },
    };
}

// The example's lines joined back as a shell reads them.
std::string example_command(std::vector<std::string> const& lines) {
    std::string command;
    bool in_example = false;
    for (auto const& line : lines) {
        if (line == "Example:") {
            in_example = true;
            continue;
        }
        if (!in_example || line.find('#') != std::string::npos) {
            continue;
        }
        auto piece = line;
        if (piece.ends_with(" \\")) {
            piece.resize(piece.size() - 2);
        }
        command += piece + " ";
    }
    return command;
}

TEST(Page, NoLineIsWiderThanTheWidthAndTheExampleStillPastes) {
    auto const page = sample();
    for (std::size_t width : {30u, 40u, 60u, 80u, 120u, 200u}) {
        SCOPED_TRACE(width);
        auto const text = render(page, width);
        auto const lines = lines_of(text);
        // Only a word wider than the room may pass the width, alone on its line.
        expect_within(text, width);
        EXPECT_EQ(shell_words(example_command(lines)), shell_words(page.example->command));
        EXPECT_EQ(text.back(), '\n');
    }
}

TEST(Page, TextsHangUnderTheirColumn) {
    auto const lines = lines_of(render(sample(), 60));
    // At 60 columns a head may take 20: the long one stands on its own line, and the column
    // follows the widest of the others.
    std::vector<std::string> const expected = {
        "Options:",
        "  --unit <UNIT>  systemd unit name, for example",
        "                 `norvo-machine.service`",
        "  --wait-timeout-seconds <WAIT_TIMEOUT_SECONDS>",
        "                 Maximum seconds to wait for the helper",
        "                 result when `--wait-helper` is set",
        "  --apply",
        "  -h, --help     Print help",
    };
    auto const at = std::find(lines.begin(), lines.end(), "Options:");
    ASSERT_NE(at, lines.end());
    EXPECT_EQ(std::vector<std::string>(at, at + expected.size()), expected);
}

TEST(Page, TheExampleComesLastWithItsComment) {
    auto const lines = lines_of(render(sample(), 80));
    std::vector<std::string> const expected = {
        "Example:",
        "  # Check a downloaded release against the running service without changing",
        "  # anything",
        "  norvo service update-linux-single-file --unit norvo-machine.service \\",
        "      --program /home/me/.local/bin/norvo --request 'a=b c'",
    };
    ASSERT_GE(lines.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - expected.size(), lines.end()), expected);
    EXPECT_EQ(lines[0],
              "Verify or apply a signed local single-file daemon update through Linux systemd");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Usage: norvo service update-linux-single-file [OPTIONS] --unit <UNIT>");

    auto const narrow = lines_of(render(sample(), 40));
    std::vector<std::string> const top = {
        "Verify or apply a signed local",
        "single-file daemon update through Linux",
        "systemd",
        "",
        "Usage: norvo service",
        "       update-linux-single-file",
        "       [OPTIONS] --unit <UNIT>",
    };
    EXPECT_EQ(std::vector<std::string>(narrow.begin(), narrow.begin() + top.size()), top);
}

}  // namespace
}  // namespace norvo_help
