/*
 * Checks the walk over a tree of UI elements, the text rendered from it, and the tracker that
 * turns published ids back into handles. A map of numbered elements plays the accessibility tree,
 * and its clock moves only when an element is read, so depth, count and time limits can be met
 * exactly. Several tests walk the same small window and compare nodes, handles and the truncation
 * reason with fixed values. The tracker test publishes two walks in a row, because ids run on from
 * one to the next.
 */
#include "eye-macos/outline.hpp"

#include <gtest/gtest.h>
#include <map>

namespace {

namespace outline = norvo_eye_macos::outline;
using Attrs = outline::Attributes<int>;
using Clock = std::chrono::steady_clock;
using norvo_tools::ErrorCode;

// A tree of numbered elements; an element missing from the map tells nothing.
struct FakeTree {
    std::map<int, Attrs> elements;
    Clock::time_point time{};
    std::chrono::seconds step{0};  // how far the clock moves on each read
    int reads = 0;

    // Starts at element 1. The callbacks capture this, so reads and time carry over into a later
    // walk of the same object.
    outline::Walk<int> walk(std::uint32_t depth, std::uint32_t most) {
        return outline::walk<int>(
            1, depth, most,
            [this](int const& e) {
                ++reads;
                time += step;
                auto it = elements.find(e);
                return it == elements.end() ? Attrs{} : it->second;
            },
            [this] { return time; });
    }
};

FakeTree window_with_button() {
    FakeTree t;
    t.elements[1] = Attrs{.role = "AXWindow", .title = "Main", .children = {2, 4}};
    // The value holds a control character and white space, so nothing is left after clipping and
    // the row is plain "Group".
    t.elements[2] = Attrs{.role = "AXGroup", .value = "\x01 \n", .children = {3}};
    // A blank title does not count as a name: the row shows the description instead. Being enabled
    // adds no word; being disabled does.
    t.elements[3] = Attrs{.role = "AXButton",
                          .title = "  ",
                          .description = "Close",
                          .enabled = true,
                          .focused = true};
    t.elements[4] =
        Attrs{.role = "AXTextField", .value = "a \"b\"\nc", .enabled = false, .expanded = false};
    return t;
}

TEST(Outline, RendersRowsInWalkOrder) {
    auto t = window_with_button();
    auto w = t.walk(12, 400);
    EXPECT_EQ(w.truncated, std::nullopt);
    // Depth first: 3, the child of 2, comes before 4, so e3 is the third handle here.
    EXPECT_EQ(w.handles, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(outline::render(w.nodes),
              "[e1] Window \"Main\"\n"
              "  [e2] Group\n"
              "    [e3] Button \"Close\" (focused)\n"
              "  [e4] TextField value=\"a \\\"b\\\" c\" (disabled, collapsed)\n");
}

TEST(Outline, LimitsRecordTheFirstReasonMet) {
    auto t = window_with_button();
    auto none = t.walk(12, 0);
    EXPECT_TRUE(none.nodes.empty());
    EXPECT_EQ(none.truncated, "max_elements");
    EXPECT_EQ(outline::render(none.nodes), "");

    auto top = t.walk(0, 400);
    EXPECT_EQ(top.nodes.size(), 1u);
    EXPECT_EQ(top.truncated, "depth");

    // Element 3 lies below depth 1, which records "depth". Element 4 then exceeds the count of 2,
    // but the first reason stays.
    auto two = t.walk(1, 2);
    EXPECT_EQ(two.nodes.size(), 2u);
    EXPECT_EQ(two.truncated, "depth");  // met at e2's children, before the count ran out
}

TEST(Outline, AWindowOf200ChildrenListsTheFirst150) {
    FakeTree t;
    t.elements[1].role = "AXList";
    for (int i = 0; i < 200; ++i) {
        t.elements[1].children.push_back(100 + i);
    }
    auto w = t.walk(12, 400);
    // The root and 150 children. The last handle is 100 + 149 = 249, and 400 is not reached, so
    // this limit is on the children of one element.
    EXPECT_EQ(w.nodes.size(), 151u);
    EXPECT_EQ(w.handles.back(), 249);
    EXPECT_EQ(w.truncated, "max_elements");
    EXPECT_EQ(w.nodes.back().role, "Unknown");
}

TEST(Outline, ASlowApplicationIsCutOffByTheBudget) {
    auto t = window_with_button();
    // The first read leaves the clock at 3 s and the walk goes on; the second leaves it at 6 s,
    // and no third node is kept.
    t.step = std::chrono::seconds(3);
    auto w = t.walk(12, 400);
    EXPECT_EQ(w.nodes.size(), 2u);
    EXPECT_EQ(w.truncated, "time");
}

TEST(Outline, ClipReplacesControlsTrimsAndCuts) {
    std::string exact(120, 'x');
    EXPECT_EQ(outline::clip(exact), exact);
    EXPECT_EQ(outline::clip(exact + "y"), exact + "…");
    EXPECT_EQ(outline::clip("  a\tb\x7f  "), "a b");
    std::string escaped;
    for (int i = 0; i < 120; ++i) {
        escaped += "\\\"";
    }
    EXPECT_EQ(outline::clip(std::string(120, '"')), escaped);  // escapes do not count
    std::string accents;
    for (int i = 0; i < 121; ++i) {
        accents += "é";
    }
    // "é" takes two bytes in UTF-8, so 240 bytes are 120 characters: the limit counts characters,
    // and the cut falls between them.
    EXPECT_EQ(outline::clip(accents), accents.substr(0, 240) + "…");
}

TEST(Outline, ValuesAndRoles) {
    EXPECT_EQ(outline::number_text(3), "3");
    EXPECT_EQ(outline::number_text(-4), "-4");
    EXPECT_EQ(outline::number_text(0.5), "0.5");
    EXPECT_EQ(outline::number_text(1e-7), "0.0000001");
    // The prefix alone leaves no word to show, while "A" is not the full prefix and stays as it
    // is.
    EXPECT_EQ(outline::role_word(std::string("AX")), "Unknown");
    EXPECT_EQ(outline::role_word(std::string("A")), "A");
    EXPECT_EQ(outline::role_word(std::string("push button")), "push button");
    EXPECT_EQ(outline::role_word(std::nullopt), "Unknown");
}

TEST(Tracker, IdsGoOnCountingSoAnOldIdIsGone) {
    outline::Tracker<int> tracker;
    auto t = window_with_button();
    auto first = tracker.publish(t.walk(12, 400));
    EXPECT_TRUE(first.starts_with("[e1] Window"));
    EXPECT_EQ(*tracker.find("e3"), 3);

    // The first tree used e1 to e4, so the same button, handle 3, is now e7.
    auto second = tracker.publish(t.walk(12, 400));
    EXPECT_TRUE(second.starts_with("[e5] Window")) << second;
    EXPECT_NE(second.find("[e7] Button"), std::string::npos);
    auto gone = tracker.find("e3");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, ErrorCode::element_gone);
    EXPECT_EQ(gone.error().message, "element e3 is not in the latest tree: take a new ui_snapshot");
    EXPECT_EQ(*tracker.find("e7"), 3);
    // A near miss must not match: "e07" is not the live e7, and "e5x" is not e5. The last number
    // is too large for 64 bits.
    for (auto const* bad : {"", "e", "e0", "e07", "x5", "e5x", "e99999999999999999999"}) {
        EXPECT_FALSE(tracker.find(bad)) << bad;
    }
}

}  // namespace
