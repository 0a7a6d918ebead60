#include "wire/gate_refused.hpp"

#include "wire/debug.hpp"

namespace norvo_wire::gate {

void describe(std::string& out, GateRefused const& v) {
    debug::Fields(out, "GateRefused").field("stream", v.stream).field("code", v.code);
}

}  // namespace norvo_wire::gate

namespace norvo_json {

namespace {

constexpr std::string_view fields[] = {"stream", "code"};

}  // namespace

Result<norvo_wire::gate::GateRefused> Codec<norvo_wire::gate::GateRefused>::read(
    boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct GateRefused", fields));
    auto stream = NORVO_TRY(o.required<norvo_wire::StreamId>("stream"));
    auto code = NORVO_TRY(o.required<norvo_wire::gate::GateRefusal>("code"));
    return norvo_wire::gate::GateRefused{.stream = stream, .code = code};
}

void Codec<norvo_wire::gate::GateRefused>::write_fields(Writer& w,
                                                        norvo_wire::gate::GateRefused const& v) {
    w.field("stream", v.stream);
    w.field("code", v.code);
}

void Codec<norvo_wire::gate::GateRefused>::write(Writer& w,
                                                 norvo_wire::gate::GateRefused const& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
}

}  // namespace norvo_json
