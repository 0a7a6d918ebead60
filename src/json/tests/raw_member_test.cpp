/*
 * Checks two ways of reading members: raw_member, which returns a member's value as the exact
 * source text, and ObjectReader::open_record, which reads named fields from either an object or an
 * array. Malformed text must give no value from raw_member, while open_record works on a value
 * already parsed.
 */
#include "json/raw_member.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "json/parse.hpp"

namespace {

using norvo_json::raw_member;

struct RawCase {
    std::string text;
    // Empty when the top level has no such member, including when it is an array.
    std::optional<std::string> value;
};

TEST(RawMember, ReturnsTheExactTextOfTheMemberWhoseDecodedKeyMatches) {
    std::vector<RawCase> const cases = {
        {R"({"signed":{"a": 1,  "b":[1, {"c":"}"}]},"x":2})", R"({"a": 1,  "b":[1, {"c":"}"}]})"},
        {R"( { "x" : "sign", "sign\u0065d" :  "v\"al"  } )", R"("v\"al")"},
        {R"({"a":{"signed":1},"signed":-1.5e3})", "-1.5e3"},
        {R"({"signed" : null})", "null"},
        {R"({"other":1})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["signed",1])", std::nullopt},
        {R"({"\u0073igned":[ ]})", "[ ]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // Parsing first proves the case is valid JSON, so an empty result below means the key was
        // not found.
        ASSERT_TRUE(norvo_json::parse(c.text));
        // Only top-level keys count: {"a":{"signed":1},"signed":-1.5e3} gives -1.5e3, with its
        // spelling unchanged.
        auto got = raw_member(c.text, "signed");
        ASSERT_EQ(got.has_value(), c.value.has_value());
        if (c.value) {
            EXPECT_EQ(std::string(*got), *c.value);
        }
    }
}

TEST(RawMember, StaysInsideMalformedText) {
    // The texts break off after the colon, inside a nested string and inside the key; the last
    // lacks a comma and a value.
    for (std::string text : {"{\"signed\":", "{\"signed\":{\"a\":\"", "{\"s", "{\"a\":1 \"b\""}) {
        EXPECT_FALSE(raw_member(text, "signed").has_value()) << text;
    }
}

// The order matters for arrays: element 0 is read as "name" and element 1 as "count".
constexpr std::string_view pair_fields[] = {"name", "count"};

TEST(ObjectReaderRecord, ReadsAnArrayInFieldOrderAndAnObjectAlike) {
    for (std::string text : {R"({"name":"a","count":2})", R"(["a",2])"}) {
        auto v = norvo_json::parse(text);
        ASSERT_TRUE(v);
        auto r = norvo_json::ObjectReader::open_record(*v, "struct Pair", pair_fields,
                                                       norvo_json::Unknown::refuse);
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(*r->required<std::string>("name"), "a");
        EXPECT_EQ(*r->required<int>("count"), 2);
    }
}

TEST(ObjectReaderRecord, RefusesTooManyElementsAndReportsMissingOnes) {
    auto v = norvo_json::parse(R"(["a",2,3])");
    auto r = norvo_json::ObjectReader::open_record(*v, "struct Pair", pair_fields);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "invalid length 3, expected struct Pair with 2 elements");

    // Too few elements still open; the gap shows only when the absent field is required.
    auto shorter = norvo_json::parse(R"(["a"])");
    auto s = norvo_json::ObjectReader::open_record(*shorter, "struct Pair", pair_fields);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->required<int>("count").error().text, "missing field `count`");
}

}  // namespace
