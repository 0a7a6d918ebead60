/*
 * Translates one line of an agent's JSON output into the events the follower understands. The
 * dialect number picks one of two readers, and each maps its own message shapes onto the same
 * event types, so the follower needs no knowledge of the format. No state is kept between lines,
 * and one line may give no event or several, in the order they are to be handled. Unknown types
 * and missing or mistyped fields are mostly passed over without an error, so an unfamiliar message
 * does not end a run.
 */
#include "machine/bridge/parse.hpp"

#include <boost/json/parse.hpp>

namespace norvo_machine::bridge {

namespace json = boost::json;

namespace {

using Events = std::vector<Parsed>;

// A missing key and a value of another type both give null. The pointer refers into the parsed
// line, so callers copy the string before that value is destroyed.
json::string const* string_at(json::object const& o, std::string_view key) {
    auto const* v = o.if_contains(key);
    return v && v->is_string() ? &v->get_string() : nullptr;
}

// Keeps the field present in the event, as null, when the agent left it out.
json::value copy_or_null(json::object const& o, std::string_view key) {
    auto const* v = o.if_contains(key);
    return v ? *v : json::value(nullptr);
}

// Gives null unless message.content is an array, so a message whose content is a plain string
// yields no events.
json::array const* content_of(json::object const& o) {
    auto const* message = o.if_contains("message");
    if (!message || !message->is_object()) {
        return nullptr;
    }
    auto const* v = message->get_object().if_contains("content");
    return v && v->is_array() ? &v->get_array() : nullptr;
}

void claude(json::object const& o, Events& out) {
    auto const* type = string_at(o, "type");
    if (!type) {
        return;
    }
    if (*type == "system") {
        auto const* sub = string_at(o, "subtype");
        auto const* id = string_at(o, "session_id");
        // Other system messages are ignored; only the init one announces the session.
        if (sub && *sub == "init" && id) {
            out.push_back({Parsed::Session{std::string(*id)}});
        }
    } else if (*type == "assistant") {
        // Returns before the content is read, so the text of a sign-in failure is not reported as
        // something the agent said.
        if (auto const* err = string_at(o, "error"); err && *err == "authentication_failed") {
            out.push_back({Parsed::SignedOut{}});
            return;
        }
        auto const* content = content_of(o);
        if (!content) {
            return;
        }
        // One message can mix text and tool calls; each block becomes its own event in the order
        // written. A malformed block is skipped without losing the others.
        for (auto const& e : *content) {
            if (!e.is_object()) {
                continue;
            }
            auto const& item = e.get_object();
            auto const* kind = string_at(item, "type");
            if (!kind) {
                continue;
            }
            if (*kind == "text") {
                if (auto const* text = string_at(item, "text"); text && !text->empty()) {
                    out.push_back({Parsed::Text{std::string(*text)}});
                }
            } else if (*kind == "tool_use") {
                out.push_back(
                    {Parsed::ToolCall{json::object{{"name", copy_or_null(item, "name")},
                                                   {"input", copy_or_null(item, "input")}}}});
            }
        }
    } else if (*type == "user") {
        auto const* content = content_of(o);
        if (!content) {
            return;
        }
        for (auto const& e : *content) {
            if (!e.is_object()) {
                continue;
            }
            auto const* kind = string_at(e.get_object(), "type");
            // Only tool results are taken from user messages; other blocks there yield nothing.
            if (kind && *kind == "tool_result") {
                out.push_back({Parsed::ToolResult{
                    json::object{{"output", copy_or_null(e.get_object(), "content")}}}});
            }
        }
    } else if (*type == "result") {
        // Sent again at the end; the follower keeps the latest id, so this one replaces the id
        // from the init message.
        if (auto const* id = string_at(o, "session_id")) {
            out.push_back({Parsed::Session{std::string(*id)}});
        }
        if (auto const* denials = o.if_contains("permission_denials");
            denials && denials->is_array()) {
            // Each denial becomes a separate event, passed on exactly as the agent wrote it.
            for (auto const& d : denials->get_array()) {
                out.push_back({Parsed::Permission{d}});
            }
        }
        if (auto const* usage = o.if_contains("usage"); usage && usage->is_object()) {
            out.push_back({Parsed::UsageData{*usage}});
        }
        auto const* is_error = o.if_contains("is_error");
        auto const* result = string_at(o, "result");
        // A missing or non-boolean flag counts as no error and leads to the final answer below.
        if (is_error && is_error->is_bool() && is_error->get_bool()) {
            auto const* status = o.if_contains("api_error_status");
            // 401 is the HTTP status for missing or rejected credentials. Comparing as double
            // accepts the number however the parser stored it, and the is_number test must come
            // first because to_number throws on other types.
            if (status && status->is_number() && status->to_number<double>() == 401) {
                out.push_back({Parsed::SignedOut{}});
            }
            // The result text is preferred; without it the string entries of errors are joined, so
            // ["a", "b"] gives "a; b". If neither exists the text stays empty, which the follower
            // takes as a failure with no stated reason.
            std::string text;
            if (result && !result->empty()) {
                text = std::string(*result);
            } else if (auto const* errors = o.if_contains("errors"); errors && errors->is_array()) {
                for (auto const& e : errors->get_array()) {
                    if (e.is_string()) {
                        text += (text.empty() ? "" : "; ") + std::string(e.get_string());
                    }
                }
            }
            out.push_back({Parsed::Failed{std::move(text)}});
        } else {
            // A missing result still gives an empty answer rather than no event, because without
            // an answer the follower would treat a clean exit as a failure.
            out.push_back({Parsed::Final{result ? std::string(*result) : std::string()}});
        }
    }
}

// The item types treated as tools. A type left out here gives neither a call nor a result, so on a
// text-only run it would not trigger the stop either.
bool is_tool_type(std::string_view t) {
    return t == "command_execution" || t == "file_change" || t == "mcp_tool_call" ||
           t == "web_search";
}

void codex(json::object const& o, Events& out) {
    auto const* type = string_at(o, "type");
    if (!type) {
        return;
    }
    if (*type == "thread.started") {
        if (auto const* id = string_at(o, "thread_id")) {
            out.push_back({Parsed::Session{std::string(*id)}});
        }
    } else if (*type == "turn.completed") {
        // Usage is sent ahead of the end of the turn, and only when it is an object.
        if (auto const* usage = o.if_contains("usage"); usage && usage->is_object()) {
            out.push_back({Parsed::UsageData{*usage}});
        }
        out.push_back({Parsed::TurnDone{}});
    } else if (*type == "error" || *type == "turn.failed") {
        // The nested error.message wins over a top-level message. If the nested one exists but is
        // not a string, the top-level one is not tried and the fixed text is used.
        json::value const* found = nullptr;
        if (auto const* error = o.if_contains("error"); error && error->is_object()) {
            found = error->get_object().if_contains("message");
        }
        json::value const* message = found ? found : o.if_contains("message");
        out.push_back({Parsed::Failed{message && message->is_string()
                                          ? std::string(message->get_string())
                                          : std::string("the agent reported an error")}});
    } else if (*type == "item.started" || *type == "item.completed") {
        auto const* item_value = o.if_contains("item");
        if (!item_value || !item_value->is_object()) {
            return;
        }
        auto const& item = item_value->get_object();
        auto const* kind = string_at(item, "type");
        if (!kind) {
            return;
        }
        // Tools are announced when they start, so a call reaches the follower before its result. A
        // message is ignored at this point and reported once, on completion.
        if (*type == "item.started") {
            if (!is_tool_type(*kind)) {
                return;
            }
            json::value input;
            if (auto const* command = item.if_contains("command")) {
                input = *command;
            } else {
                // Without a command, the remaining fields serve as the input: {"id": "1", "type":
                // "web_search", "query": "q"} keeps type and query. The id and the collected
                // output are left out.
                json::object rest;
                for (auto const& [k, v] : item) {
                    if (k != "aggregated_output" && k != "id") {
                        rest.emplace(k, v);
                    }
                }
                input = std::move(rest);
            }
            out.push_back({Parsed::ToolCall{
                json::object{{"name", json::string(*kind)}, {"input", std::move(input)}}}});
        } else if (is_tool_type(*kind)) {
            // The output is null for a tool item that has no aggregated_output field.
            out.push_back({Parsed::ToolResult{
                json::object{{"output", copy_or_null(item, "aggregated_output")}}}});
        } else if (*kind == "agent_message") {
            // An empty message is dropped here, so it cannot replace the last text that the end of
            // the turn turns into the answer.
            if (auto const* text = string_at(item, "text"); text && !text->empty()) {
                out.push_back({Parsed::Text{std::string(*text)}});
            }
        }
    }
}

}  // namespace

std::vector<Parsed> parse(std::uint8_t dialect, std::string_view line) {
    Events out;
    boost::system::error_code ec;
    // With an error code passed in, malformed JSON is reported through it instead of an exception.
    // A stray line that is not JSON, or is not an object, gives an empty list.
    auto v = json::parse(line, ec);
    if (ec || !v.is_object()) {
        return out;
    }
    // Dialect 0 has its own reader; every other number goes to the second one, so a new dialect
    // needs a branch here.
    if (dialect == 0) {
        claude(v.get_object(), out);
    } else {
        codex(v.get_object(), out);
    }
    return out;
}

}  // namespace norvo_machine::bridge
