/*
 * Turns the raw argument text of a tool call into the JSON record its journal line carries,
 * keeping listed values in clear and replacing most others with a length and a SHA-256.
 * `append_redacted` does the work, writing straight onto the end of the caller's string, which
 * `call_line` has already part filled. `redact_text` gives it a fresh string, and `redact` parses
 * that text back into a value. Nothing here changes shared state: the table of kept keys is
 * constant.
 */
#include "machine/journal/redact.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <vector>

#include <boost/json/object.hpp>

#include "base/assert.hpp"
#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "json/sorted_writer.hpp"
#include "json/writer.hpp"
#include "machine/journal/sorted_json.hpp"
#include "tools/file_upload.hpp"

namespace norvo_machine::journal {

namespace {

// Bounds the finished record, not the raw arguments: 16384 bytes are kept whole, 16385 are
// replaced.
constexpr std::size_t cap_bytes = 16384;

// Owns neither its texts nor its key list. The entries below are braced in place in a
// namespace-scope table, so their backing arrays last as long as it does; a `Kept` copied out of a
// local one would dangle.
struct Kept {
    std::string_view tool;
    std::initializer_list<std::string_view> keys;
};

// The keys whose values a journal line keeps in clear, per tool.
std::array<Kept, 37> const kept_keys = {{
    {"agent_cancel", {"task"}},
    {"agent_list", {}},
    {"agent_prompt", {"agent", "cwd", "session", "tier", "wait_secs"}},
    {"agent_sessions", {"agent", "limit"}},
    {"app_open", {"app", "background", "observe", "path"}},
    {"control_release", {}},
    {"disk_clean", {"dry_run", "older_than_days", "targets"}},
    {"disk_usage", {"older_than_days", "targets"}},
    {"exec_run", {"argv", "command", "cwd", "timeout_secs"}},
    {"fs_delete", {"path", "permanent", "recursive"}},
    {"fs_edit", {"expect_sha256", "path", "replace_all"}},
    {"fs_list", {"hidden", "limit", "path"}},
    {"fs_read", {"max_bytes", "offset", "path"}},
    {"fs_search", {"content", "hidden", "ignore_case", "limit", "max_depth", "name", "root"}},
    {"fs_stat", {"hash", "path"}},
    {"fs_write", {"create_only", "encoding", "expect_sha256", "mkdirs", "path"}},
    {"journal_search", {"author", "kind", "limit", "since", "task", "text", "tool", "until"}},
    {"key_press", {"hold_ms", "key", "modifiers", "observe", "repeat"}},
    {"pointer_click",
     {"button", "count", "display", "element", "hold_ms", "modifiers", "observe", "x", "y"}},
    {"pointer_drag",
     {"button", "display", "duration_ms", "from_element", "modifiers", "observe", "path",
      "to_element"}},
    {"pointer_move", {"display", "element", "observe", "x", "y"}},
    {"pointer_scroll", {"display", "dx", "dy", "element", "observe", "x", "y"}},
    {"proc_kill", {"pid", "signal", "wait_secs"}},
    {"proc_list", {"filter"}},
    {"screen_capture", {"cursor", "display", "max_edge", "region", "window"}},
    {"screen_info", {}},
    {"stage_show", {}},
    {"sys_info", {}},
    {"sys_metrics", {}},
    {"task_output", {"lines", "task"}},
    {"task_start", {"argv", "cols", "command", "cwd", "rows"}},
    {"task_stop", {"task"}},
    {"text_type", {"method", "observe", "submit"}},
    {"ui_act", {"action", "element", "observe"}},
    {"ui_snapshot", {"depth", "max_elements", "window"}},
    {"ui_wait", {"timeout_ms", "until"}},
    {"window_list", {"app"}},
}};

// Anything unlisted is hidden, so a new tool or argument stays out of the clear until it is added
// to the table. For `fs_write`, "path" gives true and "content" false.
bool is_kept(std::string_view tool, std::string_view key) {
    for (auto const& k : kept_keys) {
        if (k.tool == tool) {
            return std::find(k.keys.begin(), k.keys.end(), key) != k.keys.end();
        }
    }
    return false;
}

// {"len":..,"redacted":true,"sha256":".."}, with "over_cap":true when the text replaced is a
// whole record over the cap.
void write_hidden(norvo_json::Writer& w, std::string_view text, bool over_cap = false) {
    // Keys go out in the order of these calls, so they must stay in ascending byte order. `len`
    // counts Unicode scalars, while the hash covers the bytes.
    w.begin_object();
    w.key("len");
    w.number(static_cast<std::uint64_t>(norvo_base::utf8::scalar_count(text)));
    if (over_cap) {
        w.key("over_cap");
        w.boolean(true);
    }
    w.key("redacted");
    w.boolean(true);
    w.key("sha256");
    w.string(sha256_hex(text));
    w.end_object();
}

// A string is hashed by its contents without quotes, anything else by its sorted compact text, so
// key order does not alter the digest. The string "42" and the number 42 thus give the same
// record.
void write_hidden_value(norvo_json::Writer& w, boost::json::value const& v) {
    if (v.is_null()) {
        w.null();
    } else if (v.is_string()) {
        auto const& s = v.get_string();
        write_hidden(w, std::string_view(s.data(), s.size()));
    } else {
        write_hidden(w, compact(v));
    }
}

// The record of an argument object, its keys in ascending byte order as `compact` writes them.
void write_redacted(norvo_json::Writer& w, std::string_view tool, boost::json::object const& in) {
    // Sorts pointers rather than copies of the values; they hold because `in` is not changed
    // meanwhile.
    std::vector<boost::json::key_value_pair const*> members;
    members.reserve(in.size());
    for (auto const& kv : in) {
        members.push_back(&kv);
    }
    auto key_of = [](boost::json::key_value_pair const* kv) {
        return std::string_view(kv->key().data(), kv->key().size());
    };
    std::sort(members.begin(), members.end(),
              [&](auto const* a, auto const* b) { return key_of(a) < key_of(b); });
    w.begin_object();
    for (auto const* kv : members) {
        auto key = key_of(kv);
        auto const& v = kv->value();
        // Argument names are written in clear even when their values are hidden.
        w.key(key);
        if (is_kept(tool, key)) {
            norvo_json::write_sorted(w, v);
        } else if (tool == "exec_run" && key == "env") {
            // Only the variable names survive, with no length or hash of the values:
            // {"B":"x","A":"y"} becomes {"names":["A","B"]}. Listing "env" as a kept key would
            // bypass this branch and write the values out.
            if (v.is_null()) {
                w.null();
            } else if (v.is_object()) {
                std::vector<std::string_view> names;
                for (auto const& e : v.get_object()) {
                    names.emplace_back(e.key().data(), e.key().size());
                }
                std::sort(names.begin(), names.end());
                w.begin_object();
                w.key("names");
                w.begin_array();
                for (auto n : names) {
                    w.string(n);
                }
                w.end_array();
                w.end_object();
            } else {
                write_hidden(w, compact(v));
            }
        } else {
            write_hidden_value(w, v);
        }
    }
    w.end_object();
}

}  // namespace

// The value form of what `write_hidden` writes without `over_cap`; the two must stay in step.
boost::json::value hidden(std::string_view text) {
    boost::json::object o;
    o["len"] = norvo_base::utf8::scalar_count(text);
    o["redacted"] = true;
    o["sha256"] = sha256_hex(text);
    return o;
}

std::string redact_text(std::string_view tool, std::string_view args,
                        boost::json::value const* parsed) {
    std::string out;
    // Room for a record about as long as the text, and one value hidden.
    out.reserve(std::min(args.size(), cap_bytes) + 96);
    append_redacted(out, tool, args, parsed);
    return out;
}

// Touches only what lies beyond the initial end of `out`. A non-null `parsed` must be the parse of
// `args`, since it is used without comparing the two.
void append_redacted(std::string& out, std::string_view tool, std::string_view args,
                     boost::json::value const* parsed) {
    std::size_t const start = out.size();
    norvo_json::Writer w(out);
    // Decided before any parsing, so the record is the same whatever the arguments hold, malformed
    // text included.
    if (norvo_tools::file_upload::is_tool(tool)) {
        w.begin_object();
        w.key("redacted");
        w.boolean(true);
        w.end_object();
        return;
    }
    // Declared at this level because `parsed` may point into it until the record is written.
    std::optional<boost::json::value> own;
    if (parsed == nullptr) {
        auto read = norvo_json::parse(args);
        if (read) {
            own = std::move(*read);
            parsed = &*own;
        }
    }
    // Without an object there are no keys to choose by, so the whole text is hidden as received:
    // `[1]` gives a `len` of 3.
    if (parsed == nullptr || !parsed->is_object()) {
        write_hidden(w, args);
        return;
    }
    write_redacted(w, tool, parsed->get_object());
    if (out.size() - start <= cap_bytes) {
        return;
    }
    // Copied before the cut, as the hash is taken from it. Length and hash here describe the
    // redacted record, not the raw arguments: 20000 ASCII bytes of record give a `len` of 20000.
    std::string const record = out.substr(start);
    out.resize(start);
    norvo_json::Writer over(out);
    write_hidden(over, record, true);
}

// Going through the text applies the same cap and key choice as the journal line.
boost::json::value redact(std::string_view tool, std::string_view args) {
    auto text = redact_text(tool, args);
    auto value = norvo_json::parse(text);
    NORVO_ASSERT(value.has_value());
    return std::move(*value);
}

}  // namespace norvo_machine::journal
