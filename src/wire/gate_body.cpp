#include "wire/gate_body.hpp"

#include "wire/debug.hpp"

namespace norvo_wire::gate {

void describe(std::string& out, GateBody const& v) {
    switch (v.kind) {
        case GateBody::Kind::None:
            out += "None";
            return;
        case GateBody::Kind::Length:
            debug::Fields(out, "Length").field("bytes", v.bytes);
            return;
        case GateBody::Kind::Chunked:
            out += "Chunked";
            return;
    }
}

}  // namespace norvo_wire::gate

namespace norvo_json {

namespace {

constexpr std::string_view kinds[] = {"none", "length", "chunked"};
constexpr std::string_view fields[] = {"kind", "bytes"};

}  // namespace

Result<norvo_wire::gate::GateBody> Codec<norvo_wire::gate::GateBody>::read(
    boost::json::value const& v) {
    using norvo_wire::gate::GateBody;
    auto o = NORVO_TRY(ObjectReader::open(v, "internally tagged enum GateBody", fields));
    auto const* kind = o.find("kind");
    if (kind == nullptr) {
        return std::unexpected(missing_field("kind"));
    }
    auto index = read_variant(*kind, kinds);
    if (!index) {
        return std::unexpected(std::move(index).error().in_key("kind"));
    }
    GateBody body;
    body.kind = static_cast<GateBody::Kind>(*index);
    if (body.kind == GateBody::Kind::Length) {
        body.bytes = NORVO_TRY(o.required<std::uint64_t>("bytes"));
    }
    return body;
}

void Codec<norvo_wire::gate::GateBody>::write(Writer& w, norvo_wire::gate::GateBody const& v) {
    w.begin_object();
    w.field("kind", kinds[static_cast<std::size_t>(v.kind)]);
    if (v.kind == norvo_wire::gate::GateBody::Kind::Length) {
        w.field("bytes", v.bytes);
    }
    w.end_object();
}

}  // namespace norvo_json
