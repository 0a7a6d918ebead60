/*
 * Carries a CapabilityInfo to and from JSON and prints it for debugging. read opens the value as
 * an object, takes the fields one after another and passes on the first failure in place of a
 * record; write emits the same keys in a fixed order. A key added to one of them belongs in the
 * other and in the fields list too.
 */
#include "wire/capability_info.hpp"

#include "wire/debug.hpp"

namespace norvo_wire {

void describe(std::string& out, CapabilityInfo const& v) {
    debug::Fields(out, "CapabilityInfo")
        .field("description", v.description)
        .field("risk", v.risk)
        .field("input", v.input)
        .field("output", v.output)
        .field("timeout_secs", v.timeout_secs)
        .field("hash", v.hash)
        .field("state", v.state);
}

}  // namespace norvo_wire

namespace norvo_json {

namespace {

constexpr std::string_view fields[] = {"description",  "risk", "input", "output",
                                       "timeout_secs", "hash", "state"};

}  // namespace

Result<norvo_wire::CapabilityInfo> Codec<norvo_wire::CapabilityInfo>::read(
    boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct CapabilityInfo", fields));
    norvo_wire::CapabilityInfo c;
    c.description = NORVO_TRY(o.required<std::string>("description"));
    c.risk = NORVO_TRY(o.required<std::string>("risk"));
    // Null is accepted here as a value; a missing key fails.
    c.input = NORVO_TRY(o.required<boost::json::value>("input"));
    c.output = NORVO_TRY(o.optional<boost::json::value>("output"));
    // The timeout has no default: a record without it fails rather than reading as the member's
    // initial 0.
    c.timeout_secs = NORVO_TRY(o.required<std::uint64_t>("timeout_secs"));
    c.hash = NORVO_TRY(o.required<std::string>("hash"));
    c.state = NORVO_TRY(o.required<std::string>("state"));
    return c;
}

void Codec<norvo_wire::CapabilityInfo>::write(Writer& w, norvo_wire::CapabilityInfo const& v) {
    w.begin_object();
    w.field("description", v.description);
    w.field("risk", v.risk);
    w.field("input", v.input);
    w.field("output", v.output);
    w.field("timeout_secs", v.timeout_secs);
    w.field("hash", v.hash);
    w.field("state", v.state);
    w.end_object();
}

}  // namespace norvo_json
