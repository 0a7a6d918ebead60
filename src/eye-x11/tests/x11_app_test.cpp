// The X11 backend driving the GTK test app as the machine program would: input it sees, the
// clipboard around a paste, its window in the list and in a capture.
#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "eye-x11/tests/support/desk.hpp"
#include "eye-x11/tests/support/test_app/running_app.hpp"
#include "eye-x11/x11.hpp"
#include "eye-x11/xlib.hpp"

namespace {

namespace x11 = norvo_eye_x11;
namespace backend = norvo_computer::backend;
namespace tc = norvo_tools::computer;
using norvo_eye_x11::testing::RunningApp;
using Lines = std::vector<std::string>;

class X11App : public ::testing::Test {
protected:
    void SetUp() override {
        NORVO_NEED_DESK();
        desk = norvo_eye_x11::testing::desk();
        if (desk->bus_address.empty()) {
            GTEST_SKIP() << "no session bus for this test";
        }
        std::string why;
        app = RunningApp::start(desk->child_environment(), why);
        ASSERT_TRUE(app) << why;
        x = XOpenDisplay(desk->display.c_str());
        ASSERT_NE(x, nullptr);
        // What a window manager would do: give the new window the focus.
        XSetInputFocus(x, static_cast<Window>(app->window()), RevertToParent, CurrentTime);
        XSync(x, 0);
        x11::Options o;
        o.display = desk->display;
        o.session = [] { return norvo_platform::WindowSession::active; };
        o.accessibility = x11::atspi_accessibility(desk->display, desk->bus_address);
        auto made = x11::make_backend(o);
        ASSERT_TRUE(made) << made.error().message;
        b = *made;
        // The app's entry has the keyboard once it says so.
        ASSERT_TRUE(b->pointer_move({100, 300}));
    }

    void TearDown() override {
        if (x != nullptr) {
            XCloseDisplay(x);
        }
    }

    // The lines the app printed from `from` on that start with `prefix`.
    Lines printed(std::size_t from, std::string_view prefix) {
        Lines out;
        auto const& all = app->lines();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i].starts_with(prefix)) {
                out.push_back(all[i]);
            }
        }
        return out;
    }

    std::string clipboard_owner_text() {
        auto owner = XGetSelectionOwner(x, XInternAtom(x, "CLIPBOARD", 0));
        return owner == 0 ? "no owner" : "owned";
    }

    // The entry's text as the accessibility bus reads it. The app joins that bus on its own
    // time, which on a busy machine may come after its window took input: a window the bus
    // has no element of yet is looked for again, for at most 30 s.
    std::string entry_value() {
        auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto tree = b->tree(app->window(), 12, 40);
        while (!tree && tree.error().code == norvo_tools::ErrorCode::not_found &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            tree = b->tree(app->window(), 12, 40);
        }
        if (!tree) {
            return "(no tree: " + tree.error().message + ")";
        }
        auto at = tree->text.find("] Text");
        if (at == std::string::npos) {
            return "(no entry)";
        }
        auto line = tree->text.substr(at, tree->text.find('\n', at) - at);
        auto value = line.find("value=\"");
        if (value == std::string::npos) {
            return "";
        }
        auto end = line.find('"', value + 7);
        return line.substr(value + 7, end - value - 7);
    }

    norvo_eye_x11::testing::Desk const* desk = nullptr;
    std::unique_ptr<RunningApp> app;
    Display* x = nullptr;
    backend::BackendPtr b;
};

TEST_F(X11App, TheWindowIsListedFocusedAndCapturedWithThePatch) {
    auto list = b->windows();
    ASSERT_TRUE(list);
    auto it = std::find_if(list->begin(), list->end(),
                           [&](tc::WindowInfo const& w) { return w.id == app->window(); });
    ASSERT_NE(it, list->end());
    EXPECT_EQ(it->title, "Norvo test app");
    EXPECT_TRUE(it->focused);
    EXPECT_TRUE(it->on_screen);

    auto probe = b->probe();
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->displays.size(), 1u);
    EXPECT_EQ(probe->permissions.accessibility, "granted");
    // The patch fills the window's top 100 rows; the app draws it a little after it maps.
    std::size_t const at = (std::size_t(it->y + 50) * 1920 + std::size_t(it->x + 100)) * 4;
    std::array<unsigned, 3> seen{};
    for (int i = 0; i < 100 && seen != std::array<unsigned, 3>{0x20, 0xa0, 0x60}; ++i) {
        auto frame = b->capture(backend::DisplayTarget{probe->displays[0].id}, false);
        ASSERT_TRUE(frame) << frame.error().message;
        ASSERT_EQ(frame->pixels.size(), 8294400u);
        seen = {static_cast<unsigned>(frame->pixels[at]),
                static_cast<unsigned>(frame->pixels[at + 1]),
                static_cast<unsigned>(frame->pixels[at + 2])};
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(seen, (std::array<unsigned, 3>{0x20, 0xa0, 0x60})) << it->x << "," << it->y;
}

TEST_F(X11App, SeesControlAWheelClicksAndPageUp) {
    auto from = app->lines().size();
    ASSERT_TRUE(b->key("a", {tc::Modifier::ctrl}, true));
    ASSERT_TRUE(b->key("a", {tc::Modifier::ctrl}, false));
    ASSERT_TRUE(app->wait_for("key-release Control_L control"));
    EXPECT_EQ(printed(from, "key-"),
              (Lines{"key-press Control_L none", "key-press a control", "key-release a control",
                     "key-release Control_L control"}));

    from = app->lines().size();
    ASSERT_TRUE(b->scroll({200, 400}, 0, 3));
    ASSERT_TRUE(b->key("page-up", {}, true));
    ASSERT_TRUE(b->key("page-up", {}, false));
    ASSERT_TRUE(app->wait_for("key-release Page_Up none"));
    EXPECT_EQ(printed(from, "scroll"), (Lines{"scroll down", "scroll down", "scroll down"}));
    // Page_Up is GDK's name of the Prior keysym.
    EXPECT_EQ(XStringToKeysym("Page_Up"), XStringToKeysym("Prior"));
    EXPECT_EQ(printed(from, "key-press"), (Lines{"key-press Page_Up none"}));
}

TEST_F(X11App, TypesAccentsAndSymbolsByKeys) {
    ASSERT_TRUE(b->type_text("héllo ✓\n", tc::TypeMethod::keys));
    EXPECT_TRUE(app->wait_for("text héllo ✓"));
    EXPECT_EQ(entry_value(), "héllo ✓");
}

TEST_F(X11App, TextTypedUnderAHeldShiftIsTypedAsGiven) {
    ASSERT_TRUE(b->key("shift", {}, true));
    ASSERT_TRUE(b->type_text("a1", tc::TypeMethod::keys));
    ASSERT_TRUE(b->key("shift", {}, false));
    EXPECT_TRUE(app->wait_for("text a1")) << ::testing::PrintToString(app->lines());
    EXPECT_EQ(entry_value(), "a1");
}

TEST_F(X11App, PasteRestoresASavedClipboardAndLeavesAnEmptyOneEmpty) {
    XSetSelectionOwner(x, XInternAtom(x, "CLIPBOARD", 0), 0, CurrentTime);
    XSync(x, 0);
    ASSERT_TRUE(b->type_text("wörld", tc::TypeMethod::auto_));
    EXPECT_TRUE(app->wait_for("text wörld"));
    EXPECT_EQ(clipboard_owner_text(), "no owner");

    // A saved text comes back once the paste is done.
    std::string command =
        "printf saved | DISPLAY=" + desk->display + " /usr/bin/xclip -selection clipboard";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(b->type_text("!", tc::TypeMethod::paste));
    EXPECT_TRUE(app->wait_for("text wörld!"));
    std::string read_back = "DISPLAY=" + desk->display +
                            " /usr/bin/xclip -selection clipboard -o > " +
                            (desk->folder / "board").string();
    ASSERT_EQ(std::system(read_back.c_str()), 0);
    std::ifstream in(desk->folder / "board");
    std::string board((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(board, "saved");
}

}  // namespace
