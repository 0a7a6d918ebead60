/*
 * Checks the AT-SPI reader at two levels: helpers on fixed inputs, then `Accessibility` against a
 * real app on the private desktop. The fixture starts a fresh app for each test, waits until its
 * tree can be read, and only then makes the reader under test. A typical test takes a tree, picks
 * an element id out of the outline text and passes it to an action or lookup. Ids hold for the
 * reader's latest tree, so the order of tree calls matters. Effects are confirmed through lines
 * the app prints or through a second tree.
 */
#include "eye-x11/atspi.hpp"

#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>

#include "eye-x11/tests/support/desk.hpp"
#include "eye-x11/tests/support/test_app/running_app.hpp"

namespace atspi = norvo_eye_x11::atspi;
namespace tc = norvo_tools::computer;
using norvo_eye_x11::testing::RunningApp;
using norvo_tools::ErrorCode;

namespace {

// A space and a hyphen both end a word and are dropped, so "check-box" gives "CheckBox". A
// missing, empty or blank name gives "Unknown" rather than an empty word.
TEST(AtspiRoles, AreTheRoleNamesWordsCapitalised) {
    struct Case {
        std::optional<std::string> name;
        char const* word;
    };

    for (auto const& c :
         {Case{"push button", "PushButton"}, Case{"frame", "Frame"},
          Case{"table cell", "TableCell"}, Case{"check-box", "CheckBox"}, Case{"", "Unknown"},
          Case{"  ", "Unknown"}, Case{std::nullopt, "Unknown"}}) {
        SCOPED_TRACE(c.name.value_or("(none)"));
        EXPECT_EQ(atspi::role_word(c.name), c.word);
    }
}

TEST(AtspiTexts, AreCutAtACharacterCount) {
    // The limit counts characters, not bytes: the result has 7 characters in 10 bytes of UTF-8. A
    // cut after 7 bytes would lose the check mark.
    EXPECT_EQ(atspi::first_chars("héllo ✓ and more", 7), "héllo ✓");
    EXPECT_EQ(atspi::first_chars("short", 1000), "short");
    EXPECT_EQ(atspi::first_chars("", 0), "");
}

TEST(AtspiErrors, NameTheActionAndWhatWentWrong) {
    struct Case {
        char const* dbus_error;
        ErrorCode code;
        char const* message;
    };

    for (auto const& c : {
             // A vanished object and a vanished bus name end in the same error, since the caller's
             // remedy is the same: take a new tree.
             Case{"org.freedesktop.DBus.Error.UnknownObject", ErrorCode::element_gone,
                  "Invoke on e2: the element is gone; take a new ui_snapshot"},
             Case{"org.freedesktop.DBus.Error.ServiceUnknown", ErrorCode::element_gone,
                  "Invoke on e2: the element is gone; take a new ui_snapshot"},
             Case{"org.freedesktop.DBus.Error.UnknownMethod", ErrorCode::failed,
                  "Invoke on e2: the element does not support this"},
             Case{"org.freedesktop.DBus.Error.NoReply", ErrorCode::timed_out,
                  "Invoke on e2: the app did not answer in time (busy, or it does not expose "
                  "accessibility)"},
             Case{"org.freedesktop.DBus.Error.InvalidArgs", ErrorCode::failed,
                  "Invoke on e2: the app refused the value"},
             Case{"org.example.Odd", ErrorCode::failed,
                  "Invoke on e2: accessibility error org.example.Odd"},
         }) {
        SCOPED_TRACE(c.dbus_error);
        // The raw D-Bus name travels beside the fault because a name with no fault of its own,
        // such as org.example.Odd, is quoted in the message.
        auto e = atspi::action_error({atspi::fault_of(c.dbus_error), c.dbus_error}, "Invoke on e2");
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message, c.message);
        EXPECT_FALSE(e.details);
    }
    // A closed connection concerns the whole session, not one element, so the action text is
    // dropped and the error equals the one for missing accessibility.
    auto closed = atspi::action_error({atspi::Fault::closed, "closed"}, "Focus on e1");
    EXPECT_EQ(closed, atspi::permission_error());
}

TEST(AtspiFrames, MatchAWindowByPlaceThenByTitle) {
    atspi::WindowRef window{.number = 7, .pid = 1, .frame = {100, 50, 400, 300}, .title = "Notes"};
    // The second frame is 2 pixels off in each of its four numbers and still matches by place. It
    // wins although the first frame has the window's title.
    std::vector<std::optional<atspi::Frame>> frames{atspi::Frame{0, 0, 400, 300},
                                                    atspi::Frame{102, 48, 398, 302}};
    std::vector<std::optional<std::string>> names{"Notes", "Other"};
    EXPECT_EQ(atspi::match_frame(window, frames, names), 1u);

    frames[1] = atspi::Frame{103, 50, 400, 300};  // 3 pixels off is too far
    // No frame matches by place now, as the first is 100 pixels off in x, so the title decides and
    // picks index 0.
    EXPECT_EQ(atspi::match_frame(window, frames, names), 0u);

    names = {"Notes", "Notes"};  // two frames of the title: neither
    EXPECT_EQ(atspi::match_frame(window, frames, names), std::nullopt);
    window.title.clear();
    names = {std::string(), std::string()};
    // An empty title is no tie-breaker either: both nameless frames equal it, and neither is
    // chosen.
    EXPECT_EQ(atspi::match_frame(window, frames, names), std::nullopt);
}

TEST(Atspi, WithoutABusAccessibilityIsMissing) {
    // Construction succeeds without a bus; the failure shows in `answers` and in the errors of
    // later calls.
    atspi::Accessibility ax({.session_bus = "unix:path=/nonexistent/bus"});
    EXPECT_FALSE(ax.answers());
    auto tree = ax.tree_of_front(atspi::WindowRef{.number = 1, .pid = 1}, 12, 400);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().code, ErrorCode::permission_missing);
    EXPECT_EQ(tree.error().message,
              "Accessibility is not available to norvo-helper: this session's AT-SPI bus does not "
              "answer");
    EXPECT_EQ(tree.error().details, (boost::json::object{{"permission", "accessibility"}}));
    // No tree was read, so "e1" is unknown too, but the missing bus is reported ahead of the
    // missing element.
    EXPECT_EQ(ax.ui_act("e1", tc::UiAction::invoke, std::nullopt).error().code,
              ErrorCode::permission_missing);
}

// The id on the first outline row that holds `text`.
std::string id_of(std::string const& outline, std::string_view text) {
    std::istringstream lines(outline);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) != std::string::npos) {
            auto open = line.find('[');
            // In `    [e5] PushButton "OK"` the brackets are at 4 and 7, so 2 characters from
            // position 5 give "e5".
            return line.substr(open + 1, line.find(']') - open - 1);
        }
    }
    // Returned in place of an id, so that a failed comparison or an action's error names the row
    // that was sought.
    return "(no row with " + std::string(text) + ")";
}

// Clicks, entered text and id numbers do not carry over between tests, because each has its own
// app and reader.
class AtspiApp : public ::testing::Test {
protected:
    void SetUp() override {
        NORVO_NEED_DESK();
        // Not null here: the macro above returns from SetUp when there is no desk.
        auto const* desk = norvo_eye_x11::testing::desk();
        // A desk can be up with an X server alone, since dbus-daemon is optional to it.
        if (desk->bus_address.empty()) {
            GTEST_SKIP() << "no session bus for this test";
        }
        std::string why;
        app_ = RunningApp::start(desk->child_environment(), why);
        ASSERT_TRUE(app_) << why;
        // The app joins the accessibility bus a little after its window shows; a reader of its
        // own waits for that, so that the tests' reader starts at "e1".
        atspi::Accessibility probe({.session_bus = desk->bus_address});
        // Depth 0 and one element keep each try small. The pauses add up to 10 s at most; running
        // out is no failure here, so it shows in the test's own tree call.
        for (int i = 0; i < 100 && !probe.tree_of(window(), 0, 1); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ax_ = std::make_unique<atspi::Accessibility>(
            atspi::Options{.session_bus = desk->bus_address});
        ASSERT_TRUE(ax_->answers());
    }

    // The frame stays empty, so under the rule `match_frame` follows the title is left to identify
    // the window. It must equal the title the app gives its window.
    atspi::WindowRef window() const {
        return {.number = app_->window(),
                .pid = static_cast<std::uint32_t>(app_->pid()),
                .frame = {},
                .title = "Norvo test app"};
    }

    // Members are destroyed in reverse order, so the reader goes before the app is killed.
    std::unique_ptr<RunningApp> app_;
    std::unique_ptr<atspi::Accessibility> ax_;
};

TEST_F(AtspiApp, OutlinesTheWindow) {
    // The limit of 14 cuts the walk inside the table: eight elements down to the table, its header
    // and five rows. Rows come parent first, indented two spaces a level, and the ids follow that
    // order.
    auto tree = ax_->tree_of(window(), 12, 14);
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(tree->window, app_->window());
    EXPECT_EQ(tree->text,
              "[e1] Frame \"Norvo test app\"\n"
              "  [e2] Filler\n"
              "    [e3] DrawingArea \"patch\"\n"
              "    [e4] Label \"waiting\"\n"
              "    [e5] PushButton \"OK\"\n"
              "    [e6] Text\n"
              "    [e7] ScrollPane\n"
              "      [e8] Table\n"
              "        [e9] TableColumnHeader \"Rows\"\n"
              "        [e10] TableCell \"Row 1\"\n"
              "        [e11] TableCell \"Row 2\"\n"
              "        [e12] TableCell \"Row 3\"\n"
              "        [e13] TableCell \"Row 4\"\n"
              "        [e14] TableCell \"Row 5\"\n");
    EXPECT_EQ(tree->elements, 14u);
    EXPECT_EQ(tree->truncated, "max_elements");
}

TEST_F(AtspiApp, ListsAtMost150ChildrenOfAnElement) {
    auto tree = ax_->tree_of_front(window(), 12, 400);
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(tree->window, app_->window());
    // The table's header takes one of the 150 places, so rows 1 to 149 fit. This cut is reported
    // with the same word as the limit on the whole tree.
    EXPECT_EQ(tree->truncated, "max_elements");
    EXPECT_NE(tree->text.find("\"Row 149\""), std::string::npos);
    EXPECT_EQ(tree->text.find("\"Row 150\""), std::string::npos);
}

TEST_F(AtspiApp, InvokeClicksTheButton) {
    auto tree = ax_->tree_of(window(), 12, 40);
    ASSERT_TRUE(tree) << tree.error().message;
    auto ok = id_of(tree->text, "PushButton \"OK\"");
    auto done = ax_->ui_act(ok, tc::UiAction::invoke, std::nullopt);
    ASSERT_TRUE(done) << done.error().message;
    // The label changes in the app's process, so the app's own line is awaited before the second
    // tree is read; an earlier read could still find "waiting".
    EXPECT_TRUE(app_->wait_for("clicked OK"));

    auto after = ax_->tree_of(window(), 12, 40);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_NE(after->text.find("Label \"pressed\""), std::string::npos) << after->text;
}

TEST_F(AtspiApp, SetsAndReadsBackAnEntrysText) {
    auto tree = ax_->tree_of(window(), 12, 40);
    ASSERT_TRUE(tree) << tree.error().message;
    // The bracket ties the match to the role right after the id, so "Text" further along another
    // row is not taken.
    auto entry = id_of(tree->text, "] Text");
    auto missing = ax_->ui_act(entry, tc::UiAction::set_value, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), norvo_tools::ToolError::bad_args("set_value needs a value"));
    // The element is looked up before the value is asked for.
    EXPECT_EQ(ax_->ui_act("e999", tc::UiAction::set_value, std::nullopt).error().code,
              ErrorCode::element_gone);

    auto done = ax_->ui_act(entry, tc::UiAction::set_value, "héllo ✓");
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_TRUE(app_->wait_for("text héllo ✓"));
    auto after = ax_->tree_of(window(), 12, 40);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_NE(after->text.find("] Text value=\"héllo ✓\""), std::string::npos) << after->text;

    // The id comes from `after`: reading that tree made the ids of the first one stale.
    EXPECT_TRUE(ax_->ui_act(id_of(after->text, "] Text"), tc::UiAction::select_text, std::nullopt));
}

TEST_F(AtspiApp, RefusesWhatAnElementDoesNotSupport) {
    auto tree = ax_->tree_of(window(), 12, 40);
    ASSERT_TRUE(tree) << tree.error().message;
    auto ok = id_of(tree->text, "PushButton \"OK\"");

    struct Case {
        tc::UiAction action;
        std::optional<std::string> value;
        char const* verb;
    };

    // The id is current in all three cases, so the refusal is `failed` and not `element_gone`, and
    // its message opens with the action's name.
    for (auto const& c : {Case{tc::UiAction::collapse, std::nullopt, "Collapse"},
                          Case{tc::UiAction::select_text, std::nullopt, "SelectText"},
                          Case{tc::UiAction::set_value, "text", "SetValue"}}) {
        SCOPED_TRACE(c.verb);
        auto refused = ax_->ui_act(ok, c.action, c.value);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, ErrorCode::failed);
        EXPECT_EQ(refused.error().message,
                  std::string(c.verb) + " on " + ok + ": the element does not support this");
    }
    EXPECT_FALSE(app_->wait_for("clicked OK", std::chrono::milliseconds(0)));
}

TEST_F(AtspiApp, ReadsTreesOnSeveralThreadsAtOnce) {
    // Sized before the threads start and not resized after, so each thread keeps a valid reference
    // to a slot of its own.
    std::vector<std::optional<std::string>> texts(4);
    {
        // The jthreads join at the end of this block, so the texts are complete before they are
        // checked.
        std::vector<std::jthread> readers;
        for (auto& text : texts) {
            readers.emplace_back([&] {
                auto tree = ax_->tree_of(window(), 12, 30);
                // A failed read leaves the slot empty for the main thread to assert on; an ASSERT
                // in here would return from the lambda only.
                if (tree) {
                    text = tree->text;
                }
            });
        }
    }
    for (auto const& text : texts) {
        ASSERT_TRUE(text);
        EXPECT_NE(text->find("PushButton \"OK\""), std::string::npos) << *text;
    }
}

TEST_F(AtspiApp, AnIdOfThePreviousTreeIsGone) {
    auto first = ax_->tree_of(window(), 12, 40);
    ASSERT_TRUE(first) << first.error().message;
    auto old_ok = id_of(first->text, "PushButton \"OK\"");
    auto second = ax_->tree_of(window(), 12, 40);
    ASSERT_TRUE(second) << second.error().message;
    // Numbering goes on across trees: the first reached its limit with e1 to e40, so the next
    // begins at e41. An old id therefore cannot name a different element of the new tree.
    EXPECT_EQ(id_of(second->text, "Frame"), "e41");

    auto stale = ax_->ui_act(old_ok, tc::UiAction::invoke, std::nullopt);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, ErrorCode::element_gone);
    EXPECT_EQ(stale.error().message,
              "element " + old_ok + " is not in the latest tree: take a new ui_snapshot");
    EXPECT_FALSE(ax_->element_center(old_ok));
    EXPECT_FALSE(ax_->app_of(old_ok));
}

TEST_F(AtspiApp, FindsAnElementsCentreAndApp) {
    auto tree = ax_->tree_of(window(), 12, 40);
    ASSERT_TRUE(tree) << tree.error().message;
    auto frame = ax_->element_center(id_of(tree->text, "Frame"));
    ASSERT_TRUE(frame) << frame.error().message;
    auto ok = ax_->element_center(id_of(tree->text, "PushButton \"OK\""));
    ASSERT_TRUE(ok) << ok.error().message;
    // The button spans the window's width, below the patch and the label.
    EXPECT_EQ(ok->x, frame->x);
    EXPECT_GT(ok->y, 100);
    EXPECT_LT(ok->y, frame->y);

    auto app = ax_->app_of(id_of(tree->text, "PushButton \"OK\""));
    ASSERT_TRUE(app) << app.error().message;
    EXPECT_EQ(app->pid, static_cast<std::uint32_t>(app_->pid()));
    // This is the name of the application, not its window title "Norvo test app".
    EXPECT_EQ(app->name, "eye_test_app");
}

TEST_F(AtspiApp, ElementsOfAClosedAppAreGone) {
    auto tree = ax_->tree_of(window(), 12, 40);
    ASSERT_TRUE(tree) << tree.error().message;
    auto ok = id_of(tree->text, "PushButton \"OK\"");
    // Kills and reaps the process, so nothing is left to answer for the element.
    app_.reset();
    auto gone = ax_->ui_act(ok, tc::UiAction::invoke, std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ErrorCode::element_gone);
    // The id is still in the latest tree, so it passes that lookup and fails on the first read of
    // the element. Hence the wording differs from that for a stale id.
    EXPECT_EQ(gone.error().message,
              "reading the element: the element is gone; take a new ui_snapshot");
}

TEST_F(AtspiApp, StopsAWalkWhoseTimeIsSpent) {
    // A clock that moves a second at each look: the walk's 4 s are over after four elements.
    auto t = std::make_shared<std::chrono::steady_clock::time_point>();
    // The time is held by a shared pointer, so copies of the clock function advance the same time.
    atspi::Accessibility slow({.session_bus = norvo_eye_x11::testing::desk()->bus_address,
                               .now = [t] { return *t += std::chrono::seconds(1); }});
    auto tree = slow.tree_of(window(), 12, 400);
    // Running out of time is not an error: the elements read so far come back, marked as cut.
    ASSERT_TRUE(tree) << tree.error().message;
    EXPECT_EQ(tree->elements, 4u);
    EXPECT_EQ(tree->truncated, "time");
}

TEST_F(AtspiApp, AStoppedAppGivesNoWindow) {
    // The process stays alive but cannot answer, unlike a closed app.
    app_->stop();
    auto tree = ax_->tree_of(window(), 12, 400);
    // Resumed before the asserts, which may leave the test early.
    app_->resume();
    ASSERT_FALSE(tree);
    // A silent app counts as a window that was not found, whereas NoReply to an element action
    // gives `timed_out`.
    EXPECT_EQ(tree.error().code, ErrorCode::not_found);
}

}  // namespace
