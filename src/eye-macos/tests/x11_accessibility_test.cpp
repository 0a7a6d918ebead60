/*
 * Drives the X11 backend's accessibility calls against a running GTK test app and compares outline
 * text, app names and error messages. `SetUp` starts the app, polls until its window can be read
 * over AT-SPI, then builds a backend whose accessibility side uses the same display and session
 * bus. Tests that act on an element take its id from a tree they have just read, because ids refer
 * to the latest tree.
 */
#include "eye-macos/x11_accessibility.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "eye-macos/tests/support/desk.hpp"
#include "eye-macos/tests/support/test_app/running_app.hpp"

namespace {

namespace x11 = norvo_eye_macos::x11;
namespace atspi = norvo_eye_macos::atspi;
namespace backend = norvo_computer::backend;
namespace tc = norvo_tools::computer;
using norvo_eye_macos::testing::RunningApp;
using norvo_tools::ErrorCode;

// The id on the first outline row that holds `text`.
std::string id_of(std::string const& outline, std::string_view text) {
    // For the row "  [e2] Filler" the brackets stand at 2 and 5, so the id is the 5 - 2 - 1 = 2
    // characters from position 3: "e2".
    std::istringstream lines(outline);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) {
            auto open = line.find('[');
            return line.substr(open + 1, line.find(']') - open - 1);
        }
    }
    return "(no row with " + std::string(text) + ")";
}

class X11Accessibility : public ::testing::Test {
protected:
    void SetUp() override {
        NORVO_NEED_DESK();
        auto const* desk = norvo_eye_macos::testing::desk();
        if (desk->bus_address.empty()) {
            GTEST_SKIP() << "no session bus for this test";
        }
        std::string why;
        app_ = RunningApp::start(desk->child_environment(), why);
        ASSERT_TRUE(app_) << why;
        // The app joins the accessibility bus a little after its window shows.
        atspi::Accessibility probe({.session_bus = desk->bus_address});
        // The frame stays all zeros, so the title is what picks the app's frame here and has to
        // equal the title the app gives its window.
        atspi::WindowRef window{.number = app_->window(),
                                .pid = static_cast<std::uint32_t>(app_->pid()),
                                .title = "Norvo test app"};
        // Up to 100 pauses of 100 ms, about 10 s plus the time of the calls. Depth 0 and one
        // element keep each try small.
        for (int i = 0; i < 100 && !probe.tree_of(window, 0, 1); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        x11::Options o;
        o.display = desk->display;
        o.session = [] { return norvo_platform::WindowSession::active; };
        o.accessibility =
            x11::atspi_accessibility(desk->display, {.session_bus = desk->bus_address});
        auto made = x11::make_backend(o);
        ASSERT_TRUE(made) << made.error().message;
        backend_ = *made;
    }

    // Members are destroyed in reverse order, so the backend goes before the app it reads.
    std::unique_ptr<RunningApp> app_;
    backend::BackendPtr backend_;
};

TEST_F(X11Accessibility, ReadsAWindowByItsNumber) {
    // Depth 1 gives the frame and its children. Those are two elements, under the limit of three,
    // so the reason told is the depth.
    auto tree = backend_->tree(app_->window(), 1, 3);
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(tree->window, app_->window());
    EXPECT_EQ(tree->text,
              "[e1] Frame \"Norvo test app\"\n"
              "  [e2] Filler\n");
    EXPECT_EQ(tree->truncated, "depth");

    // The number is looked up in the window list first, so the error is the list's "is gone" and
    // no tree is read.
    auto gone = backend_->tree(1, 12, 400);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ErrorCode::not_found);
    EXPECT_EQ(gone.error().message, "window 1 is gone");
}

TEST_F(X11Accessibility, NamesTheAppOfAnElementAsTheWindowListDoes) {
    auto tree = backend_->tree(app_->window(), 12, 10);
    ASSERT_TRUE(tree) << tree.error().message;
    // The window list names an owner by its WM_CLASS class, which GTK makes of the program's
    // name.
    auto app = backend_->app_of(std::nullopt, id_of(tree->text, "PushButton"));
    ASSERT_TRUE(app) << app.error().message;
    EXPECT_EQ(*app, "Eye_test_app");
    auto by_window = backend_->app_of(app_->window(), std::nullopt);
    ASSERT_TRUE(by_window);
    EXPECT_EQ(*by_window, *app);
    // A window that is not listed is a success without a name, not an error.
    auto unlisted = backend_->app_of(1, std::nullopt);
    ASSERT_TRUE(unlisted);
    EXPECT_EQ(*unlisted, std::nullopt);
}

TEST_F(X11Accessibility, ReadsBackWhatWasTypedByKeys) {
    auto tree = backend_->tree(app_->window(), 12, 40);
    ASSERT_TRUE(tree) << tree.error().message;
    // The leading bracket ties the match to the role right after the id, so a title holding "Text"
    // does not count.
    auto entry = id_of(tree->text, "] Text");
    ASSERT_TRUE(backend_->ui_act(entry, tc::UiAction::focus, std::nullopt));
    auto centre = backend_->element_center(entry);
    ASSERT_TRUE(centre) << centre.error().message;
    ASSERT_TRUE(backend_->pointer_move(*centre));

    auto typed = backend_->type_text("héllo ✓\n", tc::TypeMethod::keys);
    ASSERT_TRUE(typed) << typed.error().message;
    EXPECT_TRUE(app_->wait_for("text héllo ✓")) << ::testing::PrintToString(app_->lines());
    EXPECT_TRUE(app_->wait_for("key-press Return none"));

    // The first outline holds the value from before the typing, so the tree is read again.
    auto after = backend_->tree(app_->window(), 12, 40);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_NE(after->text.find("] Text value=\"héllo ✓\""), std::string::npos) << after->text;
}

}  // namespace
