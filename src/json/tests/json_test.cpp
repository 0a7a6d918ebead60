#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

#include "base/utf8.hpp"
#include "json/codec.hpp"
#include "json/parse.hpp"
#include "json/sorted_writer.hpp"
#include "json/writer.hpp"

namespace {

using norvo_json::Codec;
using norvo_json::ObjectReader;
using norvo_json::Result;
using norvo_json::Unknown;
using norvo_json::Writer;

// A record with every kind of field, as records across the programs map themselves.
struct Sample {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::int32_t> delta;
    std::vector<std::string> tags;
    bool sealed = false;

    bool operator==(Sample const&) const = default;
};

constexpr std::string_view sample_fields[] = {"name", "size", "delta", "tags", "sealed"};

}  // namespace

template <>
struct norvo_json::Codec<Sample> {
    static Result<Sample> read(boost::json::value const& v) {
        auto o = NORVO_TRY(ObjectReader::open(v, "struct Sample", sample_fields, Unknown::refuse));
        Sample s;
        s.name = NORVO_TRY(o.required<std::string>("name"));
        s.size = NORVO_TRY(o.required<std::uint64_t>("size"));
        s.delta = NORVO_TRY(o.optional<std::int32_t>("delta"));
        s.tags = NORVO_TRY(o.or_default<std::vector<std::string>>("tags"));
        s.sealed = NORVO_TRY(o.or_default<bool>("sealed"));
        return s;
    }

    static void write(Writer& w, Sample const& s) {
        w.begin_object();
        w.field("name", s.name);
        w.field("size", s.size);
        w.field("delta", s.delta);
        w.field_unless_empty("tags", s.tags);
        w.field_unless_empty("sealed", s.sealed);
        w.end_object();
    }
};

namespace {

struct DecodeCase {
    std::string name;
    std::string text;
    std::string message;  // empty: decodes
};

void PrintTo(DecodeCase const& c, std::ostream* os) { *os << c.text; }

class SampleDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SampleDecode, GivesTheReadersText) {
    auto const& c = GetParam();
    auto r = norvo_json::decode<Sample>(c.text);
    if (c.message.empty()) {
        ASSERT_TRUE(r) << r.error().message();
    } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleDecode,
    ::testing::ValuesIn(std::vector<DecodeCase>{
        {"minimal", R"({"name":"a","size":1})", ""},
        {"full",
         R"({"name":"a","size":18446744073709551615,"delta":-5,"tags":["x"],"sealed":true})", ""},
        {"null_optional_is_absent", R"({"name":"a","size":1,"delta":null})", ""},
        {"missing", R"({"size":1})", "missing field `name` at line 1 column 10"},
        {"duplicate_known", R"({"name":"a","name":"b","size":1})",
         "duplicate field `name` at line 1 column 18"},
        {"duplicate_nested", R"({"name":"a","size":1,"tags":[{"k":1,"k":2}]})",
         "duplicate field `k` at line 1 column 39"},
        {"unknown", R"({"name":"a","size":1,"colour":2})",
         "unknown field `colour`, expected one of `name`, `size`, `delta`, `tags`, `sealed` at "
         "line 1 column 32"},
        {"float_for_unsigned", R"({"name":"a","size":1.0})",
         "invalid type: floating point `1.0`, expected u64 at line 1 column 22"},
        {"negative_for_unsigned", R"({"name":"a","size":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 21"},
        {"two_to_the_64_for_unsigned", R"({"name":"a","size":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 39"},
        {"too_wide_for_i32", R"({"name":"a","size":1,"delta":2147483648})",
         "invalid value: integer `2147483648`, expected i32 at line 1 column 39"},
        {"string_for_number", R"({"name":"a","size":"1"})",
         "invalid type: string \"1\", expected u64 at line 1 column 22"},
        {"null_for_required", R"({"name":null,"size":1})",
         "invalid type: unit value, expected a string at line 1 column 12"},
        {"not_an_object", R"([1,2])",
         "invalid type: sequence, expected struct Sample at line 1 column 5"},
        {"wrong_item_type", R"({"name":"a","size":1,"tags":["x",true]})",
         "invalid type: boolean `true`, expected a string at line 1 column 37"},
        {"position_on_later_line", "{\n  \"name\": \"a\",\n  \"size\": false\n}",
         "invalid type: boolean `false`, expected u64 at line 3 column 15"},
        {"trailing", R"({"name":"a","size":1} x)", "trailing characters at line 1 column 23"},
        {"eof_in_object", R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
        {"eof_in_list", R"({"name":"a","tags":[1)", "EOF while parsing a list at line 1 column 21"},
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"not_json", "nope", "expected value at line 1 column 1"},
        {"huge_exponent", R"({"name":"a","size":1e400})",
         "number out of range at line 1 column 24"},
    }),
    [](auto const& info) { return info.param.name; });

TEST(JsonReader, KeepsNumberKindsApart) {
    struct Case {
        std::string text;
        boost::json::kind kind;
    };

    for (auto const& c : std::vector<Case>{{"1", boost::json::kind::int64},
                                           {"-1", boost::json::kind::int64},
                                           {"1.0", boost::json::kind::double_},
                                           {"1e2", boost::json::kind::double_},
                                           {"18446744073709551615", boost::json::kind::uint64},
                                           {"18446744073709551616", boost::json::kind::double_}}) {
        SCOPED_TRACE(c.text);
        auto v = norvo_json::parse(c.text);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->kind(), c.kind);
    }
}

TEST(JsonReader, ReadsDoublesToTheNearestValueSoTheyWriteBackUnchanged) {
    for (std::string text : {"2136E94", "2.136e97", "9007199254740993.0", "0.1", "5e-324"}) {
        SCOPED_TRACE(text);
        auto v = NORVO_MUST(norvo_json::parse(text));
        std::string out;
        Writer(out).number(v.as_double());
        EXPECT_EQ(NORVO_MUST(norvo_json::parse(out)), v);
    }
}

TEST(JsonReader, IntegerWidthsAreExact) {
    auto v = [](std::string_view t) { return NORVO_MUST(norvo_json::parse(t)); };
    EXPECT_EQ(*norvo_json::read<std::uint8_t>(v("255")), 255);
    EXPECT_EQ(norvo_json::read<std::uint8_t>(v("256")).error().text,
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(*norvo_json::read<std::int64_t>(v("-9223372036854775808")), INT64_MIN);
    EXPECT_EQ(norvo_json::read<std::int64_t>(v("9223372036854775808")).error().text,
              "invalid value: integer `9223372036854775808`, expected i64");
    EXPECT_EQ(*norvo_json::read<std::uint32_t>(v("4294967295")), 4294967295u);
    EXPECT_EQ(norvo_json::read<std::uint32_t>(v("4294967296")).error().text,
              "invalid value: integer `4294967296`, expected u32");
    EXPECT_EQ(*norvo_json::read<double>(v("3")), 3.0);
}

TEST(JsonReader, FindsADuplicateHiddenUnderAnotherDuplicate) {
    // The kept value of a duplicated key can hide the objects of the dropped one.
    for (std::string text : {R"({"a":{"p":1},"a":{"q":2}})", R"([{"a":1,"b":2,"a":3}])",
                             R"({"a":[{"x":1}],"a":[]})", R"({"k":{},"k":{}})"}) {
        SCOPED_TRACE(text);
        auto r = norvo_json::parse(text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text.starts_with("duplicate field `")) << r.error().text;
    }
    EXPECT_TRUE(norvo_json::parse(R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})"));
}

TEST(JsonReader, KeepsTheLastOfADuplicatedKeyWhereTheRecordAsksForIt) {
    constexpr norvo_json::Limits keep{.duplicate_keys = norvo_json::DuplicateKeys::keep_last};
    auto v = norvo_json::parse(R"({"a":1,"b":{"c":2,"c":[3]},"a":4})", keep);
    ASSERT_TRUE(v) << v.error().message();
    // The first place and the last value, at every level.
    EXPECT_EQ(boost::json::serialize(*v), R"({"a":4,"b":{"c":[3]}})");
    auto s = norvo_json::decode<Sample>(R"({"name":"a","size":1,"name":"b"})", keep);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->name, "b");
    // Other faults are still named, and the default still refuses.
    EXPECT_EQ(norvo_json::parse(R"({"a":1,"a":2,)", keep).error().text,
              "EOF while parsing an object");
    EXPECT_EQ(norvo_json::decode<Sample>(R"({"name":"a","size":1,"name":"b"})").error().text,
              "duplicate field `name`");
}

TEST(JsonReader, KeepsTheLastOnlyAtTheDepthAskedFor) {
    constexpr norvo_json::Limits records{.duplicate_keys = norvo_json::DuplicateKeys::keep_last,
                                         .keep_last_depth = 2};

    struct Case {
        std::string text;
        std::string want;  // the value written back, or the refusal
    };

    std::vector<Case> const cases{
        {R"({"records":{"t":{"x":1},"u":{},"t":{"x":2}}})", R"({"records":{"t":{"x":2},"u":{}}})"},
        {R"({"records":{"t":{"x":1,"x":2}}})", "duplicate field `x`"},
        {R"({"records":{},"records":{}})", "duplicate field `records`"},
        {R"([{"a":1,"a":2}])", "duplicate field `a`"},
        {R"({"records":[{"t":1,"t":2}]})", R"({"records":[{"t":2}]})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = norvo_json::parse(c.text, records);
        EXPECT_EQ(v ? boost::json::serialize(*v) : v.error().text, c.want);
    }
}

TEST(JsonReader, NumbersOutsideADoubleRefuseOnlyTheFieldThatReadsThem) {
    // Under a key that no record reads, a number is never a reason to refuse the text.
    auto v = norvo_json::parse(R"({"a":1e400,"b":-1e400,"c":1e-400,"d":-1e-400,"e":2.5e-324})");
    ASSERT_TRUE(v) << v.error().message();
    auto const& o = v->get_object();
    // Too small for a double: the nearest double, zero of its sign or the least subnormal.
    EXPECT_EQ(o.at("c").get_double(), 0.0);
    EXPECT_TRUE(std::signbit(o.at("d").get_double()));
    EXPECT_EQ(o.at("e").get_double(), std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(norvo_json::read<double>(o.at("c")).value(), 0.0);
    for (auto const* key : {"a", "b"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(norvo_json::read<double>(o.at(key)).error().text, "number out of range");
        EXPECT_EQ(norvo_json::read<std::uint64_t>(o.at(key)).error().text, "number out of range");
    }
    // A value kept whole could not be written back.
    auto kept = norvo_json::decode<boost::json::value>(R"({"x":[1,{"y":1e999}]})");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().message(), "number out of range at line 1 column 18");
    EXPECT_EQ(kept.error().path, "x[1].y");
}

TEST(JsonReader, NamesADuplicateWithItsPlaceInObjectsOfEverySize) {
    for (int keys : {2, 33, 40, 1000}) {
        SCOPED_TRACE(keys);
        std::string text = R"({"outer":{"k":1},"list":[{)";
        for (int k = 0; k < keys; ++k) {
            text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
        }
        std::string const head = text + R"("k1)";
        text += R"("k1":0}]})";
        auto r = norvo_json::parse(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "duplicate field `k1`");
        EXPECT_EQ(r.error().column, head.size() + 1);
        // The same keys in sibling and nested objects are no duplicate.
        auto fine =
            norvo_json::parse(text.substr(0, head.size() - 3) + R"("z":{"k1":{"k1":1}}}]})");
        EXPECT_TRUE(fine) << fine.error().message();
    }
}

// {"<p>0":0,...,"<p>n-1":0}, without its closing brace.
std::string open_object(std::string const& prefix, int keys) {
    std::string text = "{";
    for (int k = 0; k < keys; ++k) {
        text += (k == 0 ? "\"" : ",\"") + prefix + std::to_string(k) + "\":0";
    }
    return text;
}

TEST(JsonReader, FindsTheRepeatInObjectsThatOutgrowTheirKeyTables) {
    struct Case {
        std::string name;
        std::string text;
        std::string want;  // the refusal, or "" for a text read whole
    };

    std::vector<Case> cases;
    for (int keys : {9, 10, 64, 65, 5000}) {
        for (int repeat : {0, keys / 2, keys - 1}) {
            auto const tag = std::to_string(keys) + "_" + std::to_string(repeat);
            cases.push_back({"flat_" + tag,
                             open_object("k", keys) + ",\"k" + std::to_string(repeat) + "\":1}",
                             "duplicate field `k" + std::to_string(repeat) + "`"});
            // Large objects open inside each other each keep their own keys.
            cases.push_back({"nested_" + tag,
                             open_object("k", keys) + ",\"in\":" + open_object("k", keys) +
                                 "},\"k" + std::to_string(repeat) + "\":1}",
                             "duplicate field `k" + std::to_string(repeat) + "`"});
            cases.push_back({"inner_" + tag,
                             open_object("k", keys) + ",\"in\":" + open_object("j", keys) + ",\"j" +
                                 std::to_string(repeat) + "\":1}}",
                             "duplicate field `j" + std::to_string(repeat) + "`"});
        }
        // Keys of one object that differ only in their last bytes, or only in length.
        cases.push_back({"distinct_" + std::to_string(keys),
                         open_object("a_long_shared_prefix_of_keys_", keys) +
                             ",\"in\":" + open_object("k", keys) + "},\"\":0,\"a\":0}",
                         ""});
        // A repeat comes first even when the text fails soon after it, or ends.
        cases.push_back({"then_syntax_" + std::to_string(keys),
                         open_object("k", keys) + R"(,"k3":1,"z":])", "duplicate field `k3`"});
        cases.push_back({"then_end_" + std::to_string(keys),
                         open_object("k", keys) + R"(,"k3":1,"z":)", "duplicate field `k3`"});
        cases.push_back({"then_object_" + std::to_string(keys),
                         open_object("k", keys) + R"(,"k3":1,"z":{"a":1,"a":2}})",
                         "duplicate field `k3`"});
        // A closed large object's keys are gone from its parent's.
        cases.push_back({"sibling_" + std::to_string(keys),
                         "[" + open_object("k", keys) + "}," + open_object("k", keys) + "}]", ""});
    }
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = norvo_json::parse(c.text);
        if (c.want.empty()) {
            EXPECT_TRUE(r) << r.error().message();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.want);
        // The place is the end of the repeated key: the second-to-last one of the text.
        auto const key = c.want.substr(c.want.find('`') + 1, c.want.size() - c.want.find('`') - 2);
        EXPECT_EQ(r.error().column, c.text.rfind("\"" + key + "\"") + key.size() + 2);
    }
}

TEST(JsonReader, ReadsSmallTextsWithTheSameOutcomeAsKeyByKey) {
    // Small texts are first read without a key lookup, and read again key by key only when an
    // object came out smaller than its members or the text was refused: every outcome must be
    // the key-by-key reading's, its refusal's text and place included.
    std::string const big_value(70 * 1024, 'x');
    std::vector<std::string> const texts{
        R"({})",
        R"({"a":1,"b":{"c":[1,2,{"d":null}]},"e":"f"})",
        R"({"a":1,"a":2})",
        R"({"a":{"p":1,"q":{"r":2}},"a":3})",
        R"({"a":{"p":1,"p":2}})",
        R"([{"x":1},{"x":1,"y":2,"x":3}])",
        R"({"a":"\u0061","\u0061":2})",
        R"({"a":1,"A":2,"a ":3,"":4})",
        R"({"a":1,"a":2,)",
        R"({"a":1,"a":2,"b":])",
        R"({"a":1,"b":],"a":2})",
        R"({"a":1} x)",
        R"({"a":1,"b":)",
        R"({"a":"\ud800x"})",
        R"({"k":{},"k":{}})",
        open_object("k", 40) + R"(,"k7":1})",
        open_object("k", 40) + R"(,"in":)" + open_object("k", 40) + "}}",
        std::string(130, '[') + std::string(130, ']'),
        R"({"a":")" + big_value + R"(","b":1})",
        R"({"a":")" + big_value + R"(","a":1})",
        R"({"a":1,"a":2,"b":")" + big_value + R"("})",
    };
    for (auto const& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        auto fast = norvo_json::parse(text);
        auto each = norvo_json::detail::parse_key_by_key(text);
        ASSERT_EQ(fast.has_value(), each.has_value());
        if (fast) {
            EXPECT_EQ(*fast, *each);
            continue;
        }
        EXPECT_EQ(fast.error().text, each.error().text);
        EXPECT_EQ(fast.error().line, each.error().line);
        EXPECT_EQ(fast.error().column, each.error().column);
    }
}

TEST(JsonReader, ReadsIntoAnArenaWithTheSameOutcome) {
    std::string const big_value(70 * 1024, 'x');
    std::vector<std::string> const texts{
        R"({"a":1,"b":{"c":[1,2,{"d":null}]},"e":"f","g":-1,"h":1.5,"i":18446744073709551615})",
        R"({"a":1,"a":2})",
        R"({"a":{"p":1,"p":2}})",
        R"({"a":1,"b":],"a":2})",
        R"({"a":1} x)",
        R"({"a":"\ud800x"})",
        std::string(130, '[') + std::string(130, ']'),
        R"({"a":")" + big_value + R"(","b":1})",
        R"({"a":")" + big_value + R"(","a":1})",
    };
    for (auto const& text : texts) {
        SCOPED_TRACE(text.substr(0, 80));
        unsigned char buffer[256];
        boost::json::monotonic_resource arena(buffer, sizeof buffer);
        auto in_arena = norvo_json::parse(text, {}, boost::json::storage_ptr(&arena));
        auto plain = norvo_json::parse(text);
        ASSERT_EQ(in_arena.has_value(), plain.has_value());
        if (plain) {
            EXPECT_EQ(*in_arena, *plain);
            EXPECT_EQ(in_arena->storage().get(), &arena);
            // A value read out of the arena's tree owns its memory.
            auto copy = Codec<boost::json::value>::read(*in_arena);
            ASSERT_TRUE(copy);
            EXPECT_EQ(copy->storage().get(), boost::json::storage_ptr().get());
            EXPECT_EQ(*copy, *plain);
            continue;
        }
        EXPECT_EQ(in_arena.error().text, plain.error().text);
        EXPECT_EQ(in_arena.error().line, plain.error().line);
        EXPECT_EQ(in_arena.error().column, plain.error().column);
    }
}

TEST(JsonReader, NamesARepeatGivenWithEscapesInALargeObject) {
    // "k\u0033" is "k3"; the escaped key is the repeat, or the one repeated.
    for (std::string const tail : {R"(,"k\u0033":1})", R"(,"x":1,"k\u0033":1,"k3":2})"}) {
        SCOPED_TRACE(tail);
        auto const text = open_object("k", tail.size() > 15 ? 2 : 100) + tail;
        auto r = norvo_json::parse(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "duplicate field `k3`");
        EXPECT_EQ(r.error().column, text.rfind('"', text.rfind(':') - 1) + 1);
    }
}

// What the text is read for in RepeatsAreNamedInTheOrderOfTheText: `head`, then the repeated
// key as written, then `tail`.
struct RepeatCase {
    std::string name;
    std::string head;
    std::string key;  // as written, quotes and escapes included
    std::string tail;
    std::string want;  // the key named as repeated, or "" for a text read whole
};

std::vector<RepeatCase> repeat_cases() {
    std::string const big = open_object("k", 40);    // keys past those compared one by one
    std::string const inner = open_object("j", 40);  // another object of as many
    std::vector<RepeatCase> cases{
        // A repeat in an outer object comes before one in an object opened after it, whether
        // that one is found as it comes, where its object closes, or with an escape.
        {"outer_then_small_inner", big + ",", R"("k3")", R"(:1,"in":{"a":1,"a":2}})", "k3"},
        {"outer_then_large_inner", big + ",", R"("k3")", ":1,\"in\":" + inner + R"(,"j1":1}})",
         "k3"},
        {"outer_then_escaped_inner", big + ",", R"("k3")", R"(:1,"in":{"a":1,"\u0061":2}})", "k3"},
        {"outer_then_inner_closed", big + ",", R"("k3")", ":1,\"in\":" + inner + "}}", "k3"},
        // Of two open objects with repeats, the outer one's was read first.
        {"grandparent_first", big + ",", R"("k5")",
         ":1,\"p\":" + inner + R"(,"j2":1,"c":{"x":1,"x":2}}})", "k5"},
        {"parent_when_grandparent_clean", big + ",\"p\":" + inner + ",", R"("j2")",
         R"(:1,"c":{"x":1,"x":2}}})", "j2"},
        // A repeat inside a clean large object, found where that object closes.
        {"inner_at_its_close", big + ",\"in\":" + inner + ",", R"("j39")", ":1},\"z\":0}", "j39"},
        // A repeat comes before a later fault deep inside, or nesting past the limit.
        {"then_fault_inside", big + ",", R"("k3")", ":1,\"in\":" + inner + R"(,"z":]}})", "k3"},
        {"then_too_deep", big + ",", R"("k3")", ":1,\"deep\":" + std::string(200, '['), "k3"},
        {"then_end_inside", big + ",", R"("k3")", ":1,\"in\":" + inner, "k3"},
        // Late: the last key repeats the first, the repeat found only at the close.
        {"last_repeats_first", big + ",", R"("k0")", "}", "k0"},
        // Escapes: a key written with one repeats a plain one and the other way round.
        {"escaped_repeats_plain", big + ",", R"("k\u0033")", ":1}", "k3"},
        {"plain_repeats_escaped", open_object("j", 20) + R"(,"k\u0033":1,)", R"("k3")", ":2}",
         "k3"},
        {"escaped_repeats_escaped", big + R"(,"x\u0041":1,)", R"("\u0078A")", ":2}", "xA"},
        // Keys that differ only in their escapes, or in what they decode to, are distinct.
        {"distinct_escapes", big + R"(,"m\u0034x":1,"m\n":1,"m\\n":1,"m\"":1,"m\\":1,)", R"("m4")",
         R"(:1,"m\u0035":1})", ""},
    };
    return cases;
}

TEST(JsonReader, RepeatsAreNamedInTheOrderOfTheText) {
    // Keys past an object's first few are checked once their object closes, or before anything
    // that must come after them; the outcome must be that of checking each key as it comes,
    // also when every key hashes alike and only the bytes tell them apart.
    for (bool alike : {false, true}) {
        norvo_json::detail::hash_keys_alike_for_test(alike);
        for (auto const& c : repeat_cases()) {
            SCOPED_TRACE(c.name + (alike ? " with equal hashes" : ""));
            std::string const text = c.head + c.key + c.tail;
            // Small texts are read whole first; the key-by-key reading always checks keys.
            for (auto const& r :
                 {norvo_json::parse(text), norvo_json::detail::parse_key_by_key(text)}) {
                if (c.want.empty()) {
                    EXPECT_TRUE(r) << r.error().message();
                    continue;
                }
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().text, "duplicate field `" + c.want + "`");
                EXPECT_EQ(r.error().line, 1u);
                EXPECT_EQ(r.error().column, c.head.size() + c.key.size());
            }
        }
    }
    norvo_json::detail::hash_keys_alike_for_test(false);
}

TEST(JsonReader, TellsKeysApartByTheirBytesWhenTheirHashesAreEqual) {
    norvo_json::detail::hash_keys_alike_for_test(true);
    // Keys of every length around the hash's word sizes, sharing prefixes and suffixes.
    std::string text = "{";
    std::vector<std::string> keys{"", "a", "b"};
    for (int len = 1; len <= 20; ++len) {
        for (char c : {'a', 'b'}) {
            keys.push_back(std::string(len, 'x') + c);
            keys.push_back(c + std::string(len, 'x'));
        }
    }
    for (int k = 0; k < 300; ++k) {
        keys.push_back("key_" + std::to_string(k));
    }
    for (auto const& k : keys) {
        text += "\"" + k + "\":0,";
    }
    text.back() = '}';
    auto whole = norvo_json::detail::parse_key_by_key(text);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->as_object().size(), keys.size());
    for (std::size_t i : {std::size_t{0}, keys.size() / 2, keys.size() - 1}) {
        SCOPED_TRACE(keys[i]);
        std::string again = text;
        again.back() = ',';
        again += "\"" + keys[i] + "\":1}";
        auto r = norvo_json::detail::parse_key_by_key(again);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "duplicate field `" + keys[i] + "`");
    }
    norvo_json::detail::hash_keys_alike_for_test(false);
}

TEST(JsonReader, KeepsTheLastOfARepeatedKeyInALargeObjectAndStillChecksWhatFollows) {
    constexpr norvo_json::Limits top{.duplicate_keys = norvo_json::DuplicateKeys::keep_last,
                                     .keep_last_depth = 1};
    // A repeated key whose value is an object, then more keys of both objects.
    std::string const text = open_object("k", 40) + R"(,"k3":{"a":1,"b":2},"z":1,"k7":2,"y":)" +
                             open_object("j", 40) + "}}";
    auto v = norvo_json::parse(text, top);
    ASSERT_TRUE(v) << v.error().message();
    auto const& o = v->as_object();
    EXPECT_EQ(o.size(), 42u);
    EXPECT_EQ(boost::json::serialize(o.at("k3")), R"({"a":1,"b":2})");
    EXPECT_EQ(o.at("k7").as_int64(), 2);
    EXPECT_EQ(o.at("y").as_object().size(), 40u);
    // A repeat below the kept depth is still refused, also after a kept repeat.
    auto r = norvo_json::parse(open_object("k", 40) + R"(,"k3":{"a":1,"b":2,"a":3}})", top);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "duplicate field `a`");
    r = norvo_json::parse(
        open_object("k", 40) + R"(,"k3":1,"y":)" + open_object("j", 40) + R"(,"j0":1}})", top);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "duplicate field `j0`");
}

TEST(JsonReader, TellsALoneTrailingSurrogateFromALoneLeadingOne) {
    struct Case {
        std::string text;
        std::string message;
    };

    Case const cases[] = {
        {R"(["\uDC00"])", "lone trailing surrogate in hex escape"},
        {R"(["ab\uDFFFcd"])", "lone trailing surrogate in hex escape"},
        {R"(["\uD800\u0041"])", "lone leading surrogate in hex escape"},
        {R"(["\uD800\uD800"])", "lone leading surrogate in hex escape"},
        {R"(["\uD83D\uDE00\uDC00"])", "lone trailing surrogate in hex escape"},
        // Followed by the closing quote or another character rather than an escape.
        {R"(["a\ud800"])", "lone leading surrogate in hex escape"},
        {R"(["\uDBFFx"])", "lone leading surrogate in hex escape"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = norvo_json::parse(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, c.message);
    }
    EXPECT_TRUE(norvo_json::parse(R"(["\uD83D\uDE00"])"));
}

TEST(JsonReader, RefusesTooDeepNesting) {
    std::string deep(200, '[');
    deep += std::string(200, ']');
    auto r = norvo_json::parse(deep);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "recursion limit exceeded");
    EXPECT_TRUE(norvo_json::parse(deep, {.max_depth = 256}));
}

TEST(JsonReader, RefusesTextOverTheSizeLimitBeforeParsing) {
    auto r = norvo_json::parse("[1, 2]", {.max_bytes = 5});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().line, 0u);
}

TEST(JsonReader, KeepsLongStringsArrivingWhole) {
    std::string big(1 << 20, 'x');
    big[12345] = '\n';
    std::string text;
    norvo_json::write_escaped(text, big);
    auto v = norvo_json::parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(std::string_view(v->get_string()), big);
}

TEST(JsonReader, NamesTheAcceptedVariants) {
    constexpr std::string_view one[] = {"local"};
    constexpr std::string_view two[] = {"utf8", "base64"};
    constexpr std::string_view none[] = {"a"};
    auto v = NORVO_MUST(norvo_json::parse(R"("other")"));
    EXPECT_EQ(norvo_json::read_variant(v, one).error().text,
              "unknown variant `other`, expected `local`");
    EXPECT_EQ(norvo_json::read_variant(v, two).error().text,
              "unknown variant `other`, expected `utf8` or `base64`");
    EXPECT_EQ(*norvo_json::read_variant(NORVO_MUST(norvo_json::parse(R"("a")")), none), 0u);
    EXPECT_EQ(norvo_json::unknown_field("x", {}).text, "unknown field `x`, there are no fields");
}

TEST(JsonReader, QuotesStringsInTypeTexts) {
    auto v = NORVO_MUST(norvo_json::parse(R"("a\"b\\c\nd\u0001")"));
    EXPECT_EQ(norvo_json::invalid_type(v, "u32").text,
              R"(invalid type: string "a\"b\\c\nd\u{1}", expected u32)");
}

TEST(JsonReader, PathNamesTheNestedValue) {
    auto r = norvo_json::decode<std::vector<Sample>>(R"([{"name":"a","size":1},{"name":2}])");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, "[1].name");
    EXPECT_EQ(r.error().message(),
              "invalid type: integer `2`, expected a string at line 1 column 32");
}

TEST(JsonWriter, WritesFieldsInTheGivenOrderAndLeavesOutAbsentValues) {
    Sample s{.name = "n", .size = 7};
    EXPECT_EQ(norvo_json::encode(s), R"({"name":"n","size":7})");
    s.delta = -3;
    s.tags = {"a", "b"};
    s.sealed = true;
    auto text = norvo_json::encode(s);
    EXPECT_EQ(text, R"({"name":"n","size":7,"delta":-3,"tags":["a","b"],"sealed":true})");
    EXPECT_EQ(*norvo_json::decode<Sample>(text), s);
}

TEST(JsonWriter, PrettyFormIndentsTwoSpaces) {
    Sample s{.name = "n", .size = 7, .tags = {"a"}};
    EXPECT_EQ(norvo_json::encode(s, norvo_json::Style::pretty),
              "{\n  \"name\": \"n\",\n  \"size\": 7,\n  \"tags\": [\n    \"a\"\n  ]\n}");
    std::string out;
    Writer w(out, norvo_json::Style::pretty);
    w.begin_object();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.end_object();
    EXPECT_EQ(out, "{\n  \"empty\": []\n}");
}

TEST(JsonWriter, NestsDeeperThanItsInlineStack) {
    auto v = NORVO_MUST(norvo_json::parse(std::string(100, '[') + "1,[]" + std::string(100, ']'),
                                          {.max_depth = 200}));
    std::string out;
    Writer(out).value(v);
    EXPECT_EQ(out, std::string(100, '[') + "1,[]" + std::string(100, ']'));
    std::string pretty;
    Writer(pretty, norvo_json::Style::pretty).value(v);
    EXPECT_EQ(NORVO_MUST(norvo_json::parse(pretty, {.max_depth = 200})), v);
}

TEST(JsonWriter, EscapesOnlyWhatJsonNeeds) {
    std::string out;
    norvo_json::write_escaped(out, "q\"b\\n\n\t\x01\x7f é ✓");
    EXPECT_EQ(out, "\"q\\\"b\\\\n\\n\\t\\u0001\x7f é ✓\"");
}

TEST(JsonWriter, WritesEachIllFormedSequenceAsAReplacementCharacter) {
    std::string out;
    Writer w(out);
    w.begin_object();
    w.field("ok", std::string_view("caf\xC3\xA9"));
    EXPECT_FALSE(w.invalid_utf8_field());
    w.field("bad", std::string_view("a\xFF\xE2\x82z"));
    w.key("k\xC0");
    w.raw("\"\xED\xA0\x80\"");
    w.end_object();
    EXPECT_EQ(out,
              "{\"ok\":\"caf\xC3\xA9\",\"bad\":\"a\xEF\xBF\xBD\xEF\xBF\xBDz\","
              "\"k\xEF\xBF\xBD\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
    // The first field that held such bytes is remembered; the text reads back.
    EXPECT_EQ(w.invalid_utf8_field(), "bad");
    EXPECT_TRUE(norvo_json::parse(out));
}

TEST(JsonWriter, NamesTheKeyOfATextThatIsNotUtf8WhateverItsLength) {
    // A plain key is found again in the text written, one with escapes is copied: the note
    // names each, also once the text has grown past where the key was written.
    for (std::size_t length : {0, 1, 47, 48, 49, 200, 5000}) {
        SCOPED_TRACE(length);
        std::string const key(length, 'k');
        std::string out;
        Writer w(out);
        w.begin_object();
        w.key(std::string(300, 'x'));
        w.null();
        w.key("short");
        w.null();
        w.key(key);
        w.string("a\xFF");
        w.end_object();
        EXPECT_EQ(w.invalid_utf8_field(), key);
    }
}

TEST(JsonWriter, NamesEveryKindOfKeyInBothStyles) {
    struct Case {
        std::string key;
        std::string written;  // the key as it stands in the compact text
    };

    Case const cases[] = {{"plain", "\"plain\""},
                          {"", "\"\""},
                          {"tab\there", "\"tab\\there\""},
                          {"cl\xC3\xA9", "\"cl\xC3\xA9\""},
                          {"k\xC0", "\"k\xEF\xBF\xBD\""}};
    for (auto const& c : cases) {
        for (auto style : {norvo_json::Style::compact, norvo_json::Style::pretty}) {
            SCOPED_TRACE(::testing::PrintToString(c.key));
            bool const pretty = style == norvo_json::Style::pretty;
            std::string out;
            Writer w(out, style);
            w.begin_object();
            w.key(c.key);
            w.string(std::string(3000, 'v') + "\xFF");
            w.key(c.key);
            w.raw("\"\xFF\"");
            w.end_object();
            std::string const colon = pretty ? ": " : ":";
            std::string const gap = pretty ? "\n  " : "";
            EXPECT_EQ(out, "{" + gap + c.written + colon + "\"" + std::string(3000, 'v') +
                               "\xEF\xBF\xBD\"," + gap + c.written + colon + "\"\xEF\xBF\xBD\"" +
                               (pretty ? "\n" : "") + "}");
            // The note names the key as it was given, its ill-formed bytes replaced.
            EXPECT_EQ(w.invalid_utf8_field(), norvo_base::utf8::lossy(c.key));
        }
    }
}

TEST(JsonWriter, EscapesAtEveryPlaceOfALongText) {
    // Long texts are scanned eight bytes at a time; a byte that needs a look can be anywhere.
    struct Case {
        std::string in;
        std::string back;  // what the text reads back as
    };

    Case const cases[] = {{"\"", "\""},
                          {"\\", "\\"},
                          {"\n", "\n"},
                          {"\x01", "\x01"},
                          {"\x1f", "\x1f"},
                          {" ", " "},
                          {"\x7f", "\x7f"},
                          {"\xC3\xA9", "\xC3\xA9"},
                          {"\xFF", "\xEF\xBF\xBD"}};
    for (auto const& c : cases) {
        for (std::size_t at = 0; at <= 20; ++at) {
            SCOPED_TRACE(::testing::PrintToString(c.in) + " at " + std::to_string(at));
            std::string text(24, 'a');
            text.insert(at, c.in);
            std::string out;
            norvo_json::write_escaped(out, text);
            auto back = norvo_json::parse(out);
            ASSERT_TRUE(back) << back.error().message();
            std::string want(24, 'a');
            want.insert(at, c.back);
            EXPECT_EQ(std::string_view(back->get_string()), want);
        }
    }
}

TEST(JsonWriter, WritesSortedKeysAtEveryDepthAndArraysInOrder) {
    auto v = norvo_json::parse(R"({"b":[{"z":1,"a":2},3],"a":{"y":null,"x":"s"},"B":true})");
    ASSERT_TRUE(v);
    std::string out;
    Writer w(out);
    norvo_json::write_sorted(w, *v);
    EXPECT_EQ(out, R"({"B":true,"a":{"x":"s","y":null},"b":[{"a":2,"z":1},3]})");
}

// The escaping rule one byte at a time, as the writer's word-at-a-time scan must apply it.
std::pair<std::string, bool> escaped_bytewise(std::string_view s) {
    std::string out = "\"";
    bool valid = true;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto const c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            int const n = norvo_base::utf8::sequence_at(s, i);
            if (n > 0) {
                out.append(s.substr(i, static_cast<std::size_t>(n)));
                i += static_cast<std::size_t>(n) - 1;
            } else {
                out += norvo_base::utf8::replacement;
                i += static_cast<std::size_t>(-n) - 1;
                valid = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    out += fmt::format("\\u{:04x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return {out, valid};
}

// Bytes and sequences of every class the writer tells apart: each short escape, other control
// bytes, plain bytes at the edges of the plain range, well-formed sequences of two to four
// bytes, and ill-formed ones (cut short, overlong, a surrogate, a stray continuation byte).
std::vector<std::string> const escape_classes = {"\"",
                                                 "\\",
                                                 "\n",
                                                 "\r",
                                                 "\t",
                                                 "\b",
                                                 "\f",
                                                 std::string(1, '\0'),
                                                 "\x01",
                                                 "\x1f",
                                                 " ",
                                                 "~",
                                                 "\x7f",
                                                 "\xC3\xA9",
                                                 "\xE2\x9C\x93",
                                                 "\xF0\x9F\x98\x80",
                                                 "\xC3",
                                                 "\xE2\x9C",
                                                 "\xF0\x9F\x98",
                                                 "\xFF",
                                                 "\xC0\xAF",
                                                 "\xED\xA0\x80",
                                                 "\x80",
                                                 "\xF4\x90\x80\x80"};

TEST(JsonWriter, EscapesTextsOfEveryLengthAsTheBytewiseRule) {
    // Texts without an escape are copied whole after a check sixteen or eight bytes at a time,
    // the tail short of a block included; a byte that needs a look, at any place of a text of
    // any length (so at every place of a block and across block ends), must take the escaping
    // road, and a sequence that a block end cuts must be judged whole.
    std::vector<std::string> specials = escape_classes;
    specials.push_back("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
    for (std::size_t length = 0; length <= 40; ++length) {
        std::string const plain(length, 'a');
        auto want = escaped_bytewise(plain);
        std::string out;
        EXPECT_EQ(norvo_json::write_escaped(out, plain), want.second);
        EXPECT_EQ(out, want.first);
        for (auto const& special : specials) {
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text = plain;
                text.insert(at, special);
                SCOPED_TRACE(::testing::PrintToString(text));
                auto want = escaped_bytewise(text);
                std::string out = "before";
                EXPECT_EQ(norvo_json::write_escaped(out, text), want.second);
                EXPECT_EQ(out, "before" + want.first);
            }
        }
    }
    std::string out;
    EXPECT_TRUE(norvo_json::write_escaped(out, std::string_view{}));
    EXPECT_EQ(out, "\"\"");
}

TEST(JsonWriter, EscapesMixedAndDenseTextsAsTheBytewiseRule) {
    // Runs of plain bytes between escapes end anywhere in a block, and a text whose escapes
    // outgrow the room most texts need must go on writing where it stopped.
    std::vector<std::string> texts;
    for (std::size_t n : {1, 2, 15, 16, 17, 100, 1000}) {
        texts.push_back(std::string(n, '\x01'));
        texts.push_back(std::string(n, '"'));
        std::string mixed;
        for (std::size_t k = 0; k < n; ++k) {
            mixed += k % 3 == 0 ? "\xFF" : k % 3 == 1 ? "\x1f" : "\xE2\x9C\x93";
        }
        texts.push_back(mixed);
    }
    // Texts drawn from the classes and plain runs of every length up to past two blocks.
    std::mt19937 random{7};
    for (int t = 0; t < 3000; ++t) {
        std::string text;
        std::size_t const pieces = random() % 24;
        for (std::size_t p = 0; p < pieces; ++p) {
            if (random() % 2 == 0) {
                text.append(random() % 35, static_cast<char>('a' + random() % 26));
            } else {
                text += escape_classes[random() % escape_classes.size()];
            }
        }
        texts.push_back(text);
    }
    // A JSON text written as a string, as answers carry their payloads.
    texts.push_back(R"({"content":"abc\n","size":3,"path":"/tmp/x \"y\"","lines":[1,2]})");
    for (auto const& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        auto const want = escaped_bytewise(text);
        std::string out = "before";
        EXPECT_EQ(norvo_json::write_escaped(out, text), want.second);
        EXPECT_EQ(out, "before" + want.first);
    }
}

TEST(JsonWriter, WritesObjectsInOrderAsTheyStandAndOthersSorted) {
    // Objects already in key order are written without a sorted list of their members; the
    // text must be the same as for the same members given in any other order.
    std::vector<std::vector<std::string>> const orders{
        {},
        {"a"},
        {"a", "b", "c"},
        {"b", "a", "c"},
        {"a", "c", "b"},
        {"c", "b", "a"},
        {"B", "a", "aa", "b"},
        {"aa", "a"},
    };
    for (auto const& keys : orders) {
        SCOPED_TRACE(::testing::PrintToString(keys));
        boost::json::object inner;
        boost::json::object outer;
        for (auto const& k : keys) {
            inner[k] = k;
            outer[k] = inner;
        }
        std::vector<std::string> sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        std::string want = "{";
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            want += (i == 0 ? "\"" : ",\"") + sorted[i] + "\":{";
            std::vector<std::string> held(keys.begin(),
                                          std::find(keys.begin(), keys.end(), sorted[i]) + 1);
            std::sort(held.begin(), held.end());
            for (std::size_t j = 0; j < held.size(); ++j) {
                want += (j == 0 ? "\"" : ",\"") + held[j] + "\":\"" + held[j] + "\"";
            }
            want += "}";
        }
        want += "}";
        std::string out;
        Writer w(out);
        norvo_json::write_sorted(w, outer);
        EXPECT_EQ(out, want);
    }
}

TEST(JsonWriter, WritesShortestDoubles) {
    struct Case {
        double value;
        std::string text;
    };

    for (auto const& c : std::vector<Case>{{1.0, "1.0"},
                                           {0.5, "0.5"},
                                           {-2.25, "-2.25"},
                                           {1e15, "1000000000000000.0"},
                                           {1e16, "1e16"},
                                           {1.5e17, "1.5e17"},
                                           {0.001, "0.001"},
                                           {1e-5, "0.00001"},
                                           {1.5e-7, "1.5e-7"},
                                           {0.1 + 0.2, "0.30000000000000004"},
                                           {0.0, "0.0"}}) {
        SCOPED_TRACE(c.text);
        std::string out;
        Writer(out).number(c.value);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(NORVO_MUST(norvo_json::parse(out)).as_double(), c.value);
    }
    std::string out;
    Writer(out).number(std::numeric_limits<double>::infinity());
    EXPECT_EQ(out, "null");
}

}  // namespace

TEST(JsonErrors, NameNullAsUnitValueUnlessAskedForNull) {
    boost::json::value null;
    EXPECT_EQ(norvo_json::invalid_type(null, "a string").text,
              "invalid type: unit value, expected a string");
    EXPECT_EQ(norvo_json::invalid_type(null, "a string", norvo_json::NullName::null).text,
              "invalid type: null, expected a string");
    EXPECT_EQ(norvo_json::invalid_value(null, "u32", norvo_json::NullName::null).text,
              "invalid value: null, expected u32");
    EXPECT_EQ(norvo_json::unexpected(boost::json::value(5), norvo_json::NullName::null),
              "integer `5`");
}
