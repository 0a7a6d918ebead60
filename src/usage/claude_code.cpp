#include "usage/claude_code.hpp"

#include "base/rfc3339.hpp"
#include "usage/detail/claude_line.hpp"
#include "usage/detail/fields.hpp"
#include "usage/detail/skim.hpp"

namespace norvo_usage::claude_code {

namespace detail {

namespace {

using namespace norvo_usage::detail;
using norvo_json::KeepKey;
using norvo_json::KeepKeys;

constexpr KeepKey usage_keys[] = {{"input_tokens"},
                                  {"output_tokens"},
                                  {"cache_creation_input_tokens"},
                                  {"cache_read_input_tokens"}};
constexpr KeepKeys usage_record{usage_keys};
constexpr KeepKey message_keys[] = {{"id"}, {"model"}, {"usage", &usage_record}};
constexpr KeepKeys message_record{message_keys};
constexpr KeepKey line_keys[] = {{"type"},
                                 {"timestamp"},
                                 {"sessionId"},
                                 {"requestId"},
                                 {"cwd"},
                                 {"version"},
                                 {"message", &message_record}};
constexpr KeepKeys line_record{line_keys};

// The line's listed keys, or nothing when it is unreadable.
bool read_line(object const& o, Line& l) {
    object const* message = nullptr;
    if (!opt_string(o, "type", l.type) || !opt_string(o, "timestamp", l.timestamp) ||
        !opt_string(o, "sessionId", l.session) || !opt_string(o, "requestId", l.request) ||
        !opt_string(o, "cwd", l.cwd) || !opt_string(o, "version", l.version) ||
        !opt_object(o, "message", message)) {
        return false;
    }
    l.message = message != nullptr;
    if (message == nullptr) {
        return true;
    }
    auto const& m = *message;
    object const* usage = nullptr;
    if (!opt_string(m, "id", l.message_id) || !opt_string(m, "model", l.model) ||
        !opt_object(m, "usage", usage)) {
        return false;
    }
    l.usage = usage != nullptr;
    if (usage == nullptr) {
        return true;
    }
    auto const& u = *usage;
    return required_count(u, "input_tokens", l.tokens.input_uncached) &&
           required_count(u, "output_tokens", l.tokens.output) &&
           count(u, "cache_creation_input_tokens", l.tokens.cache_write) &&
           count(u, "cache_read_input_tokens", l.tokens.cache_read);
}

constexpr std::string_view usage_names[] = {
    "input_tokens", "output_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"};
constexpr std::string_view message_names[] = {"id", "model", "usage"};
constexpr std::string_view line_names[] = {"type", "timestamp", "sessionId", "requestId",
                                           "cwd",  "version",   "message"};

bool skim_usage(Skim& s, int depth, Line& l) {
    bool input = false;
    bool output = false;
    bool const read = skim_members(s, depth, usage_names, [&](std::size_t i) {
        switch (i) {
            case 0:
                input = true;
                return s.small_count(l.tokens.input_uncached);
            case 1:
                output = true;
                return s.small_count(l.tokens.output);
            case 2:
                return s.small_count(l.tokens.cache_write);
            default:
                return s.small_count(l.tokens.cache_read);
        }
    });
    // Without either required count the line is unreadable; the strict parse says so.
    return read && input && output;
}

bool skim_message(Skim& s, int depth, Line& l) {
    return skim_members(s, depth, message_names, [&](std::size_t i) {
        switch (i) {
            case 0:
                return skim_text(s, l.message_id);
            case 1:
                return skim_text(s, l.model);
            default:
                if (s.null()) {
                    return true;
                }
                l.usage = true;
                return s.take('{') && skim_usage(s, depth - 1, l);
        }
    });
}

}  // namespace

std::optional<Line> parse_line(std::string_view text, std::optional<boost::json::value>& held) {
    return parse_object<Line>(text, line_record, held, read_line);
}

std::optional<Line> skim_line(std::string_view text) {
    return skim_object<Line>(text, line_names, [](Skim& s, int depth, Line& l, std::size_t i) {
        switch (i) {
            case 0:
                return skim_text(s, l.type);
            case 1:
                return skim_text(s, l.timestamp);
            case 2:
                return skim_text(s, l.session);
            case 3:
                return skim_text(s, l.request);
            case 4:
                return skim_text(s, l.cwd);
            case 5:
                return skim_text(s, l.version);
            default:
                if (s.null()) {
                    return true;
                }
                l.message = true;
                return s.take('{') && skim_message(s, depth - 1, l);
        }
    });
}

}  // namespace detail

using norvo_usage::detail::owned;

TranscriptReader::TranscriptReader(AgentId agent, SourceId source, FileHash file)
    : agent_(std::move(agent))
    , provenance_{.source = std::move(source),
                  .reader = reader_id(READER),
                  .reader_version = reader_version}
    , file_(file) {}

void TranscriptReader::reject(std::uint64_t number) {
    out_.diagnostics.push_back(Diagnostic{.line = number, .file = file_});
}

void TranscriptReader::line(std::uint64_t number, std::string_view text) {
    if (text.find("\"usage\"") == std::string_view::npos) {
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
    if (l.type != "assistant") {
        return;
    }
    if (!l.message) {
        reject(number);
        return;
    }
    if (l.model == "<synthetic>") {
        return;
    }
    if (!l.usage) {
        reject(number);
        return;
    }
    auto at = l.timestamp ? norvo_base::parse_rfc3339_millis(*l.timestamp) : std::nullopt;
    if (!at || *at < 0) {
        reject(number);
        return;
    }
    std::optional<EventKey> key;
    if (l.request) {
        key = EventKey::make(agent_, KeyBasis{KeyBasis::Request{*l.request}});
    } else if (l.message_id && l.session) {
        key = EventKey::make(agent_, KeyBasis{KeyBasis::Message{*l.session, *l.message_id}});
    } else {
        reject(number);
        return;
    }
    out_.events.push_back(UsageEvent{
        .key = *key,
        .agent = agent_,
        .agent_version = owned(l.version),
        .granularity = Granularity::request,
        .at = *at,
        .at_quality = AtQuality::exact,
        .session = l.session ? SessionRef::if_valid(*l.session) : std::nullopt,
        .project = owned(l.cwd),
        .model = owned(l.model),
        .provider = std::string("anthropic"),
        .tokens = l.tokens,
        .token_quality = TokenQuality::Reported,
        .provenance = provenance_,
    });
}

Reading TranscriptReader::finish() && { return std::move(out_); }

}  // namespace norvo_usage::claude_code
