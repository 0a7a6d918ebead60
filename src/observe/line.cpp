/*
 * Formats one event as a text line or a JSON line, appending to the caller's string and ending
 * with a newline. Both forms follow the parent links to list the spans from the outermost in, and
 * both leave out fields whose value is Empty. A span's fields are read under that span's mutex,
 * since another thread may be recording into them.
 */
#include "observe/detail/line.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "json/writer.hpp"

namespace norvo_observe::detail {

namespace {

constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::trace:
            return "\x1b[35m";
        case Level::debug:
            return "\x1b[34m";
        case Level::info:
            return "\x1b[32m";
        case Level::warn:
            return "\x1b[33m";
        case Level::error:
            return "\x1b[31m";
    }
    return "";
}

// Appends `text`, dimmed when colouring.
void dimmed(std::string& out, std::string_view text, bool colour) {
    if (colour) {
        out += dim;
        out += text;
        out += reset;
    } else {
        out += text;
    }
}

bool is_empty(Value const& v) { return std::holds_alternative<Empty>(v.storage()); }

// Text goes through write_escaped, which supplies the quotes as well, so a field reads
// machine="m1" while numbers and booleans stay bare. Empty appends nothing.
void append_text_value(std::string& out, Value const& v) {
    std::visit(
        [&](auto const& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
                norvo_json::write_escaped(out, x);
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (!std::is_same_v<T, Empty>) {
                fmt::format_to(std::back_inserter(out), "{}", x);
            }
        },
        v.storage());
}

void append_text_field(std::string& out, std::string_view name, Value const& v, bool colour) {
    out += name;
    dimmed(out, "=", colour);
    append_text_value(out, v);
}

// Writes nothing for Empty, so callers test is_empty before they write the key; otherwise the key
// would be left without a value.
void write_json_value(norvo_json::Writer& w, Value const& v) {
    std::visit(
        [&](auto const& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string_view>) {
                w.string(x);
            } else if constexpr (std::is_same_v<T, bool>) {
                w.boolean(x);
            } else if constexpr (!std::is_same_v<T, Empty>) {
                w.number(x);
            }
        },
        v.storage());
}

// The spans an event is in, from the outermost to the innermost.
std::vector<SpanData const*> span_chain(SpanData const* innermost) {
    std::vector<SpanData const*> chain;
    // The links lead outwards, so for call inside link this collects call, link and the reversal
    // gives link, call. The plain pointers hold as long as the innermost span does, since each
    // span owns a share of its parent.
    for (auto const* s = innermost; s != nullptr; s = s->parent.get()) {
        chain.push_back(s);
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

void append_text_span(std::string& out, SpanData const& span, bool colour) {
    out += span.name;
    std::lock_guard lock(span.mutex);
    // The brace is opened by the first field that has a value: attempt=2 with an empty epoch gives
    // link{attempt=2}, and a span with no such field shows just its name and the colon.
    bool first = true;
    for (auto const& [name, value] : span.fields) {
        Value v = view_of(value);
        if (is_empty(v)) {
            continue;
        }
        out += first ? '{' : ' ';
        first = false;
        append_text_field(out, name, v, colour);
    }
    if (!first) {
        out += '}';
    }
    dimmed(out, ":", colour);
}

void write_json_span(norvo_json::Writer& w, SpanData const& span) {
    w.begin_object();
    {
        std::lock_guard lock(span.mutex);
        for (auto const& [name, value] : span.fields) {
            Value v = view_of(value);
            if (!is_empty(v)) {
                w.key(name);
                write_json_value(w, v);
            }
        }
    }
    // Comes after the fields, as in {"tool":"ls","name":"call"}. The name is set before the span
    // is shared, so it is read outside the lock.
    w.key("name");
    w.string(span.name);
    w.end_object();
}

}  // namespace

std::string timestamp_text(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // floor rounds towards the past even before 1970, which keeps micros - day between zero and 24
    // hours: one microsecond before the epoch gives 1969-12-31T23:59:59.999999Z.
    auto micros = floor<microseconds>(time);
    auto day = floor<days>(micros);
    year_month_day ymd{day};
    hh_mm_ss hms{micros - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                       hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       hms.subseconds().count());
}

void append_text_line(std::string& out, EventView const& event, bool colour) {
    dimmed(out, timestamp_text(event.time), colour);
    out += ' ';
    // Padded before the colour goes on, because escape bytes would count towards the width. INFO
    // becomes " INFO", ERROR stays as it is.
    auto level = fmt::format("{:>5}", level_name(event.level));
    if (colour) {
        out += level_colour(event.level);
        out += level;
        out += reset;
    } else {
        out += level;
    }
    out += ' ';
    auto chain = span_chain(event.span);
    for (auto const* span : chain) {
        append_text_span(out, *span, colour);
    }
    // Spans follow each other without a space, as in link:call:, so one is needed here before the
    // target, and none when there is no span.
    if (!chain.empty()) {
        out += ' ';
    }
    dimmed(out, event.target, colour);
    dimmed(out, ":", colour);
    out += ' ';
    out += event.message;
    for (auto const& f : event.fields) {
        if (is_empty(f.value)) {
            continue;
        }
        out += ' ';
        append_text_field(out, f.name, f.value, colour);
    }
    out += '\n';
}

void append_json_line(std::string& out, EventView const& event) {
    norvo_json::Writer w(out);
    w.begin_object();
    w.key("timestamp");
    w.string(timestamp_text(event.time));
    w.key("level");
    w.string(level_name(event.level));
    w.key("fields");
    w.begin_object();
    w.key("message");
    w.string(event.message);
    for (auto const& f : event.fields) {
        if (!is_empty(f.value)) {
            w.key(f.name);
            write_json_value(w, f.value);
        }
    }
    w.end_object();
    w.key("target");
    w.string(event.target);
    // An event outside any span has neither key. Inside one, "span" holds the innermost span,
    // which is also the last entry of "spans".
    if (event.span != nullptr) {
        w.key("span");
        write_json_span(w, *event.span);
        w.key("spans");
        w.begin_array();
        for (auto const* span : span_chain(event.span)) {
            write_json_span(w, *span);
        }
        w.end_array();
    }
    w.end_object();
    out += '\n';
}

}  // namespace norvo_observe::detail
