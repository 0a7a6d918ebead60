/*
 * Reads the `apps` member into an allow list and a deny list, stopping at the first error.
 */
#include "machine/ceiling/apps_policy.hpp"

#include <array>

#include "json/codec.hpp"

namespace norvo_machine::ceiling {

norvo_json::Result<AppsPolicy> AppsPolicy::read(boost::json::value const& v) {
    static constexpr std::array<std::string_view, 2> fields{"allow", "deny"};
    auto r = norvo_json::ObjectReader::open(v, "struct AppsPolicy", fields);
    if (!r) {
        return std::unexpected(std::move(r).error());
    }
    AppsPolicy p;
    // A member of the wrong type returns from `read` here, so `value_or` below only has to replace
    // a list that was not given.
    auto allow = NORVO_TRY(r->optional<std::vector<std::string>>("allow"));
    auto deny = NORVO_TRY(r->optional<std::vector<std::string>>("deny"));
    p.allow = allow.value_or(std::vector<std::string>{});
    p.deny = deny.value_or(std::vector<std::string>{});
    return p;
}

}  // namespace norvo_machine::ceiling
