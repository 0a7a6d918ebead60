#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "machine/ceiling/apply_error.hpp"
#include "tools/risk_set.hpp"

namespace norvo_machine::ceiling {

/// A new computer-use allow list.
struct AppsPatch {
    std::vector<std::string> allow;
    bool operator==(AppsPatch const&) const = default;
};

/// A partial change of ceiling.json: new allowed risk classes, a new allow list, or both.
struct Patch {
    std::optional<norvo_tools::RiskSet> risks{};
    std::optional<AppsPatch> apps{};

    /// Reads the member `patch` of the `ceiling.apply` arguments. Fails (as a rejection) with
    /// "give `patch`: ..." when it is missing or null, "patch: {reader's message}" when it does
    /// not read, and "the patch changes nothing: give `risks` or `apps.allow`".
    static std::expected<Patch, ApplyError> from_args(boost::json::value const& args);

    bool operator==(Patch const&) const = default;
};

/// The risk words of `risks` in class order, as stored in `off` and `unpaired_off`.
boost::json::array off_list(norvo_tools::RiskSet const& risks);

}  // namespace norvo_machine::ceiling
