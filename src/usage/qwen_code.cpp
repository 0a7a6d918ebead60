/*
 * Reads chat log lines and makes a usage event from each telemetry record of an API response. A
 * line first passes a cheap text test, then a fast skim, and falls back to a strict parse when the
 * skim gives up; both fill the same Line. Assistant lines with usage metadata yield no event but
 * set a flag that a later telemetry line clears, so a call whose telemetry never came can be
 * diagnosed. Lines must therefore be fed in file order, with `finish` last.
 */
#include "usage/qwen_code.hpp"

#include "base/rfc3339.hpp"
#include "usage/detail/fields.hpp"
#include "usage/detail/qwen_line.hpp"
#include "usage/detail/skim.hpp"

namespace norvo_usage::qwen_code {

namespace detail {

namespace {

using namespace norvo_usage::detail;
using norvo_json::KeepKey;
using norvo_json::KeepKeys;

// Names such as "event.name" are single keys containing a dot, not paths into nested objects.
constexpr KeepKey call_keys[] = {{"event.name"},
                                 {"event.timestamp"},
                                 {"response_id"},
                                 {"model"},
                                 {"input_token_count"},
                                 {"output_token_count"},
                                 {"cached_content_token_count"},
                                 {"thoughts_token_count"}};
constexpr KeepKeys call_record{call_keys};
constexpr KeepKey payload_keys[] = {{"uiEvent", &call_record}};
constexpr KeepKeys payload_record{payload_keys};
// Only whether usage metadata is there matters, so none of its keys is built.
constexpr KeepKeys nothing_listed{};
// This list, line_names and read_line cover the same members. A member added to one must be added
// to the others, or the two ways of parsing would disagree.
constexpr KeepKey line_keys[] = {{"type"},
                                 {"subtype"},
                                 {"sessionId"},
                                 {"timestamp"},
                                 {"cwd"},
                                 {"version"},
                                 {"systemPayload", &payload_record},
                                 {"usageMetadata", &nothing_listed}};
constexpr KeepKeys line_record{line_keys};

// The strict counterpart of the skim: fills `l` from a parsed object and returns false on a member
// of the wrong kind. A missing or null payload or call is not an error; it just leaves has_call as
// it was.
bool read_line(object const& o, Line& l) {
    object const* payload = nullptr;
    if (!opt_string(o, "type", l.type) || !opt_string(o, "subtype", l.subtype) ||
        !opt_string(o, "sessionId", l.session) || !opt_string(o, "timestamp", l.timestamp) ||
        !opt_string(o, "cwd", l.cwd) || !opt_string(o, "version", l.version) ||
        !opt_object(o, "systemPayload", payload)) {
        return false;
    }
    auto const* meta = o.if_contains("usageMetadata");
    // Any value other than null counts as present, whatever its kind, since its content is not
    // used.
    l.usage_metadata = meta != nullptr && !meta->is_null();
    if (payload == nullptr) {
        return true;
    }
    object const* call = nullptr;
    if (!opt_object(*payload, "uiEvent", call)) {
        return false;
    }
    if (call == nullptr) {
        return true;
    }
    l.has_call = true;
    auto& c = l.call;
    return opt_string(*call, "event.name", c.name) &&
           opt_string(*call, "event.timestamp", c.timestamp) &&
           opt_string(*call, "response_id", c.response_id) && opt_string(*call, "model", c.model) &&
           count(*call, "input_token_count", c.input) &&
           count(*call, "output_token_count", c.output) &&
           count(*call, "cached_content_token_count", c.cached) &&
           count(*call, "thoughts_token_count", c.thoughts);
}

// The position of a name here is the case number in skim_call, and likewise for line_names in
// skim_line. Reordering a list without its switch would put values in the wrong fields.
constexpr std::string_view call_names[] = {"event.name",
                                           "event.timestamp",
                                           "response_id",
                                           "model",
                                           "input_token_count",
                                           "output_token_count",
                                           "cached_content_token_count",
                                           "thoughts_token_count"};
constexpr std::string_view payload_names[] = {"uiEvent"};
constexpr std::string_view line_names[] = {"type", "subtype", "sessionId",     "timestamp",
                                           "cwd",  "version", "systemPayload", "usageMetadata"};

// Expects the opening brace to be consumed already, as skim_payload does before calling. A false
// result from a case abandons the skim, leaving the line to the strict parse.
bool skim_call(Skim& s, int depth, Call& c) {
    return skim_members(s, depth, call_names, [&](std::size_t i) {
        switch (i) {
            case 0:
                return skim_text(s, c.name);
            case 1:
                return skim_text(s, c.timestamp);
            case 2:
                return skim_text(s, c.response_id);
            case 3:
                return skim_text(s, c.model);
            case 4:
                return s.small_count(c.input);
            case 5:
                return s.small_count(c.output);
            case 6:
                return s.small_count(c.cached);
            default:
                return s.small_count(c.thoughts);
        }
    });
}

bool skim_payload(Skim& s, int depth, Line& l) {
    // The index is ignored because the list has one name.
    return skim_members(s, depth, payload_names, [&](std::size_t) {
        if (s.null()) {
            return true;
        }
        if (!s.take('{')) {
            return false;
        }
        // Set once an object has been opened, so a null or missing uiEvent leaves it unset, as in
        // read_line.
        l.has_call = true;
        return skim_call(s, depth - 1, l.call);
    });
}

}  // namespace

// The views in the returned Line point into the parsed value, so that value is handed to the
// caller through `held` and must be kept as long as the Line is used.
std::optional<Line> parse_line(std::string_view text, std::optional<boost::json::value>& held) {
    return parse_object<Line>(text, line_record, held, read_line);
}

std::optional<Line> skim_line(std::string_view text) {
    return skim_object<Line>(text, line_names, [](Skim& s, int depth, Line& l, std::size_t i) {
        switch (i) {
            case 0:
                return skim_text(s, l.type);
            case 1:
                return skim_text(s, l.subtype);
            case 2:
                return skim_text(s, l.session);
            case 3:
                return skim_text(s, l.timestamp);
            case 4:
                return skim_text(s, l.cwd);
            case 5:
                return skim_text(s, l.version);
            case 6:
                if (s.null()) {
                    return true;
                }
                // Each nested object gets one level less of depth, which bounds how deep the skim
                // will go.
                return s.take('{') && skim_payload(s, depth - 1, l);
            default:
                // Only whether it is there and not null counts; an object is passed over.
                if (s.null()) {
                    return true;
                }
                // Setting this before the check does no harm, since a failed skim discards the
                // Line. A non-object such as a number fails here and is left to the strict parse,
                // which accepts it as present.
                l.usage_metadata = true;
                return s.peek() == '{' && s.skip_value(depth - 1);
        }
    });
}

}  // namespace detail

using norvo_usage::detail::owned;

ChatReader::ChatReader(AgentId agent, SourceId source, FileHash file)
    : agent_(std::move(agent))
    , provenance_{.source = std::move(source),
                  .reader = reader_id(READER),
                  .reader_version = reader_version}
    , file_(file) {}

void ChatReader::reject(std::uint64_t number) {
    out_.diagnostics.push_back(Diagnostic{.line = number, .file = file_});
}

void ChatReader::line(std::uint64_t number, std::string_view text) {
    // Either text is enough to go on: the first marks telemetry, the second an assistant line with
    // usage. Lines with neither are ignored, even when their JSON is broken.
    if (text.find("qwen-code.api_response") == std::string_view::npos &&
        text.find("\"usageMetadata\"") == std::string_view::npos) {
        return;
    }
    // Most lines are plain enough for the skim; the rest, and every unreadable line, go
    // through the strict parse.
    std::optional<boost::json::value> held;
    auto read = detail::skim_line(text);
    if (!read) {
        read = detail::parse_line(text, held);
    }
    if (!read) {
        reject(number);
        return;
    }
    auto const& l = *read;
    if (l.type == "system") {
        if (l.subtype != "ui_telemetry" || !l.has_call || l.call.name != "qwen-code.api_response") {
            return;
        }
        // Cleared before the checks below, so telemetry that arrives but is rejected gives one
        // diagnostic, and the assistant line it answers does not cause another later.
        awaiting_telemetry_ = false;
        auto const& c = l.call;
        // The call's own timestamp wins over the line's. If it is present but does not parse, the
        // line is rejected without trying the other.
        auto const time = c.timestamp ? c.timestamp : l.timestamp;
        auto const at = time ? norvo_base::parse_rfc3339_millis(*time) : std::nullopt;
        if (!c.response_id || !at || *at < 0) {
            reject(number);
            return;
        }
        // The key uses the response id without the session, so the same response found in two
        // files gets the same key. Cached tokens are taken out of the input: input 1000 with
        // cached 800 gives 200 uncached. Thoughts are reported separately and not added to the
        // output.
        out_.events.push_back(UsageEvent{
            .key = EventKey::make(agent_, KeyBasis{KeyBasis::Request{*c.response_id}}),
            .agent = agent_,
            .agent_version = owned(l.version),
            .granularity = Granularity::request,
            .at = *at,
            .at_quality = AtQuality::exact,
            .session = l.session ? SessionRef::if_valid(*l.session) : std::nullopt,
            .project = owned(l.cwd),
            .model = owned(c.model),
            .tokens = Tokens{.input_uncached = minus_floor(c.input, c.cached),
                             .cache_read = c.cached,
                             .output = c.output,
                             .reasoning = c.thoughts},
            .token_quality = TokenQuality::Reported,
            .provenance = provenance_,
        });
        return;
    }
    if (l.type == "assistant" && l.usage_metadata) {
        // The flag still being set means the previous assistant line with usage got no telemetry.
        // The diagnostic carries the current line's number: with such lines at 3 and 5 and no
        // telemetry between them, it names 5.
        if (awaiting_telemetry_) {
            reject(number);
        }
        // Set again even after a diagnostic, because the current line now waits for telemetry of
        // its own.
        awaiting_telemetry_ = true;
    }
}

// Callable on an rvalue alone, as it moves the collected results out and leaves the reader spent.
Reading ChatReader::finish() && { return std::move(out_); }

}  // namespace norvo_usage::qwen_code
