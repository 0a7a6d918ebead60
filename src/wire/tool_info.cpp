/*
 * Turns a tool record into debug text, and into and out of JSON. Reading takes the three required
 * strings first, then hands a capability, if there is one, to its own codec.
 */
#include "wire/tool_info.hpp"

#include "wire/debug.hpp"

namespace norvo_wire {

void describe(std::string& out, ToolInfo const& v) {
    debug::Fields(out, "ToolInfo")
        .field("name", v.name)
        .field("version", v.version)
        .field("origin", v.origin)
        .field("capability", v.capability);
}

}  // namespace norvo_wire

namespace norvo_json {

namespace {

constexpr std::string_view fields[] = {"name", "version", "origin", "capability"};

}  // namespace

Result<norvo_wire::ToolInfo> Codec<norvo_wire::ToolInfo>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct ToolInfo", fields));
    norvo_wire::ToolInfo t;
    t.name = NORVO_TRY(o.required<std::string>("name"));
    t.version = NORVO_TRY(o.required<std::string>("version"));
    t.origin = NORVO_TRY(o.required<std::string>("origin"));
    // A missing or null key gives an empty optional, and the box then stays empty.
    if (auto c = NORVO_TRY(o.optional<norvo_wire::CapabilityInfo>("capability"))) {
        t.capability = std::move(*c);
    }
    return t;
}

void Codec<norvo_wire::ToolInfo>::write(Writer& w, norvo_wire::ToolInfo const& v) {
    w.begin_object();
    w.field("name", v.name);
    w.field("version", v.version);
    w.field("origin", v.origin);
    // Without this test an empty box would be dereferenced; skipping it leaves the key out.
    if (v.capability) {
        w.field("capability", *v.capability);
    }
    w.end_object();
}

}  // namespace norvo_json
