#include <algorithm>
#include <fmt/format.h>

#include "machine/control/control.hpp"
#include "machine/journal/search.hpp"
#include "tools/tool_spec.hpp"

namespace norvo_machine::control {

using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

namespace {

constexpr std::size_t default_limit = 50;
constexpr std::size_t audit_max = 500;

std::unexpected<ToolError> bad(std::string message) {
    return std::unexpected(ToolError{ErrorCode::bad_args, std::move(message), std::nullopt});
}

boost::json::value const* member(boost::json::value const& args, std::string_view key) {
    auto const* o = args.if_object();
    auto const* v = o ? o->if_contains(key) : nullptr;
    return (v && !v->is_null()) ? v : nullptr;
}

std::expected<std::size_t, ToolError> read_limit(boost::json::value const& args) {
    auto const* v = member(args, "limit");
    if (!v) {
        return default_limit;
    }
    if (auto const* u = v->if_uint64(); u && *u >= 1) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(*u, SIZE_MAX));
    }
    if (auto const* i = v->if_int64(); i && *i >= 1) {
        return static_cast<std::size_t>(*i);
    }
    return bad("`limit` is a number from 1");
}

std::expected<std::optional<std::string>, ToolError> read_text(boost::json::value const& args,
                                                               std::string_view key) {
    auto const* v = member(args, key);
    if (!v) {
        return std::optional<std::string>{};
    }
    if (auto const* s = v->if_string()) {
        return std::optional<std::string>(std::string(*s));
    }
    return bad(fmt::format("`{}` is a string", key));
}

bool changes_machine(std::string_view tool) {
    auto risk = norvo_tools::risk_of(tool);
    if (!risk) {
        return true;
    }
    using norvo_wire::Risk;
    switch (*risk) {
        case Risk::Read:
        case Risk::Network:
        case Risk::Screen:
            return false;
        default:
            return true;
    }
}

std::uint64_t time_of(boost::json::value const& line) {
    auto const* t = line.as_object().if_contains("t");
    if (t && t->is_uint64()) {
        return t->as_uint64();
    }
    if (t && t->is_int64() && t->as_int64() >= 0) {
        return static_cast<std::uint64_t>(t->as_int64());
    }
    return 0;
}

}  // namespace

std::optional<boost::json::object> audit_line(boost::json::value const& entry) {
    auto const* o = entry.if_object();
    auto const* tool = o ? o->if_contains("tool") : nullptr;
    if (!tool || !tool->is_string()) {
        return std::nullopt;
    }
    auto copy = [&](std::string_view key) {
        auto const* v = o->if_contains(key);
        return v ? *v : boost::json::value(nullptr);
    };
    std::string id;
    {
        norvo_json::Writer w(id);
        w.value(copy("call"));
    }
    boost::json::object line;
    line["author"] = copy("author");
    line["changes"] = changes_machine(tool->as_string());
    line["client"] = copy("client");
    line["detail"] = copy("detail");
    line["digest"] = copy("digest");
    line["door"] = copy("door");
    line["id"] = id;
    line["outcome"] = copy("outcome");
    line["t"] = copy("t");
    line["tool"] = *tool;
    return line;
}

std::filesystem::path Control::journal_dir() const {
    return journal_ ? journal_->dir() : dir_ / "journal";
}

OpResult Control::audit_tail(boost::json::value const& args) const {
    auto limit = read_limit(args);
    if (!limit) {
        return std::unexpected(limit.error());
    }
    std::size_t count = std::min(*limit, audit_max);
    std::optional<std::string> tool;
    if (auto const* v = member(args, "tool"); v && v->is_string()) {
        tool = std::string(v->as_string());
    }
    journal::Filter filter;
    filter.kind = "call";
    filter.tool = tool;
    auto entries = journal::tail(journal_dir(), count, filter);
    if (journal_) {
        for (auto& running : journal_->running()) {
            auto const* o = running.if_object();
            auto const* t = o ? o->if_contains("tool") : nullptr;
            if (!tool || (t && t->is_string() && t->as_string() == *tool)) {
                entries.push_back(std::move(running));
            }
        }
    }
    std::vector<boost::json::value> lines;
    for (auto const& e : entries) {
        if (auto line = audit_line(e)) {
            lines.emplace_back(std::move(*line));
        }
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](auto const& a, auto const& b) { return time_of(a) < time_of(b); });
    boost::json::array out;
    auto first = lines.size() > count ? lines.size() - count : 0;
    for (auto i = first; i < lines.size(); ++i) {
        out.push_back(std::move(lines[i]));
    }
    return boost::json::value(boost::json::object{{"lines", std::move(out)}});
}

OpResult Control::journal_tail(boost::json::value const& args) const {
    auto limit = read_limit(args);
    if (!limit) {
        return std::unexpected(limit.error());
    }
    journal::Filter filter;
    if (auto const* v = member(args, "task")) {
        if (auto const* u = v->if_uint64()) {
            filter.task = *u;
        } else if (auto const* i = v->if_int64(); i && *i >= 0) {
            filter.task = static_cast<std::uint64_t>(*i);
        } else {
            return bad("`task` is a task id");
        }
    }
    for (auto [key, slot] : {std::pair{"kind", &filter.kind}, std::pair{"tool", &filter.tool},
                             std::pair{"author", &filter.author}}) {
        auto text = read_text(args, key);
        if (!text) {
            return std::unexpected(text.error());
        }
        *slot = std::move(*text);
    }
    auto entries = journal::tail(journal_dir(), *limit, filter);
    boost::json::array out(entries.begin(), entries.end());
    return boost::json::value(boost::json::object{{"lines", std::move(out)}});
}

void Control::attach_journal(journal::Journal journal) {
    std::weak_ptr<Control> weak = weak_from_this();
    // Each call tells the sink twice: the values and lines are built only for someone to see
    // them.
    auto listening = [weak] {
        auto self = weak.lock();
        return self && self->has_subscribers();
    };
    journal.set_sink(
        [weak](boost::json::value const& entry) {
            auto self = weak.lock();
            if (!self || !self->has_subscribers()) {
                return;
            }
            if (auto line = audit_line(entry)) {
                self->emit("audit.line", std::move(*line));
            }
        },
        std::move(listening));
    journal_ = std::move(journal);
}

}  // namespace norvo_machine::control
