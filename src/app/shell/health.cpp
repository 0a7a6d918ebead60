/*
 * Encodes and parses the app's health answer, and judges readiness from it together with the
 * helper's and the machine's answers. parse_health and machine_facts_of turn received JSON into
 * plain values, decide compares those with this program's own build, and encode_readiness writes
 * the verdict as JSON. Parsing the health answer is strict, while reading the machine's status
 * tolerates missing members and leaves the judging to decide.
 */
#include "app/shell/health.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "json/writer.hpp"

namespace norvo_app::shell {

namespace json = boost::json;

// These words go into the JSON and kind_of reads them back through this same function, so changing
// one changes what is written and what is accepted.
std::string_view build_kind_name(BuildKind kind) {
    switch (kind) {
        case BuildKind::dev:
            return "dev";
        case BuildKind::release:
            return "release";
        case BuildKind::unknown:
            break;
    }
    return "unknown";
}

namespace {

std::optional<BuildKind> kind_of(std::string_view text) {
    for (auto k : {BuildKind::dev, BuildKind::release, BuildKind::unknown}) {
        if (build_kind_name(k) == text) {
            return k;
        }
    }
    return std::nullopt;
}

// Exactly four members, with all four names found, means there is no extra one. A single wrong
// type refuses the whole build.
std::optional<Build> read_build(json::value const& v) {
    auto const* o = v.if_object();
    if (!o || o->size() != 4) {
        return std::nullopt;
    }
    auto const* version = o->if_contains("version");
    auto const* commit = o->if_contains("commit");
    auto const* dirty = o->if_contains("dirty");
    auto const* kind = o->if_contains("kind");
    if (!version || !version->is_string() || !commit || !commit->is_string() || !dirty ||
        !dirty->is_bool() || !kind || !kind->is_string()) {
        return std::nullopt;
    }
    auto k = kind_of(kind->get_string());
    if (!k) {
        return std::nullopt;
    }
    return Build{std::string(version->get_string()), std::string(commit->get_string()),
                 dirty->get_bool(), *k};
}

// The error_code overload reports malformed text through ec instead of throwing, so bad input ends
// as nullopt.
std::optional<json::value> parse_json(std::string_view text) {
    boost::system::error_code ec;
    auto v = json::parse(text, ec);
    if (ec) {
        return std::nullopt;
    }
    return v;
}

}  // namespace

// Any kind word but "release" becomes dev, so unknown does not come from here; it can only come
// from parsed text.
Build build_of(norvo_buildinfo::BuildValues const& values) {
    return Build{
        std::string(values.version), std::string(values.commit), values.dirty,
        norvo_buildinfo::kind_word(values) == "release" ? BuildKind::release : BuildKind::dev};
}

Build const& this_build() {
    static Build const build = build_of(norvo_buildinfo::BUILD);
    return build;
}

// Writes the four members that parse_health requires, with build nested as read_build expects.
// Adding one here without raising the counts there would make the parser refuse the text.
std::string encode_health(AppHealth const& h) {
    std::string out;
    norvo_json::Writer w(out);
    w.begin_object();
    w.key("schema");
    w.number(std::uint64_t{h.schema});
    w.key("build");
    w.begin_object();
    w.field("version", std::string_view(h.build.version));
    w.field("commit", std::string_view(h.build.commit));
    w.key("dirty");
    w.boolean(h.build.dirty);
    w.field("kind", build_kind_name(h.build.kind));
    w.end_object();
    w.key("tray_created");
    w.boolean(h.tray_created);
    w.key("helper_host_started");
    w.boolean(h.helper_host_started);
    w.end_object();
    return out;
}

std::optional<AppHealth> parse_health(std::string_view text) {
    auto v = parse_json(text);
    auto const* o = v ? v->if_object() : nullptr;
    if (!o || o->size() != 4) {
        return std::nullopt;
    }
    auto const* schema = o->if_contains("schema");
    auto const* build = o->if_contains("build");
    auto const* tray = o->if_contains("tray_created");
    auto const* helper = o->if_contains("helper_host_started");
    if (!schema || !build || !tray || !tray->is_bool() || !helper || !helper->is_bool()) {
        return std::nullopt;
    }
    std::uint64_t n = 0;
    // Boost.JSON parses a whole number that fits as int64 and uses uint64 for larger ones, so a
    // plain 1 takes the second branch. A negative number or a fraction is refused.
    if (schema->is_uint64()) {
        n = schema->get_uint64();
    } else if (schema->is_int64() && schema->get_int64() >= 0) {
        n = static_cast<std::uint64_t>(schema->get_int64());
    } else {
        return std::nullopt;
    }
    // Must come before the cast to eight bits: 257 would wrap to 1 and pass for the schema that
    // decide accepts.
    if (n > 255) {
        return std::nullopt;
    }
    auto b = read_build(*build);
    if (!b) {
        return std::nullopt;
    }
    return AppHealth{static_cast<std::uint8_t>(n), std::move(*b), tray->get_bool(),
                     helper->get_bool()};
}

std::string_view check_name(Check check) {
    switch (check) {
        case Check::confirmed:
            return "confirmed";
        case Check::not_ready:
            return "not_ready";
        case Check::unknown:
            break;
    }
    return "unknown";
}

// Unknown counts against readiness just as not_ready does; all six checks must be confirmed.
bool Readiness::desktop_ready() const {
    for (auto c : {app_event_loop, tray, helper_host, helper_protocol, machine_control,
                   matching_clean_builds}) {
        if (c != Check::confirmed) {
            return false;
        }
    }
    return true;
}

namespace {

bool is_version(std::string_view text) {
    // Three dot-separated decimal numbers, each fitting 64 bits.
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('.', start);
        auto piece = text.substr(start, end == text.npos ? text.npos : end - start);
        // Refuses gaps such as "1..2". The largest 64-bit number has 20 digits, so anything longer
        // cannot fit.
        if (piece.empty() || piece.size() > 20) {
            return false;
        }
        for (char c : piece) {
            if (c < '0' || c > '9') {
                return false;
            }
        }
        // With equal lengths, comparing digit strings gives the same result as comparing numbers,
        // so no conversion that could overflow is needed.
        if (piece.size() == 20 && piece > "18446744073709551615") {
            return false;
        }
        ++parts;
        if (end == text.npos) {
            break;
        }
        start = end + 1;
    }
    return parts == 3;
}

}  // namespace

Readiness decide(std::optional<AppHealth> const& health, bool helper_answered,
                 std::optional<MachineFacts> const& machine, Build const& own) {
    Readiness r;
    // An answer with another schema number is treated like no answer: the three checks drawn from
    // it keep their initial values, and no builds are compared.
    bool const good = health && health->schema == 1;
    if (good) {
        r.app_event_loop = Check::confirmed;
        r.tray = health->tray_created ? Check::confirmed : Check::not_ready;
        r.helper_host = health->helper_host_started ? Check::confirmed : Check::not_ready;
    }
    r.helper_protocol = helper_answered ? Check::confirmed : Check::not_ready;
    // A status without a process id, or with id 0, does not count as a live machine. That gives
    // unknown rather than not_ready, and skips the build comparison.
    bool const live = machine && machine->pid && *machine->pid != 0;
    r.machine_control = live ? Check::confirmed : Check::unknown;
    if (good && live) {
        auto const& b = health->build;
        bool const app_matches = b.version == own.version && b.commit == own.commit && !b.dirty &&
                                 b.kind == BuildKind::release;
        // Our own build counts too: a developer build never confirms a clean release.
        bool const own_clean = !own.dirty && own.kind == BuildKind::release;
        // The machine's kind is optional, and an empty optional equals no value, so a machine that
        // does not report its kind cannot match.
        bool const machine_matches = machine->version == own.version &&
                                     machine->commit == own.commit && machine->dirty == false &&
                                     machine->kind == BuildKind::release;
        // Checking the form of our own version is enough, because the other two must equal it. Two
        // equal dev builds still end as not_ready.
        r.matching_clean_builds =
            app_matches && own_clean && is_version(own.version) && machine_matches
                ? Check::confirmed
                : Check::not_ready;
    }
    return r;
}

// desktop_ready is worked out while writing, so it cannot disagree with the six checks beside it.
// The schema number here belongs to this report, not to the health answer.
std::string encode_readiness(Readiness const& r) {
    std::string out;
    norvo_json::Writer w(out);
    w.begin_object();
    w.key("schema");
    w.number(std::uint64_t{1});
    w.field("app_event_loop", check_name(r.app_event_loop));
    w.field("tray", check_name(r.tray));
    w.field("helper_host", check_name(r.helper_host));
    w.field("helper_protocol", check_name(r.helper_protocol));
    w.field("machine_control", check_name(r.machine_control));
    w.field("matching_clean_builds", check_name(r.matching_clean_builds));
    w.key("desktop_ready");
    w.boolean(r.desktop_ready());
    w.end_object();
    return out;
}

// Only a status that is not an object gives nullopt. A member that is missing or of the wrong type
// is skipped, and decide then works with what was found.
std::optional<MachineFacts> machine_facts_of(json::value const& status) {
    auto const* o = status.if_object();
    if (!o) {
        return std::nullopt;
    }
    MachineFacts m;
    if (auto const* pid = o->if_contains("pid")) {
        // The range is tested before narrowing to 32 bits: 4294967296 would otherwise become 0. An
        // id out of range is skipped like a missing one.
        if (pid->is_uint64() && pid->get_uint64() <= UINT32_MAX) {
            m.pid = static_cast<std::uint32_t>(pid->get_uint64());
        } else if (pid->is_int64() && pid->get_int64() >= 0 && pid->get_int64() <= UINT32_MAX) {
            m.pid = static_cast<std::uint32_t>(pid->get_int64());
        }
    }
    if (auto const* s = o->if_contains("version"); s && s->is_string()) {
        m.version = std::string(s->get_string());
    }
    if (auto const* s = o->if_contains("commit"); s && s->is_string()) {
        m.commit = std::string(s->get_string());
    }
    if (auto const* s = o->if_contains("dirty"); s && s->is_bool()) {
        m.dirty = s->get_bool();
    }
    if (auto const* s = o->if_contains("kind"); s && s->is_string()) {
        // A word that kind_of does not know leaves the kind empty, not unknown.
        m.kind = kind_of(s->get_string());
    }
    return m;
}

}  // namespace norvo_app::shell
