/*
 * Drives the shell's Loop on the test's own thread with fakes in place of the window, page, tray,
 * stage, dock sessions and helper. The fakes append to one shared log, so a test can compare the
 * order of effects across parts and not just whether they happened. World wires them to a Loop
 * over a temporary configuration directory, and events are mostly handed straight to the Loop,
 * whose effects are then in the log when the call returns. The remaining tests call the width,
 * position and tray click functions and the queue directly, without a World.
 */
#include "app/shell/loop.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "app/host/tests/support/fake_system.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_app::shell::loop {
namespace {

namespace host = norvo_app_host;
namespace la = norvo_local_api;
using StatusGet = la::answer::machine::StatusGet;

using Log = std::vector<std::string>;

// Logs the calls that change the window but not the ones that read it, so added queries don't
// disturb the expected logs. The fields are public so that a test can set the scene and read the
// result.
class FakeWindow final : public Window {
public:
    explicit FakeWindow(Log& log) : log_(log) {}

    void show() override { log_.push_back("window.show"); }

    void hide() override { log_.push_back("window.hide"); }

    bool minimised() override { return minimised_; }

    void restore() override {
        minimised_ = false;
        log_.push_back("window.restore");
    }

    double scale() override { return scale_; }

    // The width and height fields are in logical points, and the physical size is those times the
    // scale: 940 points at scale 2 are 1880 pixels.
    Size physical_size() override { return {width * scale_, height * scale_}; }

    void set_content_size(double w, double h) override {
        width = w;
        height = h;
        log_.push_back(fmt::format("window.size {}x{}", w, h));
    }

    std::optional<Screen> screen() override { return screen_; }

    std::optional<Point> outer_position() override { return position; }

    // Keeps the new position, so a later outer_position call sees the move.
    void move_to(Point at) override {
        position = at;
        log_.push_back(fmt::format("window.move {},{}", at.x, at.y));
    }

    bool begin_drag() override {
        log_.push_back("window.drag");
        return true;
    }

    double width = 940;
    double height = 640;
    double scale_ = 1;
    bool minimised_ = false;
    // With these defaults the window spans 100 to 1040 on a screen 1400 wide, so it fits until the
    // dock widens it.
    std::optional<Screen> screen_ = Screen{.origin_x = 0, .physical_width = 1400, .scale = 1};
    std::optional<Point> position = Point{100, 50};

private:
    Log& log_;
};

class FakeView final : public View {
public:
    explicit FakeView(Log& log) : log_(log) {}

    void run_script(std::string const& script) override { log_.push_back("script " + script); }

    void navigate(std::string const& address) override { log_.push_back("navigate " + address); }

private:
    Log& log_;
};

class FakeTray final : public Tray {
public:
    explicit FakeTray(Log& log) : log_(log) {}

    // Logged from the destructor, which puts the moment the Loop lets go of the tray in order with
    // the other steps of a shutdown.
    ~FakeTray() override { log_.push_back("tray.drop"); }

    // The light is logged as its number; the expected lines below show 0 for grey and 1 for green.
    void show(Light light) override { log_.push_back(fmt::format("tray.show {}", int(light))); }

    void set_agents(std::vector<std::string> const& names) override {
        log_.push_back(fmt::format("tray.agents {}", names.size()));
    }

    void apply(Light light, std::string const& headline, std::string const& version,
               TrayView const& view) override {
        log_.push_back(fmt::format("tray.apply {} {} | {} | paused={} signed_out={}", int(light),
                                   headline, version, view.paused, view.signed_out));
        // Only the last applied view counts: one without billing clears the address kept from an
        // earlier one.
        billing_ = view.billing ? std::optional(view.billing->url) : std::nullopt;
    }

    std::optional<std::string> billing_address() const override { return billing_; }

    bool set_stage_item(bool shown) override {
        log_.push_back(fmt::format("tray.stage {}", shown));
        return true;
    }

private:
    Log& log_;
    std::optional<std::string> billing_;
};

class FakeStage final : public Stage {
public:
    explicit FakeStage(Log& log) : log_(log) {}

    bool open() const override { return open_; }

    void end(StageEnd how) override {
        log_.push_back(fmt::format("stage.end {}", int(how)));
        open_ = false;
        // The callback is taken out before it runs, and the stage is already marked closed, so a
        // nested call to end can't run it a second time.
        if (auto then = std::exchange(while_ending, nullptr)) {
            then();
        }
    }

    void set_machine(std::optional<std::string>) override {}

    void rehearse() override {
        log_.push_back("stage.rehearse");
        open_ = true;
    }

    // A deadline is offered at all times, open or not, so the quit test can tell that the Loop
    // itself stops reporting one.
    std::optional<std::chrono::steady_clock::time_point> deadline() const override {
        return std::chrono::steady_clock::time_point{std::chrono::seconds{5}};
    }

    void wake(std::chrono::steady_clock::time_point) override {}

    void handle(norvo_app_host::StageMsg msg) override {
        // Logs which alternative of the variant arrived, not what it carries.
        log_.push_back(fmt::format("stage.msg {}", msg.index()));
    }

    bool open_ = false;
    /// Runs inside `end`, as a display lost while the stage's windows close.
    std::function<void()> while_ending;

private:
    Log& log_;
};

class FakeSessions final : public Sessions {
public:
    explicit FakeSessions(Log& log) : log_(log) {}

    // The real dock freezes only on a change; so does this one, and it logs only those.
    void set_paused(bool paused) override {
        // exchange returns the previous value, so a line is logged only when the two differ. The
        // fake starts unpaused, hence a first false logs nothing.
        if (std::exchange(paused_, paused) != paused) {
            log_.push_back(paused ? "dock.stop" : "dock.cont");
        }
    }

    void hang_up_all() override { log_.push_back("dock.hup+cont"); }

    void returned(std::uint32_t id, std::size_t bytes) override {
        log_.push_back(fmt::format("dock.returned {} {}", id, bytes));
    }

    std::size_t running() override { return running_; }

    // Set by a test to make the menu's quit find agents at work.
    std::size_t running_ = 0;

private:
    Log& log_;
    bool paused_ = false;
};

class FakeHelper final : public Helper {
public:
    FakeHelper(Log& log, std::filesystem::path sock) : log_(log), sock_(std::move(sock)) {}

    void shutdown() override {
        // Records whether the socket file is still there at this moment, which lets the tests show
        // that the helper is shut down before app.sock is removed.
        log_.push_back(fmt::format("helper.shutdown app.sock={}", std::filesystem::exists(sock_)));
    }

private:
    Log& log_;
    std::filesystem::path sock_;
};

class FakeWords final : public Words {
public:
    // Depends only on whether there is a status, so a paused machine still reads "Online" here;
    // pause is checked through the tray view instead.
    Headline headline(Status const& s) override {
        return s ? Headline{Light::green, "Online"} : Headline{Light::grey, "Machine not running"};
    }

    std::string version_line(Status const& s) override { return s ? "NORVO 2" : "NORVO 1"; }

    std::optional<Billing> billing(Status const& s) override {
        if (s && s->machine) {
            // Uses the status's machine field as the billing address, so a test picks an address
            // by setting that field.
            return Billing{"Account and billing (a@b)…", *s->machine};
        }
        return std::nullopt;
    }
};

// Its lifetime is the watch: creating it logs the start and destroying it the stop, so the log
// shows how long the Loop holds on to it.
class Watching final : public Watch {
public:
    explicit Watching(Log& log) : log_(log) { log_.push_back("watch.start"); }

    ~Watching() override { log_.push_back("watch.stop"); }

private:
    Log& log_;
};

class System final : public host::testing::FakeSystem {
public:
    using FakeSystem::FakeSystem;

    host::Outcome<la::answer::app::Copied> copy_setup(la::CopySetupParams const& p) override {
        // Recorded before the check, so a refused empty name appears in the list as well.
        copied.push_back(p.agent);
        if (p.agent.empty()) {
            return std::unexpected(la::IpcError{la::IpcCode::bad_args, "give an agent name", {}});
        }
        return la::answer::app::Copied{true};
    }

    std::expected<void, std::string> open(std::string const& address) override {
        opened.push_back(address);
        return {};
    }

    bool signin_needed() override { return needs_signin; }

    bool needs_signin = true;
    std::vector<std::string> copied;
    std::vector<std::string> opened;
};

// The order of members matters. They are destroyed in reverse, so the Loop goes first, and the
// tray and watch it owns can still write to the log as they end. The callbacks capture `this`, so
// a World must stay where it was built.
struct World {
    norvo_base::testing::TempDir dir;
    Log log;
    FakeWindow window{log};
    FakeView view{log};
    FakeStage stage{log};
    FakeWords words;
    std::shared_ptr<System> system = std::make_shared<System>((dir / "none.sock").string());
    std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>(log);
    std::shared_ptr<Queue> queue = std::make_shared<Queue>([this] { ++wakes; });
    std::ostringstream out;
    std::ostringstream err;
    int wakes = 0;
    bool tray_fails = false;
    std::unique_ptr<Loop> loop;

    explicit World(bool show_now = true, bool show_when_ready = false) {
        std::filesystem::create_directories(dir / "cfg");
        // An ordinary empty file stands for the socket, since the tests look only at whether it
        // exists. The server in machine.json makes the Loop take the machine as signed in.
        std::ofstream(dir / "cfg" / "app.sock") << "";
        std::ofstream(dir / "cfg" / "machine.json") << R"({"server":"https://s.example"})";
        loop = std::make_unique<Loop>(Parts{
            .queue = queue,
            .config = dir / "cfg",
            .window = window,
            .view = view,
            .stage = stage,
            .words = words,
            .system = system,
            .sessions = sessions,
            .helper = std::make_unique<FakeHelper>(log, dir / "cfg" / "app.sock"),
            .make_tray = [this](std::shared_ptr<host::Proxy>,
                                std::string const&) -> std::expected<TrayPtr, std::string> {
                // Read when the factory is called, so a test may set the flag after building the
                // World but before starting the Loop.
                if (tray_fails) {
                    return std::unexpected(std::string("no status notifier"));
                }
                return std::make_unique<FakeTray>(log);
            },
            .start_watch = [this](host::bridge::Callback) -> std::unique_ptr<Watch> {
                return std::make_unique<Watching>(log);
            },
            .account_address =
                [](bool needed) {
                    return needed ? std::string("app://localhost/computer")
                                  : std::string("app://localhost/settings");
                },
            .show_now = show_now,
            .show_when_ready = show_when_ready,
            .build = {.version = "0.1.25", .commit = "abcdef012345", .kind = BuildKind::release},
            .out = out,
            .err = err});
    }

    // Drops the log of the start so that tests compare only their own effects. The output is kept,
    // which is why the quit tests expect the READY line before EXIT.
    void started() {
        loop->start(42);
        log.clear();
    }

    // Goes round the queue, so no wake is needed and the effects are complete on return.
    void post(host::Ev ev) { loop->handle(Item{std::move(ev)}); }

    // An empty `paused` is a status that leaves the field out. That is a different case from
    // no_status, where the machine gave no answer.
    void status(std::optional<bool> paused) {
        StatusGet s;
        s.paused = paused;
        post(host::ev::Status{s});
    }

    void no_status() { post(host::ev::Status{std::nullopt}); }

    // Counts whole lines, not lines that merely contain the text.
    std::size_t count(std::string_view what) const {
        return std::count(log.begin(), log.end(), what);
    }
};

TEST(Loop, StartsTheTrayPrintsReadyAndShowsTheWindow) {
    World w;
    w.loop->start(42);
    EXPECT_EQ(w.out.str(), "READY pid=42\n");
    // The tray starts grey with no agents because no status has come yet. The watch begins once
    // the window is shown, and the page is told last.
    EXPECT_EQ(w.log, (Log{"tray.show 0", "tray.agents 0", "window.show", "watch.start",
                          R"(script window.__event({"event":"window.shown"}))"}));
    EXPECT_TRUE(w.loop->window_visible());
}

TEST(Loop, AFailedTrayIsReportedAndHealthSaysSo) {
    World w;
    w.tray_fails = true;
    w.loop->start(7);
    EXPECT_EQ(w.err.str(), "norvo-app: tray: no status notifier\n");
    // The Loop has to fulfil the promise within handle, since get waits on this same thread and
    // nothing else would answer it.
    auto reply = std::make_shared<std::promise<AppHealth>>();
    auto health = reply->get_future();
    w.loop->handle(HealthAsk{reply});
    auto h = health.get();
    EXPECT_FALSE(h.tray_created);
    EXPECT_TRUE(h.helper_host_started);
    EXPECT_EQ(h.build.commit, "abcdef012345");
}

TEST(Loop, FreezesTheDockOncePerChangeAndAMissingStatusLiftsNothing) {
    struct Step {
        std::string name;
        std::optional<std::optional<bool>> status;  // outer none: the machine did not answer
        Log dock;
    };

    // Silence must not thaw the dock. After "paused", the silent steps log nothing, and "still
    // paused" would log a second dock.stop if either of them had lifted the freeze. Only an answer
    // that is not paused brings dock.cont.
    std::vector<Step> steps = {
        {"paused", std::optional<bool>{true}, {"dock.stop"}},
        {"paused again", std::optional<bool>{true}, {}},
        {"no answer", std::nullopt, {}},
        {"no answer again", std::nullopt, {}},
        {"still paused", std::optional<bool>{true}, {}},
        {"resumed", std::optional<bool>{false}, {"dock.cont"}},
        {"paused unset", std::optional<bool>{}, {}},
    };
    World w;
    w.started();
    for (auto const& step : steps) {
        SCOPED_TRACE(step.name);
        w.log.clear();
        if (step.status) {
            w.status(*step.status);
        } else {
            w.no_status();
        }
        Log dock;
        // A status also refreshes the tray, so the other lines are filtered out before comparing.
        for (auto const& line : w.log) {
            if (line.starts_with("dock.")) {
                dock.push_back(line);
            }
        }
        EXPECT_EQ(dock, step.dock);
    }
}

TEST(Loop, AnAbsentStatusStillRefreshesTheTrayUnpaused) {
    World w;
    w.started();
    w.status(true);
    w.no_status();
    // The tray drops its paused mark when the machine is silent, although the dock stays frozen as
    // the test above shows. The two must not be derived from one flag.
    EXPECT_EQ(w.log.back(),
              "tray.apply 0 Machine not running | NORVO 1 | paused=false signed_out=false");
}

TEST(Loop, NoServerInMachineJsonIsSignedOut) {
    for (std::string text : {"", "{}", "not json"}) {
        SCOPED_TRACE(text);
        World w;
        // The empty string stands for a missing file here, not for an empty one.
        if (text.empty()) {
            std::filesystem::remove(w.dir / "cfg" / "machine.json");
        } else {
            std::ofstream(w.dir / "cfg" / "machine.json") << text;
        }
        w.started();
        w.status(false);
        // A missing file and one without a server mean signed out, which replaces the headline and
        // turns the light grey. A file that can't be parsed proves nothing about the account, so
        // the ordinary headline stays.
        bool unreadable = text == "not json";
        EXPECT_EQ(w.log.back(),
                  unreadable ? "tray.apply 1 Online | NORVO 2 | paused=false signed_out=false"
                             : "tray.apply 0 signed out | NORVO 2 | paused=false signed_out=true");
    }
}

TEST(Loop, ShowsWhenReadyOnTheFirstValidStatusOnly) {
    World w(false, true);
    w.started();
    EXPECT_FALSE(w.loop->window_visible());
    w.no_status();
    EXPECT_EQ(w.count("window.show"), 0u);
    StatusGet invalid;
    // An answer whose startup resolution is "invalid" does not count as ready, so the wait goes
    // on.
    invalid.startup_resolution = la::answer::machine::StartupResolution{"invalid"};
    w.post(host::ev::Status{invalid});
    EXPECT_EQ(w.count("window.show"), 0u);
    w.status(false);
    // The second status makes sure the window is not shown again, for instance after the owner has
    // closed it.
    w.status(false);
    EXPECT_EQ(w.count("window.show"), 1u);
}

TEST(Loop, ClosingRestoresTheDockWidthBeforeHiding) {
    World w;
    w.started();
    // A width of 1352 at x 100 would end at 1452, past the 1400 of the screen, so the window is
    // also moved to 1400 - 24 - 1352 = 24.
    w.post(host::ev::DockResize{false, 440});
    EXPECT_EQ(w.window.width, 1352);  // 940 + 440 + 8 capped at 1400 - 48
    w.loop->close_requested();
    // The size goes back to 940 before the hide, so the window does not reappear wide with no
    // dock. The position is left at 24.
    EXPECT_EQ(w.log, (Log{"window.size 1352x640", "window.move 24,50", "window.size 940x640",
                          "window.hide", "watch.stop"}));
    EXPECT_FALSE(w.loop->window_visible());
    w.log.clear();
    w.post(host::ev::DockResize{true, 0});
    EXPECT_TRUE(w.log.empty());  // nothing remembered any more
}

TEST(Loop, DockWideningStartsFromTheFirstRememberedWidth) {
    World w;
    w.started();
    // The 300 asked for is raised to 360, the least width the dock gets.
    w.post(host::ev::DockResize{false, 300});  // 940 + 360 + 8
    EXPECT_EQ(w.window.width, 1308);
    w.post(host::ev::DockResize{false, 380});  // from 940 again, not 1308
    EXPECT_EQ(w.window.width, 1328);
    w.post(host::ev::DockResize{true, 0});
    EXPECT_EQ(w.window.width, 940);
}

TEST(Loop, WidenedWidth) {
    struct Case {
        double base, dock, screen;
        std::optional<double> width;
    };

    double nan = std::nan("");
    // The widened window must fit the screen less 48 and is never narrower than 1216. A screen of
    // 1263 leaves 1215, so there is no result, while 1264 leaves exactly 1216. The sum for 600 and
    // 100 falls short and is raised to 1216. A base that is not a number counts as 640, giving 640
    // + 700 + 8 = 1348, and a useless screen width gives no result.
    for (auto c : std::vector<Case>{{940, 440, 1263, std::nullopt},
                                    {940, 440, 1264, 1216},
                                    {940, 440, 1400, 1352},
                                    {600, 100, 2000, 1216},
                                    {1000, 500, 3000, 1508},
                                    {nan, 700, 3000, 1348},
                                    {-1, nan, 3000, 1216},
                                    {940, 440, 0, std::nullopt},
                                    {940, 440, nan, std::nullopt}}) {
        SCOPED_TRACE(fmt::format("{} {} {}", c.base, c.dock, c.screen));
        EXPECT_EQ(widened_width(c.base, c.dock, c.screen), c.width);
    }
}

TEST(Loop, ClampedX) {
    struct Case {
        int x;
        double scale, origin;
        std::optional<double> screen_scale;
        std::int64_t screen_width;
        double width;
        std::optional<int> moved;
    };

    // Positions and screen widths are in pixels, window widths in points. For 5000 at scale 2, the
    // screen runs from 1400 to 2800 points, so the furthest left edge is 2800 - 24 - 940 = 1836
    // points, or 3672 pixels. Without a screen scale the origin is divided by the window's scale:
    // 700 + 24 = 724 points, or 1448 pixels. An empty result means that the window may stay. When
    // it can't fit, the left margin wins.
    for (auto c : std::vector<Case>{
             {100, 1, 0, 1, 1400, 940, std::nullopt},
             {400, 1, 0, 1, 1400, 1200, 176},      // near the right edge: 24 points stay
             {10, 1, 0, 1, 1400, 600, 24},         // too close to the left edge
             {300, 1, 0, 1, 1000, 1200, 24},       // wider than the screen: 24 from the left
             {5000, 2, 1400, 2, 2800, 940, 3672},  // a second screen at scale 2
             {3000, 2, 1400, 2, 2800, 940, std::nullopt},
             {1000, 2, 1400, std::nullopt, 2800, 940, 1448}}) {
        SCOPED_TRACE(fmt::format("{} at {}", c.x, c.width));
        EXPECT_EQ(clamped_x(c.x, c.scale, c.origin, c.screen_scale, c.screen_width, c.width),
                  c.moved);
    }
}

TEST(Loop, StageMessagesReachTheStage) {
    World w;
    w.started();
    // The 4 in the expected log is the position of CancelPrompt in the variant; that the message
    // also carries a 4 is a coincidence.
    w.loop->handle(StageItem{norvo_app_host::stage_msg::CancelPrompt{4}});
    EXPECT_EQ(w.log, (Log{"stage.msg 4"}));
}

TEST(Loop, QuitEndsStageTrayDockHelperAndSocketThenExit) {
    World w;
    w.started();
    w.loop->handle(Rehearse{});
    EXPECT_EQ(w.log, (Log{"stage.rehearse", "tray.stage true"}));
    w.log.clear();
    w.post(host::ev::Quit{});
    // Handling Quit only asks for the exit. The socket is still there, and nothing is torn down
    // until shut_down is called.
    ASSERT_TRUE(w.loop->exit_requested());
    EXPECT_FALSE(w.loop->deadline());
    EXPECT_TRUE(std::filesystem::exists(w.dir / "cfg" / "app.sock"));
    w.loop->shut_down();
    // The sessions are hung up before the helper goes, and the socket file outlasts both.
    EXPECT_EQ(w.log, (Log{"stage.end 0", "tray.drop", "watch.stop", "dock.hup+cont",
                          "helper.shutdown app.sock=true"}));
    EXPECT_FALSE(std::filesystem::exists(w.dir / "cfg" / "app.sock"));
    EXPECT_EQ(w.out.str(), "READY pid=42\nEXIT\n");
    // The queue is closed by now, so a late sender learns from false that its event was not
    // accepted.
    EXPECT_FALSE(w.queue->push(host::Ev{host::ev::Show{}}));
}

// A lost display leaves the stage and the tray, whose windows were on it, and ends the rest.
TEST(Loop, ALostDisplayEndsDockHelperAndSocketThenExitWithoutTheWindows) {
    World w;
    w.started();
    w.loop->handle(Rehearse{});
    w.log.clear();
    w.loop->shut_down_display_lost();
    // Neither stage.end nor tray.drop may appear, even though the stage was open.
    EXPECT_EQ(w.log, (Log{"watch.stop", "dock.hup+cont", "helper.shutdown app.sock=true"}));
    EXPECT_FALSE(std::filesystem::exists(w.dir / "cfg" / "app.sock"));
    EXPECT_EQ(w.out.str(), "READY pid=42\nEXIT\n");
    EXPECT_FALSE(w.queue->push(host::Ev{host::ev::Show{}}));
    // A second shutdown by the other path must do nothing more, so EXIT is printed once.
    w.loop->shut_down();
    EXPECT_EQ(w.out.str(), "READY pid=42\nEXIT\n");
}

// The display going away while the quit path closes the stage still ends everything after it.
TEST(Loop, ADisplayLostDuringShutDownStillEndsTheRest) {
    World w;
    w.started();
    w.loop->handle(Rehearse{});
    w.log.clear();
    // Runs from inside the stage's end, so the second shutdown starts while the first is half
    // done.
    w.stage.while_ending = [&] { w.loop->shut_down_display_lost(); };
    w.loop->shut_down();
    // The nested call does the watch, dock, helper and socket. The outer one then resumes and
    // finds just the tray left to drop, without repeating those steps or the EXIT line.
    EXPECT_EQ(w.log, (Log{"stage.end 0", "watch.stop", "dock.hup+cont",
                          "helper.shutdown app.sock=true", "tray.drop"}));
    EXPECT_FALSE(std::filesystem::exists(w.dir / "cfg" / "app.sock"));
    EXPECT_EQ(w.out.str(), "READY pid=42\nEXIT\n");
}

TEST(Loop, MenuActions) {
    World w;
    w.started();
    // The name is what follows "agent:", and an empty one is still passed on: the refusal comes
    // from the system, and its message goes to the error output.
    w.post(host::ev::Menu{"agent:"});
    w.post(host::ev::Menu{"agent:claude"});
    EXPECT_EQ(w.system->copied, (std::vector<std::string>{"", "claude"}));
    EXPECT_EQ(w.err.str(), "norvo-app: give an agent name\n");

    w.err.str("");
    // The World gives the system the path none.sock, which it does not create, so the request ends
    // in the sentence for a machine that is not running.
    w.post(host::ev::Menu{"pause"});
    EXPECT_EQ(w.err.str(),
              fmt::format("norvo-app: pause: {}\n", host::bridge::sentence::not_running));

    w.log.clear();
    w.post(host::ev::Menu{"account"});
    // The page is sent to its address before the window is shown, so the former page does not come
    // up first. Whether sign-in is needed decides the address.
    EXPECT_EQ(w.log.front(), "navigate app://localhost/computer");
    EXPECT_EQ(w.count("window.show"), 1u);
    w.system->needs_signin = false;
    w.log.clear();
    w.post(host::ev::Menu{"account"});
    EXPECT_EQ(w.log.front(), "navigate app://localhost/settings");

    StatusGet with_billing;
    // Just the https address reaches the system's open. The file and javascript ones come from the
    // status too, and are dropped without being opened.
    for (std::string address : {"https://pay.example/a", "file:///etc/passwd", "javascript:x"}) {
        with_billing.machine = address;
        w.post(host::ev::Status{with_billing});
        w.post(host::ev::Menu{"billing"});
    }
    EXPECT_EQ(w.system->opened, (std::vector<std::string>{"https://pay.example/a"}));

    w.post(host::ev::Menu{"no such item"});
    EXPECT_FALSE(w.loop->exit_requested());
    w.post(host::ev::Menu{"quit"});
    EXPECT_TRUE(w.loop->exit_requested());
}

// While an agent runs in the dock, the menu's quit shows the window and lets the page ask the
// owner (the page's own app.quit then ends the app); with none it quits at once.
TEST(Loop, QuitFromTheMenuAsksFirstWhileAnAgentRuns) {
    // The window starts hidden, so the one show counted below must come from the quit.
    World w(false);
    w.started();
    w.sessions->running_ = 1;
    w.post(host::ev::Menu{"quit"});
    EXPECT_FALSE(w.loop->exit_requested());
    EXPECT_EQ(w.count("window.show"), 1u);
    EXPECT_EQ(w.count(R"(script window.__event({"event":"quit.asked"}))"), 1u);
    // Asking must leave the agents running: nothing is hung up before the owner has agreed.
    EXPECT_EQ(w.count("dock.hup+cont"), 0u);
    w.sessions->running_ = 0;
    w.post(host::ev::Menu{"quit"});
    EXPECT_TRUE(w.loop->exit_requested());
}

TEST(Loop, DockOutputRunsThenGivesItsBytesBack) {
    World w;
    w.started();
    // The 120 bytes are returned for session 3 after the script has been handed to the view. The
    // second output carries 0 bytes, so nothing is given back for it.
    w.loop->handle(DockOutput{"window.__event(1)", 3, 120});
    w.loop->handle(DockOutput{"window.__event(2)", 3, 0});
    EXPECT_EQ(w.log,
              (Log{"script window.__event(1)", "dock.returned 3 120", "script window.__event(2)"}));
}

TEST(Loop, PauseWhilePausedShowsTheWindow) {
    World w(false);
    w.started();
    w.status(true);
    w.log.clear();
    w.post(host::ev::Menu{"pause"});
    EXPECT_EQ(w.count("window.show"), 1u);
    // The empty error output shows that no pause was sent to the machine; in this World that would
    // have left the not-running sentence.
    EXPECT_EQ(w.err.str(), "");
}

TEST(Loop, ShowRestoresAMinimisedWindowAndWatchesOnce) {
    World w(false);
    w.started();
    // The first Show restores the window and clears the flag, so the second has nothing to
    // restore. Both still show the window and tell the page, while the watch already running is
    // kept.
    w.window.minimised_ = true;
    w.post(host::ev::Show{});
    w.post(host::ev::Show{});
    EXPECT_EQ(w.count("window.restore"), 1u);
    EXPECT_EQ(w.count("window.show"), 2u);
    EXPECT_EQ(w.count("watch.start"), 1u);
    EXPECT_EQ(w.count(R"(script window.__event({"event":"window.shown"}))"), 2u);
}

TEST(Loop, QueueWakesOnceUntilTakenAndDropsAfterClose) {
    int wakes = 0;
    // The first post wakes the receiver, and the second adds nothing because that wake is still
    // unanswered. Taking the items arms the next wake, so the Drag makes it two.
    Queue q([&] { ++wakes; });
    q.post(host::ev::Show{});
    q.post(host::ev::Quit{});
    EXPECT_EQ(wakes, 1);
    auto items = q.take();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<host::ev::Show>(std::get<host::Ev>(items[0])));
    q.post(host::ev::Drag{});
    EXPECT_EQ(wakes, 2);
    // Closing also discards what is waiting: the Drag posted just before is gone from the next
    // take.
    q.close();
    EXPECT_FALSE(q.push(host::Ev{host::ev::Show{}}));
    EXPECT_TRUE(q.take().empty());
}

TEST(Loop, OnlyAReleasedLeftClickShowsTheWindow) {
    using B = TrayClick::Button;

    struct Case {
        TrayClick click;
        bool shows;
    };

    // The second member is true for a release, so pressing alone does nothing. A true third member
    // also keeps the window from showing, even on a released left click.
    for (auto c : std::vector<Case>{{{B::left, true, false}, true},
                                    {{B::left, false, false}, false},
                                    {{B::left, true, true}, false},
                                    {{B::right, true, false}, false},
                                    {{B::middle, true, false}, false},
                                    {{B::other, true, false}, false}}) {
        EXPECT_EQ(shows_window(c.click), c.shows);
    }
}

}  // namespace
}  // namespace norvo_app::shell::loop
