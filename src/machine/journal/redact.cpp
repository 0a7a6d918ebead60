#include "machine/journal/redact.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <boost/json/object.hpp>

#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "machine/journal/sorted_json.hpp"
#include "tools/file_upload.hpp"

namespace norvo_machine::journal {

namespace {

constexpr std::size_t cap_bytes = 16384;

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

bool is_kept(std::string_view tool, std::string_view key) {
    for (auto const& k : kept_keys) {
        if (k.tool == tool) {
            return std::find(k.keys.begin(), k.keys.end(), key) != k.keys.end();
        }
    }
    return false;
}

boost::json::value hide_value(boost::json::value const& v) {
    if (v.is_null()) {
        return nullptr;
    }
    if (v.is_string()) {
        auto const& s = v.get_string();
        return hidden(std::string_view(s.data(), s.size()));
    }
    return hidden(compact(v));
}

}  // namespace

boost::json::value hidden(std::string_view text) {
    boost::json::object o;
    o["len"] = norvo_base::utf8::scalar_count(text);
    o["redacted"] = true;
    o["sha256"] = sha256_hex(text);
    return o;
}

boost::json::value redact(std::string_view tool, std::string_view args) {
    if (norvo_tools::file_upload::is_tool(tool)) {
        return boost::json::object{{"redacted", true}};
    }
    auto parsed = norvo_json::parse(args);
    if (!parsed || !parsed->is_object()) {
        return hidden(args);
    }
    auto const& in = parsed->get_object();
    boost::json::object out;
    for (auto const& kv : in) {
        std::string_view key(kv.key().data(), kv.key().size());
        auto const& v = kv.value();
        if (is_kept(tool, key)) {
            out[key] = v;
        } else if (tool == "exec_run" && key == "env") {
            if (v.is_null()) {
                out[key] = nullptr;
            } else if (v.is_object()) {
                std::vector<std::string_view> names;
                for (auto const& e : v.get_object()) {
                    names.emplace_back(e.key().data(), e.key().size());
                }
                std::sort(names.begin(), names.end());
                boost::json::array list;
                for (auto n : names) {
                    list.emplace_back(n);
                }
                out[key] = boost::json::object{{"names", std::move(list)}};
            } else {
                out[key] = hidden(compact(v));
            }
        } else {
            out[key] = hide_value(v);
        }
    }
    boost::json::value result(std::move(out));
    auto text = compact(result);
    if (text.size() <= cap_bytes) {
        return result;
    }
    auto record = hidden(text);
    record.get_object()["over_cap"] = true;
    return record;
}

}  // namespace norvo_machine::journal
