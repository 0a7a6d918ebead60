/*
 * Pins the JSON form of the link's envelopes in both directions. Tables of texts feed
 * parameterised tests: golden texts must come back byte for byte, variants must come back in the
 * writer's own form, and refusals must fail with a given piece of error text. Further tests hold
 * the direct routes for calls and call results to what the tree reader and the JSON writer give,
 * and reuse the tables as input. The remaining tests cover the message size limit, memory
 * ownership after parsing, and debug text.
 */
#include "wire/envelope.hpp"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "json/parse.hpp"
#include "wire/detail/plain_call.hpp"

namespace norvo_wire {
namespace {

// A plan as the plan writer writes it: every key, absent values as null.
constexpr std::string_view plan_json =
    R"({"id":"pro","name":"Pro","enforced":true,"computers":{"used":2,"allowed":3,"over":false},)"
    R"("calls_per_minute":60,"refused_last_hour":null,"near":["computers"],)"
    R"("next":{"kind":"prices","url":"https://example.test/prices"},)"
    R"("account":{"email":"ana@example.test","url":"https://example.test/account"}})";

// Joins the plan with the text around it, since a constexpr view cannot be glued to string
// literals by writing them side by side. The first part must end where a value belongs: the `plan`
// case passes a text that ends in `"plan":` and then one closing brace.
std::string with_plan(std::string_view before, std::string_view after) {
    return std::string(before) + std::string(plan_json) + std::string(after);
}

// One text in exactly the form the writer gives it. GoldenTest decodes it, runs `check` if there
// is one, and expects the same bytes back, so key order, spacing and left-out defaults all matter.
struct Golden {
    // Becomes the last part of the test's name, so it must be unique in its table and made of
    // letters, digits and underscores.
    std::string name;
    std::string text;
    // Checks on the decoded envelope beyond the round trip, where a reader and a writer that
    // agree with each other could still both be wrong.
    std::function<void(Envelope const&)> check = nullptr;
};

// GoogleTest finds this function through the argument's namespace and prints the case's name in
// place of a dump of the object's bytes.
void PrintTo(Golden const& c, std::ostream* os) { *os << c.name; }

// Builds the table anew on each call, for the parameterised test, the coverage test and the
// comparison of the readers. A new kind needs an entry here, or CoversEveryKind fails.
std::vector<Golden> golden_cases() {
    return {
        {"hello_full",
         R"({"v":1,"epoch":0,"t":"hello","machine":"bWFjaGluZQ","name":"studio","os":"macos",)"
         R"("arch":"x86_64","program":"0.1.25","features":["resource_snapshot_v1",)"
         R"("link_streams_v1"],"tools":[{"name":"fs_read","version":"1","origin":"builtin"},)"
         R"({"name":"deploy","version":"0.1.25","origin":"capability","capability":)"
         R"({"description":"Deploy the site","risk":"exec","input":{"type":"object"},)"
         R"("timeout_secs":60,"hash":"ab12","state":"ready"}}],"box_key":"Ym94",)"
         R"("box_sig":"c2ln","commit":"0123456789ab","dirty":true,"unpaired_risks":["read",)"
         R"("write"],"metrics":true,"install_code":"X1","kind":"laptop","exposures":)"
         R"([{"name":"web","port":8080,"public":true},{"name":"api","port":3000}]})",
         [](Envelope const& e) {
             // `std::get` throws if the body holds another kind, which GoogleTest reports as a
             // failure of the case, so the kind is checked along with the fields.
             auto const& h = std::get<Hello>(e.body);
             EXPECT_EQ(h.program, "0.1.25");
             // Guards the indexing below. An ASSERT returns from this lambda only, so the test
             // body still goes on to the round trip.
             ASSERT_EQ(h.tools.size(), 2u);
             EXPECT_FALSE(h.tools[0].capability);
             ASSERT_TRUE(h.tools[1].capability);
             EXPECT_EQ(h.tools[1].capability->timeout_secs, 60u);
             EXPECT_TRUE(h.dirty);
             EXPECT_EQ(h.kind, machine_kind::MachineKind::Laptop);
             ASSERT_EQ(h.exposures.size(), 2u);
             EXPECT_TRUE(h.exposures[0].public_);
             EXPECT_EQ(h.exposures[1].port, 3000);
         }},
        {"hello_minimal",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"macos","arch":"x86_64",)"
         R"("program":"0.1.25"})",
         [](Envelope const& e) {
             auto const& h = std::get<Hello>(e.body);
             EXPECT_TRUE(h.features.empty());
             EXPECT_TRUE(h.tools.empty());
             // Each of these optionals counts as true once it holds something, so one value filled
             // in by mistake fails the line.
             EXPECT_FALSE(h.box_key || h.box_sig || h.commit || h.install_code || h.kind);
             EXPECT_FALSE(h.dirty);
             EXPECT_FALSE(h.unpaired_risks);
             EXPECT_FALSE(h.metrics);
             EXPECT_TRUE(h.exposures.empty());
         }},
        {"hello_empty_risks_metrics_false",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"macos","arch":"x86_64",)"
         R"("program":"0.1.25","unpaired_risks":[],"metrics":false})",
         [](Envelope const& e) {
             auto const& h = std::get<Hello>(e.body);
             // An empty risk list is a present value and is written back as []. A missing key
             // leaves the optional empty instead. `features` and `tools` make no such difference:
             // when empty they are left out.
             ASSERT_TRUE(h.unpaired_risks);
             EXPECT_TRUE(h.unpaired_risks->empty());
             // Comparing the optional with false passes only for a stored false; an absent value
             // is not equal to it.
             EXPECT_EQ(h.metrics, false);
         }},
        {"welcome_full",
         with_plan(R"({"v":1,"epoch":7,"t":"welcome","server":"relay-1","contour":)"
                   R"({"address":"acme","name":"Acme","base_url":"https://acme.example.test",)"
                   R"("plan":)",
                   R"(,"gate":"gate.example.test"},"features":["result_pieces","usage"],)"
                   R"("exposures_taken":["web"]})"),
         [](Envelope const& e) {
             auto const& w = std::get<Welcome>(e.body);
             ASSERT_TRUE(w.contour);
             ASSERT_TRUE(w.contour->plan);
             EXPECT_EQ(w.contour->plan->computers.allowed, 3u);
             EXPECT_EQ(w.exposures_taken, std::vector<std::string>{"web"});
         }},
        {"welcome_minimal", R"({"v":1,"epoch":7,"t":"welcome","server":"relay-1"})",
         [](Envelope const& e) {
             auto const& w = std::get<Welcome>(e.body);
             EXPECT_FALSE(w.contour);
             EXPECT_TRUE(w.features.empty());
             // A missing list reads as an empty one here, and the round trip then shows that an
             // empty list is not written.
             EXPECT_TRUE(w.exposures_taken.empty());
         }},
        {"task_started", R"({"v":1,"epoch":7,"t":"task_started","task":3,"pid":4242})",
         [](Envelope const& e) {
             EXPECT_EQ(std::get<TaskStarted>(e.body), (TaskStarted{.task = 3, .pid = 4242}));
         }},
        {"task_ended_code", R"({"v":1,"epoch":7,"t":"task_ended","task":3,"code":0})",
         [](Envelope const& e) {
             auto const& t = std::get<TaskEnded>(e.body);
             // Exit code 0 has to survive as a present value. A reader or writer that took zero
             // for absent would turn this text into that of `task_ended_neither`.
             EXPECT_EQ(t.code, 0);
             EXPECT_FALSE(t.signal);
         }},
        {"task_ended_signal", R"({"v":1,"epoch":7,"t":"task_ended","task":3,"signal":9})"},
        {"task_ended_neither", R"({"v":1,"epoch":7,"t":"task_ended","task":3})"},
        {"inventory",
         R"({"v":1,"epoch":7,"t":"inventory","tasks":[{"task":1,"pid":100},{"task":2,"pid":200}]})"},
        {"inventory_empty", R"({"v":1,"epoch":7,"t":"inventory","tasks":[]})"},
        {"sessions",
         R"({"v":1,"epoch":7,"t":"sessions","files":[{"vendor":"claude-code",)"
         R"("path":"/home/ana/.claude/a.jsonl","session":"a","cwd":"/home/ana/site",)"
         R"("modified":1700000000,"size":123,"kept":true,"gone":true,"dock":)"
         R"({"started":1700000000000,"ended":1700000001000,"exit":"0"}},{"vendor":"codex",)"
         R"("path":"/home/ana/.codex/b.jsonl","session":"b","modified":0,"size":0,)"
         R"("kept":false,"gone":false}]})"},
        {"sessions_empty", R"({"v":1,"epoch":7,"t":"sessions","files":[]})"},
        {"usage",
         R"({"v":1,"epoch":7,"t":"usage","slices":[{"agent":"claude-code","hour":1699999200,)"
         R"("buckets":[{"agent_version":"1.0.3","model":"m-1","project":"/site","tokens":)"
         R"({"input_uncached":1,"cache_read":2,"cache_write":3,"output":4,"reasoning":5},)"
         R"("requests":6,"sessions":1,"cost_reported":{"amount":10,"unit":"micro_usd"},)"
         R"("token_quality":"reported","reader_version":2}]}]})"},
        {"usage_empty", R"({"v":1,"epoch":7,"t":"usage","slices":[]})"},
        {"resource_probe", R"({"v":1,"epoch":7,"t":"resource_probe","ticket":5})"},
        {"resource_report",
         R"({"v":1,"epoch":7,"t":"resource_report","ticket":5,"sample":{"cpu_percent":12,)"
         R"("memory":{"total":100,"available":50}}})"},
        {"resource_report_empty_sample",
         R"({"v":1,"epoch":7,"t":"resource_report","ticket":5,"sample":{}})"},
        {"attach", R"({"v":1,"epoch":7,"t":"attach","task":3})"},
        {"detach", R"({"v":1,"epoch":7,"t":"detach","task":3})"},
        {"paused_true", R"({"v":1,"epoch":7,"t":"paused","paused":true})"},
        {"paused_false", R"({"v":1,"epoch":7,"t":"paused","paused":false})",
         [](Envelope const& e) { EXPECT_FALSE(std::get<Paused>(e.body).paused); }},
        {"pause", R"({"v":1,"epoch":7,"t":"pause"})"},
        {"plan", with_plan(R"({"v":1,"epoch":7,"t":"plan","plan":)", "}"),
         [](Envelope const& e) { EXPECT_EQ(std::get<Plan>(e.body).plan.id, "pro"); }},
        {"call_full",
         R"({"v":1,"epoch":7,"id":42,"t":"call","tool":"fs_read","caller":{"token":9,)"
         R"("author":"ana","door":"mcp","client":"cli"},"grant":["read","write"],)"
         R"("payload":"{\"path\":\"/tmp/a\"}","task":11,"stream":true,"receive_window":65536,)"
         R"("quiet":true,"deadline_ms":30000,"capability":{"name":"deploy","hash":"ab12"}})",
         [](Envelope const& e) {
             EXPECT_EQ(e.id, 42u);
             auto const& c = std::get<Call>(e.body);
             // The payload is JSON carried inside a JSON string, so one level of backslashes goes
             // away on reading and comes back on writing.
             EXPECT_EQ(c.payload, R"({"path":"/tmp/a"})");
             EXPECT_EQ(c.caller.token, 9);
             EXPECT_EQ(c.task, 11u);
             EXPECT_TRUE(c.stream);
             ASSERT_TRUE(c.receive_window);
             // 65536 lies well inside the range of a window. Its ends are pinned elsewhere: 1024
             // and 262144 appear among the good texts, 1023 and 262145 among the refusals.
             EXPECT_EQ(c.receive_window->bytes(), 65536u);
             EXPECT_TRUE(c.quiet);
             EXPECT_EQ(c.deadline_ms, 30000u);
             ASSERT_TRUE(c.capability);
             EXPECT_EQ(c.capability->hash, "ab12");
         }},
        {"call_minimal",
         R"({"v":1,"epoch":7,"id":42,"t":"call","tool":"fs_read","caller":{"token":9,)"
         R"("author":"ana"},"grant":[],"payload":"{}"})",
         [](Envelope const& e) {
             auto const& c = std::get<Call>(e.body);
             // `grant` is a required key, so an empty list is written as [] and not left out. The
             // refusal table has a call without the key.
             EXPECT_TRUE(c.grant.empty());
             EXPECT_FALSE(c.task || c.receive_window || c.deadline_ms || c.capability);
             EXPECT_FALSE(c.stream || c.quiet);
         }},
        {"call_result",
         R"({"v":1,"epoch":7,"id":42,"t":"call_result","payload":"{\"ok\":{}}","outcome":"ok",)"
         R"("pieces":2})"},
        {"call_result_minimal", R"({"v":1,"epoch":7,"id":42,"t":"call_result","payload":"x"})",
         [](Envelope const& e) {
             auto const& r = std::get<CallResult>(e.body);
             // Without the key `pieces` reads as 0, and 0 is left out again on writing. The
             // variant `call_result_zero_pieces` has the text that spells the zero out.
             EXPECT_EQ(r.pieces, 0u);
             EXPECT_FALSE(r.outcome);
         }},
        {"call_result_piece",
         R"({"v":1,"epoch":7,"id":42,"t":"call_result_piece","seq":4294967295,"payload":"abc"})"},
        {"call_chunk",
         R"({"v":1,"epoch":7,"id":42,"t":"call_chunk","seq":18446744073709551615,)"
         R"("payload":"line\n\u0001\"q\"\\ é"})",
         [](Envelope const& e) {
             EXPECT_EQ(std::get<CallChunk>(e.body).payload, "line\n\x01\"q\"\\ é");
         }},
        {"call_credit", R"({"v":1,"epoch":7,"t":"call_credit","call":42,"bytes":4096})"},
        {"call_cancel", R"({"v":1,"epoch":7,"t":"call_cancel","call":42})"},
        {"stream_open", R"({"v":1,"epoch":7,"t":"stream_open","stream":5,"purpose":"http",)"
                        R"("receive_window":131072})"},
        {"stream_open_pipe", R"({"v":1,"epoch":7,"t":"stream_open","stream":6,"purpose":"pipe",)"
                             R"("receive_window":1024})"},
        {"stream_accept",
         R"({"v":1,"epoch":7,"t":"stream_accept","stream":5,"receive_window":262144})"},
        {"flow_credit_call",
         R"({"v":1,"epoch":7,"t":"flow_credit","channel":{"kind":"call","call":42},)"
         R"("consumed":1024})",
         [](Envelope const& e) {
             auto const& f = std::get<FlowCredit>(e.body);
             // The key of the identity follows the kind, `call` here and `stream` in the next
             // case, while Channel hands out either number through `id()`.
             EXPECT_EQ(f.channel.kind(), ChannelKind::Call);
             EXPECT_EQ(f.channel.id(), 42u);
         }},
        {"flow_credit_stream",
         R"({"v":1,"epoch":7,"t":"flow_credit","channel":{"kind":"stream","stream":5},)"
         R"("consumed":0})"},
        {"stream_reset", R"({"v":1,"epoch":7,"t":"stream_reset","stream":5,"code":"cancelled"})"},
        {"stream_reset_ack", R"({"v":1,"epoch":7,"t":"stream_reset_ack","stream":5})"},
        {"gate_open",
         R"({"v":1,"epoch":7,"t":"gate_open","stream":5,"exposure":"web","method":"GET",)"
         R"("path_and_query":"/a?b=1","headers":[["accept","*/*"],["x-a","1"]],)"
         R"("body":{"kind":"length","bytes":12},"upgrade":"websocket"})",
         [](Envelope const& e) {
             auto const& g = std::get<gate::GateOpen>(e.body);
             EXPECT_EQ(g.stream.value(), 5u);
             // Headers travel as a list of pairs and not as an object, so their order is kept and
             // index 1 is `x-a`.
             ASSERT_EQ(g.headers.size(), 2u);
             EXPECT_EQ(g.headers[1].value, "1");
             // The factory's value must equal the one read from the kind `length` with 12 bytes.
             EXPECT_EQ(g.body, gate::GateBody::length(12));
             EXPECT_EQ(g.upgrade, "websocket");
         }},
        {"gate_open_minimal",
         R"({"v":1,"epoch":7,"t":"gate_open","stream":5,"exposure":"web","method":"GET",)"
         R"("path_and_query":"/","headers":[],"body":{"kind":"none"}})"},
        {"gate_head", R"({"v":1,"epoch":7,"t":"gate_head","stream":5,"status":200,"headers":)"
                      R"([["content-type","text/plain"]]})"},
        {"gate_refused", R"({"v":1,"epoch":7,"t":"gate_refused","stream":5,"code":"paused"})"},
        {"ping", R"({"v":1,"epoch":7,"t":"ping"})",
         [](Envelope const& e) {
             EXPECT_EQ(e.v, 1);
             EXPECT_EQ(e.epoch, 7u);
             // A missing `id` leaves the identity empty, which is not the same as 0:
             // `smallest_header_numbers` has an `id` of 0 and must get it back.
             EXPECT_FALSE(e.id);
         }},
        {"pong", R"({"v":1,"epoch":7,"t":"pong"})"},
        {"error",
         R"({"v":1,"epoch":7,"id":42,"t":"error","code":"bad_request","message":)"
         R"("this machine program does not know that request; update it"})",
         [](Envelope const& e) { EXPECT_EQ(std::get<Error>(e.body).code, ErrorCode::BadRequest); }},
        {"unknown", R"({"v":1,"epoch":7,"t":"unknown"})"},
        {"largest_header_numbers",
         R"({"v":65535,"epoch":18446744073709551615,"id":18446744073709551615,"t":"ping"})"},
        {"smallest_header_numbers", R"({"v":0,"epoch":0,"id":0,"t":"pong"})"},
    };
}

class GoldenTest : public ::testing::TestWithParam<Golden> {};

// The checks on fields run before the round trip, so a misread value is reported as such even if
// the text comes back unchanged.
TEST_P(GoldenTest, DecodesAndEncodesBackToTheSameText) {
    auto const& c = GetParam();
    auto env = Envelope::from_json(c.text);
    ASSERT_TRUE(env) << env.error().message();
    // Cases for which the round trip is enough leave `check` null, and calling an empty
    // `std::function` throws.
    if (c.check) {
        c.check(*env);
    }
    auto text = env->to_json();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.text);
    // A copy is whole and equal, and encodes the same.
    Envelope copy = *env;
    EXPECT_EQ(copy, *env);
    EXPECT_EQ(copy.to_json().value(), c.text);
}

// ValuesIn copies the table, so the vector may be a temporary. The lambda names each test after
// its case, which lets a single text be run by name.
INSTANTIATE_TEST_SUITE_P(Kinds, GoldenTest, ::testing::ValuesIn(golden_cases()),
                         [](auto const& info) { return info.param.name; });

// Tag numbers run from 0 for hello to 30 for error, which makes 31 kinds. `unknown` is not counted
// in `kind_count`, hence the one added at the end.
TEST(GoldenTable, CoversEveryKind) {
    std::set<std::string_view> seen;
    for (auto const& c : golden_cases()) {
        auto env = Envelope::from_json(c.text);
        ASSERT_TRUE(env) << c.name;
        // The views stay in the set after `env` is gone, so this relies on `tag` returning text
        // that does not belong to the envelope.
        seen.insert(tag(env->body));
    }
    EXPECT_EQ(seen.size(), kind_count + 1);
}

// Texts that decode but are written back differently: other key orders, null for an absent
// value, the tag as a number, catch-all words, and keys a kind does not know.
struct Variant {
    std::string name;
    std::string text;
    // The writer's form of the same envelope. It is compared as a whole, so it also shows which
    // keys were dropped.
    std::string written;
};

void PrintTo(Variant const& c, std::ostream* os) { *os << c.name; }

// A number in `t` counts the kinds from 0, so 14 comes back as `call` and 30 as `error`. A whole
// number past the last kind reads as `unknown`, and so do 18446744073709551616 and 1e400, which no
// 64-bit integer holds. The numbers -1 and 1.5 are in the refusal table instead.
std::vector<Variant> variant_cases() {
    // A word outside an enumeration comes back as its catch-all, and case counts: the error code
    // `Busy` is written as `other` although `busy` is known. Null stands for an absent optional
    // value, while plain flags such as `stream` and `dirty` appear as false, because a null there
    // is refused.
    return {
        {"keys_in_any_order", R"({"t":"pong","epoch":3,"v":1})", R"({"v":1,"epoch":3,"t":"pong"})"},
        {"body_keys_before_header", R"({"pid":9,"task":3,"t":"task_started","v":1,"epoch":2})",
         R"({"v":1,"epoch":2,"t":"task_started","task":3,"pid":9})"},
        {"id_null", R"({"v":1,"epoch":7,"id":null,"t":"ping"})", R"({"v":1,"epoch":7,"t":"ping"})"},
        {"white_space_around", " \t\r\n{ \"v\" : 1 , \"epoch\" : 7 , \"t\" : \"ping\" }\n ",
         R"({"v":1,"epoch":7,"t":"ping"})"},
        {"tag_as_number",
         R"({"v":1,"epoch":7,"id":1,"t":14,"tool":"x","caller":{"token":1,"author":"a"},)"
         R"("grant":[],"payload":"{}"})",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":1,"author":"a"},)"
         R"("grant":[],"payload":"{}"})"},
        {"tag_number_zero_is_hello",
         R"({"v":1,"epoch":0,"t":0,"machine":"m","name":"n","os":"o","arch":"a","program":"p"})",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"o","arch":"a",)"
         R"("program":"p"})"},
        {"tag_number_30_is_error", R"({"v":1,"epoch":7,"t":30,"code":"busy","message":"m"})",
         R"({"v":1,"epoch":7,"t":"error","code":"busy","message":"m"})"},
        {"tag_number_31_is_unknown", R"({"v":1,"epoch":7,"t":31})",
         R"({"v":1,"epoch":7,"t":"unknown"})"},
        {"tag_number_99_is_unknown", R"({"v":1,"epoch":7,"t":99,"task":1})",
         R"({"v":1,"epoch":7,"t":"unknown"})"},
        {"tag_number_past_u64_is_unknown", R"({"v":1,"epoch":7,"t":18446744073709551616})",
         R"({"v":1,"epoch":7,"t":"unknown"})"},
        {"tag_number_1e400_is_unknown", R"({"v":1,"epoch":7,"t":1e400})",
         R"({"v":1,"epoch":7,"t":"unknown"})"},
        {"numbers_outside_a_double_under_unknown_keys",
         R"({"v":1,"epoch":7,"t":"ping","big":1e400,"tiny":-1e-400,"deep":[{"x":1e999}]})",
         R"({"v":1,"epoch":7,"t":"ping"})"},
        {"tag_other_case_is_unknown", R"({"v":1,"epoch":7,"t":"Ping"})",
         R"({"v":1,"epoch":7,"t":"unknown"})"},
        {"tag_with_space_is_unknown", R"({"v":1,"epoch":7,"t":" ping"})",
         R"({"v":1,"epoch":7,"t":"unknown"})"},
        {"unknown_tag_keeps_nothing", R"({"v":1,"epoch":7,"id":4,"t":"teleport","where":"moon"})",
         R"({"v":1,"epoch":7,"id":4,"t":"unknown"})"},
        {"ping_ignores_nested_extra_key",
         R"({"v":1,"epoch":7,"t":"ping","x":{"a":[1,{"b":null}]}})",
         R"({"v":1,"epoch":7,"t":"ping"})"},
        {"pause_ignores_extra_keys", R"({"v":1,"epoch":7,"t":"pause","why":"owner"})",
         R"({"v":1,"epoch":7,"t":"pause"})"},
        {"unknown_body_key_ignored", R"({"v":1,"epoch":7,"t":"call_cancel","call":4,"why":1})",
         R"({"v":1,"epoch":7,"t":"call_cancel","call":4})"},
        {"keys_of_other_kinds_ignored",
         R"({"v":1,"epoch":7,"t":"attach","task":4,"pid":"not a number"})",
         R"({"v":1,"epoch":7,"t":"attach","task":4})"},
        {"hello_false_and_null_options",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"o","arch":"a",)"
         R"("program":"p","features":[],"tools":[],"box_key":null,"box_sig":null,)"
         R"("commit":null,"dirty":false,"unpaired_risks":null,"metrics":null,)"
         R"("install_code":null,"kind":null,"exposures":[]})",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"o","arch":"a",)"
         R"("program":"p"})"},
        {"hello_public_false_left_out",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"o","arch":"a",)"
         R"("program":"p","exposures":[{"name":"web","port":80,"public":false}]})",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"o","arch":"a",)"
         R"("program":"p","exposures":[{"name":"web","port":80}]})"},
        {"tool_capability_null_is_builtin",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"o","arch":"a",)"
         R"("program":"p","tools":[{"name":"t","version":"1","origin":"builtin",)"
         R"("capability":null}]})",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"o","arch":"a",)"
         R"("program":"p","tools":[{"name":"t","version":"1","origin":"builtin"}]})"},
        {"welcome_contour_null", R"({"v":1,"epoch":7,"t":"welcome","server":"s","contour":null})",
         R"({"v":1,"epoch":7,"t":"welcome","server":"s"})"},
        {"welcome_contour_without_name",
         R"({"v":1,"epoch":7,"t":"welcome","server":"s","contour":{"address":"a",)"
         R"("base_url":"https://b.test"}})",
         R"({"v":1,"epoch":7,"t":"welcome","server":"s","contour":{"address":"a","name":"",)"
         R"("base_url":"https://b.test"}})"},
        {"task_ended_nulls",
         R"({"v":1,"epoch":7,"t":"task_ended","task":3,"code":null,)"
         R"("signal":null})",
         R"({"v":1,"epoch":7,"t":"task_ended","task":3})"},
        {"call_nulls_and_false_flags",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":-1,"author":"a"},)"
         R"("grant":["read"],"payload":"{}","task":null,"stream":false,)"
         R"("receive_window":null,"quiet":false,"deadline_ms":null,"capability":null})",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":-1,"author":"a"},)"
         R"("grant":["read"],"payload":"{}"})"},
        {"call_keys_out_of_order_with_nulls_and_unknown_keys",
         R"({"x":1,"v":1,"epoch":7,"id":42,"t":"call","capability":null,"tool":"fs_read",)"
         R"("deadline_ms":null,"caller":{"token":9,"author":"ana"},"grant":["read"],)"
         R"("receive_window":null,"payload":"{}","task":null,"extra":{"tool":"no"}})",
         R"({"v":1,"epoch":7,"id":42,"t":"call","tool":"fs_read","caller":{"token":9,)"
         R"("author":"ana"},"grant":["read"],"payload":"{}"})"},
        {"call_result_zero_pieces",
         R"({"v":1,"epoch":7,"id":1,"t":"call_result","payload":"p","outcome":null,"pieces":0})",
         R"({"v":1,"epoch":7,"id":1,"t":"call_result","payload":"p"})"},
        {"purpose_other_word",
         R"({"v":1,"epoch":7,"t":"stream_open","stream":5,"purpose":"ftp",)"
         R"("receive_window":1024})",
         R"({"v":1,"epoch":7,"t":"stream_open","stream":5,"purpose":"unknown",)"
         R"("receive_window":1024})"},
        {"reset_code_other_word", R"({"v":1,"epoch":7,"t":"stream_reset","stream":5,"code":"x"})",
         R"({"v":1,"epoch":7,"t":"stream_reset","stream":5,"code":"other"})"},
        {"error_code_other_word", R"({"v":1,"epoch":7,"t":"error","code":"Busy","message":"m"})",
         R"({"v":1,"epoch":7,"t":"error","code":"other","message":"m"})"},
        {"gate_refusal_other_word",
         R"({"v":1,"epoch":7,"t":"gate_refused","stream":5,"code":"teapot"})",
         R"({"v":1,"epoch":7,"t":"gate_refused","stream":5,"code":"unknown"})"},
        {"gate_open_without_headers",
         R"({"v":1,"epoch":7,"t":"gate_open","stream":5,"exposure":"w","method":"GET",)"
         R"("path_and_query":"/","body":{"kind":"chunked"},"upgrade":null})",
         R"({"v":1,"epoch":7,"t":"gate_open","stream":5,"exposure":"w","method":"GET",)"
         R"("path_and_query":"/","headers":[],"body":{"kind":"chunked"}})"},
        {"channel_extra_key",
         R"({"v":1,"epoch":7,"t":"flow_credit","channel":{"stream":9,"kind":"call","call":3},)"
         R"("consumed":1})",
         R"({"v":1,"epoch":7,"t":"flow_credit","channel":{"kind":"call","call":3},)"
         R"("consumed":1})"},
    };
}

class VariantTest : public ::testing::TestWithParam<Variant> {};

// Only one round is made here. The written text is read again by AgreeOnEveryTextOfTheOtherTables.
TEST_P(VariantTest, DecodesAndIsWrittenInItsOwnForm) {
    auto const& c = GetParam();
    auto env = Envelope::from_json(c.text);
    ASSERT_TRUE(env) << env.error().message();
    auto text = env->to_json();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.written);
}

INSTANTIATE_TEST_SUITE_P(Texts, VariantTest, ::testing::ValuesIn(variant_cases()),
                         [](auto const& info) { return info.param.name; });

// Texts that must not decode, with a piece of the error text.
struct Refusal {
    std::string name;
    std::string text;
    // A piece that the error text must contain, not the whole of it, so the words around it may
    // change without touching the table.
    std::string message;
};

void PrintTo(Refusal const& c, std::ostream* os) { *os << c.name; }

// Where a text has two faults, the entry also pins which one is reported. Without `v` and `epoch`
// it is `v`. A call with a bad `deadline_ms` and a bad `quiet` fails on `quiet`, although that key
// comes later in the text.
std::vector<Refusal> refusal_cases() {
    // Many numbers are one past the largest good value: 65536 for u16, 4294967296 for u32,
    // 2147483648 for i32 and 18446744073709551616 for u64. Numbers such as 1.0 and 1e2 fail as
    // well, because an integer has to be written as one.
    return {
        // Not an envelope at all.
        {"empty_text", "", "json: EOF while parsing a value"},
        {"only_white_space", "  \n", "json: EOF while parsing a value"},
        {"array", R"([1,2])", "expected struct Envelope"},
        {"string", R"("ping")", "expected struct Envelope"},
        {"trailing_characters", R"({"v":1,"epoch":7,"t":"ping"}x)", "trailing characters"},
        {"two_objects", R"({"v":1,"epoch":7,"t":"ping"}{})", "trailing characters"},
        {"malformed", R"({"v":1,"epoch":7,"t":"ping")", "EOF while parsing an object"},
        // Missing header keys and tag.
        {"missing_v", R"({"epoch":7,"t":"ping"})", "missing field `v`"},
        {"missing_epoch", R"({"v":1,"t":"ping"})", "missing field `epoch`"},
        {"missing_both_reports_v", R"({"t":"ping"})", "missing field `v`"},
        {"missing_t", R"({"v":1,"epoch":7})", "missing field `t`"},
        // A key given twice, at any level.
        {"duplicate_epoch", R"({"v":1,"epoch":7,"epoch":8,"t":"ping"})", "duplicate field `epoch`"},
        {"duplicate_t", R"({"v":1,"epoch":7,"t":"ping","t":"pong"})", "duplicate field `t`"},
        {"duplicate_body_key", R"({"v":1,"epoch":7,"t":"attach","task":1,"task":2})",
         "duplicate field `task`"},
        {"duplicate_in_ignored_key", R"({"v":1,"epoch":7,"t":"ping","x":{"a":1,"a":2}})",
         "duplicate field `a`"},
        {"duplicate_in_nested_record",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":1,"token":2,)"
         R"("author":"a"},"grant":[],"payload":"{}"})",
         "duplicate field `token`"},
        {"duplicate_in_list_element",
         R"({"v":1,"epoch":7,"t":"inventory","tasks":[{"task":1,"pid":2,"pid":3}]})",
         "duplicate field `pid`"},
        // Header values of the wrong type or width.
        {"v_too_wide", R"({"v":65536,"epoch":7,"t":"ping"})", "expected u16"},
        {"v_negative", R"({"v":-1,"epoch":7,"t":"ping"})", "expected u16"},
        {"v_fraction", R"({"v":1.0,"epoch":7,"t":"ping"})", "expected u16"},
        {"v_null", R"({"v":null,"epoch":7,"t":"ping"})", "expected u16"},
        {"epoch_negative", R"({"v":1,"epoch":-1,"t":"ping"})", "expected u64"},
        {"epoch_too_wide", R"({"v":1,"epoch":18446744073709551616,"t":"ping"})", "expected u64"},
        {"id_string", R"({"v":1,"epoch":7,"id":"5","t":"ping"})", "expected u64"},
        {"t_true", R"({"v":1,"epoch":7,"t":true})", "expected variant identifier"},
        {"t_negative", R"({"v":1,"epoch":7,"t":-1})", "expected variant identifier"},
        {"t_fraction", R"({"v":1,"epoch":7,"t":1.5})", "expected variant identifier"},
        {"t_null", R"({"v":1,"epoch":7,"t":null})", "expected variant identifier"},
        {"t_object", R"({"v":1,"epoch":7,"t":{}})", "expected variant identifier"},
        // Body values of the wrong type or width, and missing required keys.
        {"pid_too_wide", R"({"v":1,"epoch":7,"t":"task_started","task":1,"pid":4294967296})",
         "expected u32"},
        {"task_negative", R"({"v":1,"epoch":7,"t":"task_started","task":-1,"pid":1})",
         "expected u64"},
        {"task_fraction", R"({"v":1,"epoch":7,"t":"attach","task":1.5})", "expected u64"},
        {"task_exponent", R"({"v":1,"epoch":7,"t":"attach","task":1e2})", "expected u64"},
        {"code_too_wide", R"({"v":1,"epoch":7,"t":"task_ended","task":1,"code":2147483648})",
         "expected i32"},
        {"signal_too_low", R"({"v":1,"epoch":7,"t":"task_ended","task":1,"signal":-2147483649})",
         "expected i32"},
        {"missing_pid", R"({"v":1,"epoch":7,"t":"task_started","task":1})", "missing field `pid`"},
        {"paused_null", R"({"v":1,"epoch":7,"t":"paused","paused":null})", "expected a boolean"},
        {"paused_number", R"({"v":1,"epoch":7,"t":"paused","paused":1})", "expected a boolean"},
        {"paused_missing", R"({"v":1,"epoch":7,"t":"paused"})", "missing field `paused`"},
        {"inventory_missing_tasks", R"({"v":1,"epoch":7,"t":"inventory"})",
         "missing field `tasks`"},
        {"inventory_tasks_null", R"({"v":1,"epoch":7,"t":"inventory","tasks":null})",
         "expected a sequence"},
        {"sessions_missing_files", R"({"v":1,"epoch":7,"t":"sessions"})", "missing field `files`"},
        {"usage_missing_slices", R"({"v":1,"epoch":7,"t":"usage"})", "missing field `slices`"},
        {"report_missing_sample", R"({"v":1,"epoch":7,"t":"resource_report","ticket":1})",
         "missing field `sample`"},
        {"sample_unknown_key",
         R"({"v":1,"epoch":7,"t":"resource_report","ticket":1,"sample":{"gpu":1}})",
         "unknown field `gpu`"},
        {"plan_missing", R"({"v":1,"epoch":7,"t":"plan"})", "missing field `plan`"},
        {"hello_missing_program",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"o","arch":"a"})",
         "missing field `program`"},
        {"hello_dirty_string",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"o","arch":"a",)"
         R"("program":"p","dirty":"yes"})",
         "expected a boolean"},
        {"hello_features_null",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"o","arch":"a",)"
         R"("program":"p","features":null})",
         "expected a sequence"},
        {"hello_exposure_port_too_wide",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"o","arch":"a",)"
         R"("program":"p","exposures":[{"name":"web","port":70000}]})",
         "expected u16"},
        {"hello_tool_without_origin",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"o","arch":"a",)"
         R"("program":"p","tools":[{"name":"t","version":"1"}]})",
         "missing field `origin`"},
        {"hello_unknown_kind_word",
         R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"o","arch":"a",)"
         R"("program":"p","kind":"toaster"})",
         "unknown variant `toaster`"},
        {"welcome_missing_server", R"({"v":1,"epoch":7,"t":"welcome","features":[]})",
         "missing field `server`"},
        {"welcome_server_number", R"({"v":1,"epoch":7,"t":"welcome","server":5})",
         "expected a string"},
        {"contour_without_base_url",
         R"({"v":1,"epoch":7,"t":"welcome","server":"s","contour":{"address":"a"}})",
         "missing field `base_url`"},
        {"call_missing_grant",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":1,"author":"a"},)"
         R"("payload":"{}"})",
         "missing field `grant`"},
        {"call_stream_null",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":1,"author":"a"},)"
         R"("grant":[],"payload":"{}","stream":null})",
         "expected a boolean"},
        {"call_window_too_small",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":1,"author":"a"},)"
         R"("grant":[],"payload":"{}","receive_window":1023})",
         "invalid receive window"},
        {"call_window_fraction",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":1,"author":"a"},)"
         R"("grant":[],"payload":"{}","receive_window":2048.5})",
         "invalid receive window"},
        {"stream_accept_window_as_float",
         R"({"v":1,"epoch":7,"t":"stream_accept","stream":5,"receive_window":2048.0})",
         "invalid receive window"},
        {"epoch_past_a_double", R"({"v":1,"epoch":1e400,"t":"ping"})", "number out of range"},
        {"lone_trailing_surrogate", R"({"v":1,"epoch":7,"t":"ping","x":"\uDC00"})",
         "lone trailing surrogate in hex escape"},
        {"call_caller_without_author",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":1},)"
         R"("grant":[],"payload":"{}"})",
         "missing field `author`"},
        {"call_payload_object",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":1,"author":"a"},)"
         R"("grant":[],"payload":{}})",
         "expected a string"},
        {"pieces_too_wide",
         R"({"v":1,"epoch":7,"id":1,"t":"call_result","payload":"p","pieces":4294967296})",
         "expected u32"},
        {"piece_seq_too_wide",
         R"({"v":1,"epoch":7,"id":1,"t":"call_result_piece","seq":4294967296,"payload":"p"})",
         "expected u32"},
        {"chunk_seq_too_wide",
         R"({"v":1,"epoch":7,"id":1,"t":"call_chunk","seq":18446744073709551616,"payload":"p"})",
         "expected u64"},
        {"credit_missing_bytes", R"({"v":1,"epoch":7,"t":"call_credit","call":1})",
         "missing field `bytes`"},
        {"stream_zero", R"({"v":1,"epoch":7,"t":"stream_reset_ack","stream":0})", "stream"},
        {"stream_open_window_too_small",
         R"({"v":1,"epoch":7,"t":"stream_open","stream":5,"purpose":"http","receive_window":1023})",
         "invalid receive window"},
        {"stream_accept_window_too_large",
         R"({"v":1,"epoch":7,"t":"stream_accept","stream":5,"receive_window":262145})",
         "invalid receive window"},
        {"stream_open_without_window",
         R"({"v":1,"epoch":7,"t":"stream_open","stream":5,"purpose":"http"})",
         "missing field `receive_window`"},
        {"purpose_number",
         R"({"v":1,"epoch":7,"t":"stream_open","stream":5,"purpose":1,"receive_window":1024})",
         "expected a string"},
        {"flow_credit_call_zero",
         R"({"v":1,"epoch":7,"t":"flow_credit","channel":{"kind":"call","call":0},"consumed":1})",
         "nonzero"},
        {"flow_credit_other_kind",
         R"({"v":1,"epoch":7,"t":"flow_credit","channel":{"kind":"pipe","call":1},"consumed":1})",
         "unknown variant `pipe`"},
        {"flow_credit_without_identity",
         R"({"v":1,"epoch":7,"t":"flow_credit","channel":{"kind":"stream"},"consumed":1})",
         "missing field `stream`"},
        {"gate_head_status_too_wide",
         R"({"v":1,"epoch":7,"t":"gate_head","stream":5,"status":65536,"headers":[]})",
         "expected u16"},
        {"gate_open_without_body",
         R"({"v":1,"epoch":7,"t":"gate_open","stream":5,"exposure":"w","method":"GET",)"
         R"("path_and_query":"/"})",
         "missing field `body`"},
        {"gate_open_header_of_three",
         R"({"v":1,"epoch":7,"t":"gate_open","stream":5,"exposure":"w","method":"GET",)"
         R"("path_and_query":"/","headers":[["a","b","c"]],"body":{"kind":"none"}})",
         "invalid length 3"},
        {"gate_refused_without_code", R"({"v":1,"epoch":7,"t":"gate_refused","stream":5})",
         "missing field `code`"},
        {"error_without_message", R"({"v":1,"epoch":7,"t":"error","code":"busy"})",
         "missing field `message`"},
        // A call reports its first failing key in the order of its fields.
        {"call_missing_tool_before_payload",
         R"({"v":1,"epoch":7,"id":1,"t":"call","caller":{"token":1,"author":"a"},"grant":[]})",
         "missing field `tool`"},
        {"call_bad_caller_before_missing_payload",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":5,"grant":[]})",
         "expected struct Caller"},
        {"call_missing_payload",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":1,"author":"a"},)"
         R"("grant":[]})",
         "missing field `payload`"},
        {"call_grant_string",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":1,"author":"a"},)"
         R"("grant":"read","payload":"{}"})",
         "expected a sequence"},
        {"call_quiet_before_deadline",
         R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":1,"author":"a"},)"
         R"("grant":[],"payload":"{}","deadline_ms":-1,"quiet":"yes"})",
         "expected a boolean"},
        {"error_code_number", R"({"v":1,"epoch":7,"t":"error","code":3,"message":"m"})",
         "expected"},
    };
}

class RefusalTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusalTest, FailsAsJsonWithTheReadersText) {
    auto const& c = GetParam();
    auto env = Envelope::from_json(c.text);
    // GoogleTest builds the streamed text only when the assertion fails, that is when `env` holds
    // a value, so `env->body` is not touched on the normal path.
    ASSERT_FALSE(env) << "decoded: " << debug_text(env->body);
    // Faults in the text share the kind Json. A text beyond the size limit has a kind of its own,
    // which the EnvelopeLimit tests cover.
    EXPECT_EQ(env.error().kind, WireErrorKind::Json);
    auto message = env.error().message();
    // WireError puts this prefix before the JSON error's own text. The search below covers the
    // whole message, so a table entry may include the prefix, as the one for the empty text does.
    EXPECT_TRUE(message.starts_with("json: ")) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Texts, RefusalTest, ::testing::ValuesIn(refusal_cases()),
                         [](auto const& info) { return info.param.name; });

TEST(EnvelopeRefusal, NamesTheKeyOfAFailingBodyValue) {
    auto env = Envelope::from_json(R"({"v":1,"epoch":7,"t":"task_started","task":1,"pid":-4})");
    ASSERT_FALSE(env);
    // The path names just the key, without the envelope around it. A line above 0 shows that the
    // error was also given a place in the text, not only a reason.
    EXPECT_EQ(env.error().json.path, "pid");
    EXPECT_GT(env.error().json.line, 0u);
}

TEST(EnvelopeRefusal, NamesTheKeyOfAFailingCallValue) {
    // `deadline_ms` is the last key and the rest of the call is good, so the path must come from
    // that value itself. Calls get their own test because they also have a direct reader, which
    // must not cost the error its path or its line.
    auto env = Envelope::from_json(
        R"({"v":1,"epoch":7,"id":1,"t":"call","tool":"x","caller":{"token":1,"author":"a"},)"
        R"("grant":[],"payload":"{}","deadline_ms":-1})");
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().json.path, "deadline_ms");
    EXPECT_NE(env.error().message().find("expected u64"), std::string::npos)
        << env.error().message();
    EXPECT_GT(env.error().json.line, 0u);
}

// A call_result whose text is exactly `size` bytes long.
std::string call_result_of_size(std::size_t size) {
    // Head and tail take 53 and 2 bytes, so the payload gets `size` - 55 letters, and the arena
    // test counts on that 55. The subtraction is unsigned and wraps if `size` is below 55.
    std::string const head = R"({"v":1,"epoch":7,"id":1,"t":"call_result","payload":")";
    std::string const tail = R"("})";
    std::string text = head;
    // Plain letters need no escape, so each adds exactly one byte to this text and also to the
    // text written back from the envelope.
    text.append(size - head.size() - tail.size(), 'a');
    text += tail;
    return text;
}

TEST(EnvelopeLimit, TakesATextOfExactlySixteenMebibytes) {
    auto text = call_result_of_size(MAX_MESSAGE_BYTES);
    // 16 * 1024 * 1024 = 16777216. The number is spelled out so that a change to the constant is
    // noticed. A text of just this size is still taken and can be written again.
    ASSERT_EQ(text.size(), 16'777'216u);
    auto env = Envelope::from_json(text);
    ASSERT_TRUE(env) << env.error().message();
    auto again = env->to_json();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->size(), text.size());
}

TEST(EnvelopeLimit, RefusesOneByteMoreBeforeParsing) {
    // Not JSON at all: the size alone refuses it, so nothing was parsed.
    std::string text(MAX_MESSAGE_BYTES + 1, '[');
    auto env = Envelope::from_json(text);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().kind, WireErrorKind::MessageTooLarge);
    // The error carries the real size, one past the limit, and the message names both numbers.
    EXPECT_EQ(env.error().size, 16'777'217u);
    EXPECT_EQ(env.error().message(), "16777217 bytes is more than one message may hold (16777216)");
}

TEST(EnvelopeLimit, WritesAtMostSixteenMebibytes) {
    auto fits = Envelope::from_json(call_result_of_size(MAX_MESSAGE_BYTES)).value();
    Envelope over = fits;
    // One more letter is one more byte of text, so `over` passes the limit by exactly one. `fits`
    // is unaffected, as the copy has its own payload.
    std::get<CallResult>(over.body).payload += 'a';
    auto written = fits.to_json();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->size(), MAX_MESSAGE_BYTES);
    auto refused = over.to_json();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WireErrorKind::MessageTooLarge);
    EXPECT_EQ(refused.error().size, MAX_MESSAGE_BYTES + 1);
}

TEST(EnvelopeLimit, CountsEscapesInTheWrittenText) {
    // 9 MiB of quotes become 18 MiB of text once escaped.
    Envelope env{
        .epoch = 7, .id = 1, .body = CallChunk{.seq = 0, .payload = std::string(9 << 20, '"')}};
    auto refused = env.to_json();
    ASSERT_FALSE(refused);
    // The raw payload of 9 MiB would fit the limit of 16 MiB, so only the length of the written
    // text can refuse it. The size exceeds 18 MiB because the header, the keys and the quotes
    // around the payload count too.
    EXPECT_GT(refused.error().size, 18u << 20);
}

// Texts up to 64 KiB are parsed into an arena that is gone once the envelope is read: both
// sides of that size read alike, and what the envelope keeps owns its memory.
TEST(EnvelopeArena, ReadsTextsOnBothSidesOfTheArenaSizeAlike) {
    for (std::size_t size : {std::size_t{64 * 1024}, std::size_t{64 * 1024 + 1}}) {
        SCOPED_TRACE(size);
        auto text = call_result_of_size(size);
        auto env = Envelope::from_json(text);
        ASSERT_TRUE(env) << env.error().message();
        // All but the 55 bytes that `call_result_of_size` puts around it. The payload is looked at
        // after `from_json` has returned, when the arena is gone.
        EXPECT_EQ(std::get<CallResult>(env->body).payload.size(), size - 55);

        // A key given twice after the long payload, and a text cut short, are refused as the
        // reader refuses them, at the same place.
        auto twice = call_result_of_size(size - 7);
        // The added key is 7 bytes long and goes in before the closing brace, so `twice` is `size`
        // bytes again and stays on the same side of the arena size as `text`.
        twice.insert(twice.size() - 1, R"(,"id":2)");
        // The cut removes the closing brace and nothing else. For the larger size it leaves a text
        // of exactly 64 KiB.
        for (auto const& bad : {twice, text.substr(0, size - 1)}) {
            auto refused = Envelope::from_json(bad);
            ASSERT_FALSE(refused);
            // The plain parser sets the measure here: reason, line and column must all be the
            // same, whichever way the envelope reader went.
            auto plain = norvo_json::parse(bad);
            ASSERT_FALSE(plain);
            EXPECT_EQ(refused.error().json.text, plain.error().text);
            EXPECT_EQ(refused.error().json.line, plain.error().line);
            EXPECT_EQ(refused.error().json.column, plain.error().column);
            // The text is a single line, so the column counts from its start. One above `size` - 8
            // lies behind the payload, where both faults are, so the position was not lost over
            // the long string.
            EXPECT_GT(refused.error().json.column, size - 8);
        }
        EXPECT_EQ(Envelope::from_json(twice).error().json.text, "duplicate field `id`");
    }
}

TEST(EnvelopeArena, KeepsACapabilityInputThatOwnsItsMemory) {
    // An input larger than the arena's first block, under and over the arena's text size.
    std::string input = "{";
    for (int i = 0; i < 300; ++i) {
        // Only the first member goes without a comma: i = 0 gives "key_0":["value 0",0] and i = 7
        // gives ,"key_7":["value 7",7]. The 300 members come to about 8 KB, and the text below
        // holds them twice.
        input += fmt::format(R"({}"key_{}":["value {}",{}])", i ? "," : "", i, i, i);
    }
    input += "}";
    // The name is mere padding. With one letter the text stays below 64 KiB, and with 71680
    // letters it goes above, while the capability is the same in both.
    for (std::size_t name : {std::size_t{1}, std::size_t{70 * 1024}}) {
        SCOPED_TRACE(name);
        std::string const text =
            R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":")" + std::string(name, 'n') +
            R"(","os":"macos","arch":"x86_64","program":"0.1.25","tools":[{"name":"deploy",)"
            R"("version":"1","origin":"capability","capability":{"description":"d","risk":)"
            R"("exec","input":)" +
            input + R"(,"output":)" + input +
            R"(,"timeout_secs":60,"hash":"ab","state":"ready"}}]})";
        auto env = Envelope::from_json(text);
        ASSERT_TRUE(env) << env.error().message();
        auto const& capability = std::get<Hello>(env->body).tools.at(0).capability;
        ASSERT_TRUE(capability);
        ASSERT_TRUE(capability->output);
        for (auto const* v : {&capability->input, &*capability->output}) {
            // A default `storage_ptr` stands for Boost.JSON's ordinary heap memory. A value still
            // tied to the arena would show another resource here and would point into memory that
            // ended with `from_json`.
            EXPECT_EQ(v->storage().get(), boost::json::storage_ptr().get());
            // Boost.JSON objects keep the order in which their members were added, so the
            // serialized value can be compared with the input text directly.
            EXPECT_EQ(boost::json::serialize(*v), input);
        }
        EXPECT_EQ(env->to_json().value(), text);
    }
}

TEST(EnvelopeWrite, BuildsTheTextFromValues) {
    // Leaves `v` and `epoch` to their defaults, which are written as 1 and 0. The empty risk list
    // and the false `metrics` are set values, so both keys appear, while `features`, `tools` and
    // `exposures` are empty and left out.
    Envelope hello{.body = Hello{.machine = "m",
                                 .name = "n",
                                 .os = "macos",
                                 .arch = "x86_64",
                                 .program = "0.1.25",
                                 .unpaired_risks = std::vector<std::string>{},
                                 .metrics = false}};
    EXPECT_EQ(hello.to_json().value(),
              R"({"v":1,"epoch":0,"t":"hello","machine":"m","name":"n","os":"macos",)"
              R"("arch":"x86_64","program":"0.1.25","unpaired_risks":[],"metrics":false})");

    // `grant` is written although nothing set it, because the key is required. The unset `door`
    // and `client` of the caller and the call's false flags leave no trace in the text.
    Envelope call{.epoch = 3,
                  .id = 9,
                  .body = Call{.tool = "t",
                               .caller = Caller{.token = 1, .author = "a"},
                               .payload = "{}",
                               .receive_window = WindowSize::of(2048)}};
    EXPECT_EQ(call.to_json().value(),
              R"({"v":1,"epoch":3,"id":9,"t":"call","tool":"t","caller":{"token":1,)"
              R"("author":"a"},"grant":[],"payload":"{}","receive_window":2048})");

    // The channel alone decides both keys of the inner object: a stream with identity 4 gives the
    // kind `stream` and the key `stream` with 4.
    Envelope credit{.epoch = 3,
                    .body = FlowCredit{.channel = Channel::stream(StreamId(4)), .consumed = 7}};
    EXPECT_EQ(credit.to_json().value(),
              R"({"v":1,"epoch":3,"t":"flow_credit","channel":{"kind":"stream","stream":4},)"
              R"("consumed":7})");

    // Kinds without fields end right after the tag. `unknown` can be written like the others, but
    // it carries nothing of the message it may have been read from.
    EXPECT_EQ((Envelope{.epoch = 3, .body = Unknown{}}).to_json().value(),
              R"({"v":1,"epoch":3,"t":"unknown"})");
    EXPECT_EQ((Envelope{.epoch = 3, .body = Pause{}}).to_json().value(),
              R"({"v":1,"epoch":3,"t":"pause"})");
}

TEST(EnvelopeWrite, WritesBytesThatAreNotUtf8AsReplacementCharacters) {
    // Tool output can hold any bytes; the text sent is still one its reader takes.
    Envelope chunk{.epoch = 3, .id = 1, .body = CallChunk{.seq = 0, .payload = "ok \xFF\xC3"}};
    auto text = chunk.to_json();
    ASSERT_TRUE(text) << text.error().message();
    // 0xFF does not occur in UTF-8, and 0xC3 begins a two-byte character that the text ends
    // before. Each of them becomes one U+FFFD, which is written as the bytes EF BF BD.
    EXPECT_EQ(*text,
              "{\"v\":1,\"epoch\":3,\"id\":1,\"t\":\"call_chunk\",\"seq\":0,"
              "\"payload\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD\"}");
    auto back = Envelope::from_json(*text);
    ASSERT_TRUE(back) << back.error().message();
    // The replacement goes one way only: the reader gets the two replacement characters, not the
    // bytes the tool put out.
    EXPECT_EQ(std::get<CallChunk>(back->body).payload, "ok \xEF\xBF\xBD\xEF\xBF\xBD");
}

// Texts of a call's shape, beside one another: read_plain_call takes those marked plain, and
// every text reads through Envelope::from_json as the tree reader reads it.
struct CallShape {
    std::string name;
    std::string text;
    // What `read_plain_call` must return. False does not mean that the text is bad: it covers good
    // calls that are left to the tree reader as well as texts which that reader refuses.
    bool plain;
};

void PrintTo(CallShape const& c, std::ostream* os) { *os << c.name; }

// The header and a call's required keys, with `rest` (keys, each with a leading comma) after
// the payload.
std::string call_with(std::string_view rest) {
    // fmt turns each doubled brace into a single one, and the lone {} takes `rest`. An empty
    // `rest` gives a complete plain call, while `,"x":1` lands between the payload and the closing
    // brace as one more key.
    return fmt::format(R"({{"v":1,"epoch":7,"id":42,"t":"call","tool":"fs_read",)"
                       R"("caller":{{"token":9,"author":"ana"}},"grant":["read"],)"
                       R"("payload":"{{\"path\":\"/tmp/a\"}}"{}}})",
                       rest);
}

// A megabyte of text with one-letter escapes scattered through it, runs of every length
// between them.
std::string large_escaped_text() {
    constexpr std::string_view escapes[] = {R"(\")", R"(\\)", R"(\/)", R"(\b)",
                                            R"(\f)", R"(\n)", R"(\r)", R"(\t)"};
    std::string out;
    std::size_t run = 0;
    // Run lengths cycle through 0 to 22 and escapes through 8 kinds. As 23 and 8 share no factor,
    // each length meets each escape within 184 rounds, so the escapes fall at changing offsets of
    // the reader's eight-byte steps.
    while (out.size() < (1 << 20)) {
        out.append(run % 23, static_cast<char>('a' + run % 26));
        out += escapes[run % std::size(escapes)];
        ++run;
    }
    return out;
}

// The token shows where the direct reader stops: it takes -9223372036854775807 but leaves
// -9223372036854775808 and -0 to the tree, although both are good. A token of 9223372036854775808
// fits no signed 64-bit number and is refused by the tree as well.
std::vector<CallShape> call_shapes() {
    // Many entries edit the text of `call_with` by position, so they depend on its exact spelling.
    // `/tmp/a` is six characters inside the payload, the first six characters of the text are
    // `{"v":1`, and the seventh is the comma, which `missing_v` removes along with them. A change
    // to `call_with` means checking these entries.
    return {
        // Taken without a tree.
        {"plain", call_with(""), true},
        {"every_plain_key",
         R"({"v":1,"epoch":7,"id":42,"t":"call","tool":"fs_read","caller":{"token":-9,)"
         R"("author":"ana","door":"mcp","client":"cli"},"grant":["read","write"],)"
         R"("payload":"{}","task":11,"stream":true,"quiet":false,"deadline_ms":30000})",
         true},
        {"keys_in_any_order",
         R"({"payload":"p","grant":[],"caller":{"author":"a","token":0},"tool":"x","t":"call",)"
         R"("id":1,"epoch":0,"v":0})",
         true},
        {"no_id",
         R"({"v":1,"epoch":7,"t":"call","tool":"x","caller":{"token":1,"author":"a"},)"
         R"("grant":[],"payload":"{}"})",
         true},
        {"white_space_everywhere",
         " \t\r\n{ \"v\" : 1 , \"epoch\" :7,\"id\": 42 ,\"t\" : \"call\" , \"tool\" : \"x\" , "
         "\"caller\" : { \"token\" : 1 , \"author\" : \"a\" } , \"grant\" : [ \"read\" , "
         "\"write\" ] , \"payload\" : \"{}\" , \"stream\" : false }\n ",
         true},
        {"one_letter_escapes",
         R"({"v":1,"epoch":7,"t":"call","tool":"x","caller":{"token":1,"author":"a"},)"
         R"("grant":["\"\\\/"],"payload":"q\b\f\n\r\t"})",
         true},
        {"largest_numbers",
         R"({"v":65535,"epoch":18446744073709551615,"id":18446744073709551615,"t":"call",)"
         R"("tool":"x","caller":{"token":9223372036854775807,"author":"a"},"grant":[],)"
         R"("payload":"","task":18446744073709551615,"deadline_ms":0})",
         true},
        {"token_least_but_one",
         R"({"v":1,"epoch":7,"t":"call","tool":"x","caller":{"token":-9223372036854775807,)"
         R"("author":"a"},"grant":[],"payload":""})",
         true},
        {"escapes_at_both_ends_and_side_by_side",
         R"({"v":1,"epoch":7,"t":"call","tool":"\tx\n","caller":{"token":1,"author":"\\"},)"
         R"("grant":["\"\"\\\/\b"],"payload":"\n\r\t\f\b\/\\\""})",
         true},
        {"long_runs_between_escapes",
         call_with("").replace(call_with("").find("/tmp/a"), 6,
                               R"(/home/someone/a folder with a long name/and another\\one\n)"
                               R"(\"quoted text that runs past eight bytes\"/end)"),
         true},
        {"large_payload_with_escapes",
         call_with("").replace(call_with("").find("/tmp/a"), 6, large_escaped_text()), true},
        {"large_payload_without_escapes",
         call_with("").replace(call_with("").find("/tmp/a"), 6, std::string(1 << 20, 'z')), true},
        // Good, left to the tree.
        {"unicode_escape_after_a_long_run",
         call_with("").replace(call_with("").find("/tmp/a"), 6,
                               R"(/a long run of plain text\u00e9)"),
         false},
        {"utf8_bytes_after_a_long_run",
         call_with("").replace(call_with("").find("/tmp/a"), 6,
                               "/a long run of plain text\xC3\xA9 and more"),
         false},
        {"delete_character_after_a_long_run",
         call_with("").replace(call_with("").find("/tmp/a"), 6, "/a long run of plain\x7f text"),
         false},
        {"unicode_escape", call_with("").replace(call_with("").find("/tmp/a"), 6, R"(\u00e9)"),
         false},
        {"utf8_bytes", call_with("").replace(call_with("").find("/tmp/a"), 6, "\xC3\xA9"), false},
        {"receive_window", call_with(R"(,"receive_window":65536)"), false},
        {"capability", call_with(R"(,"capability":{"name":"deploy","hash":"ab12"})"), false},
        {"unknown_key", call_with(R"(,"x":1)"), false},
        {"unknown_caller_key",
         R"({"v":1,"epoch":7,"t":"call","tool":"x","caller":{"token":1,"author":"a","y":2},)"
         R"("grant":[],"payload":""})",
         false},
        {"id_null",
         R"({"v":1,"epoch":7,"id":null,"t":"call","tool":"x",)"
         R"("caller":{"token":1,"author":"a"},"grant":[],"payload":""})",
         false},
        {"task_null", call_with(R"(,"task":null)"), false},
        {"tag_as_number",
         R"({"v":1,"epoch":7,"t":14,"tool":"x","caller":{"token":1,)"
         R"("author":"a"},"grant":[],"payload":""})",
         false},
        {"token_minus_zero",
         R"({"v":1,"epoch":7,"t":"call","tool":"x","caller":{"token":-0,"author":"a"},)"
         R"("grant":[],"payload":""})",
         false},
        {"token_least",
         R"({"v":1,"epoch":7,"t":"call","tool":"x","caller":{"token":-9223372036854775808,)"
         R"("author":"a"},"grant":[],"payload":""})",
         false},
        {"delete_character", call_with("").replace(call_with("").find("/tmp/a"), 6, "\x7f"), false},
        {"escaped_key", call_with(R"(,"t\u0061sk":3)"), false},
        {"other_kind", R"({"v":1,"epoch":7,"t":"call_cancel","call":42})", false},
        // Bad, refused by the tree.
        {"duplicate_key", call_with(R"(,"tool":"y")"), false},
        {"duplicate_caller_key",
         R"({"v":1,"epoch":7,"t":"call","tool":"x","caller":{"token":1,"author":"a",)"
         R"("author":"b"},"grant":[],"payload":""})",
         false},
        {"duplicate_in_unknown_key", call_with(R"(,"x":{"a":1,"a":2})"), false},
        {"v_too_wide", call_with("").replace(0, 6, R"({"v":65536)"), false},
        {"leading_zero", call_with(R"(,"task":01)"), false},
        {"fraction", call_with(R"(,"task":1.0)"), false},
        {"exponent", call_with(R"(,"task":1e3)"), false},
        {"negative_task", call_with(R"(,"task":-1)"), false},
        {"epoch_past_u64",
         call_with("").replace(call_with("").find("\"epoch\":7"), 9,
                               R"("epoch":18446744073709551616)"),
         false},
        {"token_past_i64",
         R"({"v":1,"epoch":7,"t":"call","tool":"x","caller":{"token":9223372036854775808,)"
         R"("author":"a"},"grant":[],"payload":""})",
         false},
        {"missing_tool",
         R"({"v":1,"epoch":7,"t":"call","caller":{"token":1,"author":"a"},)"
         R"("grant":[],"payload":""})",
         false},
        {"missing_token",
         R"({"v":1,"epoch":7,"t":"call","tool":"x","caller":{"author":"a"},)"
         R"("grant":[],"payload":""})",
         false},
        {"missing_v", call_with("").replace(0, 7, "{"), false},
        {"stream_null", call_with(R"(,"stream":null)"), false},
        {"quiet_as_text", call_with(R"(,"quiet":"yes")"), false},
        {"true_cut_short", call_with(R"(,"quiet":tru)"), false},
        {"grant_not_text", call_with("").replace(call_with("").find("[\"read\"]"), 8, "[1]"),
         false},
        {"grant_trailing_comma",
         call_with("").replace(call_with("").find("[\"read\"]"), 8, "[\"read\",]"), false},
        {"caller_empty",
         R"({"v":1,"epoch":7,"t":"call","tool":"x","caller":{},"grant":[],"payload":""})", false},
        {"caller_text",
         R"({"v":1,"epoch":7,"t":"call","tool":"x","caller":"a","grant":[],"payload":""})", false},
        {"control_character", call_with("").replace(call_with("").find("/tmp/a"), 6, "a\tb"),
         false},
        {"unknown_escape", call_with("").replace(call_with("").find("/tmp/a"), 6, R"(\x41)"),
         false},
        {"bad_utf8", call_with("").replace(call_with("").find("/tmp/a"), 6, "\xC3\x28"), false},
        {"trailing_comma", call_with(","), false},
        {"trailing_characters", call_with("") + "x", false},
        {"two_objects", call_with("") + "{}", false},
        {"cut_short", call_with("").substr(0, call_with("").size() - 1), false},
        {"unterminated_string", R"({"v":1,"epoch":7,"t":"call","tool":"x)", false},
        {"empty_object", "{}", false},
        {"empty_text", "", false},
    };
}

// Both readers' outcomes, side by side: the same envelope, or the same refusal at the same
// place.
void expect_same_outcome(std::string_view text) {
    // `fast` comes from the public entry, which may read a call without a tree, and `tree` from
    // the tree reader alone, which is the reference.
    auto fast = Envelope::from_json(text);
    auto tree = detail::envelope_from_tree(text);
    // Must come first, as the lines below read either two values or two errors. The ASSERT leaves
    // only this function, so a calling loop goes on with its next text. The message is built on a
    // mismatch only, and then asks the reader that failed for its error.
    ASSERT_EQ(fast.has_value(), tree.has_value())
        << (fast ? tree.error().message() : fast.error().message());
    if (fast) {
        EXPECT_EQ(*fast, *tree) << debug_text(fast->body) << "\n" << debug_text(tree->body);
        return;
    }
    EXPECT_EQ(fast.error().kind, tree.error().kind);
    EXPECT_EQ(fast.error().message(), tree.error().message());
    // Two keys can fail with the same words, so the path is compared besides the message.
    EXPECT_EQ(fast.error().json.path, tree.error().json.path);
}

class CallShapeTest : public ::testing::TestWithParam<CallShape> {};

TEST_P(CallShapeTest, ReadsAsTheTreeReaderReadsIt) {
    auto const& c = GetParam();
    Envelope plain;
    // Checks the answer for good and bad texts alike, so the table also notices when the direct
    // reader starts to take a shape it used to leave, or the reverse. What it put into `plain` is
    // looked at only if the case is marked as taken.
    EXPECT_EQ(detail::read_plain_call(c.text, plain), c.plain);
    if (c.plain) {
        auto tree = detail::envelope_from_tree(c.text);
        ASSERT_TRUE(tree) << tree.error().message();
        EXPECT_EQ(plain, *tree) << debug_text(plain.body) << "\n" << debug_text(tree->body);
    }
    // Runs for each shape: whatever `read_plain_call` answered above, the public entry has to end
    // at the tree reader's outcome.
    expect_same_outcome(c.text);
}

INSTANTIATE_TEST_SUITE_P(Texts, CallShapeTest, ::testing::ValuesIn(call_shapes()),
                         [](auto const& info) { return info.param.name; });

TEST(EnvelopeReaders, AgreeOnEveryTextOfTheOtherTables) {
    // These texts hold all kinds and not just calls, so they show that a text which no direct
    // reader takes still comes out as the tree reader reads it.
    for (auto const& c : golden_cases()) {
        SCOPED_TRACE(c.name);
        expect_same_outcome(c.text);
    }
    for (auto const& c : variant_cases()) {
        SCOPED_TRACE(c.name);
        expect_same_outcome(c.text);
        // The written form has no spaces and a fixed key order, so it may take a shorter route
        // than the variant it came from, and has to be compared as well.
        expect_same_outcome(c.written);
    }
    // For refusals the kind, the message and the path are compared, so a direct route may not
    // report a fault in words of its own.
    for (auto const& c : refusal_cases()) {
        SCOPED_TRACE(c.name);
        expect_same_outcome(c.text);
    }
}

// Every cut of a plain call, and every byte of it changed to each of a few that matter to the
// syntax, reads as the tree reads it.
TEST(EnvelopeReaders, AgreeOnEveryCutAndChangedByteOfAPlainCall) {
    // Uses only keys and escapes that the direct reader takes, with a negative token, an empty
    // grant and two kinds of escape. Unchanged it is a plain call, so each edit tests the border
    // between taking a text and leaving it.
    std::string const text =
        R"({"v":1,"epoch":7,"id":42,"t":"call","tool":"fs_read","caller":{"token":-9,)"
        R"("author":"ana","door":"mcp"},"grant":["read",""],"payload":"{\"p\":\"a\\n\"}",)"
        R"("task":11,"stream":true,"quiet":false,"deadline_ms":300})";
    // Goes from the empty text up to the full length, the only cut that is a complete call. The
    // others end inside a key, a string, a number or a nested value.
    for (std::size_t n = 0; n <= text.size(); ++n) {
        SCOPED_TRACE(text.substr(0, n));
        expect_same_outcome(text.substr(0, n));
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The list holds marks of JSON's syntax, characters that can extend or break a number, a
        // control byte, and 0x80, which cannot begin a UTF-8 character. Where the new byte equals
        // the old one, the unchanged text is simply read again.
        for (char c : std::string_view(" \"\\,:{}[]0-9a.e\x01\x80")) {
            std::string changed = text;
            changed[i] = c;
            // A failure prints the whole changed text, as the comparison by itself tells neither
            // the place nor the byte.
            SCOPED_TRACE(changed);
            expect_same_outcome(changed);
        }
    }
}

// Each byte that ends a string's plain run, put at every place of a long string's runs and
// around the places where the reader looks at eight bytes at once, reads as the tree reads it.
TEST(EnvelopeReaders, AgreeOnEveryEndOfAPlainRunInALongString) {
    // The payload has plain runs of 37, 20 and 10 characters between its escapes. The first is
    // four steps of eight bytes and 5 left over, so a changed byte is met both in full steps and
    // in the remainder.
    std::string const text = call_with("").replace(
        call_with("").find("/tmp/a"), 6,
        R"(/0123456789abcdefghijklmnopqrstuvwxyz\n0123456789ABCDEFGHIJ\\0123456789)");
    // Skips the 11 characters of the key, the colon and the opening quote, so the index is that of
    // the payload's first character.
    auto const payload = text.find(R"("payload":")") + 11;
    // Leaves out the last two characters, the payload's closing quote and the closing brace, so
    // that the changes stay inside the string. They do hit its escapes, where a new byte can spoil
    // the pair.
    for (std::size_t i = payload; i + 2 < text.size(); ++i) {
        // 0x1F and 0x20, and 0x7E and 0x7F, stand on either side of a border: control characters
        // end just below the space, and 0x7F is left to the tree reader. The length counts the
        // nine bytes by hand, so a byte added to the list is ignored until it is raised.
        for (char c : std::string_view("\"\\\x01\x1f \x7e\x7f\x80\xff", 9)) {
            std::string changed = text;
            changed[i] = c;
            SCOPED_TRACE(changed);
            expect_same_outcome(changed);
            Envelope plain;
            // Does not say which changed texts must be taken. It asks only that a text taken
            // directly gives the envelope that the tree reader gives.
            if (detail::read_plain_call(changed, plain)) {
                auto tree = detail::envelope_from_tree(changed);
                ASSERT_TRUE(tree) << tree.error().message();
                EXPECT_EQ(plain, *tree);
            }
        }
    }
}

// Call results are written by their own writer: each text is the JSON writer's, byte for byte,
// and a result too large for one message is refused alike.
struct ResultCase {
    std::string name;
    // Held as a value and not as text, because payloads with arbitrary bytes have no JSON text
    // that would read back to them.
    Envelope envelope;
};

void PrintTo(ResultCase const& c, std::ostream* os) { *os << c.name; }

std::vector<ResultCase> result_cases() {
    // The defaults keep the table short: a result has no earlier pieces and the identity 7 unless
    // a case says otherwise. An empty optional for `id` leaves the key out.
    auto result = [](std::string name, std::string payload, std::optional<std::string> outcome,
                     std::uint32_t pieces = 0, std::optional<std::uint64_t> id = 7) {
        return ResultCase{std::move(name),
                          Envelope{.epoch = 3,
                                   .id = id,
                                   .body = CallResult{.payload = std::move(payload),
                                                      .outcome = std::move(outcome),
                                                      .pieces = pieces}}};
    };
    std::string every_byte;
    // All 256 byte values in rising order: control characters, the quote, the backslash and plain
    // text, then the bytes from 0x80 on, which in this order form no UTF-8 character.
    for (int c = 0; c < 256; ++c) {
        every_byte.push_back(static_cast<char>(c));
    }
    // `not_utf8` has ED A0 80, an encoded surrogate, and F4 90 80 80, a number above U+10FFFF.
    // Both are shaped like whole characters but are not allowed in UTF-8, so the two writers must
    // agree on how many replacement characters they give for them.
    std::vector<ResultCase> out{
        result("an_answer", R"({"ok":{"data":"abc","encoding":"utf8"}})", "ok"),
        result("an_error", R"({"error":{"code":"not_found","message":"/x: no such file"}})",
               "not_found"),
        result("no_outcome", "{}", std::nullopt),
        result("no_id", "{}", "ok", 0, std::nullopt),
        result("an_empty_payload", "", "ok"),
        result("after_pieces", "the rest", "ok", 3),
        result("escapes", "quote \" backslash \\ slash / \b\f\n\r\t \x01\x1f\x7f", "ok"),
        result("every_byte", every_byte, "ok"),
        result("not_utf8", "ok \xFF\xC3 \xED\xA0\x80 \xF4\x90\x80\x80", "bad \xC0"),
        result("utf8", "\u00e9t\u00e9 \u2603 \U0001F600 \u2028", "ok"),
        result("an_outcome_with_escapes", "{}", "a \"code\"\n"),
        result("large", std::string(1 << 20, 'a') + std::string(70'000, '"'), "ok"),
        result("largest_id", "{}", "ok", 0xFFFF'FFFFu, std::numeric_limits<std::uint64_t>::max()),
    };
    // Starts from a copy of the first case and changes its name and header alone. It needs a name
    // of its own, as GoogleTest does not accept two parameters with the same one.
    out.push_back(out[0]);
    out.back().name = "every_header_value";
    out.back().envelope.v = 65535;
    out.back().envelope.epoch = std::numeric_limits<std::uint64_t>::max();
    return out;
}

class CallResultWriteTest : public ::testing::TestWithParam<ResultCase> {};

TEST_P(CallResultWriteTest, WritesTheJsonWritersText) {
    auto const& env = GetParam().envelope;
    auto own = env.to_json();
    // The general JSON writer supplies the expected text, so no case has to spell out its escapes
    // by hand.
    auto by_writer = detail::envelope_by_writer(env);
    ASSERT_TRUE(by_writer) << by_writer.error().message();
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(*own, *by_writer);
    auto back = Envelope::from_json(*own);
    ASSERT_TRUE(back) << back.error().message();
    // Only the identity is compared. A payload with bytes that are not UTF-8 comes back with
    // replacement characters and would differ from the original.
    EXPECT_EQ(back->id, env.id);
}

INSTANTIATE_TEST_SUITE_P(Results, CallResultWriteTest, ::testing::ValuesIn(result_cases()),
                         [](auto const& info) { return info.param.name; });

TEST(CallResultWrite, RefusesWhatTheWriterRefusesAtTheSameSize) {
    // 70 bytes of header and keys beside the payload's quotes, each written as two bytes: the
    // first text is exactly 16 MiB.
    for (std::size_t quotes :
         {std::size_t{8'388'573}, std::size_t{8'388'574}, std::size_t{9 << 20}}) {
        // 8388573 quotes give 16777146 bytes, and with the other 70 the text has exactly 16777216.
        // One quote more adds two bytes, so the second text is over the limit by 2. The third is
        // far above it, although its raw payload is not.
        SCOPED_TRACE(quotes);
        Envelope env{.epoch = 3,
                     .id = 1,
                     .body = CallResult{.payload = std::string(quotes, '"'), .outcome = "ok"}};
        auto own = env.to_json();
        auto by_writer = detail::envelope_by_writer(env);
        ASSERT_EQ(own.has_value(), by_writer.has_value());
        // Checks the verdict itself, since two routes that were wrong in the same way would still
        // agree in the line before.
        EXPECT_EQ(own.has_value(), quotes == 8'388'573);
        if (own) {
            EXPECT_EQ(*own, *by_writer);
        } else {
            EXPECT_EQ(own.error().kind, WireErrorKind::MessageTooLarge);
            // The kind alone would not show that both routes count the escapes alike; the size
            // does.
            EXPECT_EQ(own.error().size, by_writer.error().size);
        }
    }
}

TEST(WireErrorText, ReadsAsTheLinkPrintsIt) {
    // The prefix tells which layer failed: `binary frame: ` for a frame and `json: ` for a text.
    // The size error has none.
    EXPECT_EQ(WireError::bad_frame("shorter than header").message(),
              "binary frame: shorter than header");
    EXPECT_EQ(WireError::from_json(norvo_json::missing_field("v")).message(),
              "json: missing field `v`");
    EXPECT_EQ(WireError::too_large(20'000'000).message(),
              "20000000 bytes is more than one message may hold (16777216)");
}

TEST(BodyDebugText, NamesTheVariantAndItsFields) {
    // Debug text lists all fields, also `pieces: 0`, which the JSON form leaves out, and puts Some
    // around an optional that holds a value.
    EXPECT_EQ(debug_text(CallResult{.payload = "x", .outcome = "ok", .pieces = 0}),
              R"(CallResult { payload: "x", outcome: Some("ok"), pieces: 0 })");
    // Kinds without fields print as the bare name, without braces.
    EXPECT_EQ(debug_text(Ping{}), "Ping");
    EXPECT_EQ(debug_text(Pause{}), "Pause");
    EXPECT_EQ(debug_text(Unknown{}), "Unknown");
    auto refused =
        debug_text(gate::GateRefused{.stream = StreamId(5), .code = gate::GateRefusal::Paused});
    // Here the struct's own text stands in brackets behind the variant's name, so the name appears
    // twice, whereas the CallResult above has it once.
    EXPECT_TRUE(refused.starts_with("GateRefused(GateRefused {")) << refused;
    EXPECT_TRUE(refused.ends_with("})")) << refused;
    // `variant_name` gives the name used in debug text and `tag` the word that stands in `t`, so
    // the same body has two spellings that must not be mixed up.
    EXPECT_EQ(variant_name(Body(StreamResetAck{.stream = StreamId(1)})), "StreamResetAck");
    EXPECT_EQ(tag(Body(StreamResetAck{.stream = StreamId(1)})), "stream_reset_ack");
}

}  // namespace
}  // namespace norvo_wire
