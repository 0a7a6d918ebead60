/*
 * Turns the JSON lines of a Codex rollout into usage events, one line at a time, with state that
 * outlives a single pass. Session and turn lines only update that state; usage records and running
 * totals read it to fill in their events. Once a usage record has been read, running totals are
 * ignored, so the same tokens are not counted from both sources. Lines must arrive in file order,
 * because model, directory and the previous total come from earlier lines. Running totals are
 * tried with a quick skim first and with the strict parse when the skim gives up. Finishing hands
 * over the events, the diagnostics and the state for the next pass.
 */
#include "usage/codex.hpp"

#include "base/rfc3339.hpp"
#include "json/writer.hpp"
#include "usage/detail/codex_line.hpp"
#include "usage/detail/fields.hpp"
#include "usage/detail/skim.hpp"

namespace norvo_usage::codex {

namespace {

using namespace norvo_usage::detail;
using norvo_json::KeepKey;
using norvo_json::KeepKeys;

constexpr KeepKey usage_keys[] = {{"input_tokens"},
                                  {"cached_input_tokens"},
                                  {"cache_write_input_tokens"},
                                  {"output_tokens"},
                                  {"reasoning_output_tokens"}};
// The key tables hold pointers to the tables of their nested objects, so inner tables are declared
// before the outer ones that name them.
constexpr KeepKeys usage_record{usage_keys};

constexpr KeepKey meta_keys[] = {{"id"}, {"session_id"}, {"cli_version"}, {"model_provider"}};
constexpr KeepKeys meta_record{meta_keys};
constexpr KeepKey turn_keys[] = {{"model"}, {"cwd"}};
constexpr KeepKeys turn_record{turn_keys};
constexpr KeepKey record_keys[] = {{"session_id"}, {"response_id"}, {"usage", &usage_record}};
constexpr KeepKeys record_record{record_keys};
constexpr KeepKey info_keys[] = {{"total_token_usage", &usage_record}};
constexpr KeepKeys info_record{info_keys};
constexpr KeepKey count_keys[] = {{"type"}, {"info", &info_record}};
constexpr KeepKeys count_record{count_keys};

constexpr KeepKey meta_line_keys[] = {{"timestamp"}, {"type"}, {"payload", &meta_record}};
constexpr KeepKey turn_line_keys[] = {{"timestamp"}, {"type"}, {"payload", &turn_record}};
constexpr KeepKey record_line_keys[] = {{"timestamp"}, {"type"}, {"payload", &record_record}};
constexpr KeepKey count_line_keys[] = {{"timestamp"}, {"type"}, {"payload", &count_record}};
constexpr KeepKeys meta_line{meta_line_keys};
constexpr KeepKeys turn_line{turn_line_keys};
constexpr KeepKeys record_line{record_line_keys};
constexpr KeepKeys count_line{count_line_keys};

// Must list each key that to_json writes; from_json sees only the keys kept here, so one left out
// would be lost between passes.
constexpr KeepKey state_keys[] = {{"session"}, {"version"}, {"provider"},           {"model"},
                                  {"cwd"},     {"records"}, {"last", &usage_record}};
constexpr KeepKeys state_record{state_keys};

// The line's timestamp, type and payload; false when unreadable.
struct Line {
    std::optional<std::string_view> timestamp;
    std::string_view type;
    object const* payload = nullptr;
};

// The type must be a string and the payload an object, while a missing or null timestamp still
// passes and is judged by the caller. The texts and the payload pointer refer into `v`, which has
// to outlive `l`.
bool read_line(value const& v, Line& l) {
    auto const& o = v.get_object();
    std::optional<std::string_view> type;
    if (!opt_string(o, "timestamp", l.timestamp) || !opt_string(o, "type", type) || !type) {
        return false;
    }
    l.type = *type;
    auto const* p = o.if_contains("payload");
    l.payload = p != nullptr ? p->if_object() : nullptr;
    return l.payload != nullptr;
}

// Input and output must be present; the other three counts stay 0 when their key is missing.
// Reading stops at the first bad count and may leave `u` half filled, so callers drop it on false.
bool read_usage(object const& o, OpenAiUsage& u) {
    return required_count(o, "input_tokens", u.input_tokens) &&
           count(o, "cached_input_tokens", u.cached_input_tokens) &&
           count(o, "cache_write_input_tokens", u.cache_write_input_tokens) &&
           required_count(o, "output_tokens", u.output_tokens) &&
           count(o, "reasoning_output_tokens", u.reasoning_output_tokens);
}

// Later values never replace the first one, also when the first came from an earlier pass through
// the carried state.
void keep_first(std::optional<std::string>& field, std::optional<std::string_view> v) {
    if (!field && v) {
        field = std::string(*v);
    }
}

// Where the search for the line's kind looks: the first 160 bytes, or the whole text when
// they would cut a character.
std::string_view prefix(std::string_view text) {
    constexpr std::size_t n = 160;
    // A byte of the form 10xxxxxx continues a UTF-8 character. If byte 160 is the second byte of a
    // two-byte character, cutting there would split it, so the whole text is searched instead.
    if (text.size() <= n || (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
        return text;
    }
    return text.substr(0, n);
}

// The quoted names of the line kinds read, in the order they are looked for.
enum Kind : unsigned { meta_kind = 1, turn_kind = 2, record_kind = 4, count_kind = 8 };

// Each kind is a bit of its own, so one line can show several. A line with both the turn and the
// count name gives 2 | 8 = 10, and `line` settles it by testing meta, turn, record and count in
// that order.
constexpr std::pair<std::string_view, Kind> kind_names[] = {{"\"session_meta\"", meta_kind},
                                                            {"\"turn_context\"", turn_kind},
                                                            {"\"token_usage_record\"", record_kind},
                                                            {"\"token_count\"", count_kind}};

// The kinds whose quoted name occurs anywhere in `head`, found in one pass over its quotes
// rather than one search per name: each name begins with a quote.
unsigned kinds_in(std::string_view head) {
    unsigned found = 0;
    // Closing quotes are tried as well, which costs a comparison but matches nothing by itself. In
    // {"type":"token_count"} the quotes at 1 and 6 fail, the one at 8 matches, and the result is
    // 8.
    for (auto q = head.find('"'); q != std::string_view::npos; q = head.find('"', q + 1)) {
        auto const rest = head.substr(q);
        for (auto const& [name, kind] : kind_names) {
            if (rest.starts_with(name)) {
                found |= kind;
            }
        }
    }
    return found;
}

}  // namespace

namespace detail {

namespace {

using norvo_usage::detail::Skim;
using norvo_usage::detail::skim_members;
using norvo_usage::detail::skim_text;

// The position of a name here is the index that the switch in skim_usage receives, so the two must
// change together; the same holds for the other name tables and their readers.
constexpr std::string_view usage_names[] = {"input_tokens", "cached_input_tokens",
                                            "cache_write_input_tokens", "output_tokens",
                                            "reasoning_output_tokens"};
constexpr std::string_view info_names[] = {"total_token_usage"};
constexpr std::string_view count_names[] = {"type", "info"};
constexpr std::string_view line_names[] = {"timestamp", "type", "payload"};

// Fills `u` straight from the text, with the opening brace already taken by the caller. The flags
// note that a required key was seen, since a count of 0 cannot be told from a missing one by its
// value.
bool skim_usage(Skim& s, int depth, OpenAiUsage& u) {
    bool input = false;
    bool output = false;
    bool const read = skim_members(s, depth, usage_names, [&](std::size_t i) {
        switch (i) {
            case 0:
                input = true;
                return s.small_count(u.input_tokens);
            case 1:
                return s.small_count(u.cached_input_tokens);
            case 2:
                return s.small_count(u.cache_write_input_tokens);
            case 3:
                output = true;
                return s.small_count(u.output_tokens);
            default:
                return s.small_count(u.reasoning_output_tokens);
        }
    });
    // Without either required count the line is unreadable; the strict parse says so.
    return read && input && output;
}

// A missing or null total leaves `total` false and still counts as read; such a line is valid but
// carries no tokens.
bool skim_info(Skim& s, int depth, CountLine& l) {
    return skim_members(s, depth, info_names, [&](std::size_t) {
        if (s.null()) {
            return true;
        }
        l.total = true;
        return s.take('{') && skim_usage(s, depth - 1, l.usage);
    });
}

// Needs a payload type that is a string; a missing or null one makes the skim give up, and the
// strict parse then refuses the line too. A null `info` is accepted like a missing one.
bool skim_payload(Skim& s, int depth, CountLine& l) {
    std::optional<std::string_view> kind;
    bool const read = skim_members(s, depth, count_names, [&](std::size_t i) {
        if (i == 0) {
            return skim_text(s, kind);
        }
        if (s.null()) {
            return true;
        }
        return s.take('{') && skim_info(s, depth - 1, l);
    });
    if (!read || !kind) {
        return false;
    }
    l.kind = *kind;
    return true;
}

}  // namespace

std::optional<CountLine> parse_count_line(std::string_view text,
                                          std::optional<boost::json::value>& held) {
    held = parse_record(text, count_line);
    Line l;
    std::optional<std::string_view> kind;
    object const* info = nullptr;
    object const* total = nullptr;
    CountLine out;
    // The order of the tests matters: `held` is checked before it is dereferenced, and `l.payload`
    // is only set once read_line has succeeded. A missing `info` leaves `total` null, which skips
    // the usage and keeps its counts at 0.
    if (!held || !read_line(*held, l) || !opt_string(*l.payload, "type", kind) || !kind ||
        !opt_object(*l.payload, "info", info) ||
        (info != nullptr && !opt_object(*info, "total_token_usage", total)) ||
        (total != nullptr && !read_usage(*total, out.usage))) {
        return std::nullopt;
    }
    out.timestamp = l.timestamp;
    out.type = l.type;
    out.kind = *kind;
    out.total = total != nullptr;
    return out;
}

// Must give the same fields as parse_count_line whenever it answers, since the caller takes its
// result without a second check. Partly filled fields are dropped on failure.
std::optional<CountLine> skim_count_line(std::string_view text) {
    Skim s(text);
    CountLine l;
    std::optional<std::string_view> type;
    bool payload = false;
    // The remaining depth falls by one per nested object: 64 for the line, 63 for the payload, 62
    // for `info` and 61 for the usage, so skipped values share one limit.
    int const depth = Skim::max_depth;
    if (!s.take('{')) {
        return std::nullopt;
    }
    bool const read = skim_members(s, depth, line_names, [&](std::size_t i) {
        switch (i) {
            case 0:
                return skim_text(s, l.timestamp);
            case 1:
                return skim_text(s, type);
            default:
                payload = true;
                return s.take('{') && skim_payload(s, depth - 1, l);
        }
    });
    // A line without its type or payload object is unreadable; the strict parse says so.
    if (!read || !s.at_end() || !type || !payload) {
        return std::nullopt;
    }
    l.type = *type;
    return l;
}

}  // namespace detail

// The output is what from_json reads back at the start of a later pass. A new state field needs a
// line here, a key in the state tables and a read in from_json.
std::string RolloutState::to_json() const {
    std::string out;
    norvo_json::Writer w(out);
    w.begin_object();
    auto text = [&](std::string_view key, std::optional<std::string> const& v) {
        if (v) {
            w.key(key);
            w.string(*v);
        }
    };
    text("session", session);
    text("version", version);
    text("provider", provider);
    text("model", model);
    text("cwd", cwd);
    w.key("records");
    w.boolean(records);
    if (last) {
        w.key("last");
        w.begin_object();
        w.key("input_tokens");
        w.number(last->input_tokens);
        w.key("cached_input_tokens");
        w.number(last->cached_input_tokens);
        w.key("cache_write_input_tokens");
        w.number(last->cache_write_input_tokens);
        w.key("output_tokens");
        w.number(last->output_tokens);
        w.key("reasoning_output_tokens");
        w.number(last->reasoning_output_tokens);
        w.end_object();
    }
    w.end_object();
    return out;
}

// Missing keys give the defaults, so `{}` yields an empty state with `records` false. The texts
// are views into `v` and are copied with `owned` before it goes away.
std::optional<RolloutState> RolloutState::from_json(std::string_view text) {
    auto v = parse_record(text, state_record);
    if (!v) {
        return std::nullopt;
    }
    auto const& o = v->get_object();
    RolloutState s;
    std::optional<std::string_view> session, version, provider, model, cwd;
    if (!opt_string(o, "session", session) || !opt_string(o, "version", version) ||
        !opt_string(o, "provider", provider) || !opt_string(o, "model", model) ||
        !opt_string(o, "cwd", cwd)) {
        return std::nullopt;
    }
    s.session = owned(session);
    s.version = owned(version);
    s.provider = owned(provider);
    s.model = owned(model);
    s.cwd = owned(cwd);
    if (auto const* r = o.if_contains("records"); r != nullptr && !r->is_null()) {
        if (!r->is_bool()) {
            return std::nullopt;
        }
        s.records = r->get_bool();
    }
    object const* last = nullptr;
    if (!opt_object(o, "last", last)) {
        return std::nullopt;
    }
    if (last != nullptr) {
        OpenAiUsage u;
        // Unlike in a rollout line, no count is required here: a missing one reads as 0, while
        // null or another type refuses the whole state.
        if (!count(*last, "input_tokens", u.input_tokens) ||
            !count(*last, "cached_input_tokens", u.cached_input_tokens) ||
            !count(*last, "cache_write_input_tokens", u.cache_write_input_tokens) ||
            !count(*last, "output_tokens", u.output_tokens) ||
            !count(*last, "reasoning_output_tokens", u.reasoning_output_tokens)) {
            return std::nullopt;
        }
        s.last = u;
    }
    return s;
}

// `state` is empty for a first pass or the one a previous pass returned; the provenance is built
// once and copied into each event.
RolloutReader::RolloutReader(AgentId agent, SourceId source, FileHash file, RolloutState state)
    : agent_(std::move(agent))
    , provenance_{.source = std::move(source),
                  .reader = reader_id(READER),
                  .reader_version = reader_version}
    , file_(file)
    , state_(std::move(state)) {}

// Records the failure and nothing else, so reading goes on with the next line.
void RolloutReader::reject(std::uint64_t number) {
    out_.diagnostics.push_back(Diagnostic{.line = number, .file = file_});
}

// Agent version, project, model and provider come from the state as it stands at this line, so a
// turn context affects only the events after it.
UsageEvent RolloutReader::event(EventKey key, Granularity granularity, UtcMillis at,
                                std::optional<std::string_view> session, OpenAiUsage const& u,
                                TokenQuality quality) const {
    return UsageEvent{
        .key = key,
        .agent = agent_,
        .agent_version = state_.version,
        .granularity = granularity,
        .at = at,
        .at_quality = AtQuality::exact,
        .session = session ? SessionRef::if_valid(*session) : std::nullopt,
        .project = state_.cwd,
        .model = state_.model,
        .provider = state_.provider ? *state_.provider : std::string(default_provider),
        .tokens =
            Tokens{.input_uncached = minus_floor(minus_floor(u.input_tokens, u.cached_input_tokens),
                                                 u.cache_write_input_tokens),
                   .cache_read = u.cached_input_tokens,
                   .cache_write = u.cache_write_input_tokens,
                   .output = u.output_tokens,
                   .reasoning = u.reasoning_output_tokens},
        .token_quality = quality,
        .provenance = provenance_,
    };
}

// A line whose kind is not found in the searched part is passed over without a diagnostic.
// `number` ends up in diagnostics and in the keys of turn events, so it must keep counting through
// the file and not restart with each pass.
void RolloutReader::line(std::uint64_t number, std::string_view text) {
    auto const kinds = kinds_in(prefix(text));
    if ((kinds & meta_kind) != 0) {
        auto v = parse_record(text, meta_line);
        Line l;
        std::optional<std::string_view> id, session_id, version, provider;
        if (!v || !read_line(*v, l) || !opt_string(*l.payload, "id", id) ||
            !opt_string(*l.payload, "session_id", session_id) ||
            !opt_string(*l.payload, "cli_version", version) ||
            !opt_string(*l.payload, "model_provider", provider)) {
            reject(number);
            return;
        }
        // `session_id` wins over `id` when both are given; a later metadata line changes nothing
        // that is already set.
        keep_first(state_.session, session_id ? session_id : id);
        keep_first(state_.version, version);
        keep_first(state_.provider, provider);
        return;
    }
    if ((kinds & turn_kind) != 0) {
        auto v = parse_record(text, turn_line);
        Line l;
        std::optional<std::string_view> model, cwd;
        if (!v || !read_line(*v, l) || !opt_string(*l.payload, "model", model) ||
            !opt_string(*l.payload, "cwd", cwd)) {
            reject(number);
            return;
        }
        // Here the latest value wins, as a session can change model or directory between turns. A
        // turn without one of them keeps the previous value.
        if (model) {
            state_.model = std::string(*model);
        }
        if (cwd) {
            state_.cwd = std::string(*cwd);
        }
        return;
    }
    if ((kinds & record_kind) != 0) {
        auto v = parse_record(text, record_line);
        Line l;
        std::optional<std::string_view> session, response;
        object const* usage = nullptr;
        OpenAiUsage u;
        // The response id is required because the event's key is built from it; without it, or
        // without readable usage, the line is refused and `records` stays as it was.
        if (!v || !read_line(*v, l) || !opt_string(*l.payload, "session_id", session) ||
            !opt_string(*l.payload, "response_id", response) || !response ||
            !opt_object(*l.payload, "usage", usage) || usage == nullptr || !read_usage(*usage, u)) {
            reject(number);
            return;
        }
        // Set before the timestamp is checked: a record with a readable usage but an unusable time
        // yields a diagnostic, yet still switches off the running totals.
        state_.records = true;
        auto at = l.timestamp ? norvo_base::parse_rfc3339_millis(*l.timestamp) : std::nullopt;
        if (!at || *at < 0) {
            reject(number);
            return;
        }
        // The record's own session comes first, then the one from the metadata. With neither, the
        // event is still made, only without a session.
        std::optional<std::string_view> chosen = session;
        if (!chosen && state_.session) {
            chosen = *state_.session;
        }
        out_.events.push_back(event(EventKey::make(agent_, KeyBasis{KeyBasis::Request{*response}}),
                                    Granularity::request, *at, chosen, u, TokenQuality::Reported));
        return;
    }
    if ((kinds & count_kind) != 0) {
        count(number, text);
    }
}

// A running total becomes a turn event of what it grew by since the last total, so that an
// hour's slice holds only that hour's tokens however many hours a session spans.
void RolloutReader::count(std::uint64_t number, std::string_view text) {
    // Tested before any parsing, so once records have been seen even an unreadable count line
    // gives no diagnostic. Events already made from earlier totals stay.
    if (state_.records) {
        return;
    }
    // Most count lines are plain enough for the skim; the rest, and every unreadable line, go
    // through the strict parse.
    std::optional<boost::json::value> held;
    auto read = detail::skim_count_line(text);
    if (!read) {
        read = detail::parse_count_line(text, held);
    }
    if (!read) {
        reject(number);
        return;
    }
    auto const& l = *read;
    auto const& u = l.usage;
    // The name search only looked for text near the start, so the real type and payload type are
    // checked here. Other lines, and counts without a total, are valid and pass silently.
    if (l.type != "event_msg" || l.kind != "token_count" || !l.total) {
        return;
    }
    auto at = l.timestamp ? norvo_base::parse_rfc3339_millis(*l.timestamp) : std::nullopt;
    // Returning before `last` is touched loses no tokens: the growth is included in the next total
    // that has a time and a session. The session is required because it is part of the event's
    // key.
    if (!at || *at < 0 || !state_.session) {
        return;
    }
    // Without an earlier total the first one counts in full. Input totals of 1000, 1500 and 1500
    // give events of 1000 and 500 and then none.
    OpenAiUsage const before = state_.last.value_or(OpenAiUsage{});
    OpenAiUsage const grown{
        .input_tokens = minus_floor(u.input_tokens, before.input_tokens),
        .cached_input_tokens = minus_floor(u.cached_input_tokens, before.cached_input_tokens),
        .cache_write_input_tokens =
            minus_floor(u.cache_write_input_tokens, before.cache_write_input_tokens),
        .output_tokens = minus_floor(u.output_tokens, before.output_tokens),
        .reasoning_output_tokens =
            minus_floor(u.reasoning_output_tokens, before.reasoning_output_tokens),
    };
    // Stored only after the growth is worked out, and also when nothing grew, so the next line is
    // measured against the latest total.
    state_.last = u;
    if (grown == OpenAiUsage{}) {
        return;
    }
    // A count line has no response id, so session and line number identify it. The tokens are
    // marked as derived because they are a difference and not a figure from the file.
    auto const key = EventKey::make(agent_, KeyBasis{KeyBasis::Sequence{*state_.session, number}});
    out_.events.push_back(
        event(key, Granularity::turn, *at, *state_.session, grown, TokenQuality::Derived));
}

// Moves the results and the state out, so the reader is spent afterwards. The state has to go into
// the next pass, or its first running total would be counted in full again.
RolloutReader::Finished RolloutReader::finish() && {
    return Finished{.reading = std::move(out_), .state = std::move(state_)};
}

}  // namespace norvo_usage::codex
