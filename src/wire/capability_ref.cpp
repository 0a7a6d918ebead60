/*
 * Reads and writes the name and hash that a call carries for its capability, and prints them for
 * debugging.
 */
#include "wire/capability_ref.hpp"

#include "wire/debug.hpp"

namespace norvo_wire {

void describe(std::string& out, CapabilityRef const& v) {
    debug::Fields(out, "CapabilityRef").field("name", v.name).field("hash", v.hash);
}

}  // namespace norvo_wire

namespace norvo_json {

namespace {

constexpr std::string_view fields[] = {"name", "hash"};

}  // namespace

Result<norvo_wire::CapabilityRef> Codec<norvo_wire::CapabilityRef>::read(
    boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct CapabilityRef", fields));
    norvo_wire::CapabilityRef r;
    r.name = NORVO_TRY(o.required<std::string>("name"));
    // Kept exactly as received, since the later comparison is byte for byte; changing the case
    // here would break a match.
    r.hash = NORVO_TRY(o.required<std::string>("hash"));
    return r;
}

void Codec<norvo_wire::CapabilityRef>::write(Writer& w, norvo_wire::CapabilityRef const& v) {
    w.begin_object();
    w.field("name", v.name);
    w.field("hash", v.hash);
    w.end_object();
}

}  // namespace norvo_json
