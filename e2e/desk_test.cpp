// Journey 4, the desktop app and the machine: the owner opens the built `norvo-app` on a
// virtual display beside the running `norvo run`; its Computer page shows the machine's
// status, and the page's own button pauses access and, once the person confirms through
// polkit, resumes it; when polkit says no, access stays paused. A click held while the page is
// drawn again still counts.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/gtk/tests/support/virtual_display.hpp"
#include "e2e/support/desk_app.hpp"
#include "e2e/support/fake_server.hpp"
#include "e2e/support/journey.hpp"
#include "e2e/support/private_world.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvo_app::gtk::testing::at;
using norvo_app::gtk::testing::Point;
using norvo_app::gtk::testing::Rgb;
using norvo_app::gtk::testing::VirtualDisplay;
using norvo_e2e::FakeServer;
using norvo_e2e::Link;

bool same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

bool shows(std::vector<Rgb> const& shot, Rgb colour) {
    return std::any_of(shot.begin(), shot.end(), [&](Rgb p) { return same(p, colour); });
}

// The page's status lights.
constexpr Rgb green{52, 199, 89};
constexpr Rgb amber{255, 204, 0};

// The page's failure line is red text; nothing else on a linked machine's page is red.
bool shows_failure(std::vector<Rgb> const& shot) {
    return std::count_if(shot.begin(), shot.end(),
                         [](Rgb p) { return p.r > 180 && p.g < 110 && p.b < 110; }) > 20;
}

// The window's left edge: the first column that is not the screen's black, a quarter down.
int window_left(std::vector<Rgb> const& shot) {
    int left = 0;
    while (left < VirtualDisplay::width &&
           same(at(shot, left, VirtualDisplay::height / 4), Rgb{0, 0, 0})) {
        ++left;
    }
    return left;
}

// The middle of the status strip's button (Pause or Resume access): the widest run of light
// grey button face in the top band of the window, right of the sidebar.
std::optional<Point> strip_button(std::vector<Rgb> const& shot) {
    return button_in(shot, window_left(shot) + 200, VirtualDisplay::width, 120);
}

// The Access page's Apply: the only button of light grey face below the status strip, right of
// the sidebar.
std::optional<Point> apply_button(std::vector<Rgb> const& shot) {
    return button_in(shot, window_left(shot) + 200, VirtualDisplay::width, VirtualDisplay::height,
                     120);
}

class Desk : public norvo_e2e::Journey {
protected:
    void SetUp() override {
        if (!norvo_e2e::is_root()) {
            GTEST_SKIP() << "the journey covers polkit's pkcheck in a mount namespace of its own";
        }
        auto entered = norvo_e2e::enter_private_network({});
        ASSERT_TRUE(entered) << entered.error();
        server_ = std::make_unique<FakeServer>();

        // Polkit's answer: the cover logs how it was asked and answers from a file.
        fs::create_directories(polkit());
        auto const cover = polkit() / "pkcheck";
        write_plain(cover, fmt::format("#!/bin/sh\n"
                                       "printf '%s\\n' \"$*\" >> '{0}/pkcheck.log'\n"
                                       "read answer < '{0}/answer'\n"
                                       "[ \"$answer\" = yes ] && exit 0\n"
                                       "echo 'Not authorized.' >&2\n"
                                       "exit 1\n",
                                       polkit().string()));
        fs::permissions(cover, fs::perms(0755));
        answer("no");
        owner.give(polkit());  // the app runs the cover as the owner, and it logs there
        auto covered = norvo_e2e::cover_file(cover, "/usr/bin/pkcheck");
        ASSERT_TRUE(covered) << covered.error();
        watch_file(polkit() / "pkcheck.log", "pkcheck's calls");

        ca_file = owner.write("server-ca.pem", server_->ca_pem());
        watch("messages the server received", [this] { return link ? link->record() : ""; });
        auto set = norvo({"config", "set", "server", server_->url()});
        ASSERT_EQ(set.status, 0) << set.err;
        start({.program = norvo_e2e::program("norvo"),
               .args = {"run", "--ca-file", ca_file.string()},
               .label = "norvo-run"});
        link = server_->accept();
        ASSERT_TRUE(link) << "no link came";
        ASSERT_TRUE(link->welcome(server_->url(), 5));
        auto first = link->next("Paused");
        ASSERT_TRUE(first);
        ASSERT_FALSE(std::get<norvo_wire::Paused>(first->body).paused);
        ASSERT_TRUE(norvo_e2e::wait_for_socket(owner.config() / "control.sock"));

        display = std::make_unique<VirtualDisplay>(owner.root());
        ASSERT_TRUE(display->up()) << norvo_e2e::read_text(owner.root() / "xvfb.err");
    }

    void TearDown() override {
        norvo_e2e::Journey::TearDown();
        display.reset();
    }

    void write_plain(fs::path const& path, std::string const& text) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        fs::permissions(path, fs::perms(0644));
    }

    fs::path polkit() const { return owner.root() / "polkit"; }

    // What polkit answers the next time presence is asked: "yes" or "no".
    void answer(std::string const& word) { write_plain(polkit() / "answer", word + "\n"); }

    // The owner opens the app on the virtual display, in a session bus of its own.
    norvo_e2e::Process& open_app() {
        return start(norvo_e2e::desk_app(owner, display->name(), {"--page", "computer"}));
    }

    std::vector<Rgb> shot(std::string const& name) {
        return display->shot(owner.root() / (name + ".png"));
    }

    // Where `find` sees a button in two screenshots in a row: a point on its label.
    std::optional<Point> steady(std::function<std::optional<Point>()> const& find) {
        std::optional<Point> button;
        norvo_e2e::wait_until([&] {
            auto a = find();
            auto b = find();
            if (a && b && a->x == b->x && a->y == b->y) {
                button = a;
            }
            return button.has_value();
        });
        return button;
    }

    // The status strip's button once it stands still on the screen.
    std::optional<Point> steady_strip_button() {
        return steady([&] { return strip_button(shot("strip")); });
    }

    // Clicks the status strip's button once it stands still on the screen.
    bool click_strip_button() {
        auto button = steady_strip_button();
        if (!button) {
            return false;
        }
        display->click(button->x, button->y);
        return true;
    }

    // The next Paused message the machine sends, and whether it says paused.
    std::optional<bool> next_paused(std::chrono::milliseconds bound = norvo_e2e::generous) {
        auto m = link->next("Paused", nullptr, bound);
        if (!m) {
            return std::nullopt;
        }
        return std::get<norvo_wire::Paused>(m->body).paused;
    }

    std::unique_ptr<FakeServer> server_;  // made inside the private network
    fs::path ca_file;
    std::unique_ptr<Link> link;
    std::unique_ptr<VirtualDisplay> display;
};

TEST_F(Desk, TheAppShowsTheRunningMachinesStatus) {
    auto& app = open_app();
    ASSERT_TRUE(app.wait_for_output("READY pid=")) << app.err();
    // The page's app.status goes through the real host to the running machine: a linked,
    // unpaused machine is the green light.
    EXPECT_TRUE(norvo_e2e::wait_until([&] { return shows(shot("status"), green); }))
        << "no green light on the Computer page";
}

TEST_F(Desk, ThePagePausesAndResumesOnlyWhenPolkitSaysYes) {
    auto& app = open_app();
    ASSERT_TRUE(app.wait_for_output("READY pid=")) << app.err();
    auto const out = app.out();
    auto const pid = std::stoi(out.substr(out.find("READY pid=") + 10));
    ASSERT_TRUE(norvo_e2e::wait_until([&] { return shows(shot("linked"), green); }));

    // Pause access asks nobody: the machine tells the server at once.
    ASSERT_TRUE(click_strip_button());
    EXPECT_EQ(next_paused(), std::optional<bool>(true));
    ASSERT_TRUE(norvo_e2e::wait_until([&] { return shows(shot("paused"), amber); }))
        << "the light did not turn amber";

    // Resume access needs a person: polkit says no, and access stays paused.
    auto const log = polkit() / "pkcheck.log";
    ASSERT_TRUE(click_strip_button());
    ASSERT_TRUE(norvo_e2e::wait_for_text(log, "--action-id")) << "polkit was not asked";
    EXPECT_TRUE(norvo_e2e::wait_until([&] { return shows_failure(shot("refused")); }))
        << "the page shows no failure";
    EXPECT_FALSE(next_paused(2s)) << "resumed without a yes";
    // Polkit was asked about the app's own process, letting it ask the person.
    auto const asked_first = norvo_e2e::read_text(log);
    EXPECT_NE(asked_first.find(fmt::format("--process {},", pid)), std::string::npos)
        << asked_first;
    EXPECT_NE(asked_first.find("--allow-user-interaction"), std::string::npos) << asked_first;

    // Polkit says yes: the machine resumes and tells the server.
    answer("yes");
    ASSERT_TRUE(click_strip_button());
    EXPECT_EQ(next_paused(), std::optional<bool>(false));
    auto asked = norvo_e2e::read_text(log);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), '\n'), 2) << asked;
    EXPECT_TRUE(norvo_e2e::wait_until([&] { return shows(shot("resumed"), green); }));
}

// A person's click lasts a moment, and the page may be drawn again meanwhile: a press on the
// strip's button held while the strip changes (the link dropped here) still makes the call.
TEST_F(Desk, AClickHeldWhileTheStripChangesStillPauses) {
    auto& app = open_app();
    ASSERT_TRUE(app.wait_for_output("READY pid=")) << app.err();
    ASSERT_TRUE(norvo_e2e::wait_until([&] { return shows(shot("linked"), green); }));
    auto button = steady_strip_button();
    ASSERT_TRUE(button) << "no button on the status strip";
    display->press(button->x, button->y);
    // No new link is taken yet, so the light stays off green until the button is let go.
    link->drop();
    bool changed = norvo_e2e::wait_until([&] { return !shows(shot("held"), green); });
    display->release();
    ASSERT_TRUE(changed) << "the strip stayed green";

    link = server_->accept();
    ASSERT_TRUE(link) << "no link came back";
    ASSERT_TRUE(link->welcome(server_->url(), 5));
    // The new link's first word may come before the pause.
    auto said = next_paused();
    if (said == std::optional<bool>(false)) {
        said = next_paused();
    }
    EXPECT_EQ(said, std::optional<bool>(true)) << "the held click made no pause";
}

// What the page shows again unchanged is not drawn anew under the person: a press on the
// Access page's Apply held while the page asks again (the link dropped, then back) still
// applies, and so asks polkit.
TEST_F(Desk, AClickHeldWhileThePageAsksAgainStillApplies) {
    auto& app = start(
        norvo_e2e::desk_app(owner, display->name(), {"--page", "access", "--size", "940x1000"}));
    ASSERT_TRUE(app.wait_for_output("READY pid=")) << app.err();
    ASSERT_TRUE(norvo_e2e::wait_until([&] { return shows(shot("linked"), green); }));
    auto apply = steady([&] { return apply_button(shot("access")); });
    ASSERT_TRUE(apply) << "no Apply button on the Access page";
    display->press(apply->x, apply->y);
    link->drop();
    bool dropped = norvo_e2e::wait_until([&] { return !shows(shot("held"), green); });
    std::unique_ptr<Link> back;
    if (dropped) {
        back = server_->accept();
    }
    bool linked = back && back->welcome(server_->url(), 5) &&
                  norvo_e2e::wait_until([&] { return shows(shot("back"), green); });
    display->release();
    ASSERT_TRUE(dropped) << "the strip stayed green";
    ASSERT_TRUE(linked) << "the link did not come back";
    link = std::move(back);
    EXPECT_TRUE(norvo_e2e::wait_for_text(polkit() / "pkcheck.log", "--action-id"))
        << "the held Apply asked nobody";
}

}  // namespace
