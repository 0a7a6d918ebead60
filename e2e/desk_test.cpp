// Journey 4, the desktop app and the machine: the owner opens the built `norvo-app` on a
// virtual display beside the running `norvo run`; its Computer page shows the machine's
// status, and the page's own button pauses access and, once the person confirms through
// polkit, resumes it; when polkit says no, access stays paused. The machine asks polkit about
// the app's process itself, so code loaded into the app cannot resume without a person either.
// A click held while the page is drawn again still counts, and silent connections to the
// control socket do not shut the owner out.
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <grp.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/gtk/tests/support/virtual_display.hpp"
#include "e2e/support/desk_app.hpp"
#include "e2e/support/fake_server.hpp"
#include "e2e/support/journey.hpp"
#include "e2e/support/private_world.hpp"

// Last: Xlib's macros would otherwise reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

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

// The middle of the status strip's button (Pause or Resume access): the first run of light
// grey button face in the strip's band of the window, right of the sidebar; the band ends
// above the failure line's box, whose light grey edge stands just below it.
std::optional<Point> strip_button(std::vector<Rgb> const& shot) {
    return button_in(shot, window_left(shot) + 200, VirtualDisplay::width, 60);
}

// The Access page's Apply: the only button of light grey face below the status strip, right of
// the sidebar.
std::optional<Point> apply_button(std::vector<Rgb> const& shot) {
    return button_in(shot, window_left(shot) + 200, VirtualDisplay::width, VirtualDisplay::height,
                     120);
}

// Turns the mouse wheel down `clicks` steps at (x, y) of the display `name`.
void scroll_down(std::string const& name, int x, int y, int clicks) {
    Display* d = XOpenDisplay(name.c_str());
    if (d == nullptr) {
        return;
    }
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    for (int i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(d, 5, True, CurrentTime);
        XTestFakeButtonEvent(d, 5, False, CurrentTime);
    }
    XSync(d, False);
    XCloseDisplay(d);
}

class Desk : public norvo_e2e::Journey {
protected:
    void SetUp() override {
        if (!norvo_e2e::is_root()) {
            GTEST_SKIP() << "the journey covers polkit's pkcheck in a mount namespace of its own";
        }
        if (auto why = norvo_e2e::no_private_mounts()) {
            GTEST_SKIP() << *why;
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

    // `norvo-app --version` with the preload library claiming presence before the app's code
    // runs; what the library was answered is in `out`.
    norvo_e2e::Finished injected_app(fs::path const& out) {
        auto env = owner.environment();
        env["LD_PRELOAD"] = NORVO_E2E_PRESENCE_PRELOAD;
        env["NORVO_PRELOAD_SOCKET"] = (owner.config() / "control.sock").string();
        env["NORVO_PRELOAD_OUT"] = out.string();
        // The library comes before the sanitizers' runtime that the app itself loads.
        auto& asan = env["ASAN_OPTIONS"];
        asan += (asan.empty() ? "" : ":") + std::string("verify_asan_link_order=0");
        return run_program({.program = norvo_e2e::program("norvo-app"),
                            .args = {"--version"},
                            .environment = std::move(env),
                            .label = "injected-app"});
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
    // Apply ends a page taller than the screen: the person scrolls down to it.
    ASSERT_TRUE(norvo_e2e::wait_until([&] {
        if (apply_button(shot("access"))) {
            return true;
        }
        scroll_down(display->name(), VirtualDisplay::width / 4, VirtualDisplay::height / 2, 5);
        return false;
    })) << "no Apply button on the Access page";
    auto apply = steady([&] { return apply_button(shot("access")); });
    ASSERT_TRUE(apply) << "the Access page's Apply does not stand still";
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

// Code loaded into the real app (here with LD_PRELOAD) gets the app's mark, but the machine
// asks polkit about that process before it issues a nonce: polkit's no refuses it, and only
// a yes, a person's answer, resumes.
TEST_F(Desk, CodeLoadedIntoTheAppIsAskedAboutAndRefusedWhenPolkitSaysNo) {
    ASSERT_EQ(norvo({"control", "control.pause"}).status, 0);
    ASSERT_EQ(next_paused(), std::optional<bool>(true));
    auto const log = polkit() / "pkcheck.log";
    auto const said_here = owner.root() / "injected";
    fs::create_directories(said_here);
    owner.give(said_here);

    struct Case {
        char const* answer;
        bool resumes;
    };

    for (auto const& c : {Case{"no", false}, Case{"yes", true}}) {
        SCOPED_TRACE(c.answer);
        answer(c.answer);
        auto const out = said_here / fmt::format("{}.out", c.answer);
        auto ran = injected_app(out);
        ASSERT_EQ(ran.status, 0) << ran.err;
        auto const said = norvo_e2e::read_text(out);
        ASSERT_NE(said.find("done\n"), std::string::npos) << said;
        // Inside the real app, its connection is marked as the app's.
        EXPECT_NE(said.find(R"("peer":{"signed_app":true})"), std::string::npos) << said;
        auto const pid = std::stoi(said.substr(said.find("pid ") + 4));
        auto const asked = norvo_e2e::read_text(log);
        EXPECT_NE(asked.find(fmt::format("--process {},", pid)), std::string::npos) << asked;
        if (!c.resumes) {
            EXPECT_NE(said.find(R"("presence":"not_confirmed")"), std::string::npos) << said;
            EXPECT_EQ(said.find("resume "), std::string::npos) << said;
            EXPECT_FALSE(next_paused(2s)) << "resumed without a yes";
            EXPECT_TRUE(fs::exists(owner.config() / "control.pause"));
        } else {
            EXPECT_NE(said.find(R"(resume {"id":3,"ok":)"), std::string::npos) << said;
            EXPECT_EQ(next_paused(), std::optional<bool>(false));
        }
    }
}

// Sixteen connections of the owner's that never send a whole request fill every slot of the
// control socket for a few seconds only: the service closes them, and `norvo control` and the
// app get in again.
TEST_F(Desk, SilentConnectionsAreClosedAndTheOwnerGetsInAgain) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    auto const socket_path = (owner.config() / "control.sock").string();
    uid_t const uid = owner.uid();
    gid_t const gid = owner.gid();
    pid_t const silent = ::fork();
    ASSERT_GE(silent, 0);
    if (silent == 0) {
        // As the owner: sixteen connections, each with two bytes of a frame's head, then a
        // word when all are open and another once the service has closed every one.
        ::close(report[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
            ::_exit(2);
        }
        std::array<int, 16> fds{};
        for (auto& fd : fds) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
            timeval bound{.tv_sec = 90, .tv_usec = 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::write(fd, "\0\0", 2) != 2) {
                ::_exit(3);
            }
        }
        (void)!::write(report[1], "o", 1);
        for (int fd : fds) {
            char buf[256];
            ssize_t n = 0;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            }
            if (n != 0) {
                ::_exit(4);
            }
        }
        (void)!::write(report[1], "c", 1);
        ::_exit(0);
    }
    ::close(report[1]);
    auto word = [&] {
        pollfd p{.fd = report[0], .events = POLLIN, .revents = 0};
        char c = 0;
        if (::poll(&p, 1, static_cast<int>(norvo_e2e::generous.count())) == 1) {
            (void)!::read(report[0], &c, 1);
        }
        return c;
    };
    EXPECT_EQ(word(), 'o') << "the silent connections were not made";
    EXPECT_EQ(word(), 'c') << "the service kept the silent connections";
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(silent, &status, 0), silent);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    auto state = norvo({"control", "control.state"});
    EXPECT_EQ(state.status, 0) << state.err;
    EXPECT_EQ(state.err.find("too many control connections"), std::string::npos) << state.err;
    auto& app = open_app();
    ASSERT_TRUE(app.wait_for_output("READY pid=")) << app.err();
    EXPECT_TRUE(norvo_e2e::wait_until([&] { return shows(shot("status"), green); }))
        << "no green light on the Computer page";
}

}  // namespace
