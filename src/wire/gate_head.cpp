#include "wire/gate_head.hpp"

#include "wire/debug.hpp"
#include "wire/detail/gate_checks.hpp"

namespace norvo_wire::gate {

std::optional<GateProblem> GateHead::check() const {
    if (status < 100 || status > 599) {
        return GateProblem::BadStatus;
    }
    if (headers.size() > max_headers) {
        return GateProblem::TooManyHeaders;
    }
    if (detail::header_bytes(headers) > max_head_bytes) {
        return GateProblem::TooLarge;
    }
    return detail::check_each_header(headers);
}

void describe(std::string& out, GateHead const& v) {
    debug::Fields(out, "GateHead")
        .field("stream", v.stream)
        .field("status", v.status)
        .field("headers", v.headers);
}

}  // namespace norvo_wire::gate

namespace norvo_json {

namespace {

constexpr std::string_view fields[] = {"stream", "status", "headers"};

}  // namespace

Result<norvo_wire::gate::GateHead> Codec<norvo_wire::gate::GateHead>::read(
    boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct GateHead", fields));
    auto stream = NORVO_TRY(o.required<norvo_wire::StreamId>("stream"));
    auto status = NORVO_TRY(o.required<std::uint16_t>("status"));
    auto headers = NORVO_TRY(o.or_default<std::vector<norvo_wire::gate::Header>>("headers"));
    return norvo_wire::gate::GateHead{
        .stream = stream, .status = status, .headers = std::move(headers)};
}

void Codec<norvo_wire::gate::GateHead>::write_fields(Writer& w,
                                                     norvo_wire::gate::GateHead const& v) {
    w.field("stream", v.stream);
    w.field("status", v.status);
    w.field("headers", v.headers);
}

void Codec<norvo_wire::gate::GateHead>::write(Writer& w, norvo_wire::gate::GateHead const& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
}

}  // namespace norvo_json
