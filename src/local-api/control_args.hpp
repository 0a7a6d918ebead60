#pragma once

#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>

#include "local-api/params.hpp"

/// The argument objects of the calls passed on to the machine, and the pure checks of the dock
/// calls. Keys are inserted in ascending byte order, so the objects write as sorted.
namespace norvo_local_api {

boost::json::object control_args(AuditTailParams const& p);
boost::json::object control_args(UsageGetParams const& p);
boost::json::object control_args(CapabilityRevokeParams const& p);

/// {"fingerprint", "name", "presence": {"nonce"}}; `nonce` comes from the presence step.
boost::json::object control_args(CapabilityApproveParams const& p, std::string_view nonce);

/// {"patch": {...}, "presence": {"nonce"}}: the patch holds "risks" when given and "apps" with
/// only "allow" when given; a part that is none is left out, so a patch may be empty.
boost::json::object control_args(CeilingApplyParams const& p, std::string_view nonce);

/// Whether `dock.link` opens `uri`: one of the web or agent-app prefixes (exact bytes), at most
/// 4095 bytes, and no Unicode white space anywhere.
bool dock_link_allowed(std::string_view uri);

inline constexpr std::string_view dock_link_refusal =
    "Only web links and the agent apps' own links are opened.";

/// Terminal sizes as the dock uses them: columns 1 to 1000, rows 1 to 500.
std::uint16_t clamp_cols(std::uint16_t cols);
std::uint16_t clamp_rows(std::uint16_t rows);

}  // namespace norvo_local_api
