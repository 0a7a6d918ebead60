#pragma once

#include <expected>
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

/// The owner's local tools, as far as the gate and the announcement need them.
class LocalTools {
public:
    virtual ~LocalTools() = default;
    /// The local tools to announce, each with its capability description.
    virtual std::vector<norvo_wire::ToolInfo> announce() const = 0;
    /// Admits a call to `ref`, or the refusal (`not_found`, `capability_changed`, `failed`).
    virtual std::optional<norvo_tools::ToolError> gate(
        norvo_wire::CapabilityRef const& ref) const = 0;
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

/// The coding-agent lookup, as far as `prompts_agents` needs it.
class Agents {
public:
    virtual ~Agents() = default;
    /// Whether, by the last lookup (none: false), an installed agent that `ceiling` allows can
    /// be prompted.
    virtual bool promptable(norvo_tools::gate::Ceiling const& ceiling) const = 0;
    /// Looks again (may take seconds).
    virtual void refresh() = 0;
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
