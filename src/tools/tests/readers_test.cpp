#include <functional>
#include <gtest/gtest.h>

#include "tools/agent.hpp"
#include "tools/computer.hpp"
#include "tools/defs.hpp"
#include "tools/disk.hpp"
#include "tools/file_upload.hpp"
#include "tools/metrics.hpp"
#include "tools/read_args.hpp"
#include "tools/stage.hpp"

namespace {

using namespace norvo_tools;

// One argument text and either the record's JSON form as written back, or the exact message.
struct Case {
    std::string_view args;
    std::string_view expect;  // the record written back, or the failure message
    bool ok;
};

Case accepts(std::string_view args, std::string_view written) { return {args, written, true}; }

Case refuses(std::string_view args, std::string_view message) { return {args, message, false}; }

std::string compact(boost::json::value const& v) {
    std::string out;
    norvo_json::Writer w(out);
    w.value(v);
    return out;
}

template <class R>
void run(std::vector<Case> const& cases) {
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.args));
        auto r = read_args<R>(c.args);
        if (c.ok) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(compact(to_value(*r)), c.expect);
        } else {
            ASSERT_FALSE(r) << compact(to_value(*r));
            EXPECT_EQ(r.error().message(), c.expect);
        }
    }
}

TEST(Readers, FileRecords) {
    run<defs::FsRead>({
        refuses("{}", "missing field `path` at line 1 column 2"),
        refuses(R"({"path":1})", "invalid type: integer `1`, expected a string at line 1 column 9"),
        accepts(R"({"path":"a"})", R"({"max_bytes":null,"offset":null,"path":"a"})"),
        accepts(R"({"path":"a","offset":null,"max_bytes":null,"x":[1]})",
                R"({"max_bytes":null,"offset":null,"path":"a"})"),
        accepts(R"(["a",10])", R"({"max_bytes":null,"offset":10,"path":"a"})"),
        refuses("[]",
                "invalid length 0, expected struct FsRead with 3 elements at line 1 column 2"),
        refuses(R"("a")", R"(invalid type: string "a", expected struct FsRead at line 1 column 3)"),
        refuses("null", "invalid type: unit value, expected struct FsRead at line 1 column 4"),
        refuses(R"(["a",1,2,3])", "trailing characters at line 1 column 10"),
        refuses(R"({"path":"a","offset":-1})",
                "invalid value: integer `-1`, expected u64 at line 1 column 23"),
        refuses("{\"path\":\"a\",\n \"offset\":1.5}",
                "invalid type: floating point `1.5`, expected u64 at line 2 column 13"),
        refuses(R"({"path":"a","path":"b"})", "duplicate field `path` at line 1 column 18"),
        refuses(R"({"path":"a",)", "EOF while parsing an object at line 1 column 12"),
    });
    run<defs::FsList>({
        refuses(R"({"path":"a","hidden":null})",
                "invalid type: unit value, expected a boolean at line 1 column 25"),
        accepts(R"({"path":"a","limit":null})", R"({"hidden":false,"limit":null,"path":"a"})"),
        refuses(R"({"path":"a","limit":4294967296})",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 30"),
        accepts(R"({"path":"a","limit":6000})", R"({"hidden":false,"limit":6000,"path":"a"})"),
    });
    run<defs::FsWrite>({
        refuses(R"({"path":"a","data":"","encoding":"UTF8"})",
                "unknown variant `UTF8`, expected `utf8` or `base64` at line 1 column 39"),
        accepts(
            R"({"path":"a","data":"x","encoding":{"base64":null}})",
            R"({"create_only":false,"data":"x","encoding":"base64","expect_sha256":null,"mkdirs":false,"path":"a"})"),
        accepts(
            R"({"path":"a","data":"x","encoding":null})",
            R"({"create_only":false,"data":"x","encoding":null,"expect_sha256":null,"mkdirs":false,"path":"a"})"),
        refuses(R"({"path":"a","data":"x","encoding":1})",
                "invalid type: integer `1`, expected variant identifier at line 1 column 35"),
    });
    run<defs::FsEdit>({
        refuses(R"({"path":"a","old":"b"})", "missing field `new` at line 1 column 22"),
    });
}

TEST(Readers, UploadRecords) {
    run<file_upload::FsUploadBegin>({
        accepts(R"({"transfer":"t","path":"p","size":1,"sha256":"s"})",
                R"({"mkdirs":false,"path":"p","sha256":"s","size":1,"transfer":"t"})"),
        refuses(R"({"transfer":"t","path":"p","size":1})",
                "missing field `sha256` at line 1 column 36"),
    });
    run<file_upload::FsUploadAbort>({
        refuses(
            "[]",
            "invalid length 0, expected struct FsUploadAbort with 1 element at line 1 column 2"),
        accepts(R"(["t"])", R"({"transfer":"t"})"),
        refuses(R"(["t","u"])", "trailing characters at line 1 column 6"),
    });
    run<file_upload::FsUploadChunk>({
        refuses(R"({"transfer":"t","offset":-1,"data":"!","sha256":"s"})",
                "invalid value: integer `-1`, expected u64 at line 1 column 27"),
        accepts(R"({"transfer":"t","offset":0,"data":"!","sha256":"s"})",
                R"({"data":"!","offset":0,"sha256":"s","transfer":"t"})"),
    });
    EXPECT_TRUE(file_upload::is_tool("fs_upload_chunk"));
    EXPECT_FALSE(file_upload::is_tool("FS_UPLOAD_CHUNK"));
    EXPECT_FALSE(file_upload::is_tool("fs_upload_chunk "));
    EXPECT_FALSE(file_upload::is_tool("fs_upload"));
}

TEST(Readers, CommandProcessAndTaskRecords) {
    run<defs::ExecRun>({
        accepts(
            "",
            R"({"argv":null,"command":null,"cwd":null,"env":{},"stdin":null,"timeout_secs":null})"),
        refuses(R"({"env":null})", "invalid type: unit value, expected a map at line 1 column 11"),
        refuses(R"({"env":{"A":1}})",
                "invalid type: integer `1`, expected a string at line 1 column 13"),
        accepts(
            R"({"env":{"B":"2","A":"1"}})",
            R"({"argv":null,"command":null,"cwd":null,"env":{"A":"1","B":"2"},"stdin":null,"timeout_secs":null})"),
    });
    run<defs::ProcKill>({
        refuses("{}", "missing field `pid` at line 1 column 2"),
        accepts(R"({"pid":7,"signal":null})", R"({"pid":7,"signal":null,"wait_secs":null})"),
        refuses(R"({"pid":7,"signal":"TERM"})",
                "unknown variant `TERM`, expected one of `term`, `int`, `hup`, `kill` at line 1 "
                "column 24"),
        accepts(R"({"pid":7,"signal":"int"})", R"({"pid":7,"signal":"int","wait_secs":null})"),
    });
    run<defs::TaskStart>({
        refuses(R"({"cols":70000})",
                "invalid value: integer `70000`, expected u16 at line 1 column 13"),
        accepts(R"({"cols":0})", R"({"argv":null,"cols":0,"command":null,"cwd":null,"rows":null})"),
    });
    run<defs::TaskStop>({
        accepts("[5]", R"({"task":5})"),
        accepts(R"({"task":5,"other":true})", R"({"task":5})"),
        refuses("[]",
                "invalid length 0, expected struct TaskStop with 1 element at line 1 column 2"),
    });
}

TEST(Readers, HostJournalAndDiskRecords) {
    run<defs::SysInfo>({
        accepts("  ", "{}"),
        accepts(R"({"verbose":true})", "{}"),
        accepts("[]", "{}"),
        refuses("[1]", "trailing characters at line 1 column 2"),
        refuses("7", "invalid type: integer `7`, expected struct SysInfo at line 1 column 1"),
    });
    run<metrics::SysMetrics>({
        accepts("", "{}"),
        refuses(R"({"verbose":true})",
                "unknown field `verbose`, there are no fields at line 1 column 10"),
    });
    run<defs::JournalSearch>({
        accepts(
            R"({"kind":null,"limit":null,"tool":""})",
            R"({"author":null,"kind":null,"limit":null,"since":null,"task":null,"text":null,"tool":"","until":null})"),
        refuses(R"({"kind":"Task"})",
                "unknown variant `Task`, expected `call` or `task` at line 1 column 14"),
    });
    run<disk::DiskUsage>({
        accepts(R"({"targets":null})", R"({"older_than_days":null,"targets":null})"),
        refuses(R"({"targets":[1]})",
                "invalid type: integer `1`, expected a string at line 1 column 13"),
        refuses(R"({"older_than_days":1.5})",
                "invalid type: floating point `1.5`, expected u32 at line 1 column 22"),
    });
    run<disk::DiskClean>({
        refuses(R"({"dry_run":null})",
                "invalid type: unit value, expected a boolean at line 1 column 15"),
        accepts("{}", R"({"dry_run":false,"older_than_days":null,"targets":null})"),
    });
}

TEST(Readers, AgentAndStageRecords) {
    run<agent::AgentPrompt>({
        refuses("{}", "missing field `prompt` at line 1 column 2"),
        accepts(
            R"({"prompt":"p","tier":null})",
            R"({"agent":null,"cwd":null,"prompt":"p","session":null,"tier":null,"wait_secs":null})"),
        refuses(R"(["a"])",
                "invalid length 1, expected struct AgentPrompt with 6 elements at line 1 column 5"),
        refuses(R"({"prompt":"p","tier":"full"})",
                "unknown variant `full`, expected `text_only` or `read_only` at line 1 column 27"),
    });
    run<agent::AgentCancel>({
        refuses(R"({"task":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"),
    });
    run<stage::StageShow>({
        accepts("[]", R"({"options":null,"question":null,"text":null})"),
        refuses(R"({"question":"q","options":[{"id":"a"}]})",
                "missing field `label` at line 1 column 37"),
        refuses(
            R"({"options":[["a"]]})",
            "invalid length 1, expected struct StageOption with 2 elements at line 1 column 17"),
        refuses(R"({"options":[7]})",
                "invalid type: integer `7`, expected struct StageOption at line 1 column 13"),
        refuses(R"({"options":"a"})",
                R"(invalid type: string "a", expected a sequence at line 1 column 14)"),
        accepts(
            R"({"question":"q","options":[["a","A"],{"id":"b","label":"B"}]})",
            R"({"options":[{"id":"a","label":"A"},{"id":"b","label":"B"}],"question":"q","text":null})"),
    });
}

TEST(Readers, ComputerRecords) {
    run<computer::ScreenCapture>({
        accepts("{}",
                R"({"cursor":false,"display":null,"max_edge":null,"region":null,"window":null})"),
        refuses(R"({"cursor":null})",
                "invalid type: unit value, expected a boolean at line 1 column 14"),
        refuses(R"({"region":{"x":0,"y":0,"w":10}})", "missing field `h` at line 1 column 30"),
        accepts(
            R"({"region":{"x":-5,"y":0,"w":1,"h":1}})",
            R"({"cursor":false,"display":null,"max_edge":null,"region":{"h":1,"w":1,"x":-5,"y":0},"window":null})"),
        refuses(R"({"region":{"x":0,"y":0,"w":-1,"h":1}})",
                "invalid value: integer `-1`, expected u32 at line 1 column 29"),
    });
    run<computer::UiWait>({
        refuses("{}", "missing field `until` at line 1 column 2"),
        accepts(R"(["screen_stable"])",
                R"({"timeout_ms":null,"until":"screen_stable","value":null})"),
        refuses("[]",
                "invalid length 0, expected struct UiWait with 3 elements at line 1 column 2"),
        refuses(
            R"({"until":"soon"})",
            "unknown variant `soon`, expected one of `element_appears`, `element_gone`, "
            "`text_appears`, `text_gone`, `window_appears`, `screen_stable` at line 1 column 15"),
    });
    run<computer::PointerClick>({
        accepts(
            R"({"x":10,"y":20})",
            R"({"button":"left","count":null,"display":null,"element":null,"hold_ms":null,"modifiers":[],"observe":"none","x":10,"y":20})"),
        accepts(
            R"({"element":null,"x":3,"y":4,"other":{}})",
            R"({"button":"left","count":null,"display":null,"element":null,"hold_ms":null,"modifiers":[],"observe":"none","x":3,"y":4})"),
        refuses(R"({"x":2147483648})",
                "invalid value: integer `2147483648`, expected i32 at line 1 column 16"),
        refuses(R"({"x":1.5,"observe":"all"})",
                "unknown variant `all`, expected one of `none`, `ui`, `image` at line 1 column 24"),
        refuses(R"({"count":256})",
                "invalid value: integer `256`, expected u8 at line 1 column 12"),
        refuses(R"({"modifiers":null})",
                "invalid type: unit value, expected a sequence at line 1 column 17"),
        refuses(R"({"modifiers":["command"]})",
                "unknown variant `command`, expected one of `shift`, `ctrl`, `alt`, `meta` at line "
                "1 column 23"),
        refuses(R"({"button":null})",
                "invalid type: unit value, expected variant identifier at line 1 column 14"),
        refuses("[]", "invalid type: sequence, expected struct PointerClick at line 1 column 2"),
    });
    run<computer::PointerDrag>({
        refuses(R"({"path":[[3,4,5]]})", "trailing characters at line 1 column 15"),
        refuses(R"({"path":[[3]]})",
                "invalid length 1, expected struct Point with 2 elements at line 1 column 12"),
        accepts(
            R"({"path":[[3,4],{"x":5,"y":6}],"duration_ms":60000})",
            R"({"button":"left","display":null,"duration_ms":60000,"from_element":null,"modifiers":[],"observe":"none","path":[{"x":3,"y":4},{"x":5,"y":6}],"to_element":null})"),
    });
    run<computer::UiAct>({
        refuses("", "missing field `element` at line 1 column 2"),
        refuses(R"(["e"])",
                "invalid length 1, expected struct UiAct with 4 elements at line 1 column 5"),
        accepts(R"(["e","invoke"])",
                R"({"action":"invoke","element":"e","observe":"none","value":null})"),
        refuses(R"({"element":"e","action":"Invoke"})",
                "unknown variant `Invoke`, expected one of `invoke`, `set_value`, `focus`, "
                "`toggle`, `expand`, `collapse`, `select_text` at line 1 column 32"),
    });
    run<computer::AppOpen>({
        refuses(R"({"background":null})",
                "invalid type: unit value, expected a boolean at line 1 column 18"),
        accepts("{}", R"({"app":null,"background":true,"observe":"none","path":null})"),
    });
    run<computer::ControlRelease>({accepts("", "{}"), accepts(R"({"a":1})", "{}")});
}

TEST(Readers, OutputRecordsLeaveOutOnlyWhatTheirRulesSay) {
    EXPECT_EQ(compact(to_value(agent::AgentPromptOut{.task = 1, .agent = "a"})),
              R"({"agent":"a","state":"running","task":1,"tier":"text_only"})");
    EXPECT_EQ(
        compact(to_value(disk::DiskItem{.path = "p", .disk_class = disk::DiskClass::user_data})),
        R"({"bytes":0,"class":"user-data","cleanable_bytes":0,"cleanable_files":0,"files":0,"path":"p"})");
    EXPECT_EQ(
        compact(to_value(defs::ExecRunOut{.signal = 9})),
        R"({"cancelled":false,"duration_ms":0,"exit_code":null,"signal":9,"stderr":"","stderr_file":null,"stdout":"","stdout_file":null,"timed_out":false,"truncated":false})");
    EXPECT_EQ(
        compact(to_value(computer::InputOut{.audit_id = "x"})),
        R"({"audit_id":"x","dispatched":false,"foreground_changed":false,"observation":null,"settled_ms":0})");
    file_upload::FsUploadOut upload{.transfer = "t"};
    EXPECT_FALSE(to_value(upload).as_object().contains("receipt"));
    upload.receipt = defs::FsWriteOut{.path = "/p", .size = 1, .sha256 = "s", .created = true};
    EXPECT_EQ(compact(to_value(upload).at("receipt")),
              R"({"created":true,"path":"/p","sha256":"s","size":1})");
    computer::DisplayInfo display{.scale = std::numeric_limits<double>::infinity()};
    EXPECT_EQ(
        compact(to_value(display)),
        R"({"height":0,"id":0,"name":null,"primary":false,"scale":null,"width":0,"x":0,"y":0})");
}

TEST(Readers, StageCheckAppliesItsRulesInOrder) {
    auto opt = [](std::string id, std::string label) {
        return stage::StageOption{std::move(id), std::move(label)};
    };
    using Options = std::vector<stage::StageOption>;

    struct CheckCase {
        stage::StageShow show;
        std::string_view refusal;  // empty: passes
    };

    std::string long_text;
    for (int i = 0; i < 160; ++i) {
        long_text += "é";
    }
    CheckCase const cases[] = {
        {{}, ""},
        {{.text = long_text}, ""},
        {{.text = long_text + "a"}, "`text` is at most 160 characters"},
        {{.question = "q"}, "`question` and `options` come together"},
        {{.options = Options{opt("a", "A"), opt("b", "B")}},
         "`question` and `options` come together"},
        {{.question = "q", .options = Options{}}, "`options` has 2 to 4 entries"},
        {{.question = "   "}, "`question` and `options` come together"},
        {{.question = "   ", .options = Options{opt("a", "A"), opt("b", "B")}},
         "`question` is empty"},
        {{.question = std::string(121, 'q')}, "`question` is at most 120 characters"},
        {{.question = "q", .options = Options{opt("a", "A"), opt("B", "B")}},
         "option 1: `id` is 1 to 32 of a-z, 0-9, _ and -"},
        {{.question = "q", .options = Options{opt(std::string(32, 'a'), "A"), opt("b", "B")}}, ""},
        {{.question = "q", .options = Options{opt(std::string(33, 'a'), "A"), opt("b", "B")}},
         "option 0: `id` is 1 to 32 of a-z, 0-9, _ and -"},
        {{.question = "q", .options = Options{opt("a", "A"), opt("a", "B")}},
         "option 1: `id` a appears twice"},
        {{.question = "q", .options = Options{opt("a", "A"), opt("a", "  ")}},
         "option 1: `label` is 1 to 40 characters"},
        {{.question = "q", .options = Options{opt("a", std::string(41, 'x')), opt("b", "B")}},
         "option 0: `label` is 1 to 40 characters"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto r = cases[i].show.check();
        if (cases[i].refusal.empty()) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, ErrorCode::bad_args);
            EXPECT_EQ(r.error().message, cases[i].refusal);
        }
    }
}

}  // namespace
