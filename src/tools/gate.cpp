/*
 * Turns the owner's ceiling file into sets of allowed risk classes and answers whether a grant may
 * use a class under them. JSON is read by the codecs at the end into a `CeilingFile`, which lists
 * mainly what is off; `Ceiling::from` inverts that into allowed sets, and `CeilingFile::from` goes
 * back. `limit` and `allows` apply the same rule in two ways and must change together: the agent
 * class counts only while exec is allowed too.
 */
#include "tools/gate.hpp"

#include <fmt/format.h>

#include "json/parse.hpp"

namespace norvo_tools::gate {

namespace {

// The classes the older form and the written `off` speak of, in class order.
constexpr Risk seven[] = {Risk::Read,    Risk::Write,  Risk::Destructive, Risk::Exec,
                          Risk::Network, Risk::Screen, Risk::Control};
// `Ceiling::from` builds its sets by walking this array, so a class not listed here could not be
// allowed by a file.
constexpr Risk nine[] = {Risk::Read,    Risk::Write,   Risk::Destructive,
                         Risk::Exec,    Risk::Network, Risk::Screen,
                         Risk::Control, Risk::Agent,   Risk::Capability};

RiskSet intersection(RiskSet const& a, RiskSet const& b) {
    RiskSet out;
    for (Risk r : a) {
        if (b.contains(r)) {
            out.insert(r);
        }
    }
    return out;
}

}  // namespace

// The older form lists what is allowed, so the result is the rest of `seven`. Agent and Capability
// never appear in it: a list of Read alone turns off the other six, Capability stays allowed, and
// Agent falls later because Exec is off.
RiskSet off_of_list(RiskSet const& list) {
    RiskSet out;
    for (Risk r : seven) {
        if (!list.contains(r)) {
            out.insert(r);
        }
    }
    return out;
}

RiskSet every_class_but(RiskSet const& set) {
    RiskSet out;
    for (Risk r : nine) {
        if (!set.contains(r)) {
            out.insert(r);
        }
    }
    return out;
}

// Takes a copy, so the caller's set stays as it was. {Read, Agent} becomes {Read}, while {Exec,
// Agent} is kept whole.
RiskSet without_agent_unless_exec(RiskSet set) {
    if (!set.contains(Risk::Exec)) {
        set.erase(Risk::Agent);
    }
    return set;
}

Ceiling Ceiling::from(CeilingFile const& file) {
    // `off` wins over `risks` whenever it is present, even as an empty set, which turns nothing
    // off. With neither, Screen and Control are off and the other seven classes are allowed.
    RiskSet off = file.off     ? *file.off
                  : file.risks ? off_of_list(*file.risks)
                               : RiskSet{Risk::Screen, Risk::Control};
    // The same precedence but no default: with neither key, unpaired callers get the same limit as
    // paired ones.
    std::optional<RiskSet> unpaired_off = file.unpaired_off ? file.unpaired_off
                                          : file.unpaired_risks
                                              ? std::optional(off_of_list(*file.unpaired_risks))
                                              : std::nullopt;
    Ceiling c;
    c.allowed = without_agent_unless_exec(every_class_but(off));
    // An empty set narrows nothing, so `unpaired` stays unset. The agent rule is not applied to
    // `unpaired` here; `limit` and `allows` apply it once both sets are combined.
    if (unpaired_off && !unpaired_off->empty()) {
        c.unpaired = every_class_but(*unpaired_off);
    }
    c.roots = file.roots;
    c.agents = file.agents;
    c.secrets = file.secrets;
    c.resource_reporting = file.resource_reporting;
    return c;
}

RiskSet Ceiling::limit(bool paired) const {
    if (paired || !unpaired) {
        return without_agent_unless_exec(allowed);
    }
    // The agent rule has to come after the intersection: allowed {Exec, Agent} with an `unpaired`
    // that lacks Exec leaves {Agent}, which must then become empty.
    return without_agent_unless_exec(intersection(allowed, *unpaired));
}

bool Ceiling::allows(Grant const& grant, Risk risk, bool paired) const {
    // Whether `limit(paired)` holds `risk`, asked of the sets in force instead of building it
    // for every call.
    auto in_limit = [&](Risk r) {
        return allowed.contains(r) && (paired || !unpaired || unpaired->contains(r));
    };
    // Agent is asked for twice, once for itself and once for Exec, which gives the answer `limit`
    // would give.
    if (!in_limit(risk) || (risk == Risk::Agent && !in_limit(Risk::Exec))) {
        return false;
    }
    if (grant.risks.empty()) {
        return false;
    }
    if (grant.risks.contains(risk)) {
        return true;
    }
    // An exec grant passes the agent class; the ceiling must still allow agent.
    return risk == Risk::Agent && grant.risks.contains(Risk::Exec);
}

// Judged by the unpaired limit whoever asks, so Read in `unpaired_off` is enough to make this
// false.
bool Ceiling::resource_reporting_allowed() const {
    return resource_reporting && limit(false).contains(Risk::Read);
}

// Writes the `off` form only; the older `risks` keys stay unset.
CeilingFile CeilingFile::from(Ceiling const& ceiling) {
    bool exec = ceiling.allowed.contains(Risk::Exec);
    CeilingFile f;
    // Set even when nothing is off, because a missing `off` would be read back as Screen and
    // Control off.
    f.off = RiskSet{};
    for (Risk r : nine) {
        // Agent is left out when Exec is off as well, since `Ceiling::from` drops it again:
        // allowed classes without both give an `off` with Exec alone.
        if (!ceiling.allowed.contains(r) && !(r == Risk::Agent && !exec)) {
            f.off->insert(r);
        }
    }
    if (ceiling.unpaired) {
        f.unpaired_off = every_class_but(*ceiling.unpaired);
    }
    f.roots = ceiling.roots;
    f.secrets = ceiling.secrets;
    f.agents = ceiling.agents;
    f.resource_reporting = ceiling.resource_reporting;
    return f;
}

norvo_json::Result<CeilingFile> CeilingFile::read(std::string_view text) {
    return norvo_json::decode<CeilingFile>(text);
}

norvo_json::Result<CeilingFile> CeilingFile::read(boost::json::value const& v) {
    return norvo_json::Codec<CeilingFile>::read(v);
}

// Names that do not parse are skipped without an error. If none is left the grant is empty, and
// `allows` refuses every class for it.
Grant Grant::from_names(std::span<std::string const> names) {
    Grant g;
    for (auto const& name : names) {
        if (auto r = norvo_wire::parse_risk(name)) {
            g.risks.insert(*r);
        }
    }
    return g;
}

norvo_json::Result<agent::Tier> ceiling_tier(boost::json::value const& v) {
    auto const* s = v.if_string();
    if (s == nullptr) {
        return std::unexpected(norvo_json::invalid_type(v, "a string"));
    }
    std::string_view text = *s;
    if (auto tier = Payload<agent::Tier>::parse(text)) {
        return *tier;
    }
    // Reached only when the text parsed as no tier; these two words get a message that explains
    // the refusal.
    if (text == "full" || text == "workspace") {
        return std::unexpected(norvo_json::custom(fmt::format(
            "agents.tier `{}` is refused: the owner decided on 2026-11-25 that no bridged agent "
            "gets a tier that writes or runs commands (\"No, text only\"); use `read_only` or "
            "`text_only`",
            text)));
    }
    return std::unexpected(norvo_json::custom(
        fmt::format("agents.tier `{}` is not a tier; use `read_only` or `text_only`", text)));
}

norvo_json::Result<agent::Tier> ceiling_tier(std::string_view text) {
    auto v = NORVO_TRY(norvo_json::parse(text));
    auto r = ceiling_tier(v);
    if (!r) {
        norvo_json::Error e = std::move(r).error();
        // The overload above sees only the parsed value, so the error's place is looked up in the
        // text here.
        norvo_json::locate(text, e);
        return std::unexpected(std::move(e));
    }
    return r;
}

}  // namespace norvo_tools::gate

namespace norvo_json {

namespace {

using norvo_tools::RiskSet;

// `AgentsCeiling` is opened with `Unknown::refuse`, so a new key must be listed here before a file
// may use it.
constexpr std::string_view agents_fields[] = {"allow", "default", "tier", "mcp"};
constexpr std::string_view file_fields[] = {
    "off",   "unpaired_off", "risks",  "unpaired_risks",
    "roots", "secrets",      "agents", "resource_reporting"};
constexpr std::string_view mcp_words[] = {"none"};

Result<std::optional<RiskSet>> risk_list(ObjectReader const& r, std::string_view key) {
    auto list = NORVO_TRY(r.optional<std::vector<norvo_tools::Risk>>(key));
    if (!list) {
        // A missing key stays apart from an empty list, a difference `Ceiling::from` depends on.
        // Duplicates in a list merge in the set.
        return std::optional<RiskSet>{};
    }
    return std::optional<RiskSet>(RiskSet(list->begin(), list->end()));
}

}  // namespace

Result<norvo_tools::gate::McpPolicy> Codec<norvo_tools::gate::McpPolicy>::read(
    boost::json::value const& v) {
    // Only checks the word; with a single one accepted, the result is fixed. A second word would
    // need this value to choose by.
    NORVO_TRY(read_variant(v, mcp_words));
    return norvo_tools::gate::McpPolicy::none;
}

Result<norvo_tools::gate::AgentsCeiling> Codec<norvo_tools::gate::AgentsCeiling>::read(
    boost::json::value const& v) {
    auto r =
        NORVO_TRY(ObjectReader::open(v, "struct AgentsCeiling", agents_fields, Unknown::refuse));
    norvo_tools::gate::AgentsCeiling a;
    a.allow = NORVO_TRY(r.optional<std::vector<std::string>>("allow"));
    a.default_agent = NORVO_TRY(r.optional<std::string>("default"));
    // Read by `ceiling_tier` instead of a plain optional, so a refused tier keeps its own message,
    // with the key added.
    if (auto const* tier = r.find("tier")) {
        auto t = norvo_tools::gate::ceiling_tier(*tier);
        if (!t) {
            return std::unexpected(std::move(t).error().in_key("tier"));
        }
        a.tier = *t;
    }
    a.mcp = NORVO_TRY(r.optional<norvo_tools::gate::McpPolicy>("mcp"));
    return a;
}

void Codec<norvo_tools::gate::AgentsCeiling>::write(Writer& w,
                                                    norvo_tools::gate::AgentsCeiling const& a) {
    w.begin_object();
    w.field("allow", a.allow);
    w.field("default", a.default_agent);
    if (a.tier) {
        w.key("tier");
        w.string(norvo_tools::Payload<norvo_tools::agent::Tier>::spelling(*a.tier));
    }
    w.field("mcp", a.mcp);
    w.end_object();
}

Result<norvo_tools::gate::CeilingFile> Codec<norvo_tools::gate::CeilingFile>::read(
    boost::json::value const& v) {
    auto r = NORVO_TRY(ObjectReader::open(v, "struct CeilingFile", file_fields));
    norvo_tools::gate::CeilingFile f;
    // All four lists are kept as found, even when both forms are present; the choice between them
    // is made in `Ceiling::from`.
    f.off = NORVO_TRY(risk_list(r, "off"));
    f.unpaired_off = NORVO_TRY(risk_list(r, "unpaired_off"));
    f.risks = NORVO_TRY(risk_list(r, "risks"));
    f.unpaired_risks = NORVO_TRY(risk_list(r, "unpaired_risks"));
    f.roots = NORVO_TRY(r.or_default<std::vector<std::string>>("roots"));
    f.secrets = NORVO_TRY(r.or_default<bool>("secrets", false));
    f.agents = NORVO_TRY(r.or_default<norvo_tools::gate::AgentsCeiling>("agents"));
    f.resource_reporting = NORVO_TRY(r.or_default<bool>("resource_reporting", true));
    return f;
}

void Codec<norvo_tools::gate::CeilingFile>::write(Writer& w,
                                                  norvo_tools::gate::CeilingFile const& f) {
    auto risks = [&](std::string_view key, std::optional<RiskSet> const& set) {
        // An unset list is omitted, not written as empty: an empty `off` would read back as
        // nothing turned off.
        if (set) {
            w.key(key);
            norvo_tools::write_risks(w, *set);
        }
    };
    w.begin_object();
    risks("off", f.off);
    risks("unpaired_off", f.unpaired_off);
    risks("risks", f.risks);
    risks("unpaired_risks", f.unpaired_risks);
    w.field("roots", f.roots);
    w.field("secrets", f.secrets);
    w.field("agents", f.agents);
    w.field("resource_reporting", f.resource_reporting);
    w.end_object();
}

}  // namespace norvo_json
