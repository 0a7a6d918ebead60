#include "wire/handshake.hpp"

#include "wire/debug.hpp"
#include "wire/detail/body_codec.hpp"

namespace norvo_wire {

void describe(std::string& out, Hello const& v) {
    debug::Fields(out, "Hello")
        .field("machine", v.machine)
        .field("name", v.name)
        .field("os", v.os)
        .field("arch", v.arch)
        .field("program", v.program)
        .field("features", v.features)
        .field("tools", v.tools)
        .field("box_key", v.box_key)
        .field("box_sig", v.box_sig)
        .field("commit", v.commit)
        .field("dirty", v.dirty)
        .field("unpaired_risks", v.unpaired_risks)
        .field("metrics", v.metrics)
        .field("install_code", v.install_code)
        .field("kind", v.kind)
        .field("exposures", v.exposures);
}

void describe(std::string& out, Welcome const& v) {
    debug::Fields(out, "Welcome")
        .field("server", v.server)
        .field("contour", v.contour)
        .field("features", v.features)
        .field("exposures_taken", v.exposures_taken);
}

}  // namespace norvo_wire

namespace norvo_wire::detail {

using norvo_json::ObjectReader;
using norvo_json::Result;
using norvo_json::Writer;
using Strings = std::vector<std::string>;

Result<Hello> read_kind(std::type_identity<Hello>, ObjectReader const& r) {
    Hello h;
    h.machine = NORVO_TRY(r.required<std::string>("machine"));
    h.name = NORVO_TRY(r.required<std::string>("name"));
    h.os = NORVO_TRY(r.required<std::string>("os"));
    h.arch = NORVO_TRY(r.required<std::string>("arch"));
    h.program = NORVO_TRY(r.required<std::string>("program"));
    h.features = NORVO_TRY(r.or_default<Strings>("features"));
    h.tools = NORVO_TRY(r.or_default<std::vector<ToolInfo>>("tools"));
    h.box_key = NORVO_TRY(r.optional<std::string>("box_key"));
    h.box_sig = NORVO_TRY(r.optional<std::string>("box_sig"));
    h.commit = NORVO_TRY(r.optional<std::string>("commit"));
    h.dirty = NORVO_TRY(r.or_default<bool>("dirty"));
    h.unpaired_risks = NORVO_TRY(r.optional<Strings>("unpaired_risks"));
    h.metrics = NORVO_TRY(r.optional<bool>("metrics"));
    h.install_code = NORVO_TRY(r.optional<std::string>("install_code"));
    h.kind = NORVO_TRY(r.optional<machine_kind::MachineKind>("kind"));
    h.exposures = NORVO_TRY(r.or_default<std::vector<Exposure>>("exposures"));
    return h;
}

void write_kind(Writer& w, Hello const& h) {
    w.field("machine", h.machine);
    w.field("name", h.name);
    w.field("os", h.os);
    w.field("arch", h.arch);
    w.field("program", h.program);
    w.field_unless_empty("features", h.features);
    w.field_unless_empty("tools", h.tools);
    w.field("box_key", h.box_key);
    w.field("box_sig", h.box_sig);
    w.field("commit", h.commit);
    w.field_unless_empty("dirty", h.dirty);
    w.field("unpaired_risks", h.unpaired_risks);
    w.field("metrics", h.metrics);
    w.field("install_code", h.install_code);
    w.field("kind", h.kind);
    w.field_unless_empty("exposures", h.exposures);
}

Result<Welcome> read_kind(std::type_identity<Welcome>, ObjectReader const& r) {
    Welcome m;
    m.server = NORVO_TRY(r.required<std::string>("server"));
    m.contour = NORVO_TRY(r.optional<ContourInfo>("contour"));
    m.features = NORVO_TRY(r.or_default<Strings>("features"));
    m.exposures_taken = NORVO_TRY(r.or_default<Strings>("exposures_taken"));
    return m;
}

void write_kind(Writer& w, Welcome const& m) {
    w.field("server", m.server);
    w.field("contour", m.contour);
    w.field_unless_empty("features", m.features);
    w.field_unless_empty("exposures_taken", m.exposures_taken);
}

}  // namespace norvo_wire::detail
