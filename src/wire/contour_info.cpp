/*
 * Builds the public address of an exposure and carries a ContourInfo to and from JSON. Only
 * address and base_url must be present in a record; name, plan and gate may be missing, and a
 * contour without a gate then has no public exposure address.
 */
#include "wire/contour_info.hpp"

#include <fmt/format.h>

#include "wire/debug.hpp"

namespace norvo_wire {

std::optional<std::string> public_exposure_address(ContourInfo const& contour,
                                                   std::string_view exposure) {
    if (!contour.gate) {
        return std::nullopt;
    }
    // Exposure and contour address share one host label in front of the gate suffix: exposure
    // "web" on address "lab" gives "web-lab".
    return fmt::format("https://{}-{}.{}", exposure, contour.address, *contour.gate);
}

void describe(std::string& out, ContourInfo const& v) {
    debug::Fields(out, "ContourInfo")
        .field("address", v.address)
        .field("name", v.name)
        .field("base_url", v.base_url)
        .field("plan", v.plan)
        .field("gate", v.gate);
}

}  // namespace norvo_wire

namespace norvo_json {

namespace {

constexpr std::string_view fields[] = {"address", "name", "base_url", "plan", "gate"};

}  // namespace

Result<norvo_wire::ContourInfo> Codec<norvo_wire::ContourInfo>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct ContourInfo", fields));
    norvo_wire::ContourInfo c;
    c.address = NORVO_TRY(o.required<std::string>("address"));
    c.name = NORVO_TRY(o.or_default<std::string>("name"));
    c.base_url = NORVO_TRY(o.required<std::string>("base_url"));
    // c.plan is a Boxed, not an optional, so the value is moved over by hand and stays unset when
    // the record has none.
    if (auto plan = NORVO_TRY(o.optional<norvo_wire::PlanView>("plan"))) {
        c.plan = std::move(*plan);
    }
    c.gate = NORVO_TRY(o.optional<std::string>("gate"));
    return c;
}

void Codec<norvo_wire::ContourInfo>::write(Writer& w, norvo_wire::ContourInfo const& v) {
    w.begin_object();
    w.field("address", v.address);
    w.field("name", v.name);
    w.field("base_url", v.base_url);
    if (v.plan) {
        w.field("plan", *v.plan);
    }
    w.field("gate", v.gate);
    w.end_object();
}

}  // namespace norvo_json
