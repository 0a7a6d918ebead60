#include "local-tool/schema.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "local-tool/tool.hpp"

namespace norvo_local_tool::schema {
namespace {

namespace json = boost::json;

std::string verdict(std::string const& schema, std::string const& instance) {
    auto v = Validator::compile(json::parse(schema));
    if (!v) {
        return "compile: " + v.error();
    }
    auto f = v->validate(json::parse(instance));
    return f ? f->pointer + ": " + f->message : "ok";
}

TEST(Schema, FirstFailureWithItsPlace) {
    struct Case {
        char const* schema;
        char const* instance;
        char const* want;
    };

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
         R"(compile: $ref "other.json#" points outside the schema; only "#..." is allowed)"},
        {R"({"$ref":"#/nowhere"})", "1",
         R"(compile: $ref "#/nowhere" does not resolve inside the schema)"},
        {R"({"$schema":"http://json-schema.org/draft-04/schema#"})", "1",
         R"(compile: unsupported $schema "http://json-schema.org/draft-04/schema#")"},
        {R"({"$schema":"http://json-schema.org/draft-07/schema#","items":[{"type":"string"}],"additionalItems":false})",
         R"(["a",1])", "/1: value is not allowed here"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(verdict(c.schema, c.instance), c.want) << c.schema << " with " << c.instance;
    }
}

std::string read(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The draft-07 part of the official test suite, as the set-up installs it. A schema reaching
// outside itself is refused by rule, so those groups must fail to compile.
TEST(Schema, OfficialDraft7Suite) {
    std::filesystem::path const dir = "/usr/share/json-schema-test-suite/tests/draft7";
    if (!std::filesystem::exists(dir)) {
        GTEST_SKIP() << "json-schema-test-suite is not installed";
    }
    std::size_t passed = 0;
    std::size_t refused = 0;
    for (auto const& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".json") {
            continue;
        }
        auto groups = json::parse(read(entry.path()));
        for (auto const& group : groups.as_array()) {
            auto const& g = group.as_object();
            auto v = Validator::compile(g.at("schema"), Dialect::draft7);
            if (tool::outside_ref(g.at("schema"))) {
                EXPECT_FALSE(v) << entry.path();
                ++refused;
                continue;
            }
            for (auto const& test : g.at("tests").as_array()) {
                auto const& t = test.as_object();
                std::string where = entry.path().filename().string() + ": " +
                                    std::string(g.at("description").as_string()) + " / " +
                                    std::string(t.at("description").as_string());
                if (!v) {
                    ADD_FAILURE() << where << ": " << v.error();
                    continue;
                }
                bool valid = !v->validate(t.at("data")).has_value();
                EXPECT_EQ(valid, t.at("valid").as_bool()) << where;
                passed += valid == t.at("valid").as_bool() ? 1 : 0;
            }
        }
    }
    EXPECT_GT(passed, 400u);
    EXPECT_LT(refused, 20u);
}

// Cases of 2020-12 with the verdicts of another implementation (schema2020/verdicts.py).
TEST(Schema, Draft2020Corpus) {
    auto corpus = json::parse(read(NORVO_SCHEMA_CORPUS));
    std::size_t n = 0;
    for (auto const& c : corpus.as_array()) {
        auto const& o = c.as_object();
        auto v = Validator::compile(o.at("schema"));
        ASSERT_TRUE(v) << json::serialize(o.at("schema")) << ": " << v.error();
        bool valid = !v->validate(o.at("data")).has_value();
        EXPECT_EQ(valid, o.at("valid").as_bool())
            << json::serialize(o.at("schema")) << " with " << json::serialize(o.at("data"));
        ++n;
    }
    EXPECT_GT(n, 40u);
}

}  // namespace
}  // namespace norvo_local_tool::schema
