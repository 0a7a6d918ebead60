/*
 * Pins the exact text `to_string` gives a parsed JSON value, then checks that `sha256` ignores key
 * order and spacing and that `unhex` rejects malformed input.
 */
#include "local-tool/canon.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"

namespace norvo_local_tool::canon {
namespace {

// Dereferences the parse result unchecked, so `text` must be valid JSON.
std::string canon(std::string_view text) { return to_string(*norvo_json::parse(text)); }

TEST(Canon, WritesOneFixedForm) {
    struct Row {
        char const* in;
        char const* out;
    };

    // Keys sort by byte value: "B" (0x42), "_" (0x5F), "a" (0x61). Doubles stay distinct from
    // integers: 2.0 keeps its ".0" while 10 stays bare, and 1e15 is written out but 1e16 keeps an
    // exponent.
    for (auto const& row : std::vector<Row>{
             {R"({"b":1,"a":[true,null,"x\ny"]})", R"({"a":[true,null,"x\ny"],"b":1})"},
             {R"({"a":1,"_":2,"B":3})", R"({"B":3,"_":2,"a":1})"},
             {"0.5", "0.5"},
             {"1e21", "1e+21"},
             {"2.0", "2.0"},
             {"1E-7", "1e-7"},
             {"10", "10"},
             {"-3", "-3"},
             {"100.0", "100.0"},
             {"1e15", "1000000000000000.0"},
             {"1e16", "1e+16"},
             {"0.00001", "0.00001"},
             {"1.5e-7", "1.5e-7"},
             {"-0.0", "-0.0"},
             {"123.456", "123.456"},
             {"\"\\u0001\\u001b/\\u007f\xc3\xa9\\b\\f\"", "\"\\u0001\\u001b/\x7f\xc3\xa9\\b\\f\""},
             {"{ \"k\" : [ 1 , { \"z\":0, \"y\" :1 } ] }", R"({"k":[1,{"y":1,"z":0}]})"},
         }) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(canon(row.in), row.out);
    }
}

TEST(Canon, HashIsOfTheCanonicalBytes) {
    EXPECT_EQ(sha256(*norvo_json::parse(R"({"b":1, "a":2})")),
              sha256(*norvo_json::parse(R"({"a":2,"b":1})")));
    EXPECT_EQ(hex(sha256_bytes("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Digits of either case decode, even mixed within one byte.
    EXPECT_EQ(unhex("0aFf"), std::string("\x0a\xff", 2));
    // An odd digit count leaves half a byte, so nothing is returned.
    EXPECT_EQ(unhex("abc"), std::nullopt);
    EXPECT_EQ(unhex("zz"), std::nullopt);
}

}  // namespace
}  // namespace norvo_local_tool::canon
