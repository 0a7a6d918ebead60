/*
 * Checks how the tool, capability, capability reference and caller records travel through JSON,
 * and how they print and copy. Most texts go through shared helpers for round trips, encoding and
 * refusals. The remaining tests call decode and encode themselves, because they look at single
 * fields or expect the written text to differ from the text read.
 */
#include <gtest/gtest.h>

#include "wire/caller.hpp"
#include "wire/capability_ref.hpp"
#include "wire/debug.hpp"
#include "wire/tests/support/record_cases.hpp"
#include "wire/tool_info.hpp"

namespace {

using norvo_wire::Caller;
using norvo_wire::CapabilityInfo;
using norvo_wire::CapabilityRef;
using norvo_wire::ToolInfo;
using norvo_wire::testing::expect_encodes;
using norvo_wire::testing::expect_refusals;
using norvo_wire::testing::expect_round_trip;

// Used twice below: as a record of its own, and spliced in as the value of a tool's "capability"
// key. It therefore has to stay one complete object, with its keys in the written order and no
// spaces between tokens.
constexpr char capability_text[] =
    R"({"description":"Back up the notes","risk":"write","input":{"type":"object"},)"
    R"("timeout_secs":30,"hash":"00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff",)"
    R"("state":"ready"})";

TEST(ToolRecords, GoldenTextsRoundTripExactly) {
    expect_round_trip<ToolInfo>(R"({"name":"shell","version":"0.0.1","origin":"builtin"})");
    // The std::string wrapper is what lets the parts be joined with +, and the last "}" closes the
    // outer tool object.
    expect_round_trip<ToolInfo>(
        std::string(R"({"name":"backup","version":"0.1.25","origin":"capability","capability":)") +
        capability_text + "}");
    // The case after this one takes timeout_secs to 18446744073709551615, the largest unsigned
    // 64-bit value.
    expect_round_trip<CapabilityInfo>(capability_text);
    // Input null is a value and stays; an output schema is written when present.
    expect_round_trip<CapabilityInfo>(
        R"({"description":"d","risk":"http","input":null,"output":{"type":"string"},)"
        R"("timeout_secs":18446744073709551615,"hash":"h","state":"broken"})");
    expect_round_trip<CapabilityRef>(R"({"name":"backup","hash":"abc"})");
    // A token of 0 is still written; it does not count as absent.
    expect_round_trip<Caller>(R"({"token":0,"author":"ana"})");
    // The token here is the smallest signed 64-bit value.
    expect_round_trip<Caller>(
        R"({"token":-9223372036854775808,"author":"ana","door":"mcp","client":"cli"})");
}

TEST(ToolRecords, ValuesEncodeInTheFixedOrderLeavingAbsentOnesOut) {
    ToolInfo tool{.name = "backup", .version = "0.1.25", .origin = "capability"};
    // `output` is not set, so the expected text goes straight from "input" to "timeout_secs".
    tool.capability = CapabilityInfo{.description = "Back up the notes",
                                     .risk = "write",
                                     .input = boost::json::object{{"type", "object"}},
                                     .timeout_secs = 30,
                                     .hash = std::string(64, 'a'),
                                     .state = "changed"};
    expect_encodes(tool, R"({"name":"backup","version":"0.1.25","origin":"capability",)"
                         R"("capability":{"description":"Back up the notes","risk":"write",)"
                         R"("input":{"type":"object"},"timeout_secs":30,"hash":")" +
                             std::string(64, 'a') + R"(","state":"changed"}})");
    // `door` stays an empty string and its key is dropped, while the later `client` is still
    // written.
    expect_encodes(Caller{.token = 7, .author = "ana", .client = "cli"},
                   R"({"token":7,"author":"ana","client":"cli"})");
}

TEST(ToolRecords, NullOptionalsReadAsNoneAndAreWrittenWithoutTheKey) {
    // Decoded by hand rather than as a round trip, since the null is accepted but not written
    // back.
    auto tool = norvo_json::decode<ToolInfo>(
        R"({"name":"shell","version":"1","origin":"builtin","capability":null})");
    // ASSERT stops the test here on failure, so the lines below never dereference an error result.
    ASSERT_TRUE(tool) << tool.error().message();
    EXPECT_FALSE(tool->capability);
    EXPECT_EQ(norvo_json::encode(*tool), R"({"name":"shell","version":"1","origin":"builtin"})");

    // For `output` null means none, unlike `input`, where null is itself a value.
    auto cap = norvo_json::decode<CapabilityInfo>(
        R"({"description":"d","risk":"read","input":{},"output":null,"timeout_secs":1,)"
        R"("hash":"h","state":"ready"})");
    ASSERT_TRUE(cap) << cap.error().message();
    EXPECT_FALSE(cap->output);
}

TEST(ToolRecords, RiskAndStateOutsideTheListsAreKeptAsRead) {
    // Both fields are plain strings, so a word this program does not know survives reading. The
    // input of 1 also shows that a schema need not be an object.
    auto cap = norvo_json::decode<CapabilityInfo>(
        R"({"description":"d","risk":"Teleport","input":1,"timeout_secs":1,"hash":"h",)"
        R"("state":"half-baked"})");
    ASSERT_TRUE(cap) << cap.error().message();
    EXPECT_EQ(cap->risk, "Teleport");
    EXPECT_EQ(cap->state, "half-baked");
}

TEST(ToolRecords, UnknownKeysAreSkipped) {
    // The unknown key comes first and holds nested values, so a whole subtree has to be passed
    // over before "name".
    auto tool = norvo_json::decode<ToolInfo>(
        R"({"extra":[1,{"a":null}],"name":"shell","version":"1","origin":"builtin"})");
    ASSERT_TRUE(tool) << tool.error().message();
    EXPECT_EQ(tool->name, "shell");
    auto caller = norvo_json::decode<Caller>(R"({"token":1,"author":"a","mood":"good"})");
    ASSERT_TRUE(caller) << caller.error().message();
    // Skipped keys are not remembered: "mood" is gone after writing.
    EXPECT_EQ(norvo_json::encode(*caller), R"({"token":1,"author":"a"})");
    auto ref = norvo_json::decode<CapabilityRef>(R"({"name":"n","hash":"h","v":2})");
    EXPECT_TRUE(ref);
}

TEST(ToolRecords, BrokenRecordsAreRefused) {
    // Each row pairs a text with the message expected for it. A fault inside the nested capability
    // refuses the whole tool, and fields given as an array are not accepted in place of an object.
    expect_refusals<ToolInfo>({
        {R"({"name":"shell","version":"1"})", "missing field `origin`"},
        {R"({"name":"shell","version":1,"origin":"builtin"})", "invalid type: integer `1`"},
        {R"({"name":"a","name":"b","version":"1","origin":"builtin"})", "duplicate field `name`"},
        {R"({"name":"a","version":"1","origin":"builtin","capability":{"description":"d"}})",
         "missing field `risk`"},
        {R"(["shell","1","builtin"])", "invalid type: sequence, expected struct ToolInfo"},
    });
    // Leaving `input` out is an error even though null is allowed. The timeout must be a whole
    // number of at least 0: -1 has the right type but a bad value, 1.5 has the wrong type.
    expect_refusals<CapabilityInfo>({
        {R"({"description":"d","risk":"read","timeout_secs":1,"hash":"h","state":"ready"})",
         "missing field `input`"},
        {R"({"description":"d","risk":"read","input":1,"timeout_secs":-1,"hash":"h",)"
         R"("state":"ready"})",
         "invalid value: integer `-1`"},
        {R"({"description":"d","risk":"read","input":1,"timeout_secs":1.5,"hash":"h",)"
         R"("state":"ready"})",
         "invalid type: floating point"},
    });
    expect_refusals<CapabilityRef>({{R"({"name":"n"})", "missing field `hash`"}});
    // Null is refused for `door` and `client`, so leaving the key out is the way to omit them. 1.0
    // fails although it is whole, and 9223372036854775808 is one past the signed 64-bit maximum.
    expect_refusals<Caller>({
        {R"({"token":1,"author":"a","door":null})", "invalid type: unit value"},
        {R"({"token":1,"author":"a","client":null})", "invalid type: unit value"},
        {R"({"token":"1","author":"a"})", "invalid type: string"},
        {R"({"token":1.0,"author":"a"})", "invalid type: floating point"},
        {R"({"token":9223372036854775808,"author":"a"})", "invalid value: integer"},
        {R"({"author":"a"})", "missing field `token`"},
    });
}

TEST(ToolRecords, TextFormNamesTheRecordAndItsFieldsInOrder) {
    ToolInfo tool{.name = "shell", .version = "0.0.1", .origin = "builtin"};
    // Unlike the JSON, this text keeps unset fields, as None or as empty quotes.
    EXPECT_EQ(
        fmt::format("{}", tool),
        R"(ToolInfo { name: "shell", version: "0.0.1", origin: "builtin", capability: None })");
    // The quote inside the author comes out with a backslash before it.
    EXPECT_EQ(norvo_wire::debug_string(Caller{.token = 3, .author = "a\"b"}),
              R"(Caller { token: 3, author: "a\"b", door: "", client: "" })");
}

TEST(ToolRecords, CopiesOfAToolAreDeep) {
    ToolInfo tool{.name = "backup", .version = "1", .origin = "capability"};
    tool.capability = CapabilityInfo{.description = "first"};
    ToolInfo copy = tool;
    // The capability sits in a Boxed member, so this write would reach `tool` too if copying
    // shared the box.
    copy.capability->description = "second";
    EXPECT_EQ(tool.capability->description, "first");
    // The two records now differ only in the capability's description.
    EXPECT_FALSE(copy == tool);
}

}  // namespace
