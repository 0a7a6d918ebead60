// The whole app on a virtual display with a machine that answers and a stand-in agent: the page
// asks for the status, starts the agent in the dock, takes a typed line to it, shows what it
// printed, and quits.
#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "app/gtk/tests/support/app.hpp"
#include "app/gtk/tests/support/control_peer.hpp"
#include "app/gtk/tests/support/virtual_display.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_app::gtk {
namespace {

using norvo_base::testing::TempDir;
using testing::App;
using testing::at;
using testing::eventually;
using testing::Point;
using testing::Rgb;
using testing::slurp;
using testing::VirtualDisplay;
namespace fs = std::filesystem;

bool black(Rgb p) { return p.r == 0 && p.g == 0 && p.b == 0; }

bool dark(Rgb p) { return p.r < 80 && p.g < 80 && p.b < 80; }

bool shows(std::vector<Rgb> const& shot, Rgb colour) {
    return std::any_of(shot.begin(), shot.end(), [&](Rgb p) {
        return p.r == colour.r && p.g == colour.g && p.b == colour.b;
    });
}

// The rows crossed by a dark run of at least `length` pixels with lighter pixels at both ends:
// drawn on the page, not the empty screen around the window.
int rows_with_dark_bars(std::vector<Rgb> const& shot, int length) {
    int rows = 0;
    for (int y = 0; y < VirtualDisplay::height; ++y) {
        int run = 0;
        bool bounded = false;
        for (int x = 0; x < VirtualDisplay::width; ++x) {
            if (dark(at(shot, x, y))) {
                run += 1;
                continue;
            }
            if (run >= length && run < x) {
                bounded = true;
                break;
            }
            run = 0;
        }
        rows += bounded;
    }
    return rows;
}

// The middle of the one button in the sidebar (190 pixels from the window's left edge): the rows
// of light grey button face between its border.
std::optional<Point> sidebar_button(std::vector<Rgb> const& shot) {
    int left = 0;
    while (left < VirtualDisplay::width && black(at(shot, left, VirtualDisplay::height / 4))) {
        ++left;
    }
    return button_in(shot, left, left + 190, VirtualDisplay::height);
}

// The window's left edge: the first column that is not the black root at a quarter's height.
int window_left(std::vector<Rgb> const& shot) {
    int left = 0;
    while (left < VirtualDisplay::width && black(at(shot, left, VirtualDisplay::height / 4))) {
        ++left;
    }
    return left;
}

// The middles of the sidebar's lines of text, top first: rows with dark ink between the links'
// left padding and the sidebar's edge, lines apart by at least two rows without any.
std::vector<Point> sidebar_lines(std::vector<Rgb> const& shot) {
    int const left = window_left(shot);
    std::vector<Point> lines;
    int first = -1, last = -1;
    for (int y = 0; y < VirtualDisplay::height; ++y) {
        bool ink = false;
        for (int x = left + 16; x < std::min(left + 150, VirtualDisplay::width) && !ink; ++x) {
            Rgb p = at(shot, x, y);
            ink = p.r < 110 && p.g < 110 && p.b < 110 && !black(p);
        }
        if (ink) {
            first = first < 0 ? y : first;
            last = y;
        } else if (first >= 0 && y - last > 2) {
            lines.push_back({left + 40, (first + last) / 2});
            first = -1;
        }
    }
    return lines;
}

// Rows of the sidebar's own light grey in its right padding: none while something lies over the
// whole window.
int sidebar_rows(std::vector<Rgb> const& shot) {
    int const x = window_left(shot) + 195;
    int rows = 0;
    for (int y = 0; y < VirtualDisplay::height && x < VirtualDisplay::width; ++y) {
        Rgb p = at(shot, x, y);
        rows += p.r == 235 && p.g == 235 && p.b == 237;
    }
    return rows;
}

TEST(AppDock, ThePageStartsTheAgentTypesToItShowsItsOutputAndQuits) {
    TempDir dir;
    VirtualDisplay display(dir.path());
    ASSERT_TRUE(display.up());

    // The agent: where its installer puts it, on the search path the login shell gives.
    auto bin = dir / "tools" / "@anthropic-ai" / "claude-code" / "bin";
    auto heard = dir / "heard.txt";
    dir.write("tools/@anthropic-ai/claude-code/bin/claude",
              fmt::format("#!/bin/sh\n"
                          "echo $$ > '{0}.pid'\n"
                          "printf 'args %s\\n' \"$*\" >> '{0}'\n"
                          "echo 'agent ready'\n"
                          "while IFS= read -r line; do\n"
                          "  printf 'line %s\\n' \"$line\" >> '{0}'\n"
                          "  echo 'agent answered:'\n"
                          "  for i in 1 2 3 4 5 6 7 8; do\n"
                          "    echo '████████████████████████████████████████'\n"
                          "  done\n"
                          "done\n",
                          heard.string()));
    fs::permissions(bin / "claude", fs::perms::owner_all);
    // The login shell: runs its last argument with the agent's folder on the search path.
    dir.write("shell", fmt::format("#!/bin/sh\n"
                                   "PATH='{}':/usr/bin:/bin\n"
                                   "export PATH\n"
                                   "for last; do :; done\n"
                                   "exec /bin/sh -c \"$last\"\n",
                                   bin.string()));
    fs::permissions(dir / "shell", fs::perms::owner_all);

    fs::create_directories(dir / "cfg");
    testing::ControlPeer machine(
        (dir / "cfg" / "control.sock").string(), [](std::string const& op) -> boost::json::value {
            if (op == "status.get") {
                return boost::json::parse(R"({"machine":"m1","link":{"state":"up"}})");
            }
            return boost::json::object{};
        });
    App app(dir, display, "app", {"--page", "computer", "--dock", "claude-code"},
            {.env = {"SHELL=" + (dir / "shell").string()}});
    ASSERT_TRUE(app.ready()) << app.err();

    // The page's app.status: the machine's status, then its last audit line (which nothing else
    // on this page asks for), and the light it draws from the answer.
    auto asked = [&](std::string const& op, std::string const& args) {
        for (auto const& r : machine.requests()) {
            if (r.op == op && boost::json::serialize(r.args) == args) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(eventually([&] { return asked("status.get", "{}"); })) << app.err();
    EXPECT_TRUE(eventually([&] { return asked("audit.tail", R"({"limit":1})"); })) << app.err();
    Rgb const green{52, 199, 89};
    EXPECT_TRUE(eventually([&] { return shows(display.shot(dir / "status.png"), green); }))
        << app.err();

    // The page opened a session, which runs the agent in the login shell on a terminal.
    auto const home = (dir / "home").string();
    EXPECT_TRUE(eventually([&] {
        return slurp(dir / "cfg" / "dock.log")
                   .find(" open id=1 agent=claude-code mode=unattended cwd=" + home + "\n") !=
               std::string::npos;
    })) << slurp(dir / "cfg" / "dock.log");
    ASSERT_TRUE(eventually([&] { return slurp(heard).starts_with("args "); })) << app.err();
    EXPECT_EQ(slurp(heard), "args --dangerously-skip-permissions\n");
    EXPECT_EQ(rows_with_dark_bars(display.shot(dir / "before.png"), 200), 0);

    // The dock's input takes the focus once the page has the session; until then keys are lost,
    // so the line is typed again while the agent has not read it whole.
    auto const line_read = [&] {
        return slurp(heard).find("\nline hello agent\n") != std::string::npos;
    };
    auto const until = std::chrono::steady_clock::now() + testing::patience;
    while (!line_read() && std::chrono::steady_clock::now() < until) {
        display.type_text("hello agent", true);
        auto const typed = std::chrono::steady_clock::now();
        while (!line_read() &&
               std::chrono::steady_clock::now() - typed < std::chrono::seconds{10}) {
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
        }
    }
    ASSERT_TRUE(line_read()) << slurp(heard) << app.err();

    // Its answer, eight bars of full blocks, reaches the dock's output on the page.
    EXPECT_TRUE(eventually([&] {
        return rows_with_dark_bars(display.shot(dir / "answered.png"), 200) >= 40;
    })) << app.err();

    // Another page: the agent runs on, and the new page shows it at once with what it printed,
    // and takes a typed line to it.
    auto const lines = sidebar_lines(display.shot(dir / "sidebar.png"));
    ASSERT_GE(lines.size(), 2u) << app.err();
    display.click(lines[1].x, lines[1].y);
    EXPECT_TRUE(eventually([&] { return asked("capabilities.list", "{}"); }))
        << "the Local tools page did not load" << app.err();
    EXPECT_TRUE(eventually([&] {
        return rows_with_dark_bars(display.shot(dir / "back.png"), 200) >= 40;
    })) << app.err();
    auto const second_read = [&] {
        return slurp(heard).find("\nline second line\n") != std::string::npos;
    };
    auto const again = std::chrono::steady_clock::now() + testing::patience;
    while (!second_read() && std::chrono::steady_clock::now() < again) {
        display.type_text("second line", true);
        auto const typed = std::chrono::steady_clock::now();
        while (!second_read() &&
               std::chrono::steady_clock::now() - typed < std::chrono::seconds{10}) {
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
        }
    }
    ASSERT_TRUE(second_read()) << slurp(heard) << app.err();
    EXPECT_EQ(slurp(dir / "cfg" / "dock.log").find(" exit id=1 "), std::string::npos);

    // Typing scrolled the page down to the input; back at the top the sidebar's quit button
    // asks first, since the agent runs, and only its answer sends app.quit.
    std::optional<Point> quit;
    ASSERT_TRUE(eventually([&] {
        display.scroll_up(400, 300, 10);
        auto first = sidebar_button(display.shot(dir / "top.png"));
        auto again = sidebar_button(display.shot(dir / "top.png"));
        if (first && again && first->x == again->x && first->y == again->y) {
            quit = first;
        }
        return quit.has_value();
    })) << app.err();
    int const open_rows = sidebar_rows(display.shot(dir / "before-quit.png"));
    ASSERT_GT(open_rows, 100);
    display.click(quit->x, quit->y);
    EXPECT_TRUE(eventually([&] { return sidebar_rows(display.shot(dir / "asked.png")) == 0; }))
        << "no question over the window" << app.err();
    EXPECT_EQ(app.out().find("\nEXIT\n"), std::string::npos) << app.out();
    // The question has its safe answer focused; the next one quits.
    display.type_text("\t", true);
    // Bounded: only an app that said it ends is waited for.
    ASSERT_TRUE(eventually([&] { return app.out().find("\nEXIT\n") != std::string::npos; }))
        << app.out() << app.err();
    EXPECT_EQ(app.wait(), 0) << app.err();

    // The session's agent does not outlive the app.
    auto const agent = slurp(fs::path(heard.string() + ".pid"));
    ASSERT_FALSE(agent.empty());
    auto const stat = fs::path("/proc") / agent.substr(0, agent.find('\n')) / "stat";
    EXPECT_TRUE(eventually([&] {
        auto text = slurp(stat);
        auto state = text.rfind(") ");
        return text.empty() || (state != std::string::npos && text.substr(state + 2, 1) == "Z");
    })) << slurp(stat);
}

}  // namespace
}  // namespace norvo_app::gtk
