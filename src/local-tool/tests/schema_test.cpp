/*
 * Checks a JSON Schema validator by compiling schemas, running instances through them and
 * comparing the first failure, or its absence, with an expected answer. Small hand-written cases
 * pin the exact pointer and message text, while a draft-07 suite read from disk and a 2020-12
 * corpus pin bare pass or fail verdicts. Compiling yields a validator or an error string;
 * validating yields an optional failure, so an empty result means that the instance is valid. The
 * remaining tests cover the built-in meta-schemas, the narrower reference rule of tool::compile,
 * and a schema whose work grows exponentially.
 */
#include "local-tool/schema.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "local-tool/meta_schemas.hpp"
#include "local-tool/tool.hpp"

namespace norvo_local_tool::schema {
namespace {

namespace json = boost::json;

// Folds the three outcomes into one string so that a table row can state whichever it expects:
// "compile: ..." for a refused schema, "pointer: message" for the first failure, "ok" otherwise.
// The root has an empty pointer, so a failure there starts with ": ".
std::string verdict(std::string const& schema, std::string const& instance) {
    // This parse throws on malformed JSON, so a typo in a row surfaces as an exception, not as a
    // "compile:" verdict.
    auto v = Validator::compile(json::parse(schema));
    if (!v) {
        return "compile: " + v.error();
    }
    auto f = v->validate(json::parse(instance));
    return f ? f->pointer + ": " + f->message : "ok";
}

// Pointers are JSON Pointers, where "/" inside a key is written "~1": in {"a/b":[1,4]} the 4
// exceeds the maximum of 3 and is reported at "/a~1b/1". Recursion through "$ref" is fine while it
// moves down the value, as with {"next":{"next":1}}, which fails at "/next/next". A reference that
// returns to the same value without moving down is reported as a loop.
TEST(Schema, FirstFailureWithItsPlace) {
    struct Case {
        char const* schema;
        char const* instance;
        char const* want;
    };

    // Numbers compare by value, not by spelling: 1.0 is an integer, and {"b":[-0.0],"a":1.0}
    // repeats {"a":1,"b":[0]} whatever the member order. For 0.3 against multipleOf 0.1 a plain
    // double remainder would not be zero, yet the answer must be "ok". Length counts characters,
    // so "é" is 1 although it takes two bytes in UTF-8. In [1,"s",null,2], prefixItems covers
    // index 0, contains covers 1, and unevaluatedItems accepts the null at 2 and rejects index 3.
    Case const cases[] = {
        {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"a":1.0})", "ok"},
        {R"({"type":"object","properties":{"a":{"type":"integer"}}})", R"({"a":1.5})",
         R"(/a: value is not of type "integer")"},
        {R"({"properties":{"a/b":{"items":{"maximum":3}}}})", R"({"a/b":[1,4]})",
         "/a~1b/1: value is greater than 3"},
        {R"({"required":["x"]})", R"({})", R"(: value lacks the property "x")"},
        {R"({"additionalProperties":false,"properties":{"a":true}})", R"({"a":1,"b":2})",
         R"(/b: value is not allowed: the property "b" is not declared)"},
        {R"({"uniqueItems":true})", R"([1,{"a":[1.0]},{"a":[1]}])",
         "/2: value repeats an earlier item"},
        {R"({"enum":[1,"x"]})", "1.0", "ok"},
        {R"({"prefixItems":[{"type":"string"}],"items":false})", R"(["a",1])",
         "/1: value is not allowed here"},
        {R"({"$defs":{"n":{"type":"null"}},"$ref":"#/$defs/n","minimum":1})", "null", "ok"},
        {R"({"$defs":{"n":{"$anchor":"N","type":"null"}},"items":{"$ref":"#N"}})", "[null,0]",
         R"(/1: value is not of type "null")"},
        {R"({"pattern":"^a+$"})", R"("aaa")", "ok"},
        {R"({"pattern":"^a+$"})", R"("ab")", R"(: value does not match "^a+$")"},
        {R"({"minLength":2})", R"("é")", ": value is shorter than 2 characters"},
        {R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "1",
         ": value matches more than one of the schemas"},
        {R"({"if":{"type":"string"},"then":{"minLength":3},"else":{"type":"null"}})", "0",
         R"(: value is not of type "null")"},
        {R"({"multipleOf":0.1})", "0.3", "ok"},
        {R"({"$ref":"#"})", "1", ": the schema's references loop without reaching a value"},
        {R"({"properties":{"next":{"$ref":"#"}},"type":"object"})", R"({"next":{"next":1}})",
         R"(/next/next: value is not of type "object")"},
        {R"({"pattern":"(a)\\1"})", R"("aa")",
         "compile: pattern \"(a)\\\\1\": invalid escape sequence: \\1"},
        {R"({"$ref":"other.json#"})", "1",
         R"(compile: $ref "other.json#" does not resolve inside the schema)"},
        {R"({"$ref":"#/nowhere"})", "1",
         R"(compile: $ref "#/nowhere" does not resolve inside the schema)"},
        {R"({"$schema":"http://json-schema.org/draft-04/schema#"})", "1",
         R"(compile: unsupported $schema "http://json-schema.org/draft-04/schema#")"},
        {R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"string"}],"additionalItems":false})",
         R"(["a",1])", "/1: value is not allowed here"},
        // Each schema is first checked against its dialect's meta-schema.
        {R"({"minLength":-1})", "1", "compile: the schema at /minLength: value is less than 0"},
        {R"({"properties":{"a":{"type":"strin"}}})", "1",
         "compile: the schema at /properties/a/type: value matches none of the allowed schemas"},
        {R"({"$defs":{"a":{"$id":"x#frag"}}})", "1",
         R"(compile: the schema at /$defs/a/$id: value does not match "^[^#]*#?$")"},
        {"[]", "1", "compile: a schema is an object or a boolean"},
        {R"({"$ref":"#/default","default":{"pattern":"("}})", "1",
         R"(compile: $ref "#/default" points into a value that is not a schema)"},
        {R"({"$defs":{"a":{"$id":"http://x.test/a"},"b":{"$id":"http://x.test/a"}}})", "1",
         R"(compile: $id "http://x.test/a" names two schemas)"},
        // The meta-schemas are kept in the program; nested schemas meet the whole of it.
        {R"({"$ref":"https://json-schema.org/draft/2020-12/schema"})",
         R"({"properties":{"a":{"minLength":-1}}})",
         "/properties/a/minLength: value is less than 0"},
        {R"({"$ref":"http://json-schema.org/draft-07/schema#"})", R"({"items":[{"type":1}]})",
         "/items: value matches none of the allowed schemas"},
        {R"({"enum":[[0],{"a":[1]}]})", "[false]", ": value is not one of the allowed values"},
        {R"({"properties":{"a":true},"allOf":[{"properties":{"b":true}}],"unevaluatedProperties":false})",
         R"({"a":1,"b":2,"c/d":3})",
         R"(/c~1d: value is not allowed: the property "c/d" is not evaluated)"},
        // Members that additionalProperties checked count as evaluated.
        {R"({"additionalProperties":{"type":"integer"},"unevaluatedProperties":false})",
         R"({"a":1})", "ok"},
        {R"({"prefixItems":[true],"contains":{"type":"string"},"unevaluatedItems":{"type":"null"}})",
         R"([1,"s",null,2])", R"(/3: value is not of type "null")"},
        {R"({"uniqueItems":true})", R"([{"a":1,"b":[0]},2,{"b":[-0.0],"a":1.0}])",
         "/2: value repeats an earlier item"},
        {R"({"multipleOf":2})", "-9223372036854775808", "ok"},
        // A reference that comes back to the same value without consuming any of it ends.
        {R"({"dependentSchemas":{"a":{"$ref":"#"}}})", R"({"a":1})",
         ": the schema's references loop without reaching a value"},
        {R"({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"allOf":[{"$ref":"#/$defs/a"}]}},"items":{"$ref":"#/$defs/a"}})",
         "[1]", "/0: the schema's references loop without reaching a value"},
    };
    for (auto const& c : cases) {
        // The whole text is compared, so rewording a validator message means updating the rows
        // here. The loop goes on after a mismatch, and the streamed schema and instance tell which
        // row failed.
        EXPECT_EQ(verdict(c.schema, c.instance), c.want) << c.schema << " with " << c.instance;
    }
}

// Returns the bytes unchanged, thanks to binary mode. A file that can't be opened gives an empty
// string, which json::parse in the callers then rejects by throwing.
std::string read(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The draft-07 part of the official test suite, as the set-up installs it, with the optional
// files on numbers. The remote documents of refRemote.json are never fetched, so those
// schemas must fail to compile; format and content are annotations here, so their optional
// files do not apply.
TEST(Schema, OfficialDraft7Suite) {
    std::filesystem::path const dir = "/usr/share/json-schema-test-suite/tests/draft7";
    // Machines without the suite report a skip here instead of a failure.
    if (!std::filesystem::exists(dir)) {
        GTEST_SKIP() << "json-schema-test-suite is not installed";
    }
    std::vector<std::filesystem::path> files;
    // The iterator does not descend into subdirectories, which is why the two files under
    // "optional" are added by hand below.
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".json") {
            files.push_back(entry.path());
        }
    }
    files.push_back(dir / "optional/bignum.json");
    files.push_back(dir / "optional/zeroTerminatedFloats.json");
    std::size_t passed = 0;
    std::size_t refused = 0;
    for (auto const& file : files) {
        auto groups = json::parse(read(file));
        for (auto const& group : groups.as_array()) {
            auto const& g = group.as_object();
            std::string where =
                file.filename().string() + ": " + std::string(g.at("description").as_string());
            // The dialect is passed explicitly because a group's schema need not name one itself.
            auto v = Validator::compile(g.at("schema"), Dialect::draft7);
            if (file.filename() == "refRemote.json") {
                EXPECT_FALSE(v) << where;
                if (!v) {
                    EXPECT_TRUE(v.error().ends_with("does not resolve inside the schema"))
                        << where << ": " << v.error();
                }
                // Counts groups, not single tests: the cases inside a refused group are passed
                // over, as there is no validator to run them with.
                ++refused;
                continue;
            }
            // Must be an ASSERT: the loop below dereferences v, which holds no validator when
            // compiling failed.
            ASSERT_TRUE(v) << where << ": " << v.error();
            for (auto const& test : g.at("tests").as_array()) {
                auto const& t = test.as_object();
                bool valid = !v->validate(t.at("data")).has_value();
                EXPECT_EQ(valid, t.at("valid").as_bool())
                    << where << " / " << std::string(t.at("description").as_string());
                // Counts agreement with the suite, so an instance correctly found invalid adds one
                // as well.
                passed += valid == t.at("valid").as_bool() ? 1 : 0;
            }
        }
    }
    // Keeps the test from succeeding on an empty or nearly empty directory, where the loops above
    // would have little to compare. The exact count below ties the test to a suite whose
    // refRemote.json has seven groups.
    EXPECT_GT(passed, 400u);
    EXPECT_EQ(refused, 7u);
}

// The kept meta-schemas are schemas of their own dialects, and each refuses a bad schema.
TEST(Schema, MetaSchemasDescribeThemselves) {
    for (auto text : meta::draft2020) {
        auto doc = json::parse(text);
        // validate returns the failure, so false here means that the document was accepted.
        EXPECT_FALSE(Validator::meta_schema(Dialect::draft2020).validate(doc))
            << doc.at("$id").as_string();
    }
    EXPECT_FALSE(Validator::meta_schema(Dialect::draft7).validate(json::parse(meta::draft7)));
    // The wrong value, a string where maxItems needs a number, sits below "properties" and
    // "additionalProperties". The expected pointer therefore shows that the meta-schema was
    // applied again at each nested schema on the way down.
    auto bad = json::parse(R"({"properties":{"a":{"additionalProperties":{"maxItems":"2"}}}})");
    for (auto d : {Dialect::draft2020, Dialect::draft7}) {
        auto f = Validator::meta_schema(d).validate(bad);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->pointer, "/properties/a/additionalProperties/maxItems");
    }
}

// The manifest's rule is stricter than the validator: only "#..." references, so not even
// the meta-schemas.
TEST(Schema, ToolSchemasReferToThemselvesOnly) {
    EXPECT_EQ(
        tool::compile(json::parse(R"({"$ref":"http://json-schema.org/draft-07/schema#"})")).error(),
        R"($ref "http://json-schema.org/draft-07/schema#" points outside the schema; only "#..." is allowed)");
    // Accepted because the target starts with "#"; tool::compile looks no further than that prefix
    // and does not resolve the reference.
    EXPECT_TRUE(tool::compile(json::parse(R"({"$defs":{"a":true},"$ref":"#/$defs/a"})")));
}

// Combinators that multiply (each level doubles the work) end with a failure.
TEST(Schema, SchemasThatMultiplyEnd) {
    // Builds a0 to a39, where each is an anyOf with two references to the next one. Reaching a40
    // by every path would take 2^40 visits, about 1.1 million million.
    json::object defs;
    for (int i = 0; i < 40; ++i) {
        auto next = fmt::format("#/$defs/a{}", i + 1);
        defs[fmt::format("a{}", i)] = json::object{
            {"anyOf", json::array{json::object{{"$ref", next}}, json::object{{"$ref", next}}}}};
    }
    // The last link accepts nothing, so no anyOf can stop early at a matching first branch and
    // both have to be tried at every level.
    defs["a40"] = false;
    auto v = Validator::compile(json::object{{"$defs", defs}, {"$ref", "#/$defs/a0"}});
    // Compiling has to succeed: the schema is well formed, and the limit on steps belongs to
    // validation.
    ASSERT_TRUE(v) << v.error();
    auto f = v->validate(json::value(1));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->message, "value needs too many steps to check against the schema");
}

// Cases of 2020-12 with the verdicts of another implementation (schema2020/verdicts.py).
TEST(Schema, Draft2020Corpus) {
    auto corpus = json::parse(read(NORVO_SCHEMA_CORPUS));
    std::size_t n = 0;
    for (auto const& c : corpus.as_array()) {
        auto const& o = c.as_object();
        auto v = Validator::compile(o.at("schema"));
        // An entry with this key is about the schema alone and must fail to compile. The key's
        // presence decides, its value is not read, and such an entry needs no "data" or "valid".
        if (o.contains("schema_valid")) {
            EXPECT_FALSE(v) << json::serialize(o.at("schema"));
            ++n;
            continue;
        }
        ASSERT_TRUE(v) << json::serialize(o.at("schema")) << ": " << v.error();
        bool valid = !v->validate(o.at("data")).has_value();
        EXPECT_EQ(valid, o.at("valid").as_bool())
            << json::serialize(o.at("schema")) << " with " << json::serialize(o.at("data"));
        ++n;
    }
    // A floor on the entries handled, both kinds included, so that a truncated corpus does not
    // pass unnoticed.
    EXPECT_GT(n, 160u);
}

}  // namespace
}  // namespace norvo_local_tool::schema
