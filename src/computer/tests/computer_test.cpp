/*
 * Covers the way an action takes through Computer: pause file, permissions, app policy, lease,
 * aiming, dispatch, release after failure and audit, plus the settle functions used to watch the
 * screen. Tests set up a fake backend, act, and compare the ordered list of recorded input calls,
 * which shows what was sent as well as what was cleaned up. make() has to run before the first
 * action, and tests that aim at pixels start from captured(), because such targets are refused
 * until a capture exists. The fake clock makes waits and limits exact.
 */
#include "computer/computer.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "computer/tests/support/fake_backend.hpp"
#include "computer/tests/support/fake_clock.hpp"

namespace norvo_computer {
namespace {

using namespace std::chrono_literals;
using norvo_computer::testing::FakeBackend;
using norvo_computer::testing::FakeClock;
using norvo_tools::ErrorCode;
using steady = std::chrono::steady_clock;

backend::CaptureFrame flat_frame(std::uint32_t w, std::uint32_t h, std::uint8_t v,
                                 std::uint32_t display = 1, double scale = 1.0) {
    backend::CaptureFrame f;
    f.width = w;
    f.height = h;
    f.display = display;
    f.scale = scale;
    // The same value goes into all four bytes of a pixel. As the luminance weights add up to ten
    // tenths, the frame's signature consists of exactly v.
    f.pixels.assign(std::size_t{w} * h * 4, std::byte{v});
    return f;
}

class ComputerTest : public ::testing::Test {
protected:
    ComputerTest() {
        backend_->probe_value.displays.push_back({1, "main", 1100, 100, 1.0, 0, 0, true});
        backend_->probe_value.frontmost_app = "Safari";
        backend_->probe_value.permissions = {"granted", "granted"};
        backend_->frame = [](std::size_t) { return flat_frame(1100, 100, 50); };
    }

    // Replaces the previous Computer, so a reference from an earlier call dangles afterwards. Id
    // counter and lease start anew, while backend_ and its recorded calls carry over.
    Computer& make(bool with_audit = false) {
        Settings s;
        s.pause_file = dir_ / "control.pause";
        if (with_audit) {
            s.audit_dir = dir_ / "computer-audit";
        }
        computer_ = std::make_unique<Computer>(backend_, AppsPolicy{{"Safari"}, {}}, s, clock_);
        return *computer_;
    }

    Computer& captured() {
        auto& c = make();
        tc::ScreenCapture cap;
        // Above the frame's width of 1100, so the image is not scaled down and pixel (10, 20) aims
        // at point 10,20 in the tests below.
        cap.max_edge = 2000;
        auto r = c.screen_capture(cap);
        // Not an ASSERT, because those return without a value and so do not compile in a function
        // that returns one.
        EXPECT_TRUE(r) << r.error().message;
        return c;
    }

    std::vector<std::string> audit_lines() {
        std::vector<std::string> out;
        // The iterator throws if the directory does not exist, so a test needs make(true) and a
        // recorded action first. Files come in no set order; line indexes hold because the clock
        // stays within one day.
        for (auto const& e : std::filesystem::directory_iterator(dir_ / "computer-audit")) {
            if (e.path().extension() == ".jsonl") {
                std::ifstream in(e.path());
                for (std::string line; std::getline(in, line);) {
                    out.push_back(line);
                }
            }
        }
        return out;
    }

    norvo_base::testing::TempDir dir_;
    // 1,000,000 s after the epoch, which appears as 1000000000 ms in the audited ids.
    FakeClock clock_{std::chrono::system_clock::time_point{} + 1'000'000s};
    std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
    // Declared last, so it is destroyed first, while the clock, the backend and the directory
    // still exist.
    std::unique_ptr<Computer> computer_;
};

TEST(LeaseTake, CountsTheLastMinuteAndNamesTheWait) {
    steady::time_point const t0{1000h};

    struct Case {
        steady::duration at;
        std::string_view wait;
    };

    // The first action leaves the minute at 60 s. At 30.4 s there are 29.6 s left, named as 30; at
    // 30.0 s exactly 30 are left, named as 31. The wait is thus the whole seconds plus one, so a
    // caller who obeys it never comes back too early.
    for (auto c : {Case{30'400ms, "wait about 30 s"}, Case{30'000ms, "wait about 31 s"}}) {
        Lease lease;
        ASSERT_TRUE(lease.take(t0, 60s, 2));
        ASSERT_TRUE(lease.take(t0 + 10s, 60s, 2));
        auto r = lease.take(t0 + c.at, 60s, 2);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::rate_limited);
        EXPECT_NE(r.error().message.find(c.wait), std::string::npos) << r.error().message;
        // A refused take is not recorded, so repeated attempts do not lengthen the wait.
        EXPECT_EQ(lease.window.size(), 2u);
    }
    Lease lease;
    EXPECT_EQ(*lease.take(t0, 60s, 120), LeaseGrant::fresh);
    // An idle time of exactly 60 s keeps the lease. The next take comes 61 s after this one and
    // finds it lapsed.
    EXPECT_EQ(*lease.take(t0 + 60s, 60s, 120), LeaseGrant::held);
    EXPECT_EQ(*lease.take(t0 + 121s, 60s, 120), LeaseGrant::lapsed);
    Lease full;
    for (int i = 0; i < 120; ++i) {
        ASSERT_TRUE(full.take(t0, 60s, 120));
    }
    EXPECT_FALSE(full.take(t0 + 59s, 60s, 120));
    EXPECT_TRUE(full.take(t0 + 60s, 60s, 120));  // exactly 60 s old no longer counts
    // A lease never taken reports no actions, and no idle time at all instead of zero.
    EXPECT_EQ(Lease{}.info(t0, 60s).actions_last_minute, 0u);
    EXPECT_FALSE(Lease{}.info(t0, 60s).idle_ms);
}

TEST_F(ComputerTest, IdsCountFromZeroWithAndWithoutTheAudit) {
    auto& plain = make();
    EXPECT_EQ(plain.new_id(), "a0");
    EXPECT_EQ(plain.new_id(), "a1");
    // This destroys the Computer behind `plain`, which must not be used from here on. With an
    // audit directory the ids carry the clock's time in milliseconds, so ids of runs started at
    // different times do not collide, also as image names.
    auto& audited = make(true);
    EXPECT_EQ(audited.new_id(), "a1000000000-0");
    EXPECT_EQ(audited.new_id(), "a1000000000-1");
}

TEST_F(ComputerTest, APauseRefusesInputSendsNothingAndIsAudited) {
    auto& c = make(true);
    tc::KeyPress key;
    key.key = "a";
    ASSERT_TRUE(c.key_press(key, false));
    // The file's existence is the signal; it is empty.
    std::ofstream(dir_ / "control.pause") << "";
    auto before = backend_->input_calls().size();
    for (int i = 0; i < 2; ++i) {
        auto r = c.key_press(key, false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::lease_paused);
    }
    auto after = backend_->input_calls();
    // Only the first refusal after an action releases what may be held.
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back(), "release_all");
    auto lines = audit_lines();
    // One line for the key press and one for each of the two refusals: refused actions are audited
    // too, under their error code.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[2].find(R"("outcome":"lease_paused")"), std::string::npos) << lines[2];
    // Looking still works during a pause and reports it.
    EXPECT_TRUE(c.screen_info()->control_paused);
}

TEST_F(ComputerTest, TheSystemIsAskedForAPermissionOncePerProcess) {
    backend_->probe_value.permissions.accessibility = "denied";
    auto& c = make();
    tc::KeyPress key;
    key.key = "a";
    // The first refusal also triggers the system's prompt and says so in its text and in `asked`.
    // The second is plain, because the prompt is not repeated.
    auto first = c.key_press(key, false);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().code, ErrorCode::permission_missing);
    EXPECT_EQ(first.error().message,
              "accessibility is not granted to norvo on this machine: a person has to grant it "
              "there; the system is asking for it on this computer now: once allowed, call again");
    EXPECT_EQ(first.error().details->at("asked").as_bool(), true);
    auto second = c.key_press(key, false);
    EXPECT_EQ(second.error().message,
              "accessibility is not granted to norvo on this machine: a person has to grant it "
              "there");
    EXPECT_FALSE(second.error().details->as_object().contains("asked"));
    // The same Computer sees the new value, so permissions are probed again per action. "unknown"
    // does not block: only a definite denial refuses the input.
    backend_->probe_value.permissions.accessibility = "unknown";
    EXPECT_TRUE(c.key_press(key, false));
}

TEST_F(ComputerTest, AimingTakesTheCentreOfThePixelBackHalfAFramePixel) {
    backend_->probe_value.displays = {{1, "retina", 64, 40, 2.0, 0, 0, true}};
    backend_->frame = [](std::size_t) { return flat_frame(128, 80, 50, 1, 2.0); };
    auto& c = make();
    tc::ScreenCapture cap;
    // Halves the 128-pixel frame, so each image pixel covers two frame pixels and, at scale 2.0,
    // one point.
    cap.max_edge = 64;
    auto shot = c.screen_capture(cap);
    ASSERT_TRUE(shot) << shot.error().message;
    EXPECT_EQ(shot->image.width, 64u);
    auto a = c.aim({std::nullopt, 0, 0, std::nullopt}, backend_->probe_value, {}, false);
    ASSERT_TRUE(a) << a.error().message;
    // Image pixel 0 covers frame pixels 0 and 1 with its centre at 1.0. Half a frame pixel back
    // gives 0.5, and divided by the scale of 2.0 that is 0.25 points.
    EXPECT_DOUBLE_EQ(a->point.x, 0.25);
    EXPECT_DOUBLE_EQ(a->point.y, 0.25);
    // The last column of a 64-pixel image is 63; 64 is already outside.
    EXPECT_TRUE(c.aim({std::nullopt, 63, 0, std::nullopt}, backend_->probe_value, {}, false));
    auto beyond = c.aim({std::nullopt, 64, 0, std::nullopt}, backend_->probe_value, {}, false);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message, "(64, 0) is outside the 64x40 image of display 1");
}

TEST_F(ComputerTest, StaleAndMissingCapturesAreRefused) {
    auto& c = make();
    auto none = c.aim({std::nullopt, 1, 1, std::nullopt}, backend_->probe_value, {}, false);
    EXPECT_EQ(none.error().code, ErrorCode::stale_capture);
    EXPECT_EQ(none.error().message, "no screen_capture yet: take one, then aim in its pixels");
    tc::ScreenCapture zoom;
    // A region is refused as well until its display has been captured.
    zoom.region = tc::Region{0, 0, 10, 10};
    EXPECT_EQ(c.screen_capture(zoom).error().message,
              "no screen_capture of display 1 yet: take one first");
    ASSERT_TRUE(c.screen_capture({}));
    // aim judges against the probe it is handed, so an altered copy is enough to simulate a
    // display that was resized or unplugged after the capture.
    auto changed = backend_->probe_value;
    changed.displays[0].width = 1200;
    EXPECT_EQ(c.aim({std::nullopt, 1, 1, std::nullopt}, changed, {}, false).error().code,
              ErrorCode::stale_capture);
    changed.displays.clear();
    EXPECT_EQ(c.aim({std::nullopt, 1, 1, std::nullopt}, changed, {}, false).error().code,
              ErrorCode::display_gone);
}

TEST_F(ComputerTest, ATargetOffEveryDisplayIsRefusedAndNothingIsSent) {
    auto& c = make();
    // An element target needs a registered tree but no capture. It is also the way to get a point
    // off the display here, since pixel targets are bounded by their image.
    c.register_tree("[e1] button\n");
    backend_->center = ScreenPoint{5000, 50};
    tc::PointerClick click;
    click.target.element = "e1";
    auto r = c.pointer_click(click, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::bad_args);
    EXPECT_EQ(r.error().message,
              "the target lies outside every display: aim at something on the screen");
    // Not even release_all: the target is checked before the first input goes out.
    EXPECT_TRUE(backend_->input_calls().empty());
}

TEST_F(ComputerTest, ADoubleClickSendsTwoPairsAtOnePoint) {
    auto& c = captured();
    tc::PointerClick click;
    click.target = {std::nullopt, 10, 20, std::nullopt};
    click.count = 2;
    auto r = c.pointer_click(click, false);
    ASSERT_TRUE(r) << r.error().message;
    // There is a single move; the pointer stays put between the pairs, so both clicks land on one
    // point.
    EXPECT_EQ(
        backend_->input_calls(),
        (std::vector<std::string>{"move 10,20", "button left down 10,20", "button left up 10,20",
                                  "button left down 10,20", "button left up 10,20"}));
    // Ids start at a0, which the capture in captured() has taken.
    EXPECT_EQ(r->audit_id, "a1");
}

TEST_F(ComputerTest, ModifiersAreReleasedInReverseAlsoWhenTheClickFails) {
    auto& c = captured();
    // Makes the press itself fail after both modifiers are already down.
    backend_->fail_prefix = "button";
    tc::PointerClick click;
    click.target = {std::nullopt, 1, 1, std::nullopt};
    click.modifiers = {tc::Modifier::ctrl, tc::Modifier::shift};
    auto r = c.pointer_click(click, false);
    ASSERT_FALSE(r);
    // No button up follows, as the press did not succeed. The modifiers are undone in reverse
    // order, last down first up, and release_all then clears whatever may still be held.
    EXPECT_EQ(backend_->input_calls(),
              (std::vector<std::string>{"key Control down", "key Shift down", "move 1,1",
                                        "button left down 1,1", "key Shift up", "key Control up",
                                        "release_all"}));
}

TEST_F(ComputerTest, DragStepsFollowTheDistance) {
    struct Case {
        int x1;
        std::size_t moves;
    };

    // A distance of 30 takes two moves and 1000 stops at ten. A drag without distance still makes
    // one move between press and release.
    for (auto c : {Case{30, 2}, Case{0, 1}, Case{1000, 10}}) {
        SCOPED_TRACE(c.x1);
        // A fresh backend per case, so that calls of earlier cases are not counted. It has to be
        // set up again because the fixture's constructor configured the old one; captured() then
        // builds a Computer on it.
        backend_ = std::make_shared<FakeBackend>();
        backend_->probe_value.displays.push_back({1, "main", 1100, 100, 1.0, 0, 0, true});
        backend_->probe_value.frontmost_app = "Safari";
        backend_->probe_value.permissions = {"granted", "granted"};
        backend_->frame = [](std::size_t) { return flat_frame(1100, 100, 50); };
        auto& computer = captured();
        tc::PointerDrag drag;
        drag.path = {{0, 5}, {c.x1, 5}};
        auto r = computer.pointer_drag(drag, false);
        ASSERT_TRUE(r) << r.error().message;
        auto calls = backend_->input_calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[1], "button left down 0,5");
        EXPECT_EQ(calls.size(), c.moves + 3);  // first move, press, steps, release
        EXPECT_EQ(calls.back(), fmt::format("button left up {},5", c.x1));
    }
}

TEST_F(ComputerTest, AFailedDragMoveReleasesTheButtonWhereItGot) {
    auto& c = captured();
    backend_->fail_prefix = "move";
    backend_->fail_at = 4;  // the first move, then the third interpolated one
    tc::PointerDrag drag;
    drag.path = {{0, 5}, {100, 5}};
    auto r = c.pointer_drag(drag, false);
    ASSERT_FALSE(r);
    auto calls = backend_->input_calls();
    // A drag of 100 goes in steps of 25, so with the third step failing the pointer rests at 50.
    // Releasing at the end point would complete a drag that never got there.
    EXPECT_EQ(calls[calls.size() - 2], "button left up 50,5");
    EXPECT_EQ(calls.back(), "release_all");
}

TEST_F(ComputerTest, AThrowingDispatchStillReleasesEverything) {
    auto& c = captured();
    backend_->throw_prefix = "button left down";
    tc::PointerClick click;
    click.target = {std::nullopt, 1, 1, std::nullopt};
    // The exception reaches the caller unchanged, and the release happens on the way out.
    EXPECT_THROW((void)c.pointer_click(click, false), std::runtime_error);
    EXPECT_EQ(backend_->input_calls().back(), "release_all");
}

TEST_F(ComputerTest, AutoTypingPastesNonAsciiOnlyOffX11) {
    struct Case {
        std::string backend, text, sent;
    };

    // The é decides on macos: with it the text is pasted, without it typed as keys. On x11 the
    // same text goes out as keys.
    for (auto const& c :
         {Case{"macos", "héllo", "type paste héllo"}, Case{"macos", "hello", "type keys hello"},
          Case{"x11", "héllo", "type keys héllo"}}) {
        SCOPED_TRACE(c.backend + " " + c.text);
        backend_->name_value = c.backend;
        // Builds a new Computer for each case, after the backend's name has been set.
        auto& computer = make();
        tc::TextType t;
        t.text = c.text;
        ASSERT_TRUE(computer.text_type(t, false));
        EXPECT_EQ(backend_->input_calls().back(), c.sent);
    }
}

TEST_F(ComputerTest, KeyArgumentsAreChecked) {
    auto& c = make();

    struct Case {
        std::string key;
        std::optional<std::uint32_t> repeat;
        std::string_view error;
    };

    // A lone "+" is a valid key, although the character otherwise marks a combination like ctrl+s.
    // The repeat cases sit on the edges of the range, 0 refused and 100 accepted.
    for (auto const& k :
         {Case{"", {}, "`key` is empty"},
          Case{"ctrl+s",
               {},
               "one key in `key`; modifiers go in `modifiers`, "
               "never as \"ctrl+s\""},
          Case{"a", 0, "`repeat` is 1..100"}, Case{"+", {}, ""}, Case{"F5", 100, ""}}) {
        SCOPED_TRACE(k.key);
        tc::KeyPress key;
        key.key = k.key;
        key.repeat = k.repeat;
        auto r = c.key_press(key, false);
        if (k.error.empty()) {
            // r.error() is evaluated only when the expectation fails, which matters because an
            // expected holding a value has no error to read.
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, k.error);
        }
    }
}

TEST_F(ComputerTest, AppOpenRefusesANulBeforeAnythingIsSent) {
    using namespace std::string_literals;
    auto& c = make();

    struct Case {
        std::string app;
        std::optional<std::string> path;
        std::string_view error;
    };

    // The s suffix keeps the characters after the embedded NUL. A plain literal would end there,
    // and the first case would test an ordinary "Safari".
    for (auto const& k : {Case{"Safari\0x"s, {}, "`app` cannot hold a NUL character"},
                          Case{"Safari", "/tmp/a.html\0.sh"s, "`path` cannot hold a NUL character"},
                          Case{"Safari", "/tmp/a.html", ""}}) {
        SCOPED_TRACE(k.error);
        tc::AppOpen open;
        open.app = k.app;
        open.path = k.path;
        auto r = c.app_open(open, true);
        if (k.error.empty()) {
            ASSERT_TRUE(r) << r.error().message;
            // The complete list is one call, which also confirms that the two refused cases before
            // it left nothing behind.
            EXPECT_EQ(backend_->input_calls(),
                      (std::vector<std::string>{"open Safari /tmp/a.html true"}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, ErrorCode::bad_args);
            EXPECT_EQ(r.error().message, k.error);
            EXPECT_TRUE(backend_->input_calls().empty());
        }
    }
}

TEST_F(ComputerTest, AFrontmostAppOffTheAllowListIsRefused) {
    backend_->probe_value.frontmost_app = "Terminal";
    auto& c = make();
    tc::KeyPress key;
    key.key = "a";
    // The exec flag is set, so the refusal comes from the missing allow entry alone.
    auto r = c.key_press(key, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::app_not_allowed);
    EXPECT_EQ(r.error().message,
              "control into Terminal is refused: the app is not on this machine's apps.allow "
              "list");
    EXPECT_TRUE(backend_->input_calls().empty());
}

TEST_F(ComputerTest, ControlReleaseTellsWhetherALeaseWasHeld) {
    auto& c = make(true);
    tc::KeyPress key;
    key.key = "a";
    ASSERT_TRUE(c.key_press(key, false));
    EXPECT_TRUE(c.control_release().released);
    // The first release gave the lease up, so there is nothing left to release.
    EXPECT_FALSE(c.control_release().released);
    // Releasing does not wipe the history: the earlier key press still counts towards the limit
    // per minute.
    EXPECT_TRUE(c.lease_info().actions_last_minute >= 1);
}

TEST_F(ComputerTest, ElementIdsComeFromTheStartOfEachLine) {
    // Leading blanks are skipped, also the wide U+3000 before e6. An id later in the line (e5) or
    // without its closing bracket (e7) is ignored, while empty brackets yield an empty id.
    auto ids = element_ids("  [e3] button\n[e4] text\r\nrole [e5]\n[] empty\n\u3000[e6] x\n[e7");
    EXPECT_EQ(ids, (std::set<std::string>{"e3", "e4", "", "e6"}));
    auto& c = make();
    EXPECT_EQ(c.check_element("e1").error().code, ErrorCode::element_gone);
    EXPECT_EQ(c.register_tree("[e1] a\n"), "s1");
    EXPECT_TRUE(c.check_element("e1"));
    // A new tree replaces the ids of the one before, so e1 is gone even though it was valid a
    // moment ago.
    EXPECT_EQ(c.register_tree("[e2] a\n"), "s2");
    EXPECT_EQ(c.check_element("e1").error().message,
              "element e1 is not in the latest ui_snapshot: take a new snapshot and use its ids");
}

TEST(Settle, SignaturesAreMeanLuminancesOfTheGrid) {
    auto pixel = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        backend::CaptureFrame f;
        // 96x54 gives each of the 48x27 cells exactly 2x2 pixels.
        f.width = 96;
        f.height = 54;
        for (int i = 0; i < 96 * 54; ++i) {
            f.pixels.push_back(std::byte{r});
            f.pixels.push_back(std::byte{g});
            f.pixels.push_back(std::byte{b});
            f.pixels.push_back(std::byte{0});
        }
        return settle::signature(f);
    };

    struct Case {
        std::uint8_t r, g, b, value;
    };

    // The weights show in the single colours: 3 * 255 / 10 = 76, 6 * 255 / 10 = 153 and 255 / 10 =
    // 25, each rounded down.
    for (auto c : {Case{255, 255, 255, 255}, Case{0, 0, 0, 0}, Case{255, 0, 0, 76},
                   Case{0, 255, 0, 153}, Case{0, 0, 255, 25}}) {
        auto s = pixel(c.r, c.g, c.b);
        ASSERT_EQ(s.size(), 1296u);
        EXPECT_EQ(s, std::string(1296, static_cast<char>(c.value)));
    }
    // With a single pixel, all 1296 cells read that same one.
    auto one = flat_frame(1, 1, 100);
    EXPECT_EQ(settle::signature(one), std::string(1296, static_cast<char>(100)));
    // Three bytes are less than one whole pixel, so the frame counts as having none.
    one.pixels.pop_back();
    EXPECT_EQ(settle::signature(one), "");
    backend::CaptureFrame huge;
    huge.width = 4'000'000'000u;
    huge.height = 4'000'000'000u;
    EXPECT_EQ(settle::signature(huge), "");
    // 10 and 18 differ by 8, the most that is tolerated; in the next line the last cell is 0x13 =
    // 19, a difference of 9.
    EXPECT_TRUE(settle::same_screen(std::string(3, 10), std::string(3, 18)));
    EXPECT_FALSE(settle::same_screen(std::string(3, 10), std::string("\x0a\x0a\x13")));
}

TEST(Settle, WaitsUntilTheScreenRests) {
    struct Case {
        std::string name;
        std::function<std::uint8_t(std::size_t)> value;
        std::pair<std::uint64_t, bool> expected;
    };

    // The index counts captures: 0 is the reference taken at t0, and capture i follows at i * 100
    // ms. The second case changes at capture 2, hence 200, although wait returns only after
    // another 300 ms of quiet. The third changes at each poll and runs into the limit of 3000 ms.
    for (auto const& c : std::vector<Case>{
             {"still", [](std::size_t) { return 10; }, {0, true}},
             {"changes_at_200", [](std::size_t i) { return i >= 2 ? 100 : 10; }, {200, true}},
             {"never_rests", [](std::size_t i) { return i % 2 ? 0 : 200; }, {3000, false}}}) {
        SCOPED_TRACE(c.name);
        FakeClock clock;
        FakeBackend b;
        b.frame = [&](std::size_t i) { return flat_frame(48, 27, c.value(i)); };
        auto t0 = clock.now();
        auto before = settle::look(b, 1);
        auto got = settle::wait(b, clock, 1, {}, before, t0);
        EXPECT_EQ(got, c.expected);
    }
    FakeClock clock;
    FakeBackend b;
    auto t0 = clock.now();
    // Without a reference there is nothing to compare, so wait sleeps for min_wait, 120 ms by
    // default, and reports the screen as not settled.
    auto const none = settle::wait(b, clock, 1, {}, std::nullopt, t0);
    EXPECT_EQ(none.first, 0u);
    EXPECT_FALSE(none.second);
    EXPECT_EQ(clock.now() - t0, 120ms);
}

}  // namespace
}  // namespace norvo_computer
