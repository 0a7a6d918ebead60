#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "wire/boxed.hpp"
#include "wire/plan_view.hpp"

namespace norvo_wire {

/// The server's description of the contour that holds this machine, from its welcome.
struct ContourInfo {
    /// The short name under which the server knows the contour.
    std::string address{};
    /// The display name; empty when the server gave none.
    std::string name{};
    /// The server's base address for this contour.
    std::string base_url{};
    Boxed<PlanView> plan{};
    /// The host-name suffix under which the server's gate serves public exposures.
    std::optional<std::string> gate{};

    bool operator==(ContourInfo const&) const = default;
};

/// "https://{exposure}-{address}.{gate}", the address of a public exposure; none when the
/// contour has no gate.
std::optional<std::string> public_exposure_address(ContourInfo const& contour,
                                                   std::string_view exposure);

void describe(std::string& out, ContourInfo const& v);

}  // namespace norvo_wire

/// Keys in order: address, name (always written, read as empty when missing, null refuses),
/// base_url, plan and gate (left out when none; null reads as none). Unknown keys are skipped.
template <>
struct norvo_json::Codec<norvo_wire::ContourInfo> {
    static Result<norvo_wire::ContourInfo> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::ContourInfo const& v);
};
