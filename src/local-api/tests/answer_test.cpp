/*
 * Checks how machine JSON is read into typed answers and errors, and the exact text the window
 * then gets. Answer cases go through window_text, which reads the input as one record type, writes
 * it back and checks that the keys are sorted; a refusal is compared by its message. Error cases
 * go through read_ipc_error and Reply instead. Since the tables compare whole strings, a new
 * member or another default in an answer record changes the expected text here.
 */
#include "local-api/answer.hpp"

#include <gtest/gtest.h>
#include <string>

#include "json/parse.hpp"
#include "local-api/answer/capabilities.hpp"
#include "local-api/answer/control.hpp"
#include "local-api/answer/machine.hpp"
#include "local-api/answer/usage.hpp"
#include "local-api/reply.hpp"

namespace {

using namespace norvo_local_api;
namespace machine = norvo_local_api::answer::machine;
namespace control = norvo_local_api::answer::control;
namespace usage = norvo_local_api::answer::usage;
namespace caps = norvo_local_api::answer::capabilities;

// Of repeated keys the last one is kept, so a duplicate is read and not refused;
// LargestCountsAndRepeatedKeysReadBack depends on this.
boost::json::value machine_json(std::string_view text) {
    return norvo_json::parse(text, {.duplicate_keys = norvo_json::DuplicateKeys::keep_last})
        .value();
}

// Whether every object in `text` lists its keys in ascending byte order.
bool keys_sorted(boost::json::value const& v) {
    if (auto const* o = v.if_object()) {
        std::string_view last;
        // Without this flag an object whose first key is empty would fail, as an empty key is not
        // greater than the empty `last`.
        bool first = true;
        for (auto const& kv : *o) {
            // Strict, so a repeated key would fail too. boost::json objects iterate in insertion
            // order, which for parsed text is the order written, so this sees the order the writer
            // chose.
            if (!first && !(last < kv.key())) {
                return false;
            }
            first = false;
            last = kv.key();
            if (!keys_sorted(kv.value())) {
                return false;
            }
        }
    } else if (auto const* a = v.if_array()) {
        for (auto const& e : *a) {
            if (!keys_sorted(e)) {
                return false;
            }
        }
    }
    // Scalars and empty objects or arrays have nothing out of order.
    return true;
}

// The window's text for a machine answer read as R, or the bad_answer message.
template <class R>
std::string window_text(std::string_view operation, std::string_view machine_text) {
    auto r = read_answer<R>(operation, machine_json(machine_text));
    if (!r) {
        return r.error().message;
    }
    auto text = to_json(*r);
    // EXPECT and not ASSERT, because ASSERT_TRUE returns without a value and needs a void
    // function. Parsing the text again also shows that it is valid JSON.
    EXPECT_TRUE(keys_sorted(norvo_json::parse(text).value())) << text;
    return text;
}

// One row of the table. `run` points to window_text for a chosen type; its instantiations share
// one signature, so rows for different record types fit in one array.
struct Case {
    std::string_view name;
    std::string (*run)(std::string_view, std::string_view);
    std::string_view operation;
    std::string_view machine;
    std::string_view window;
};

// Pins the reading rules by example. Members a record does not list are dropped. A word outside
// its set turns into that set's fallback, which differs by field: "gone" becomes unknown, "yen"
// becomes other and "not_applicable" becomes optional. A missing member may take a default where a
// null is refused: an empty Link gives state unknown, but `{"state":null}` is an error.
TEST(Answers, ReadMachineJsonIntoTheWindowsText) {
    // Numbers are checked against the member's width and sign: 4294967296 is one more than a u32
    // holds, and -1 is refused for a u64 while an amount of -5 reads. Records may also come as
    // arrays, filled by position: `["n","f","pending"]` sets name, file and state of a
    // CapabilityRow and the rest take defaults, whereas two elements are too few for a LocalTask.
    // A word may also come as the key of an object with a null value, so `{"up":null}` reads as
    // up.
    Case const cases[] = {
        {"lease drops unknown members", window_text<machine::Lease>, "status.get",
         R"({"held":true,"idle_ms":1200,"actions_last_minute":3})",
         R"({"actions_last_minute":3,"held":true})"},
        {"tasks without pipe_supported", window_text<control::LocalTasks>, "tasks.snapshot",
         R"({"rows":[],"terminal_supported":true})",
         "The machine answered tasks.snapshot in a shape this app does not know (missing field "
         "`pipe_supported`). Update norvo."},
        {"task words outside the set", window_text<control::LocalTasks>, "tasks.snapshot",
         R"({"rows":[{"task":"t","kind":"docker","state":"gone","pid":null}],
             "terminal_supported":true,"pipe_supported":false})",
         R"({"pipe_supported":false,"rows":[{"code":null,"kind":"unknown","pid":null,)"
         R"("signal":null,"state":"unknown","task":"t"}],"terminal_supported":true})"},
        {"task row too short", window_text<control::LocalTask>, "tasks.snapshot", R"(["t","pty"])",
         "The machine answered tasks.snapshot in a shape this app does not know (invalid length "
         "2, expected struct LocalTask with 6 elements). Update norvo."},
        {"process pid out of range", window_text<control::LocalProcess>, "processes.snapshot",
         R"({"pid":4294967296,"name":"x","origin":"user"})",
         "The machine answered processes.snapshot in a shape this app does not know (invalid "
         "value: integer `4294967296`, expected u32). Update norvo."},
        {"apps with only allow", window_text<control::Apps>, "ceiling.get", R"({"allow":["a"]})",
         R"({"allow":["a"],"built_in_deny":[],"deny":[]})"},
        {"empty capabilities", window_text<caps::CapabilitiesList>, "capabilities.list", "{}",
         R"({"capabilities":[],"refused":[]})"},
        {"capability row by position", window_text<caps::CapabilityRow>, "capabilities.list",
         R"(["n","f","pending"])",
         R"({"cwd":"","definition":"","description":"","file":"f","fingerprint":null,)"
         R"("name":"n","outside":false,"pins":[],"risk":"","runs":[],"state":"pending",)"
         R"("why":null})"},
        {"capability description null", window_text<caps::CapabilitiesList>, "capabilities.list",
         R"({"capabilities":[{"description":null}]})",
         "The machine answered capabilities.list in a shape this app does not know (invalid "
         "type: null, expected a string). Update norvo."},
        {"empty usage", window_text<usage::UsageGet>, "usage.get", "{}",
         R"({"from":0,"last_scan":{"at":0,"events":0,"files":0,"read":0,"rejected":0,)"
         R"("restarted":0,"skipped_sources":[]},"ledger_events":0,"ledger_files":0,)"
         R"("skipped_rows":0,"slices":[],"to":0})"},
        {"usage bucket words", window_text<usage::UsageBucket>, "usage.get",
         R"({"token_quality":"guessed","cost_reported":{"amount":-5,"unit":"yen"},"extra":1})",
         R"({"agent_version":null,"cost_reported":{"amount":-5,"unit":"other"},"model":null,)"
         R"("project":null,"requests":0,"sessions":0,"token_quality":"unknown","tokens":)"
         R"({"cache_read":0,"cache_write":0,"input_uncached":0,"output":0,"reasoning":0}})"},
        {"usage count negative", window_text<usage::UsageGet>, "usage.get",
         R"({"ledger_events":-1})",
         "The machine answered usage.get in a shape this app does not know (invalid value: "
         "integer `-1`, expected u64). Update norvo."},
        {"permission row words", window_text<machine::PermissionRow>, "permissions.list",
         R"({"id":"screen","state":"revoked","need":"not_applicable","holder":"x"})",
         R"({"deep_link":null,"detail":null,"human_action":null,"id":"screen","label":null,)"
         R"("need":"optional","state":"unknown","unlocks":null,"why":null})"},
        {"permissions null", window_text<machine::StatusGet>, "status.get",
         R"({"permissions":null})",
         "The machine answered status.get in a shape this app does not know (invalid type: "
         "null, expected a sequence). Update norvo."},
        {"next action kind defaults", window_text<machine::PermissionList>, "permissions.list",
         R"({"next_action":{"id":"screen"}})",
         R"({"next_action":{"id":"screen","kind":"open_settings"},"permissions":[]})"},
        {"ceiling without apps", window_text<control::Ceiling>, "ceiling.get",
         R"({"risks":["read"],"secrets":true,"extra":{}})",
         R"({"apps":{"allow":[],"built_in_deny":[],"deny":[]},"editable_here":null,"file":null,)"
         R"("risks":["read"],"roots":[],"secrets":true,"unpaired_risks":[]})"},
        {"config keeps name and server", window_text<control::ConfigGet>, "config.get",
         R"({"effective":{"name":"m","server":"https://s","policies":{"a":1}},"origins":[]})",
         R"({"effective":{"name":"m","server":"https://s"}})"},
        {"audit lines", window_text<control::AuditTail>, "audit.tail",
         R"({"lines":[{"t":-5,"tool":"read","outcome":"ok","door":"mcp","secret":"s"}]})",
         R"({"lines":[{"author":null,"changes":false,"client":null,"detail":null,"digest":null,)"
         R"("door":"mcp","id":null,"outcome":"ok","t":-5,"tool":"read"}]})"},
        {"empty link", window_text<machine::Link>, "status.get", "{}",
         R"({"contour":null,"name":null,"reason":null,"server":null,"state":"unknown"})"},
        {"link state by object", window_text<machine::Link>, "status.get",
         R"({"state":{"up":null}})",
         R"({"contour":null,"name":null,"reason":null,"server":null,"state":"up"})"},
        {"link state null", window_text<machine::Link>, "status.get", R"({"state":null})",
         "The machine answered status.get in a shape this app does not know (invalid type: "
         "null, expected variant identifier). Update norvo."},
        {"contour plan sorted", window_text<machine::Contour>, "status.get",
         R"({"plan":{"name":"Team","id":"p","computers":{"used":2,"allowed":3}}})",
         R"({"address":null,"name":null,"plan":{"account":null,"calls_per_minute":null,)"
         R"("computers":{"allowed":3,"over":null,"used":2},"enforced":false,"id":"p",)"
         R"("name":"Team","near":[],"next":{"kind":"unknown","url":null},)"
         R"("refused_last_hour":null}})"},
        {"next action without id", window_text<machine::PermissionList>, "permissions.list",
         R"({"next_action":{"kind":"open_settings"}})",
         "The machine answered permissions.list in a shape this app does not know (missing "
         "field `id`). Update norvo."},
        {"update words", window_text<machine::MachineUpdate>, "status.get",
         R"({"state":"dev_build","version":"1.2","checked_at":5})",
         R"({"checked_at":5,"error":null,"state":"unknown","version":"1.2"})"},
        {"update checked_at negative", window_text<machine::MachineUpdate>, "status.get",
         R"({"checked_at":-1})",
         "The machine answered status.get in a shape this app does not know (invalid value: "
         "integer `-1`, expected u64). Update norvo."},
        {"pair note", window_text<control::PairsList>, "pairs.list",
         R"({"pairs":[{"note":"n","added":1},{"key":"k","note":null}]})",
         R"({"pairs":[{"key":"","note":"n"},{"key":"k","note":null}]})"},
        {"control state", window_text<control::ControlState>, "control.pause",
         R"({"paused":true,"lease":{"held":false}})",
         R"({"lease":{"actions_last_minute":null,"held":false},"pause_file":null,"paused":true})"},
    };
    // A failing row does not stop the rest, and the trace puts its name in the failure message.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(c.operation, c.machine), c.window);
    }
}

// machine_kind is left out unless it reads as a known word. A number, null, a capital letter and a
// leading space each leave it out, so words are matched exactly and a bad kind costs only that
// member, not the whole status.
TEST(Answers, StatusWritesSixteenMembersWithoutAKind) {
    for (auto kind : {"", R"("machine_kind":3)", R"("machine_kind":null)",
                      R"("machine_kind":"Laptop")", R"("machine_kind":" laptop")"}) {
        auto text = window_text<machine::StatusGet>("status.get", "{" + std::string(kind) + "}");
        // A refused answer would come back as a plain message, which is not JSON, so this line
        // would also fail if a bad kind refused the status.
        auto v = norvo_json::parse(text).value();
        EXPECT_EQ(v.as_object().size(), 16u) << kind;
        EXPECT_FALSE(v.as_object().contains("machine_kind")) << kind;
    }
    auto text = window_text<machine::StatusGet>("status.get", R"({"machine_kind":"laptop"})");
    EXPECT_NE(text.find(R"("machine_kind":"laptop")"), std::string::npos);
    EXPECT_EQ(norvo_json::parse(text).value().as_object().size(), 17u);
}

// 18446744073709551615 is 2^64 - 1, the largest u64; passing through a double would round it to
// 2^64 and change the digits. The key comes twice, first with 1, so finding the large value also
// shows that the last one wins.
TEST(Answers, LargestCountsAndRepeatedKeysReadBack) {
    auto text = window_text<usage::UsageGet>(
        "usage.get", R"({"ledger_events":1,"ledger_events":18446744073709551615})");
    EXPECT_NE(text.find(R"("ledger_events":18446744073709551615)"), std::string::npos);
}

// `code` decides whether an error answer reads at all: when it is missing, a number or an object
// holding 1 the answer is refused, while an unknown or differently cased word reads as other. A
// message of the wrong type refuses the answer as well.
TEST(IpcErrors, ReadFromTheMachinesErrorAnswers) {
    struct ErrCase {
        std::string_view machine;
        std::string_view window;  // the reply text, or the refusal
    };

    // An array fills code, message and details in that order and may stop before a member that can
    // be missing: `["timeout","late"]` reads, but `[]` lacks the required code. A null `details`
    // is left out of the reply, and a given one has its keys sorted at each depth:
    // `{"b":1,"a":[{"d":1,"c":2}]}` comes back with a before b and c before d.
    ErrCase const cases[] = {
        {R"({"code":"denied","message":"no"})", R"({"err":{"code":"other","message":"no"}})"},
        {R"({"code":"Needs_presence"})", R"({"err":{"code":"other","message":""}})"},
        {R"({"code":"other","message":"x"})", R"({"err":{"code":"other","message":"x"}})"},
        {R"({"code":{"no_session":null}})", R"({"err":{"code":"no_session","message":""}})"},
        {R"({"code":{"no_session":1}})", "invalid type: map, expected variant identifier"},
        {R"({"code":"needs_presence","details":{"b":1,"a":[{"d":1,"c":2}]}})",
         R"({"err":{"code":"needs_presence","message":"","details":{"a":[{"c":2,"d":1}],"b":1}}})"},
        {R"({"code":"paused","details":null})", R"({"err":{"code":"paused","message":""}})"},
        {R"(["timeout","late"])", R"({"err":{"code":"timeout","message":"late"}})"},
        {"[]", "invalid length 0, expected struct IpcError with 3 elements"},
        {R"({"message":"x"})", "missing field `code`"},
        {R"({"code":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"code":"x","message":1})", "invalid type: integer `1`, expected a string"},
        {"true", "invalid type: boolean `true`, expected struct IpcError"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.machine);
        auto e = read_ipc_error(machine_json(c.machine));
        // A good read goes on through Reply, so its err form is tested here too. A refusal is
        // compared by its bare reason, as read_ipc_error does not wrap it in the bad_answer
        // sentence.
        EXPECT_EQ(e ? Reply::of(*e).to_json() : e.error().text, c.window);
    }
}

}  // namespace
