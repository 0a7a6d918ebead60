/*
 * Drives the observing side of Computer, from captures and zooms to window lists, self-test,
 * snapshots and waits, with a fake backend and a fake clock. The fixture has one display of
 * 1280x800 points whose frames hold 2560x1600 pixels, so a mix-up of points, frame pixels and
 * image pixels changes the numbers. The backend is shared with the Computer under test, so a test
 * can alter its probe, windows or permissions between calls and then read the result or the
 * recorded calls.
 */
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "computer/computer.hpp"
#include "computer/tests/support/fake_backend.hpp"
#include "computer/tests/support/fake_clock.hpp"

namespace norvo_computer {
namespace {

using namespace std::chrono_literals;
using norvo_computer::testing::FakeBackend;
using norvo_computer::testing::FakeClock;
using norvo_tools::ErrorCode;

backend::CaptureFrame frame_of(std::uint32_t w, std::uint32_t h, double scale) {
    backend::CaptureFrame f;
    f.width = w;
    f.height = h;
    f.display = 1;
    f.scale = scale;
    // Widening w first makes the product a size_t instead of a 32-bit value. The uniform grey is
    // enough because these tests check sizes and geometry, not content.
    f.pixels.assign(std::size_t{w} * h * 4, std::byte{90});
    return f;
}

class LookingTest : public ::testing::Test {
protected:
    LookingTest() {
        backend_->probe_value.displays.push_back({1, "main", 1280, 800, 2.0, 0, 0, true});
        backend_->probe_value.frontmost_app = "Safari";
        backend_->probe_value.permissions = {"granted", "granted"};
        backend_->frame = [](std::size_t) { return frame_of(2560, 1600, 2.0); };
        // iTerm* is allowed here so that the window test can show an allowed terminal still being
        // denied without exec.
        computer_ = std::make_unique<Computer>(backend_, AppsPolicy{{"Safari", "iTerm*"}, {}},
                                               Settings{}, clock_);
    }

    FakeClock clock_;
    std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
    std::unique_ptr<Computer> computer_;
};

TEST_F(LookingTest, AZoomCropsTheFullResolutionFrame) {
    // A zoom needs an earlier capture of the display. This one halves the 2560-pixel frame to
    // 1280, so one image pixel equals one point and the scale is 1.0.
    auto first = computer_->screen_capture({});
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->image.width, 1280u);
    EXPECT_DOUBLE_EQ(first->geometry.scale, 1.0);
    tc::ScreenCapture zoom;
    // 100 points at scale 2.0 are 200 frame pixels. They are kept unscaled, so each image pixel
    // covers half a point and the origin stays at 100.
    zoom.region = tc::Region{100, 100, 100, 100};
    auto z = computer_->screen_capture(zoom);
    ASSERT_TRUE(z) << z.error().message;
    EXPECT_EQ(z->image.width, 200u);
    EXPECT_EQ(z->image.height, 200u);
    EXPECT_DOUBLE_EQ(z->geometry.scale, 0.5);
    EXPECT_EQ(z->geometry.origin_x, 100);
    zoom.region = tc::Region{5000, 5000, 10, 10};
    auto outside = computer_->screen_capture(zoom);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, "the region is empty or outside the display");
    tc::ScreenCapture both;
    both.window = 3;
    both.display = 1;
    EXPECT_EQ(computer_->screen_capture(both).error().message,
              "give a window or a display, not both");
}

TEST_F(LookingTest, TheLongestEdgeIsBounded) {
    struct Case {
        std::optional<std::uint32_t> edge;
        std::uint32_t width;
    };

    // 10 is raised to the minimum of 32, 5000 is cut to 2000 although the frame has 2560 pixels to
    // give, and no value means 1280.
    for (auto c : {Case{10, 32}, Case{5000, 2000}, Case{std::nullopt, 1280}}) {
        tc::ScreenCapture cap;
        cap.max_edge = c.edge;
        auto r = computer_->screen_capture(cap);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->image.width, c.width);
    }
}

TEST_F(LookingTest, ScreenInfoRoundsTheCursorAndReportsALockedScreen) {
    // Halves round away from zero: 10.5 becomes 11 and -3.5 becomes -4. Adding 0.5 and rounding
    // down would give -3.
    backend_->probe_value.cursor = backend::ScreenPoint{10.5, -3.5};
    backend_->probe_value.locked = true;
    auto info = computer_->screen_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->cursor, (tc::Point{11, -4}));
    EXPECT_TRUE(info->locked);
    EXPECT_EQ(info->backend, "x11");
    // A locked screen still answers screen_info, with the flag set, but refuses to list windows.
    auto listed = computer_->window_list({}, false);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, ErrorCode::screen_locked);
}

TEST_F(LookingTest, WindowsAreFilteredCappedAndLabelled) {
    // Even indexes are Xcode and odd ones iTerm2, which makes 101 and 100 windows, one more in
    // total than a list may hold.
    for (int i = 0; i < 201; ++i) {
        backend_->windows_value.push_back({std::uint64_t(i), i % 2 ? "iTerm2" : "Xcode", "w", 0, 0,
                                           10, 10, 1, false, true, "ask"});
    }
    auto all = computer_->window_list({}, false);
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->truncated);
    EXPECT_EQ(all->windows.size(), 200u);
    EXPECT_EQ(all->windows[0].consent, "ask");
    // The backend's own "ask" is overwritten by the policy's verdict, and iTerm2 needs the exec
    // flag that the second call passes.
    EXPECT_EQ(all->windows[1].consent, "denied");
    auto with_exec = computer_->window_list({"*term*"}, true);
    ASSERT_TRUE(with_exec);
    // The cap applies after the filter: 100 matches out of 201 windows are not truncated.
    EXPECT_FALSE(with_exec->truncated);
    EXPECT_EQ(with_exec->windows.size(), 100u);
    EXPECT_EQ(with_exec->windows[0].consent, "allowed");
}

TEST_F(LookingTest, SelfTestStopsAtALockedScreenAndNeverAsks) {
    backend_->probe_value.locked = true;
    EXPECT_EQ(computer_->selftest().size(), 2u);
    backend_->probe_value.locked = false;
    backend_->probe_value.permissions.screen_capture = "denied";
    auto rows = computer_->selftest();
    // A denied capture fails its own row but, unlike the lock, does not end the test; the later
    // rows still run.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].name, "capture");
    EXPECT_EQ(rows[1].detail,
              "screen capture is not granted to norvo on this machine: a person has to grant it "
              "there");
    EXPECT_EQ(rows[2].detail, "1 element(s)");
    EXPECT_TRUE(rows[3].ok);
    for (auto const& c : backend_->calls()) {
        EXPECT_FALSE(c.starts_with("request_permission"));
    }
}

TEST_F(LookingTest, SnapshotsClampTheirBoundsAndCountObservations) {
    tc::UiSnapshot snap;
    // Out-of-range bounds are moved to the nearest limit instead of being refused: depth 0 becomes
    // 1, 100 becomes 64, and 5000 elements become 3000.
    snap.depth = 0;
    snap.max_elements = 5000;
    auto first = computer_->ui_snapshot(snap);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->snapshot, "s1");
    EXPECT_EQ(backend_->calls().back(), "tree 1 3000");
    // This observation uses up s2, which is why the next snapshot is s3.
    ASSERT_TRUE(computer_->observe_ui());
    snap.depth = 100;
    EXPECT_EQ(computer_->ui_snapshot(snap)->snapshot, "s3");
    EXPECT_EQ(backend_->calls().back(), "tree 64 3000");
}

TEST_F(LookingTest, WaitingPollsUntilItsBoundedTimeout) {
    tc::UiWait gone;
    gone.until = tc::WaitFor::element_gone;
    gone.value = "NOT THERE";
    // The condition is checked before the first sleep, so one that already holds costs no time.
    auto at_once = computer_->ui_wait(gone);
    ASSERT_TRUE(at_once);
    EXPECT_TRUE(at_once->met);
    EXPECT_EQ(at_once->waited_ms, 0u);

    tc::UiWait appears;
    appears.until = tc::WaitFor::text_appears;
    appears.value = "never";
    // Cut to 30,000 ms, as the reported waiting time shows.
    appears.timeout_ms = 60'000;
    auto late = computer_->ui_wait(appears);
    ASSERT_TRUE(late);
    EXPECT_FALSE(late->met);
    EXPECT_EQ(late->waited_ms, 30'000u);

    tc::UiWait matched;
    matched.until = tc::WaitFor::text_appears;
    matched.value = "BUTTON";
    EXPECT_TRUE(computer_->ui_wait(matched)->met);

    backend_->windows_value.push_back({1, "Notes", "n", 0, 0, 1, 1, 1, false, false, "ask"});
    tc::UiWait window;
    window.until = tc::WaitFor::window_appears;
    window.value = "notes";
    // A zero timeout still checks the condition. Having Notes in the backend's list is not enough
    // to meet it here.
    window.timeout_ms = 0;
    EXPECT_FALSE(computer_->ui_wait(window)->met);

    tc::UiWait stable;
    stable.until = tc::WaitFor::screen_stable;
    auto still = computer_->ui_wait(stable);
    ASSERT_TRUE(still);
    EXPECT_TRUE(still->met);
    // Stillness has to be observed for a while, so even a constant frame takes 300 ms to count as
    // stable.
    EXPECT_EQ(still->waited_ms, 300u);

    tc::UiWait missing;
    // Unlike screen_stable above, a text condition without a value is an error and not a wait for
    // an empty text.
    missing.until = tc::WaitFor::text_gone;
    EXPECT_EQ(computer_->ui_wait(missing).error().message, "this condition needs a `value`");
}

}  // namespace
}  // namespace norvo_computer
