/*
 * Feeds single lines of agent output to parse and compares the events that come back. The helper
 * shown flattens the events to strings, a tag followed by any payload, so that a table row can
 * state its expectation as plain text. The rows cover two dialects, 0 for Claude lines and 1 for
 * Codex lines, and include input that yields no events.
 */
#include "machine/bridge/parse.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace {

using namespace norvo_machine::bridge;

// A readable form of the events of one line.
std::vector<std::string> shown(std::uint8_t dialect, std::string_view line) {
    std::vector<std::string> out;
    // One line can give several events and their order is kept, so a row also fails when the right
    // events come in the wrong order.
    for (auto const& p : parse(dialect, line)) {
        std::visit(
            [&](auto const& e) {
                using T = std::decay_t<decltype(e)>;
                // T has const and reference stripped by decay_t; without that, is_same_v would
                // match none of these branches and every event would fall through to the last one.
                if constexpr (std::is_same_v<T, Parsed::Session>) {
                    out.push_back("session " + e.id);
                } else if constexpr (std::is_same_v<T, Parsed::Text>) {
                    out.push_back("text " + e.text);
                } else if constexpr (std::is_same_v<T, Parsed::Final>) {
                    out.push_back("final " + e.text);
                } else if constexpr (std::is_same_v<T, Parsed::ToolCall>) {
                    // JSON payloads are compared as serialized text, so the order of keys matters:
                    // `name` has to come before `input`.
                    out.push_back("tool_call " + boost::json::serialize(e.value));
                } else if constexpr (std::is_same_v<T, Parsed::ToolResult>) {
                    out.push_back("tool_result " + boost::json::serialize(e.value));
                } else if constexpr (std::is_same_v<T, Parsed::Permission>) {
                    out.push_back("permission " + boost::json::serialize(e.value));
                } else if constexpr (std::is_same_v<T, Parsed::UsageData>) {
                    out.push_back("usage " + boost::json::serialize(e.value));
                } else if constexpr (std::is_same_v<T, Parsed::TurnDone>) {
                    out.push_back("turn_done");
                } else if constexpr (std::is_same_v<T, Parsed::Failed>) {
                    out.push_back("failed " + e.text);
                } else {
                    // The fallback takes whatever alternative has no branch above, so a new event
                    // type would show as `signed_out` until it gets a branch of its own.
                    out.push_back("signed_out");
                }
            },
            p.event);
    }
    return out;
}

using V = std::vector<std::string>;

struct LineCase {
    // Becomes part of the gtest name of the row, so it must be unique and made of letters, digits
    // and underscores.
    std::string name;
    std::uint8_t dialect;
    std::string line;
    // Expected strings in the form that shown produces; an empty list means the line is passed
    // over without a failure event.
    V events;
};

class ParseTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseTest, GivesTheLinesEvents) {
    EXPECT_EQ(shown(GetParam().dialect, GetParam().line), GetParam().events);
}

// Some rows rest on less obvious rules. An empty text block gives no event, and
// `authentication_failed` gives `signed_out` in place of the message's text. In
// `claude_result_errors` the empty `result` gives way to the `errors` array, where the number 3 is
// skipped and the strings are joined to `a; b`. The 401 result has no text, so `signed_out` is
// followed by a failure with an empty message. A Codex tool without a `command` passes the item
// itself as input, less `id` and `aggregated_output`.
INSTANTIATE_TEST_SUITE_P(
    Lines, ParseTest,
    ::testing::Values(
        LineCase{"claude_init",
                 0,
                 R"({"type":"system","subtype":"init","session_id":"s1"})",
                 {"session s1"}},
        LineCase{
            "claude_assistant",
            0,
            R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"},)"
            R"({"type":"text","text":""},{"type":"tool_use","name":"Read","input":{"p":1}}]}})",
            {"text hi", R"(tool_call {"name":"Read","input":{"p":1}})"}},
        LineCase{"claude_auth_failed",
                 0,
                 R"({"type":"assistant","error":"authentication_failed","message":{"content":)"
                 R"([{"type":"text","text":"hi"}]}})",
                 {"signed_out"}},
        LineCase{"claude_tool_result",
                 0,
                 R"({"type":"user","message":{"content":[{"type":"tool_result","content":"ok"}]}})",
                 {R"(tool_result {"output":"ok"})"}},
        LineCase{"claude_result",
                 0,
                 R"({"type":"result","session_id":"s1","permission_denials":[{"t":1}],)"
                 R"("usage":{"in":3},"result":"done"})",
                 {"session s1", R"(permission {"t":1})", R"(usage {"in":3})", "final done"}},
        LineCase{"claude_result_401",
                 0,
                 R"({"type":"result","is_error":true,"api_error_status":401})",
                 {"signed_out", "failed "}},
        LineCase{"claude_result_errors",
                 0,
                 R"({"type":"result","is_error":true,"result":"","errors":["a",3,"b"]})",
                 {"failed a; b"}},
        LineCase{"claude_result_without_text", 0, R"({"type":"result"})", {"final "}},
        LineCase{
            "codex_thread", 1, R"({"type":"thread.started","thread_id":"t1"})", {"session t1"}},
        LineCase{"codex_message",
                 1,
                 R"({"type":"item.completed","item":{"type":"agent_message","text":"yo"}})",
                 {"text yo"}},
        LineCase{"codex_turn",
                 1,
                 R"({"type":"turn.completed","usage":{"o":2}})",
                 {R"(usage {"o":2})", "turn_done"}},
        LineCase{"codex_command",
                 1,
                 R"({"type":"item.started","item":{"type":"command_execution","command":["ls"]}})",
                 {R"(tool_call {"name":"command_execution","input":["ls"]})"}},
        LineCase{"codex_command_without_command",
                 1,
                 R"({"type":"item.started","item":{"id":"i","type":"web_search",)"
                 R"("aggregated_output":"x","q":"w"}})",
                 {R"(tool_call {"name":"web_search","input":{"type":"web_search","q":"w"}})"}},
        LineCase{
            "codex_tool_done",
            1,
            R"({"type":"item.completed","item":{"type":"file_change","aggregated_output":"d"}})",
            {R"(tool_result {"output":"d"})"}},
        LineCase{"codex_failed_plain",
                 1,
                 R"({"type":"turn.failed"})",
                 {"failed the agent reported an error"}},
        LineCase{"codex_error_message",
                 1,
                 R"({"type":"error","error":{"message":"bad"}})",
                 {"failed bad"}},
        LineCase{"codex_error_top_message",
                 1,
                 R"({"type":"error","message":"worse"})",
                 {"failed worse"}},
        LineCase{"not_json", 0, "hello", {}}, LineCase{"empty", 1, "", {}},
        LineCase{"array", 0, "[1,2]", {}}, LineCase{"unknown_type", 1, R"({"type":"other"})", {}}),
    [](auto const& info) { return info.param.name; });

}  // namespace
