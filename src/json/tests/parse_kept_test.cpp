/*
 * Runs parse_kept against a small tree of listed keys and checks what survives: unlisted members
 * vanish, listed ones stay, and a value listed without an inner record is kept entire. Refusal of
 * repeated keys follows the same split, since a repeat matters only where the value is being kept.
 * The first test walks a table of short inputs, and the later ones build large objects and a very
 * long key in code.
 */
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "json/parse.hpp"

namespace norvo_json {
namespace {

// Inner records come before the records that point to them, and namespace scope gives them static
// storage, which a constexpr pointer to them needs.
constexpr KeepKey usage_keys[] = {{"in"}, {"out"}};
constexpr KeepKeys usage_record{usage_keys};
constexpr KeepKey message_keys[] = {{"id"}, {"usage", &usage_record}};
constexpr KeepKeys message_record{message_keys};
// "whole" has no inner record, so everything below it is kept and a repeat at any depth fails the
// parse.
constexpr KeepKey line_keys[] = {{"type"}, {"message", &message_record}, {"whole"}};
constexpr KeepKeys line_record{line_keys};

struct Case {
    char const* name;
    char const* text;
    // Compared as text, so member order and number format count: 1.5 comes back as 1.5E0 while -1
    // stays -1.
    char const* kept;   // serialised result, or null for a failure
    char const* error;  // the failure's text
};

TEST(ParseKept, KeepsListedKeysRefusesTheirRepeatsAndSkipsTheRest) {
    Case const cases[] = {
        {"unlisted dropped", R"({"type":"a","other":{"x":[1,2,{"y":3}]}})", R"({"type":"a"})",
         nullptr},
        {"nested kept", R"({"message":{"id":"m","content":"long","usage":{"in":1,"out":2,"z":3}}})",
         R"({"message":{"id":"m","usage":{"in":1,"out":2}}})", nullptr},
        {"listed repeated", R"({"type":"a","type":"b"})", nullptr, "duplicate field `type`"},
        {"nested listed repeated", R"({"message":{"usage":{"in":1,"in":2}}})", nullptr,
         "duplicate field `in`"},
        {"unlisted repeated", R"({"other":1,"other":2,"type":"a"})", R"({"type":"a"})", nullptr},
        {"repeat inside skipped", R"({"other":{"k":1,"k":2}})", "{}", nullptr},
        {"whole value strict", R"({"whole":{"k":1,"k":2}})", nullptr, "duplicate field `k`"},
        {"whole value kept", R"({"whole":{"k":[1,{"j":null}]}})",
         R"({"whole":{"k":[1,{"j":null}]}})", nullptr},
        {"array elements read through inner", R"({"message":[{"id":"a","x":1},{"id":"b"}]})",
         R"({"message":[{"id":"a"},{"id":"b"}]})", nullptr},
        {"scalar under listed object key", R"({"message":5})", R"({"message":5})", nullptr},
        {"syntax of skipped value checked", R"({"other":[1,}, "type":"a"})", nullptr,
         "expected value"},
        {"trailing", R"({"type":"a"} x)", nullptr, "trailing characters"},
        {"newline allowed", "{\"type\":\"a\"}\r\n", R"({"type":"a"})", nullptr},
        {"escaped key", R"({"typ\u0065":"a"})", R"({"type":"a"})", nullptr},
        {"numbers kept apart", R"({"message":{"usage":{"in":-1,"out":1.5}}})",
         R"({"message":{"usage":{"in":-1,"out":1.5E0}}})", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = parse_kept(c.text, line_record);
        // Each case sets exactly one of kept and error, so a null kept selects the failure branch.
        if (c.kept != nullptr) {
            ASSERT_TRUE(v) << v.error().message();
            EXPECT_EQ(boost::json::serialize(*v), c.kept);
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().text, c.error);
        }
    }
}

// The object text is left open after its last comma, so each use can append its own final members
// and closing brace.
TEST(ParseKept, RefusesARepeatInALargeObjectReadWhole) {
    std::string object = "{";
    for (int k = 0; k < 100; ++k) {
        object += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
    }
    // Skipped members may repeat; a value read whole may not.
    std::string const text = R"({"other":)" + object + R"("k5":0},"whole":)" + object;
    auto fine = parse_kept(text + R"("in":)" + object + R"("z":1},"z":2}})", line_record);
    ASSERT_TRUE(fine) << fine.error().message();
    // 102 is k0 to k99 plus "in" and "z". The other "z" sits inside "in", and the same key at two
    // depths is no repeat.
    EXPECT_EQ(fine->at("whole").as_object().size(), 102u);
    EXPECT_FALSE(fine->as_object().contains("other"));
    auto r = parse_kept(text + R"("in":)" + object + R"("k99":1},"k42":2}})", line_record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "duplicate field `k99`");
    // Here the repeat of k42 comes after the nested object has closed, so the outer object's keys
    // must still be remembered by then.
    r = parse_kept(text + R"("in":)" + object + R"("z":1},"k42":2}})", line_record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "duplicate field `k42`");
}

// The 5000-character key is unlisted, so its member is dropped, and the short "type" after it must
// still match.
TEST(ParseKept, ReadsALongKeyArrivingInParts) {
    std::string key(5000, 'k');
    constexpr KeepKey none[] = {{"type"}};
    std::string text = "{\"" + key + "\":1,\"type\":\"t\"}";
    auto v = parse_kept(text, KeepKeys{none});
    ASSERT_TRUE(v);
    EXPECT_EQ(boost::json::serialize(*v), R"({"type":"t"})");
}

}  // namespace
}  // namespace norvo_json
