#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "json/writer.hpp"
#include "tools/tool_spec.hpp"

namespace {

using norvo_tools::Spec;
using norvo_wire::Risk;

std::string catalogue_text() {
    std::string out;
    norvo_json::Writer w(out, norvo_json::Style::pretty);
    w.begin_array();
    for (auto const& s : norvo_tools::all()) {
        w.value(norvo_tools::spec_json(s));
    }
    w.end_array();
    out += '\n';
    return out;
}

std::string compact(boost::json::value const& v) {
    std::string out;
    norvo_json::Writer w(out);
    w.value(v);
    return out;
}

Spec must_find(std::string_view name) {
    auto s = norvo_tools::find(name);
    EXPECT_TRUE(s) << name;
    return s ? *s : Spec{};
}

TEST(Catalogue, MatchesTheReviewedGoldenFileByteForByte) {
    std::ifstream in(NORVO_TOOLS_GOLDEN, std::ios::binary);
    std::stringstream golden;
    golden << in.rdbuf();
    std::string actual = catalogue_text();
    if (golden.str() != actual) {
        std::string path = ::testing::TempDir() + "catalogue.actual.json";
        std::ofstream(path, std::ios::binary) << actual;
        ADD_FAILURE() << "the catalogue differs from " << NORVO_TOOLS_GOLDEN << "; it is in "
                      << path;
    }
}

TEST(Catalogue, ListsFortyTwoUniqueToolsFromSysInfoToStageShow) {
    auto specs = norvo_tools::all();
    ASSERT_EQ(specs.size(), 42u);
    EXPECT_EQ(specs.front().name, "sys_info");
    EXPECT_EQ(specs.back().name, "stage_show");
    std::set<std::string> names;
    std::size_t flagged = 0;
    for (auto const& s : specs) {
        names.insert(s.name);
        flagged += s.flag ? 1 : 0;
        EXPECT_NE(s.risk, Risk::Network);
        EXPECT_NE(s.risk, Risk::Http);
        EXPECT_EQ(s.input_schema.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
    }
    EXPECT_EQ(names.size(), 42u);
    EXPECT_EQ(flagged, 14u);
}

TEST(Catalogue, PinsSchemaTextsExactly) {
    struct Case {
        std::string_view tool;
        bool input;
        std::vector<std::string_view> path;
        std::string_view json;
    };

    Case const cases[] = {
        {"sys_info",
         true,
         {},
         R"({"$schema":"https://json-schema.org/draft/2020-12/schema","description":"No arguments.","title":"SysInfo","type":"object"})"},
        {"fs_write",
         true,
         {"properties", "encoding"},
         R"({"anyOf":[{"$ref":"#/$defs/Encoding"},{"type":"null"}],"default":null,"description":"How `data` is written: `utf8` (default) or `base64`."})"},
        {"fs_write", true, {"$defs", "Encoding"}, R"({"enum":["utf8","base64"],"type":"string"})"},
        {"fs_read", true, {"required"}, R"(["path"])"},
        {"fs_read",
         true,
         {"properties", "offset"},
         R"({"default":null,"description":"Start at this byte (default 0).","format":"uint64","minimum":0,"type":["integer","null"]})"},
        {"sys_metrics",
         true,
         {},
         R"({"$schema":"https://json-schema.org/draft/2020-12/schema","additionalProperties":false,"description":"One bounded read; no persistent sampling or caller-selected paths.","title":"SysMetrics","type":"object"})"},
        {"exec_run", true, {"properties", "env", "default"}, "{}"},
        {"task_start",
         true,
         {"properties", "cols"},
         R"({"default":null,"description":"Terminal width (default 120).","format":"uint16","maximum":65535,"minimum":0,"type":["integer","null"]})"},
        {"disk_usage",
         true,
         {"properties", "targets"},
         R"({"description":"`agent:<id>` for one agent's own files (`agent:claude-code`), `cache:<id>` for a developer\ncache no agent owns (`cache:cargo`, `cache:npm`, `cache:pnpm`), `worktrees:<id>` for the git\nworktrees an agent left in its projects (`worktrees:claude-code`). Absent: every one known.","items":{"type":"string"},"type":["array","null"]})"},
        {"ui_wait",
         true,
         {"$defs", "WaitFor"},
         R"({"oneOf":[{"enum":["element_gone","text_gone"],"type":"string"},{"const":"element_appears","description":"An element whose name or value contains `value` is there.","type":"string"},{"const":"text_appears","description":"The text `value` is in the tree.","type":"string"},{"const":"window_appears","description":"A window of an app whose name contains `value` is on screen.","type":"string"},{"const":"screen_stable","description":"The screen stopped changing.","type":"string"}]})"},
        {"pointer_click",
         true,
         {"description"},
         R"("Where a pointer action lands: an element from `ui_snapshot`, or image pixels.")"},
        {"pointer_click",
         true,
         {"properties", "button"},
         R"({"$ref":"#/$defs/Button","default":"left"})"},
        {"agent_list",
         false,
         {"$defs", "AgentRow", "properties", "sign_in"},
         R"({"$ref":"#/$defs/SignIn","default":"unknown","description":"Its sign-in as the last run of it showed."})"},
        {"stage_show",
         true,
         {"properties", "options"},
         R"({"description":"The answers the person can pick, 2 to 4, shown as buttons in this order. Needs `question`.","items":{"$ref":"#/$defs/StageOption"},"type":["array","null"]})"},
        {"stage_show", false, {"required"}, R"(["outcome"])"},
        {"fs_upload_begin",
         false,
         {"properties", "receipt"},
         R"({"anyOf":[{"$ref":"#/$defs/FsWriteOut"},{"type":"null"}],"description":"Present only after verified publication."})"},
        {"sys_info",
         false,
         {"required"},
         R"(["hostname","os","arch","cpus","memory_total","memory_available","uptime","disks"])"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.tool));
        auto s = must_find(c.tool);
        boost::json::value const* v = c.input ? &s.input_schema : &s.output_schema;
        for (auto key : c.path) {
            ASSERT_TRUE(v->is_object() && v->as_object().contains(key)) << key;
            v = &v->as_object().at(key);
        }
        EXPECT_EQ(compact(*v), c.json);
    }
}

TEST(Catalogue, SharedOutputRecordsHaveEqualSchemas) {
    auto specs = norvo_tools::all();
    auto output = [&](std::string_view name) {
        for (auto const& s : specs) {
            if (s.name == name) {
                return s.output_schema;
            }
        }
        return boost::json::value();
    };
    for (auto name :
         {"fs_upload_chunk", "fs_upload_status", "fs_upload_commit", "fs_upload_abort"}) {
        EXPECT_EQ(output(name), output("fs_upload_begin")) << name;
    }
    EXPECT_EQ(output("fs_upload_begin").at("title"), "FsUploadOut");
    for (auto name : {"ui_act", "pointer_click", "pointer_move", "pointer_drag", "pointer_scroll",
                      "key_press", "text_type"}) {
        EXPECT_EQ(output(name), output("app_open")) << name;
    }
    EXPECT_EQ(output("app_open").at("title"), "InputOut");
}

TEST(Catalogue, FindAndRiskOfCompareNamesExactly) {
    EXPECT_FALSE(norvo_tools::find("capability_call"));
    EXPECT_EQ(norvo_tools::risk_of("capability_call"), Risk::Capability);
    for (auto name : {"FS_READ", "fs_read ", "backup", ""}) {
        EXPECT_FALSE(norvo_tools::find(name)) << name;
        EXPECT_FALSE(norvo_tools::risk_of(name)) << name;
    }
    EXPECT_EQ(norvo_tools::risk_of("fs_read"), Risk::Read);
    EXPECT_EQ(norvo_tools::risk_of("disk_clean"), Risk::Destructive);
    EXPECT_EQ(norvo_tools::risk_of("stage_show"), Risk::Control);
    auto read = must_find("fs_read");
    EXPECT_EQ(read.input_schema.at("title"), "FsRead");
    EXPECT_EQ(read.output_schema.at("title"), "FsReadOut");
    // find builds one description; it must equal the same entry of the whole list.
    EXPECT_EQ(read, norvo_tools::all()[3]);
}

TEST(Catalogue, RiskOfGivesEveryToolTheClassOfItsDescription) {
    for (auto const& spec : norvo_tools::all()) {
        EXPECT_EQ(norvo_tools::risk_of(spec.name), spec.risk) << spec.name;
    }
}

TEST(Catalogue, FactsAreTheWholeListsNamesVersionsAndClassesInItsOrder) {
    auto const specs = norvo_tools::all();
    auto const facts = norvo_tools::facts();
    ASSERT_EQ(facts.size(), specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        EXPECT_EQ(facts[i].name, specs[i].name) << i;
        EXPECT_EQ(facts[i].version, specs[i].version) << specs[i].name;
        EXPECT_EQ(facts[i].risk, specs[i].risk) << specs[i].name;
        EXPECT_EQ(facts[i].title, specs[i].title) << specs[i].name;
        EXPECT_EQ(facts[i].timeout_secs, specs[i].timeout_secs) << specs[i].name;
        EXPECT_EQ(facts[i].flag, specs[i].flag) << specs[i].name;
    }
}

}  // namespace
