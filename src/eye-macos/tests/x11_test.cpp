/*
 * Checks the X11 backend on the test desk: its name, its single 1920 x 1080 display and the size
 * of a captured frame.
 */
#include "eye-macos/x11.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "eye-macos/tests/support/desk.hpp"
#include "eye-macos/xlib.hpp"

namespace {

namespace x11 = norvo_eye_macos::x11;
namespace backend = norvo_computer::backend;
using norvo_platform::WindowSession;
using norvo_tools::ErrorCode;

class X11 : public ::testing::Test {
protected:
    void SetUp() override {
        NORVO_NEED_DESK();
        display_name = norvo_eye_macos::testing::desk()->display;
    }

    x11::Options options() {
        // The callback holds `this` and reads `session` when called, so a later change of the
        // field reaches a backend already made, which must not outlive the fixture.
        x11::Options o;
        o.display = display_name;
        o.session = [this] { return session; };
        return o;
    }

    backend::BackendPtr make() {
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns one; callers check for null instead.
        auto made = x11::make_backend(options());
        EXPECT_TRUE(made) << made.error().message;
        return made ? *made : nullptr;
    }

    std::string display_name;
    WindowSession session = WindowSession::active;
};

TEST_F(X11, OneFullHdDisplay) {
    auto b = make();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->name(), "x11");
    auto probe = b->probe();
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->displays.size(), 1u);
    EXPECT_EQ(probe->displays[0].width, 1920u);
    EXPECT_EQ(probe->displays[0].height, 1080u);
    EXPECT_TRUE(probe->displays[0].primary);
    auto frame = b->capture(backend::DisplayTarget{probe->displays[0].id}, false);
    ASSERT_TRUE(frame) << frame.error().message;
    // 1920 x 1080 = 2073600 pixels, times 4 = 8294400.
    EXPECT_EQ(frame->pixels.size(), 8294400u);
}

}  // namespace
