#include "usage/cline.hpp"

#include <limits>

#include "usage/detail/fields.hpp"

namespace norvo_usage::cline {

namespace {

using namespace norvo_usage::detail;
using norvo_json::KeepKey;
using norvo_json::KeepKeys;

constexpr KeepKey metrics_keys[] = {
    {"inputTokens"}, {"outputTokens"}, {"cacheReadTokens"}, {"cacheWriteTokens"}};
constexpr KeepKeys metrics_record{metrics_keys};
constexpr KeepKey model_keys[] = {{"id"}, {"provider"}};
constexpr KeepKeys model_record{model_keys};
constexpr KeepKey message_keys[] = {
    {"id"}, {"ts"}, {"role"}, {"modelInfo", &model_record}, {"metrics", &metrics_record}};
constexpr KeepKeys message_record{message_keys};
constexpr KeepKey file_keys[] = {{"version"}, {"sessionId"}, {"messages", &message_record}};
constexpr KeepKeys file_record{file_keys};

struct Message {
    std::optional<std::string_view> id, role, model, provider;
    std::optional<std::int64_t> ts;
    object const* metrics = nullptr;
    std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
};

bool read_message(value const& v, Message& m) {
    auto const* o = v.if_object();
    if (o == nullptr) {
        return false;
    }
    object const* info = nullptr;
    if (!opt_string(*o, "id", m.id) || !opt_i64(*o, "ts", m.ts) ||
        !opt_string(*o, "role", m.role) || !opt_object(*o, "modelInfo", info) ||
        !opt_object(*o, "metrics", m.metrics)) {
        return false;
    }
    if (info != nullptr &&
        (!opt_string(*info, "id", m.model) || !opt_string(*info, "provider", m.provider))) {
        return false;
    }
    if (m.metrics != nullptr) {
        auto const& x = *m.metrics;
        return count(x, "inputTokens", m.input) && count(x, "outputTokens", m.output) &&
               count(x, "cacheReadTokens", m.cache_read) &&
               count(x, "cacheWriteTokens", m.cache_write);
    }
    return true;
}

}  // namespace

Reading read(AgentId const& agent, SourceId const& source, FileHash file, std::string_view text) {
    Provenance const provenance{
        .source = source, .reader = reader_id(READER), .reader_version = reader_version};
    Reading out;
    auto reject = [&] {
        out.events.clear();
        out.diagnostics.push_back(Diagnostic{.file = file});
        return std::move(out);
    };
    auto v = parse_record(text, file_record);
    if (!v) {
        return reject();
    }
    auto const& o = v->get_object();
    std::uint64_t version = 0;
    std::optional<std::string_view> session;
    if (!count(o, "version", version) || version > std::numeric_limits<std::uint32_t>::max() ||
        !opt_string(o, "sessionId", session)) {
        return reject();
    }
    boost::json::array const* messages = nullptr;
    if (auto const* m = o.if_contains("messages")) {
        messages = m->if_array();
        if (messages == nullptr) {
            return reject();
        }
    }
    std::vector<Message> read_messages;
    if (messages != nullptr) {
        read_messages.resize(messages->size());
        for (std::size_t i = 0; i < messages->size(); ++i) {
            if (!read_message((*messages)[i], read_messages[i])) {
                return reject();
            }
        }
    }
    if (version != 1) {
        return reject();
    }
    for (auto const& m : read_messages) {
        if (m.metrics == nullptr || m.role != "assistant" ||
            (m.input == 0 && m.output == 0 && m.cache_read == 0 && m.cache_write == 0) ||
            !session || !m.id || !m.ts || *m.ts < 0) {
            continue;
        }
        std::uint64_t const cached = m.cache_read + m.cache_write < m.cache_read
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : m.cache_read + m.cache_write;
        out.events.push_back(UsageEvent{
            .key = EventKey::make(agent, KeyBasis{KeyBasis::Message{*session, *m.id}}),
            .agent = agent,
            .granularity = Granularity::request,
            .at = *m.ts,
            .at_quality = AtQuality::exact,
            .session = SessionRef::if_valid(*session),
            .model = owned(m.model),
            .provider = owned(m.provider),
            .tokens = Tokens{.input_uncached = minus_floor(m.input, cached),
                             .cache_read = m.cache_read,
                             .cache_write = m.cache_write,
                             .output = m.output},
            .token_quality = TokenQuality::Reported,
            .provenance = provenance,
        });
    }
    return out;
}

}  // namespace norvo_usage::cline
