/*
 * Checks how a layout width is chosen and how a terminal's width is read. The first test feeds
 * help_width plain values, so it needs no environment or terminal; the second asks
 * terminal_columns about a real pseudo-terminal and a pipe.
 */
#include "help/width.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/sys_stream.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_help {
namespace {

TEST(HelpWidth, ColumnsWinsThenTheTerminalThenEighty) {
    struct Case {
        std::optional<std::string_view> columns;
        std::optional<std::size_t> terminal;
        std::size_t width;
    };

    // Where a COLUMNS text is rejected, the terminal column tells which fallback was taken: "-5"
    // with 90 gives 90, while "wide" with no terminal gives 80.
    Case const cases[] = {
        {std::nullopt, std::nullopt, 80},  // not a terminal
        {std::nullopt, 132, 132},          // a terminal
        {"100", 132, 100},                 // COLUMNS is honoured before the terminal
        {"40", std::nullopt, 40},
        {"", 132, 132},  // not a number: ignored
        {"wide", std::nullopt, 80},
        {"0", std::nullopt, 80},
        {"-5", 90, 90},
        {"+5", 90, 90},
        {"12x", 90, 90},
        {" 50", std::nullopt, 80},
        {std::nullopt, 0, 80},  // a terminal that does not know its width
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.columns.value_or("(unset)")));
        EXPECT_EQ(help_width(c.columns, c.terminal), c.width);
    }
}

TEST(TerminalColumns, ReadsATerminalsWidthAndNothingFromAPipe) {
    int controller = -1;
    int terminal = -1;

    struct winsize size {};

    size.ws_col = 57;
    size.ws_row = 20;
    ASSERT_EQ(::openpty(&controller, &terminal, nullptr, nullptr, &size), 0);
    // Owning both descriptors from here closes them even when a later ASSERT leaves the test
    // early.
    norvo_platform::UniqueFd const c{controller};
    norvo_platform::UniqueFd const t{terminal};
    EXPECT_EQ(norvo_platform::sys::terminal_columns(t.get()), 57u);

    // A width of zero has to come back as nullopt, not as 0.
    size.ws_col = 0;  // a terminal that was never told its size
    ASSERT_EQ(::ioctl(t.get(), TIOCSWINSZ, &size), 0);
    EXPECT_EQ(norvo_platform::sys::terminal_columns(t.get()), std::nullopt);

    auto pipe = norvo_platform::sys::pipe();
    ASSERT_TRUE(pipe);
    EXPECT_EQ(norvo_platform::sys::terminal_columns(pipe->second.get()), std::nullopt);
}

}  // namespace
}  // namespace norvo_help
