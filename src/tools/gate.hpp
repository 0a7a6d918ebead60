#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "json/codec.hpp"
#include "tools/agent.hpp"
#include "tools/risk_set.hpp"

/// The owner's ceiling and a caller's grant: which risk classes a call may use. Pure values;
/// reading and replacing `ceiling.json` belong to the callers.
namespace norvo_tools::gate {

/// The MCP policy of prompted agents; "none" is its one value.
enum class McpPolicy { none };

/// How coding agents may be prompted (`agents` of `ceiling.json`): exactly these four members.
struct AgentsCeiling {
    std::optional<std::vector<std::string>> allow{};
    std::optional<std::string> default_agent{};  // JSON key `default`
    std::optional<agent::Tier> tier{};
    std::optional<McpPolicy> mcp{};

    bool operator==(AgentsCeiling const&) const = default;
};

struct Ceiling;

/// The file form of `ceiling.json`. Members it does not name are ignored.
struct CeilingFile {
    std::optional<RiskSet> off{};
    std::optional<RiskSet> unpaired_off{};
    std::optional<RiskSet> risks{};           // older form, read only when `off` has no value
    std::optional<RiskSet> unpaired_risks{};  // older form, read only without `unpaired_off`
    std::vector<std::string> roots{};
    bool secrets = false;
    AgentsCeiling agents{};
    bool resource_reporting = true;

    /// The file form of a ceiling, to write the file back: `off` always has a value,
    /// `unpaired_off` only with an unpaired half, the older forms never.
    static CeilingFile from(Ceiling const& ceiling);

    /// Reads the file's text. Fails with the reader's text and position, or with the
    /// `agents.tier` refusals; an empty text does not read.
    static norvo_json::Result<CeilingFile> read(std::string_view text);

    /// Reads an already parsed file, by the same rules.
    static norvo_json::Result<CeilingFile> read(boost::json::value const& v);

    bool operator==(CeilingFile const&) const = default;
};

/// What the server granted the caller of one call.
struct Grant {
    RiskSet risks{};

    /// The classes among `names` (compared exactly); names that are not classes are dropped.
    static Grant from_names(std::span<std::string const> names);

    bool operator==(Grant const&) const = default;
};

/// The ceiling in force, derived from the file. Immutable once built.
struct Ceiling {
    RiskSet allowed{};                  // never holds http; holds agent only with exec
    std::optional<RiskSet> unpaired{};  // the classes open to calls not sealed by a paired client
    std::vector<std::string> roots{};
    AgentsCeiling agents{};
    bool secrets = false;
    bool resource_reporting = true;

    static Ceiling from(CeilingFile const& file);

    /// The classes a call may use; `paired` for a call sealed by a paired client.
    RiskSet limit(bool paired) const;

    /// Whether a call of a tool of class `risk` may run under `grant`.
    bool allows(Grant const& grant, Risk risk, bool paired) const;

    /// Whether resource reports may be sent.
    bool resource_reporting_allowed() const;

    bool operator==(Ceiling const&) const = default;
};

/// The seven classes that the older form can switch off, less those in `list`.
RiskSet off_of_list(RiskSet const& list);

/// The nine classes other than http, less those in `set`.
RiskSet every_class_but(RiskSet const& set);

/// `set` without agent when exec is not in it.
RiskSet without_agent_unless_exec(RiskSet set);

/// Reads `agents.tier`: "text_only" or "read_only"; "full" and "workspace" are refused with the
/// owner's decision, other strings as not a tier, other values as a type error.
norvo_json::Result<agent::Tier> ceiling_tier(boost::json::value const& v);

/// The same from JSON text.
norvo_json::Result<agent::Tier> ceiling_tier(std::string_view text);

}  // namespace norvo_tools::gate

template <>
struct norvo_json::Codec<norvo_tools::gate::McpPolicy> {
    static Result<norvo_tools::gate::McpPolicy> read(boost::json::value const& v);

    static void write(Writer& w, norvo_tools::gate::McpPolicy) { w.string("none"); }
};

template <>
struct norvo_json::Codec<norvo_tools::gate::AgentsCeiling> {
    static Result<norvo_tools::gate::AgentsCeiling> read(boost::json::value const& v);
    /// Writes the members that have a value, in the order allow, default, tier, mcp.
    static void write(Writer& w, norvo_tools::gate::AgentsCeiling const& a);
};

template <>
struct norvo_json::Codec<norvo_tools::gate::CeilingFile> {
    static Result<norvo_tools::gate::CeilingFile> read(boost::json::value const& v);
    /// Writes off, unpaired_off, risks, unpaired_risks (those with a value), roots, secrets,
    /// agents and resource_reporting.
    static void write(Writer& w, norvo_tools::gate::CeilingFile const& f);
};
