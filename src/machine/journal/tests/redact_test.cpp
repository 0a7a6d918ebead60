#include "machine/journal/redact.hpp"

#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "machine/journal/sorted_json.hpp"

namespace norvo_machine::journal {
namespace {

std::string record(std::string_view text) { return compact(hidden(text)); }

TEST(Hidden, CountsCharactersAndHashesTheUtf8Bytes) {
    EXPECT_EQ(
        record("abc"),
        R"({"len":3,"redacted":true,"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");
    EXPECT_EQ(hidden("\xc3\xa9\xc3\xa9\xc3\xa9").at("len").as_uint64(), 3u);
}

TEST(Redact, KeepsTheToolsListedKeysAndHidesTheRest) {
    struct Case {
        char const* name;
        char const* tool;
        char const* args;
        std::string expected;
    };

    Case const cases[] = {
        {"fs_write keeps its path and hides the content itself", "fs_write",
         R"({"content":"hello","path":"/a","mkdirs":true,"create_only":false,"encoding":"utf8","expect_sha256":null})",
         R"({"content":)" + record("hello") +
             R"(,"create_only":false,"encoding":"utf8","expect_sha256":null,"mkdirs":true,"path":"/a"})"},
        {"a number not kept is hidden as its JSON text", "text_type",
         R"({"text":42,"submit":true})", R"({"submit":true,"text":)" + record("42") + "}"},
        {"null stays null kept or not", "text_type", R"({"text":null,"method":null})",
         R"({"method":null,"text":null})"},
        {"exec_run keeps only the names of its environment", "exec_run",
         R"({"command":"ls","env":{"ZED":"secret","ABC":"x"}})",
         R"({"command":"ls","env":{"names":["ABC","ZED"]}})"},
        {"exec_run's environment as a string is hidden with its quotes", "exec_run",
         R"({"env":"A=1"})", R"({"env":)" + record("\"A=1\"") + "}"},
        {"an unknown tool keeps every key but hides every value", "capability_call",
         R"({"b":[1,{"y":1,"x":2}],"a":"s"})",
         R"({"a":)" + record("s") + R"(,"b":)" + record(R"([1,{"x":2,"y":1}])") + "}"},
        {"text that is not JSON is one record over the raw text", "fs_read",
         "\xc3\xa9\xc3\xa9\xc3\xa9", record("\xc3\xa9\xc3\xa9\xc3\xa9")},
        {"an array is one record over the raw text", "fs_read", "[1, 2]", record("[1, 2]")},
        {"upload arguments are not measured", "fs_upload_chunk", R"({"data":"AAAA"})",
         R"({"redacted":true})"},
        {"a kept nested value stays whole", "pointer_drag", R"({"path":[{"x":1,"y":2}]})",
         R"({"path":[{"x":1,"y":2}]})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compact(redact(c.tool, c.args)), c.expected);
        EXPECT_EQ(redact_text(c.tool, c.args), c.expected);
        // The caller's own parse gives the same record.
        if (auto parsed = norvo_json::parse(c.args)) {
            EXPECT_EQ(redact_text(c.tool, c.args, &*parsed), c.expected);
        }
    }
}

TEST(Redact, StoresAnObjectOfExactlyTheCapAndReplacesOneByteMore) {
    // {"path":"..."} is 11 bytes around the path.
    std::string at_cap = R"({"path":")" + std::string(16384 - 11, 'p') + R"("})";
    auto kept = redact("fs_read", at_cap);
    EXPECT_EQ(compact(kept), at_cap);

    std::string over = R"({"path":")" + std::string(16385 - 11, 'p') + R"("})";
    auto replaced = redact("fs_read", over);
    auto expected = hidden(over).as_object();
    expected["over_cap"] = true;
    EXPECT_EQ(compact(replaced), compact(boost::json::value(expected)));
    EXPECT_EQ(compact(replaced).find(R"({"len":16385,"over_cap":true,"redacted":true,)"), 0u);
    EXPECT_EQ(redact_text("fs_read", at_cap), at_cap);
    EXPECT_EQ(redact_text("fs_read", over), compact(replaced));
}

}  // namespace
}  // namespace norvo_machine::journal
