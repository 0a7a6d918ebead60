#include "eye-macos/input.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <map>

namespace {

namespace input = norvo_eye_macos::input;
namespace keymap = norvo_eye_macos::keymap;
namespace tc = norvo_tools::computer;
using input::Keycode;
using input::Placement;
using norvo_computer::backend::Outcome;
using norvo_computer::backend::ScreenPoint;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

constexpr Keycode spare = 250;

// A keyboard of a few keys; every call is recorded as a short text. A post whose text equals
// `fail_on` fails.
class FakeSystem final : public input::System {
public:
    std::map<keymap::Keysym, Placement> keys = {
        {'a', {38, false}},
        {'v', {55, false}},
        {'A', {38, true}},
        {keymap::shift_l, {50, false}},
        {keymap::control_l, {37, false}},
        {keymap::alt_l, {64, false}},
        {keymap::super_l, {133, false}},
        {keymap::return_, {36, false}},
        {0xff55, {112, false}},
    };
    std::vector<std::string> log;
    std::string fail_on;
    std::optional<ToolError> not_ready;
    std::optional<std::string> board;

    Outcome<void> ready() override {
        if (not_ready) {
            return std::unexpected(*not_ready);
        }
        return {};
    }

    Outcome<void> motion(ScreenPoint to) override {
        return post(fmt::format("move {},{}", to.x, to.y));
    }

    Outcome<void> button(unsigned n, bool down) override {
        return post(fmt::format("button {} {}", n, down ? "down" : "up"));
    }

    Outcome<void> key(Keycode c, bool down) override {
        return post(fmt::format("key {} {}", c, down ? "down" : "up"));
    }

    std::optional<Placement> find(keymap::Keysym k) override {
        auto it = keys.find(k);
        if (it == keys.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    Outcome<Keycode> remap_spare(keymap::Keysym k) override {
        log.push_back(fmt::format("remap 0x{:x}", k));
        return spare;
    }

    void restore_spare() override { log.push_back("restore"); }

    std::optional<std::string> clipboard() override { return board; }

    Outcome<void> set_clipboard(std::string const& text) override {
        board = text.empty() ? std::nullopt : std::optional(text);
        return post("clipboard " + text);
    }

    void pause(std::chrono::milliseconds t) override {
        log.push_back(fmt::format("pause {}", t.count()));
    }

private:
    Outcome<void> post(std::string what) {
        log.push_back(what);
        if (what == fail_on) {
            return std::unexpected(ToolError{ErrorCode::not_dispatched, "could not post " + what});
        }
        return {};
    }
};

using Log = std::vector<std::string>;

class InputTest : public ::testing::Test {
protected:
    FakeSystem system;
    input::Input in{system};
};

TEST(Keymap, NamesAndCharacters) {
    struct Case {
        char const* name;
        std::optional<keymap::Key> key;
    };

    for (auto const& c : std::vector<Case>{
             {"a", keymap::Key{'a'}},
             {"A", keymap::Key{'a'}},
             {" ", keymap::Key{' '}},
             {"7", keymap::Key{'7'}},
             {"\\", keymap::Key{'\\'}},
             {"Page Up", keymap::Key{0xff55}},
             {"page-up", keymap::Key{0xff55}},
             {"PAGE_UP", keymap::Key{0xff55}},
             {"delete", keymap::Key{0xff08}},
             {"del", keymap::Key{0xffff}},
             {"F5", keymap::Key{0xffc2}},
             {"f20", keymap::Key{0xffd1}},
             {"ArrowDown", keymap::Key{0xff54}},
             {"Enter", keymap::Key{keymap::return_}},
             {"cmd", keymap::Key{keymap::super_l, true}},
             {"Shift", keymap::Key{keymap::shift_l, true}},
             {"fn", std::nullopt},
             {"Ctrl+S", std::nullopt},
             {"", std::nullopt},
             {"--", std::nullopt},
             {"!", std::nullopt},
             {"é", std::nullopt},
             {"f21", std::nullopt},
         }) {
        EXPECT_EQ(keymap::lookup(c.name), c.key) << c.name;
    }
    EXPECT_EQ(keymap::char_keysym(U'\n'), keymap::return_);
    EXPECT_EQ(keymap::char_keysym(U'\r'), keymap::return_);
    EXPECT_EQ(keymap::char_keysym(U'é'), 0xe9u);
    EXPECT_EQ(keymap::char_keysym(U'✓'), 0x01002713u);
    EXPECT_EQ(keymap::char_keysym(U'\x01'), std::nullopt);
    EXPECT_EQ(keymap::scalars("h\xc3\xa9\xe2\x9c\x93"), U"hé✓");
}

TEST_F(InputTest, AKeyPressHoldsItsMissingModifiersUntilItsRelease) {
    ASSERT_TRUE(in.key("shift", {}, true));
    ASSERT_TRUE(in.key("a", {tc::Modifier::shift, tc::Modifier::ctrl}, true));
    EXPECT_EQ(system.log, (Log{"key 50 down", "key 37 down", "key 38 down"}));
    system.log.clear();
    ASSERT_TRUE(in.key("a", {}, false));
    EXPECT_EQ(system.log, (Log{"key 38 up", "key 37 up"}));
    EXPECT_TRUE(in.holds_anything());  // shift, pressed by name
    ASSERT_TRUE(in.key("Shift", {}, false));
    EXPECT_FALSE(in.holds_anything());
}

TEST_F(InputTest, AFailedKeyPressLetsItsModifiersGo) {
    system.fail_on = "key 38 down";
    auto r = in.key("a", {tc::Modifier::ctrl, tc::Modifier::alt}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::not_dispatched);
    EXPECT_EQ(system.log,
              (Log{"key 37 down", "key 64 down", "key 38 down", "key 64 up", "key 37 up"}));
    EXPECT_FALSE(in.holds_anything());
}

TEST_F(InputTest, AnUnknownKeyIsRefusedBeforeTheReadinessCheck) {
    system.not_ready = ToolError{ErrorCode::screen_locked, "locked"};
    auto r = in.key("Ctrl+S", {}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::bad_args);
    EXPECT_EQ(r.error().message, "unknown key name \"Ctrl+S\"");
    EXPECT_EQ(in.key("a", {}, true).error().code, ErrorCode::screen_locked);
    EXPECT_TRUE(system.log.empty());
}

TEST_F(InputTest, ReleaseAllLetsGoOfButtonsKeysAndModifiersOnce) {
    ASSERT_TRUE(in.pointer_button(tc::Button::right, true, {10, 20}));
    ASSERT_TRUE(in.key("a", {tc::Modifier::meta}, true));
    ASSERT_TRUE(in.key("alt", {}, true));
    system.log.clear();
    in.release_all();
    EXPECT_EQ(system.log, (Log{"button 3 up", "key 38 up", "key 133 up", "key 64 up"}));
    system.log.clear();
    in.release_all();
    EXPECT_TRUE(system.log.empty());
}

TEST_F(InputTest, ButtonsPressWhereAskedAndReleaseWhereThePointerIs) {
    ASSERT_TRUE(in.pointer_button(tc::Button::middle, true, {1.5, 2}));
    ASSERT_TRUE(in.pointer_button(tc::Button::middle, false, {9, 9}));
    EXPECT_EQ(system.log, (Log{"move 1.5,2", "button 2 down", "button 2 up"}));
    EXPECT_FALSE(in.holds_anything());
}

TEST_F(InputTest, ScrollMovesThenClicksOneWheelButtonALine) {
    ASSERT_TRUE(in.scroll({5, 6}, -1, 3));
    EXPECT_EQ(system.log,
              (Log{"move 5,6", "button 5 down", "button 5 up", "button 5 down", "button 5 up",
                   "button 5 down", "button 5 up", "button 6 down", "button 6 up"}));
    system.log.clear();
    ASSERT_TRUE(in.scroll({5, 6}, 1, -1));
    EXPECT_EQ(system.log,
              (Log{"move 5,6", "button 4 down", "button 4 up", "button 7 down", "button 7 up"}));
}

TEST_F(InputTest, TypingUsesTheSpareKeyForShiftedAndMissingCharactersAndRestoresIt) {
    ASSERT_TRUE(in.type_text("aA\n", tc::TypeMethod::keys));
    EXPECT_EQ(system.log,
              (Log{"key 38 down", "key 38 up", "pause 2", "remap 0x41", "key 250 down",
                   "key 250 up", "pause 2", "key 36 down", "key 36 up", "pause 2", "restore"}));
}

TEST_F(InputTest, TypingUnderAHeldModifierGoesThroughTheSpareKey) {
    ASSERT_TRUE(in.key("ctrl", {}, true));
    system.log.clear();
    ASSERT_TRUE(in.type_text("a", tc::TypeMethod::auto_));
    EXPECT_EQ(system.log, (Log{"remap 0x61", "key 250 down", "key 250 up", "pause 2", "restore"}));
}

TEST_F(InputTest, AFailedTypingStillRestoresTheSpareKey) {
    system.fail_on = "key 250 down";
    EXPECT_FALSE(in.type_text("\xc3\xa9", tc::TypeMethod::keys));
    EXPECT_EQ(system.log.back(), "restore");
}

TEST_F(InputTest, PasteRestoresASavedClipboardAndEmptiesAnEmptyOne) {
    system.board = "kept";
    ASSERT_TRUE(in.type_text("h\xc3\xa9llo", tc::TypeMethod::auto_));
    EXPECT_EQ(system.log, (Log{"clipboard h\xc3\xa9llo", "key 37 down", "key 55 down", "key 55 up",
                               "key 37 up", "pause 250", "clipboard kept"}));
    system.board.reset();
    ASSERT_TRUE(in.type_text("x", tc::TypeMethod::paste));
    EXPECT_EQ(system.board, std::nullopt);
    EXPECT_EQ(system.log.back(), "clipboard ");
}

TEST_F(InputTest, AFailedPasteKeyStillReleasesCtrl) {
    system.fail_on = "key 55 down";
    EXPECT_FALSE(in.type_text("x", tc::TypeMethod::paste));
    EXPECT_EQ(system.log, (Log{"clipboard x", "key 37 down", "key 55 down", "key 37 up"}));
}

}  // namespace
