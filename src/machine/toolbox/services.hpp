#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "machine/ceiling/apps_policy.hpp"
#include "machine/toolbox/cancel.hpp"
#include "tools/gate.hpp"
#include "tools/risk_set.hpp"
#include "tools/tool_error.hpp"
#include "wire/capability_ref.hpp"
#include "wire/exposure.hpp"
#include "wire/session_file.hpp"
#include "wire/tool_info.hpp"

/// What the Toolbox asks of the services installed into it at start. Each is a narrow view:
/// the service itself lives in its own module and implements it.
namespace norvo_machine {
class Toolbox;
}

namespace norvo_machine::tools {

/// The computer-use service, as far as the Toolbox core needs it.
class Computer {
public:
    virtual ~Computer() = default;
    /// Replaces the app policy; no failure.
    virtual void set_policy(norvo_machine::ceiling::AppsPolicy policy) = 0;
};

/// The owner's local tools: announced, admitted, run, listed, approved and revoked.
class LocalTools {
public:
    virtual ~LocalTools() = default;
    /// The local tools to announce, each with its capability description.
    virtual std::vector<norvo_wire::ToolInfo> announce() const = 0;
    /// Admits a call to `ref`, or the refusal (`not_found`, `capability_changed`, `failed`).
    virtual std::optional<norvo_tools::ToolError> gate(
        norvo_wire::CapabilityRef const& ref) const = 0;

    /// Checks `ref` against the registry in force and runs its tool with `args`, read from the
    /// caller's text `written` (which the tool receives, so its numbers arrive as written), its
    /// arguments file in `scratch`: the answer or the tool error. A caller that drops the run
    /// (asio cancellation) has its process group killed before it completes.
    virtual boost::asio::awaitable<std::expected<boost::json::value, norvo_tools::ToolError>> call(
        norvo_wire::CapabilityRef ref, boost::json::value args, std::string written,
        std::filesystem::path scratch) const = 0;

    /// Makes the next refresh rebuild from disk.
    virtual void mark_stale() const = 0;

    /// Refreshes from the folder and lists every tool and refused manifest; none when there is
    /// nothing to list. Blocking.
    virtual std::optional<boost::json::value> listing() = 0;

    /// One tool as the owner would approve it now.
    class Shown {
    public:
        virtual ~Shown() = default;
        virtual std::string const& fingerprint() const = 0;
    };

    /// The tool `name` with its pins hashed now, or the review's sentence. Blocking.
    virtual std::expected<std::unique_ptr<Shown>, std::string> review(std::string_view name) = 0;
    /// Records the approval of `shown`; whether the approvals changed. Blocking.
    virtual std::expected<bool, std::string> approve(Shown const& shown) = 0;
    /// Removes the approval of `name`; whether there was one. Blocking.
    virtual std::expected<bool, std::string> revoke(std::string_view name) = 0;
};

/// The exposures files of the machine folder, as the Toolbox announces and records them.
class ExposuresSource {
public:
    virtual ~ExposuresSource() = default;
    /// The exposures to announce from `folder`; never fails.
    virtual std::vector<norvo_wire::Exposure> announced(
        std::filesystem::path const& folder) const = 0;
    /// Replaces the record of the names the server refused as taken (none clears it); the
    /// failure's text.
    virtual std::expected<void, std::string> write_taken(
        std::filesystem::path const& folder, std::vector<std::string> const& names) const = 0;
};

/// The durable upload receiver: the five upload tools go to it whole.
class Uploads {
public:
    virtual ~Uploads() = default;
    /// Runs one upload tool for the caller `owner`; the answer object or the refusal.
    virtual boost::asio::awaitable<std::expected<boost::json::value, norvo_tools::ToolError>> call(
        Toolbox const& toolbox, std::string_view tool, std::string_view args,
        std::optional<std::string> const& owner, Cancel cancel, bool paired) const = 0;
};

/// What the owner's login shell told a lookup: its search path and the variables it printed
/// (`XDG_CONFIG_HOME`, `XDG_DATA_HOME`, `ZDOTDIR` among them).
struct LoginShell {
    std::optional<std::string> path{};
    std::map<std::string, std::string> vars{};
};

/// The coding-agent lookup, as far as `prompts_agents` and the write floor need it.
class Agents {
public:
    virtual ~Agents() = default;
    /// Whether, by the last lookup (none: false), an installed agent that `ceiling` allows can
    /// be prompted.
    virtual bool promptable(norvo_tools::gate::Ceiling const& ceiling) const = 0;
    /// Looks again (may take seconds).
    virtual void refresh() = 0;

    /// For each installed agent by the last lookup, links resolved: the folder its program runs
    /// from (its package folder, or its own folder), then the program; none by default.
    virtual std::vector<std::filesystem::path> program_folders() const { return {}; }

    /// What the login shell told the last lookup; the same pointer until the next lookup, and
    /// null before the first (and by default).
    virtual std::shared_ptr<LoginShell const> login_shell() const { return nullptr; }
};

/// The session index of the coding agents; filled once at start.
class Sessions {
public:
    virtual ~Sessions() = default;

    /// Every indexed row (`agent_sessions` reads them); none by default.
    virtual std::vector<norvo_wire::SessionFile> rows() const { return {}; }
};

/// The replay guard of sealed calls; one lives in the Toolbox, created empty.
class ReplayGuard {
public:
    virtual ~ReplayGuard() = default;
};

}  // namespace norvo_machine::tools
