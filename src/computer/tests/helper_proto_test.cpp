/*
 * Holds the helper's wire format to literal JSON. Requests are checked in the writing direction as
 * exact text, so key order and number format count. Responses are read from text and compared
 * through their debug form, and the same table lists inputs that must be refused. The remaining
 * tests look at single fields, including those of a probe and a window list that are written and
 * read back.
 */
#include "computer/helper_proto.hpp"

#include <gtest/gtest.h>

namespace norvo_computer::helper::proto {
namespace {

using norvo_tools::ErrorCode;

// The view points into string literals, which live as long as the program, so copying the cases is
// harmless.
struct GoldenCase {
    Request request;
    std::string_view json;
};

TEST(HelperRequests, AreWrittenWithOpFirstAndEveryFieldInOrder) {
    // An empty optional is written as null and not left out, as "window" in the tree request
    // shows. Coordinates are floating point and keep a fraction, so 20 becomes 20.0, while
    // integers such as dx and depth stay bare. A new field has to be added here at its exact
    // position.
    std::vector<GoldenCase> const cases = {
        {op::Ping{}, R"({"op":"ping"})"},
        {op::Probe{}, R"({"op":"probe"})"},
        {op::Capture{backend::DisplayTarget{2}, true},
         R"({"op":"capture","target":{"display":2},"cursor":true})"},
        {op::Capture{backend::WindowTarget{77}, false},
         R"({"op":"capture","target":{"window":77},"cursor":false})"},
        {op::Windows{}, R"({"op":"windows"})"},
        {op::Tree{std::nullopt, 12, 400},
         R"({"op":"tree","window":null,"depth":12,"max_elements":400})"},
        {op::ElementCenter{"e3"}, R"({"op":"element_center","element":"e3"})"},
        {op::AppOf{5, std::nullopt}, R"({"op":"app_of","window":5,"element":null})"},
        {op::UiAct{"e1", tc::UiAction::set_value, "hi"},
         R"({"op":"ui_act","element":"e1","action":"set_value","value":"hi"})"},
        {op::PointerMove{{10.5, 20}}, R"({"op":"pointer_move","to":[10.5,20.0]})"},
        {op::PointerButton{tc::Button::right, true, {1, 2}},
         R"({"op":"pointer_button","button":"right","down":true,"at":[1.0,2.0]})"},
        {op::Scroll{{3, 4}, -1, 5}, R"({"op":"scroll","at":[3.0,4.0],"dx":-1,"dy":5})"},
        {op::Key{"a", {tc::Modifier::ctrl, tc::Modifier::shift}, false},
         R"({"op":"key","key":"a","modifiers":["ctrl","shift"],"down":false})"},
        {op::Key{"Enter", {}, true}, R"({"op":"key","key":"Enter","modifiers":[],"down":true})"},
        {op::TypeText{"héllo", tc::TypeMethod::paste},
         R"({"op":"type_text","text":"héllo","method":"paste"})"},
        {op::Open{std::nullopt, "/tmp/x", true},
         R"({"op":"open","app":null,"path":"/tmp/x","background":true})"},
        {op::ReleaseAll{}, R"({"op":"release_all"})"},
        {op::Cursor{}, R"({"op":"cursor"})"},
        {op::RequestPermission{"screen"}, R"({"op":"request_permission","permission":"screen"})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        // Compares the text itself and not parsed JSON, since parsing would hide a change in key
        // order or number format.
        EXPECT_EQ(write_request(c.request), c.json);
    }
}

// Samples three ops that count as input and four that do not. ReleaseAll and RequestPermission are
// among the latter, so doing more than reading is not enough to make an op an input.
TEST(HelperRequests, OnlyTheSevenActingOpsAreInput) {
    EXPECT_TRUE(is_input(op::Key{}));
    EXPECT_TRUE(is_input(op::Open{}));
    EXPECT_TRUE(is_input(op::UiAct{}));
    EXPECT_FALSE(is_input(op::ReleaseAll{}));
    EXPECT_FALSE(is_input(op::Cursor{}));
    EXPECT_FALSE(is_input(op::RequestPermission{}));
    EXPECT_FALSE(is_input(op::Probe{}));
}

struct ResponseCase {
    // Becomes part of the generated test name, so it must be unique in the list and use only
    // letters, digits and underscores.
    std::string name;
    std::string json;
    std::string debug;  // of the reply; empty for an error; "!" for unreadable
};

class HelperResponseTest : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(HelperResponseTest, ReadsAsExpected) {
    auto const& c = GetParam();
    auto r = read_response(c.json);
    // Has to come before the other checks: "!" is not empty and would otherwise be compared with a
    // reply's debug text.
    if (c.debug == "!") {
        EXPECT_FALSE(r) << c.json;
        return;
    }
    ASSERT_TRUE(r) << r.error().message();
    // An "err" message is still a successful read: the outer result is good and holds a ToolError.
    // The outer failure is kept for text that cannot be understood.
    if (c.debug.empty()) {
        ASSERT_TRUE(std::holds_alternative<ToolError>(*r));
        return;
    }
    ASSERT_TRUE(std::holds_alternative<Reply>(*r));
    EXPECT_EQ(debug(std::get<Reply>(*r)), c.debug);
}

// Position, cursor and app treat missing data like null, but a pong without data is refused.
// Unknown keys inside data are skipped, and "kind" may follow "data", yet a repeated "kind", a
// second top-level key or trailing bytes make the message unreadable. The tree case shows absent
// optional fields coming back as null; a frame without its origin is refused instead of getting a
// default.
INSTANTIATE_TEST_SUITE_P(
    Responses, HelperResponseTest,
    ::testing::Values(
        ResponseCase{"unit_without_data", R"({"ok":{"kind":"unit"}})", "Unit"},
        ResponseCase{"unit_with_null", R"({"ok":{"kind":"unit","data":null}})", "Unit"},
        ResponseCase{"position_without_data", R"({"ok":{"kind":"position"}})", "Position(null)"},
        ResponseCase{"position_null", R"({"ok":{"kind":"position","data":null}})",
                     "Position(null)"},
        ResponseCase{"data_before_kind", R"({"ok":{"data":[1.5,2],"kind":"position"}})",
                     "Position([1.5,2.0])"},
        ResponseCase{"cursor_without_data", R"({"ok":{"kind":"cursor"}})", "Cursor(null)"},
        ResponseCase{"app_without_data", R"({"ok":{"kind":"app"}})", "App(null)"},
        ResponseCase{"asked", R"({"ok":{"kind":"asked","data":true}})", "Asked(true)"},
        ResponseCase{
            "pong_with_extra_key",
            R"({"ok":{"kind":"pong","data":{"protocol":1,"backend":"x11","version":"1","x":0}}})",
            R"(Pong({"protocol":1,"backend":"x11","version":"1"}))"},
        ResponseCase{
            "frame",
            R"({"ok":{"kind":"frame","data":{"width":2,"height":1,"display":1,"scale":2.0,"origin":[-5,3]}}})",
            R"(Frame({"width":2,"height":1,"display":1,"scale":2.0,"origin":[-5,3]}))"},
        ResponseCase{"tree",
                     R"({"ok":{"kind":"tree","data":{"text":"a","elements":1,"unknown":[]}}})",
                     R"(Tree({"window":null,"text":"a","elements":1,"truncated":null}))"},
        ResponseCase{"err_without_details", R"({"err":{"code":"failed","message":"m"}})", ""},
        ResponseCase{"pong_without_data", R"({"ok":{"kind":"pong"}})", "!"},
        ResponseCase{"unknown_kind", R"({"ok":{"kind":"wave"}})", "!"},
        ResponseCase{"two_top_level_keys", R"({"ok":{"kind":"unit"},"err":null})", "!"},
        ResponseCase{"duplicate_kind", R"({"ok":{"kind":"unit","kind":"unit"}})", "!"},
        ResponseCase{"trailing_bytes", R"({"ok":{"kind":"unit"}} x)", "!"},
        ResponseCase{
            "frame_missing_origin",
            R"({"ok":{"kind":"frame","data":{"width":2,"height":1,"display":1,"scale":2.0}}})",
            "!"},
        ResponseCase{
            "negative_width",
            R"({"ok":{"kind":"frame","data":{"width":-2,"height":1,"display":1,"scale":2.0,"origin":[0,0]}}})",
            "!"},
        ResponseCase{"missing_kind", R"({"ok":{"data":null}})", "!"}),
    [](auto const& info) { return info.param.name; });

TEST(HelperResponses, AnErrKeepsItsCodeAndDetailsAndAnUnknownCodeReadsAsOther) {
    auto r = read_response(R"({"err":{"code":"lease_paused","message":"m","details":{"a":1}}})");
    ASSERT_TRUE(r);
    auto const& e = std::get<ToolError>(*r);
    EXPECT_EQ(e.code, ErrorCode::lease_paused);
    EXPECT_EQ(e.message, "m");
    ASSERT_TRUE(e.details);
    EXPECT_EQ(e.details->at("a").as_int64(), 1);

    // A code the reader does not know must not make the whole response unreadable, so the caller
    // still gets an error, here with the code other and no details.
    auto other = read_response(R"({"err":{"code":"what","message":"m"}})");
    ASSERT_TRUE(other);
    EXPECT_EQ(std::get<ToolError>(*other).code, ErrorCode::other);
    EXPECT_FALSE(std::get<ToolError>(*other).details);
}

TEST(HelperResponses, AProbeAndItsWindowsReadBackAsWritten) {
    WireProbe p;
    p.displays.push_back({1, "Built-in", 1440, 900, 2.0, 0, 0, true});
    p.frontmost_app = "Notes";
    // Pairs a whole number with a fraction, to cover both ways a coordinate can be written. Both
    // values are exact in binary, so the comparison below can use plain equality.
    p.cursor = ScreenPoint{10, 20.5};
    p.locked = false;
    // The two permissions differ, so swapping them on either side would show up in the check of
    // accessibility.
    p.permissions = {"granted", "unknown"};
    auto text = write_response(Reply{reply::Probe{p}});
    auto r = read_response(text);
    ASSERT_TRUE(r) << r.error().message();
    // Refers into r, which must stay alive and unchanged while back is used.
    auto const& back = std::get<reply::Probe>(std::get<Reply>(*r)).probe;
    // Stops the test here if the list is empty, because the next line indexes it.
    ASSERT_EQ(back.displays.size(), 1u);
    EXPECT_EQ(back.displays[0].width, 1440u);
    EXPECT_EQ(back.frontmost_app, "Notes");
    EXPECT_EQ(back.cursor, (ScreenPoint{10, 20.5}));
    EXPECT_EQ(back.permissions.accessibility, "unknown");

    // The negative x stands for a window that begins left of the origin and fails if the field is
    // ever read as unsigned. The fields are given by position, so a new member in the middle of
    // WindowInfo would shift the values after it.
    tc::WindowInfo w{9, "Notes", "Todo", -3, 4, 100, 50, 1, true, true, "ask"};
    auto wr = read_response(write_response(Reply{reply::Windows{{w}}}));
    ASSERT_TRUE(wr) << wr.error().message();
    auto const& ws = std::get<reply::Windows>(std::get<Reply>(*wr)).windows;
    ASSERT_EQ(ws.size(), 1u);
    EXPECT_EQ(ws[0].x, -3);
    EXPECT_EQ(ws[0].consent, "ask");
}

}  // namespace
}  // namespace norvo_computer::helper::proto
