#include "usage/claude_code.hpp"

#include "base/rfc3339.hpp"
#include "usage/detail/fields.hpp"

namespace norvo_usage::claude_code {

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

struct Line {
    std::optional<std::string_view> type, timestamp, session, request, cwd, version;
    object const* message = nullptr;
    std::optional<std::string_view> message_id, model;
    object const* usage = nullptr;
    Tokens tokens{};
};

// The line's listed keys, or nothing when it is unreadable.
bool read_line(object const& o, Line& l) {
    if (!opt_string(o, "type", l.type) || !opt_string(o, "timestamp", l.timestamp) ||
        !opt_string(o, "sessionId", l.session) || !opt_string(o, "requestId", l.request) ||
        !opt_string(o, "cwd", l.cwd) || !opt_string(o, "version", l.version) ||
        !opt_object(o, "message", l.message)) {
        return false;
    }
    if (l.message == nullptr) {
        return true;
    }
    auto const& m = *l.message;
    if (!opt_string(m, "id", l.message_id) || !opt_string(m, "model", l.model) ||
        !opt_object(m, "usage", l.usage)) {
        return false;
    }
    if (l.usage == nullptr) {
        return true;
    }
    auto const& u = *l.usage;
    return required_count(u, "input_tokens", l.tokens.input_uncached) &&
           required_count(u, "output_tokens", l.tokens.output) &&
           count(u, "cache_creation_input_tokens", l.tokens.cache_write) &&
           count(u, "cache_read_input_tokens", l.tokens.cache_read);
}

}  // namespace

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
    auto v = parse_record(text, line_record);
    Line l;
    if (!v || !read_line(v->get_object(), l)) {
        reject(number);
        return;
    }
    if (l.type != "assistant") {
        return;
    }
    if (l.message == nullptr) {
        reject(number);
        return;
    }
    if (l.model == "<synthetic>") {
        return;
    }
    if (l.usage == nullptr) {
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
