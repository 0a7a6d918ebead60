#pragma once

#include <string>

#include "json/codec.hpp"
#include "wire/boxed.hpp"
#include "wire/capability_info.hpp"

namespace norvo_wire {

/// One tool that the machine announces in its hello.
struct ToolInfo {
    std::string name{};
    /// A built-in tool's own version, or the program's version for a capability.
    std::string version{};
    /// "builtin" or "capability".
    std::string origin{};
    /// Set on capabilities only.
    Boxed<CapabilityInfo> capability{};

    bool operator==(ToolInfo const&) const = default;
};

void describe(std::string& out, ToolInfo const& v);

}  // namespace norvo_wire

/// Keys in order: name, version, origin, capability (left out when none). Unknown keys are
/// skipped; "capability" null reads as none.
template <>
struct norvo_json::Codec<norvo_wire::ToolInfo> {
    static Result<norvo_wire::ToolInfo> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::ToolInfo const& v);
};
