/*
 * Feeds raw terminal bytes and a column width to `replay` and compares the text a person would see
 * with an expected string. A table covers single effects such as overwriting, clearing, wrapping
 * and trimming. The tests after it cover the limit of 1,000 rows and input that begins in the
 * middle of a sequence.
 */
#include "machine/tasks/replay.hpp"

#include <gtest/gtest.h>

namespace norvo_machine::tasks {
namespace {

TEST(Replay, ShowsWhatTheTerminalWouldShow) {
    struct Case {
        char const* name;
        std::string bytes;
        std::uint16_t cols;
        std::string text;
    };

    // A wrap adds no line break: 25 letters at width 10 fill rows of 10, 10 and 5 and come back as
    // one line. The cursor move by 1,500 stops at the last of 1,000 columns, so X has 999 blanks
    // before it.
    Case const cases[] = {
        {"a carriage return overwrites from the left", "abc\rd", 80, "dbc"},
        {"a cleared screen shows only what came after", "old\r\nlines\033[2J\033[Hnew", 80, "new"},
        {"wrapped rows are joined", std::string(25, 'w'), 10, std::string(25, 'w')},
        {"a full row then a line feed is not joined", "0123456789\r\nab", 10, "0123456789\nab"},
        {"a blank in the last column stays", "the quick brown fox jumps over", 10,
         "the quick brown fox jumps over"},
        {"blanks on both sides of a wrap stay", "ab  cd", 3, "ab  cd"},
        {"colours are dropped", "\033[31mred\033[0m plain", 80, "red plain"},
        {"trailing blanks and empty rows go", "a   \r\n\r\n\r\n", 80, "a"},
        {"no output is the empty text", "", 80, ""},
        {"wide characters keep their text", "\xe4\xb8\xad\xe6\x96\x87!", 80,
         "\xe4\xb8\xad\xe6\x96\x87!"},
        {"combining marks stay with their letter", "e\xcc\x81t\xc3\xa9", 80, "e\xcc\x81t\xc3\xa9"},
        {"a width of 0 counts as 1", "ab", 0, "ab"},
        {"the screen is at most 1,000 columns wide", "\033[1500CX", 65535,
         std::string(999, ' ') + "X"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(replay(c.bytes, c.cols), c.text);
    }
}

TEST(Replay, KeepsTheLastThousandRowsWithoutScrollback) {
    std::string bytes;
    for (int i = 0; i < 1200; ++i) {
        bytes += std::to_string(i) + "\r\n";
    }
    // The last line feed leaves the cursor on an empty row 1200, so the 1,000 rows kept are 201 to
    // 1200. The empty one is trimmed, and the text ends at 1199.
    auto text = replay(bytes, 20);
    EXPECT_EQ(text.substr(0, 4), "201\n");
    EXPECT_EQ(text.substr(text.size() - 4), "1199");
}

TEST(Replay, JoinsRowsThatWrappedBeforeTheScreenScrolled) {
    std::string bytes;
    for (int i = 0; i < 1005; ++i) {
        bytes += "\r\n";
    }
    bytes += std::string(15, 'z') + "\r\nend";
    // The letters take rows 1005 and 1006 and "end" row 1007, so the screen holds rows 8 to 1007,
    // and rows 8 to 1004 are the 997 empty ones.
    EXPECT_EQ(replay(bytes, 10), std::string(997, '\n') + std::string(15, 'z') + "\nend");
}

TEST(Replay, StartingInsideASequenceOrCharacterDoesNotFail) {
    EXPECT_EQ(replay("[31mtext", 80), "[31mtext");
    // Only the last two bytes are compared, which leaves open what the stray continuation bytes
    // turn into.
    EXPECT_EQ(replay("\x96\x87ok", 80).substr(replay("\x96\x87ok", 80).size() - 2), "ok");
}

}  // namespace
}  // namespace norvo_machine::tasks
