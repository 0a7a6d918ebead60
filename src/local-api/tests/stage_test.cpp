/*
 * Pins how stage callers and answer options are read from JSON and how the stage's state is
 * written back with sorted keys. Reading goes through read or read_options, which give a value or
 * an error text, and writing goes through to_json.
 */
#include "local-api/answer/stage.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace {

using namespace norvo_local_api::answer::stage;
using norvo_local_api::read;
using norvo_local_api::to_json;

// Reads a caller and writes it again, so one string shows both what was kept and what was dropped;
// a failed read gives its error text instead.
std::string caller_text(std::string_view machine) {
    auto r = read<StageCaller>(norvo_json::parse(machine).value());
    return r ? to_json(*r) : r.error().text;
}

// A missing member and a null one both read as nothing, and the unknown token is not carried over.
// By position, all three elements are required even though each may be null.
TEST(StageCaller, ReadsEachMemberAsAStringOrNothing) {
    EXPECT_EQ(caller_text("{}"), R"({"author":null,"client":null,"door":null})");
    EXPECT_EQ(caller_text(R"({"client":"c","token":"t","author":null})"),
              R"({"author":null,"client":"c","door":null})");
    EXPECT_EQ(caller_text(R"({"door":1})"), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(caller_text(R"(["a","b"])"),
              "invalid length 2, expected struct StageCaller with 3 elements");
    EXPECT_EQ(caller_text(R"(["a","b",null,"d"])"),
              "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(caller_text("1"), "invalid type: integer `1`, expected struct StageCaller");
}

TEST(StageState, WritesEachViewWithItsKindAmongSortedKeys) {
    EXPECT_EQ(to_json(StageState{}), R"({"calls":0,"rows":[],"view":null})");
    StageState close{.view = CloseView{}};
    EXPECT_EQ(to_json(close), R"({"calls":0,"rows":[],"view":{"kind":"close"}})");
    // kind is sorted in with the view's own members, so here it follows caption instead of leading
    // the object.
    StageState hud{.view = HudView{.started_at = 7}};
    EXPECT_EQ(to_json(hud),
              R"({"calls":0,"rows":[],"view":{"act":null,"caller":{"author":null,"client":null,)"
              R"("door":null},"caption":null,"kind":"hud","started_at":7}})");
    StageState open{.view = OpenView{.machine = "m", .ask = StageAsk{.question = "q"}}};
    EXPECT_EQ(to_json(open),
              R"({"calls":0,"rows":[],"view":{"ask":{"options":[],"question":"q","text":null},)"
              R"("caller":{"author":null,"client":null,"door":null},"kind":"open",)"
              R"("machine":"m"}})");
    StageState act{.view = ActView{ActId::trust}, .rows = {StageRow{.id = "1", .t = 2}}};
    EXPECT_EQ(to_json(act),
              R"({"calls":0,"rows":[{"caller":{"author":null,"client":null,"door":null},)"
              R"("id":"1","machine":null,"outcome":"","t":2,"tool":""}],)"
              R"("view":{"act":"trust","kind":"act"}})");
}

}  // namespace

namespace {

TEST(StageChoice, OptionsNeedAnIdAndALabel) {
    // A null pointer and a JSON null both give an empty list, not an error.
    EXPECT_TRUE(read_options(nullptr).value().empty());
    boost::json::value null;
    EXPECT_TRUE(read_options(&null).value().empty());
    // Options may mix the two forms, by name and by position, within one list.
    auto two = norvo_json::parse(R"([{"id":"a","label":"A"},["b","B"]])").value();
    auto r = read_options(&two);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[1].label, "B");
    auto bad = norvo_json::parse(R"([{"id":"a"}])").value();
    EXPECT_EQ(read_options(&bad).error().text, "missing field `label`");
}

}  // namespace
