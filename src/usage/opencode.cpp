/*
 * Turns message rows into usage events by parsing the JSON in each row's `data`. A row passes a
 * cheap text test, a parse limited to the listed keys, and then checks on role, counts and time.
 * Unreadable JSON leaves a diagnostic, while a readable message that carries no usage is skipped
 * silently. Results build up in order until `finish` moves them out.
 */
#include "usage/opencode.hpp"

#include <limits>

#include "usage/detail/fields.hpp"

namespace norvo_usage::opencode {

namespace {

using namespace norvo_usage::detail;
using norvo_json::KeepKey;
using norvo_json::KeepKeys;

// The key lists are nested by pointer, so inner records are defined before the outer ones that
// refer to them. A member read in read_message must be listed here too, or it would look missing
// after the parse.
constexpr KeepKey cache_keys[] = {{"read"}, {"write"}};
constexpr KeepKeys cache_record{cache_keys};
constexpr KeepKey tokens_keys[] = {{"input"}, {"output"}, {"reasoning"}, {"cache", &cache_record}};
constexpr KeepKeys tokens_record{tokens_keys};
constexpr KeepKey time_keys[] = {{"created"}, {"completed"}};
constexpr KeepKeys time_record{time_keys};
constexpr KeepKey path_keys[] = {{"cwd"}};
constexpr KeepKeys path_record{path_keys};
constexpr KeepKey message_keys[] = {{"role"},
                                    {"modelID"},
                                    {"providerID"},
                                    {"time", &time_record},
                                    {"path", &path_record},
                                    {"tokens", &tokens_record}};
constexpr KeepKeys message_record{message_keys};

// The views and object pointers borrow from the parsed value, so a Message must not be used after
// that value is gone.
struct Message {
    std::optional<std::string_view> role, model, provider, cwd;
    object const* time = nullptr;
    std::optional<std::int64_t> created, completed;
    object const* tokens = nullptr;
    std::uint64_t input = 0, output = 0, reasoning = 0, cache_read = 0, cache_write = 0;
};

// Returns false if a member has the wrong kind, which rejects the whole row. Missing or null
// sub-objects are accepted and leave their fields at the defaults, so the caller can tell absent
// tokens by the null pointer.
bool read_message(object const& o, Message& m) {
    object const* path = nullptr;
    if (!opt_string(o, "role", m.role) || !opt_string(o, "modelID", m.model) ||
        !opt_string(o, "providerID", m.provider) || !opt_object(o, "time", m.time) ||
        !opt_object(o, "path", path) || !opt_object(o, "tokens", m.tokens)) {
        return false;
    }
    if (m.time != nullptr &&
        (!opt_i64(*m.time, "created", m.created) || !opt_i64(*m.time, "completed", m.completed))) {
        return false;
    }
    if (path != nullptr && !opt_string(*path, "cwd", m.cwd)) {
        return false;
    }
    if (m.tokens == nullptr) {
        return true;
    }
    auto const& t = *m.tokens;
    object const* cache = nullptr;
    if (!count(t, "input", m.input) || !count(t, "output", m.output) ||
        !count(t, "reasoning", m.reasoning) || !opt_object(t, "cache", cache)) {
        return false;
    }
    return cache == nullptr ||
           (count(*cache, "read", m.cache_read) && count(*cache, "write", m.cache_write));
}

}  // namespace

DbReader::DbReader(AgentId agent, SourceId source, FileHash file)
    : agent_(std::move(agent))
    , provenance_{.source = std::move(source),
                  .reader = reader_id(READER),
                  .reader_version = reader_version}
    , file_(file) {}

void DbReader::row(Row const& r) {
    // Avoids parsing rows that cannot hold usage. It also means that broken JSON without this text
    // is skipped rather than diagnosed.
    if (r.data.find("\"tokens\"") == std::string_view::npos) {
        return;
    }
    auto v = parse_record(r.data, message_record);
    Message m;
    if (!v || !read_message(v->get_object(), m)) {
        out_.diagnostics.push_back(Diagnostic{.file = file_});
        return;
    }
    // An absent role compares unequal to "assistant", so it is skipped as well. All five counts
    // must be zero for a message to be dropped; one with just cache reads still makes an event.
    if (m.role != "assistant" || m.tokens == nullptr ||
        (m.input == 0 && m.output == 0 && m.reasoning == 0 && m.cache_read == 0 &&
         m.cache_write == 0)) {
        return;
    }
    // The completion time is preferred, and creation time stands in only when it is absent. A
    // negative completion time is not replaced: completed = -1 with created = 5 drops the row.
    auto const at = m.completed ? m.completed : m.created;
    if (!at || *at < 0) {
        return;
    }
    // Reasoning is added to the output and also reported by itself: output 100 and reasoning 40
    // give output 140 and reasoning 40. The comparison is made before adding, so an overflowing
    // sum sticks at the maximum instead of wrapping to a small number.
    std::uint64_t const output = m.output > std::numeric_limits<std::uint64_t>::max() - m.reasoning
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : m.output + m.reasoning;
    out_.events.push_back(UsageEvent{
        .key = EventKey::make(agent_, KeyBasis{KeyBasis::Message{r.session_id, r.id}}),
        .agent = agent_,
        .agent_version = owned(r.version),
        .granularity = Granularity::request,
        .at = *at,
        .at_quality = AtQuality::exact,
        .session = SessionRef::if_valid(r.session_id),
        .parent_session = r.parent_id ? SessionRef::if_valid(*r.parent_id) : std::nullopt,
        .project = owned(m.cwd),
        .model = owned(m.model),
        .provider = owned(m.provider),
        .tokens = Tokens{.input_uncached = m.input,
                         .cache_read = m.cache_read,
                         .cache_write = m.cache_write,
                         .output = output,
                         .reasoning = m.reasoning},
        .token_quality = TokenQuality::Reported,
        .provenance = provenance_,
    });
}

Reading DbReader::finish() && { return std::move(out_); }

}  // namespace norvo_usage::opencode
