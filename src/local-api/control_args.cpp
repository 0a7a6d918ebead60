#include "local-api/control_args.hpp"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>

#include "base/white_space.hpp"

namespace norvo_local_api {

namespace {

boost::json::array strings(std::vector<std::string> const& list) {
    boost::json::array a;
    a.reserve(list.size());
    for (auto const& s : list) {
        a.emplace_back(s);
    }
    return a;
}

boost::json::object presence(std::string_view nonce) {
    boost::json::object o;
    o["nonce"] = nonce;
    return o;
}

}  // namespace

boost::json::object control_args(AuditTailParams const& p) {
    boost::json::object o;
    o["limit"] = p.limit;
    return o;
}

boost::json::object control_args(UsageGetParams const& p) {
    boost::json::object o;
    o["from"] = p.from;
    o["to"] = p.to;
    return o;
}

boost::json::object control_args(CapabilityRevokeParams const& p) {
    boost::json::object o;
    o["name"] = p.name;
    return o;
}

boost::json::object control_args(CapabilityApproveParams const& p, std::string_view nonce) {
    boost::json::object o;
    o["fingerprint"] = p.fingerprint;
    o["name"] = p.name;
    o["presence"] = presence(nonce);
    return o;
}

boost::json::object control_args(CeilingApplyParams const& p, std::string_view nonce) {
    boost::json::object patch;
    if (p.patch.apps) {
        boost::json::object apps;
        apps["allow"] = strings(p.patch.apps->allow);
        patch["apps"] = std::move(apps);
    }
    if (p.patch.risks) {
        patch["risks"] = strings(*p.patch.risks);
    }
    boost::json::object o;
    o["patch"] = std::move(patch);
    o["presence"] = presence(nonce);
    return o;
}

bool dock_link_allowed(std::string_view uri) {
    static constexpr std::array<std::string_view, 7> prefixes{
        "http://",   "https://",    "vscode:", "vscode-insiders:",
        "cursor://", "lmstudio://", "goose://"};
    if (uri.size() > 4095) {
        return false;
    }
    bool known = std::any_of(prefixes.begin(), prefixes.end(),
                             [&](std::string_view p) { return uri.starts_with(p); });
    return known && norvo_base::find_space(uri).second == 0;
}

std::uint16_t clamp_cols(std::uint16_t cols) { return std::clamp<std::uint16_t>(cols, 1, 1000); }

std::uint16_t clamp_rows(std::uint16_t rows) { return std::clamp<std::uint16_t>(rows, 1, 500); }

}  // namespace norvo_local_api
