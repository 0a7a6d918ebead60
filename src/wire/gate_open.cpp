#include "wire/gate_open.hpp"

#include <algorithm>

#include "wire/debug.hpp"
#include "wire/detail/gate_checks.hpp"

namespace norvo_wire::gate {

namespace {

bool target_byte(char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c != 0x7f;
}

bool good_target(std::string_view t) {
    return !t.empty() && t.size() <= max_target_bytes && t.front() == '/' &&
           std::all_of(t.begin(), t.end(), target_byte);
}

}  // namespace

std::optional<GateProblem> GateOpen::check() const {
    if (!is_token(method)) {
        return GateProblem::BadToken;
    }
    if (!good_target(path_and_query)) {
        return GateProblem::BadTarget;
    }
    if (upgrade && !is_field_text(*upgrade)) {
        return GateProblem::BadToken;
    }
    if (headers.size() > max_headers) {
        return GateProblem::TooManyHeaders;
    }
    std::size_t bytes = method.size() + path_and_query.size() + (upgrade ? upgrade->size() : 0) +
                        detail::header_bytes(headers);
    if (bytes > max_head_bytes) {
        return GateProblem::TooLarge;
    }
    return detail::check_each_header(headers);
}

void describe(std::string& out, GateOpen const& v) {
    debug::Fields(out, "GateOpen")
        .field("stream", v.stream)
        .field("exposure", v.exposure)
        .field("method", v.method)
        .field("path_and_query", v.path_and_query)
        .field("headers", v.headers)
        .field("body", v.body)
        .field("upgrade", v.upgrade);
}

}  // namespace norvo_wire::gate

namespace norvo_json {

namespace {

constexpr std::string_view fields[] = {"stream",  "exposure", "method", "path_and_query",
                                       "headers", "body",     "upgrade"};

}  // namespace

Result<norvo_wire::gate::GateOpen> Codec<norvo_wire::gate::GateOpen>::read(
    boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct GateOpen", fields));
    auto stream = NORVO_TRY(o.required<norvo_wire::StreamId>("stream"));
    auto exposure = NORVO_TRY(o.required<std::string>("exposure"));
    auto method = NORVO_TRY(o.required<std::string>("method"));
    auto path_and_query = NORVO_TRY(o.required<std::string>("path_and_query"));
    auto headers = NORVO_TRY(o.or_default<std::vector<norvo_wire::gate::Header>>("headers"));
    auto body = NORVO_TRY(o.required<norvo_wire::gate::GateBody>("body"));
    auto upgrade = NORVO_TRY(o.optional<std::string>("upgrade"));
    return norvo_wire::gate::GateOpen{
        .stream = stream,
        .exposure = std::move(exposure),
        .method = std::move(method),
        .path_and_query = std::move(path_and_query),
        .headers = std::move(headers),
        .body = body,
        .upgrade = std::move(upgrade),
    };
}

void Codec<norvo_wire::gate::GateOpen>::write_fields(Writer& w,
                                                     norvo_wire::gate::GateOpen const& v) {
    w.field("stream", v.stream);
    w.field("exposure", v.exposure);
    w.field("method", v.method);
    w.field("path_and_query", v.path_and_query);
    w.field("headers", v.headers);
    w.field("body", v.body);
    w.field("upgrade", v.upgrade);
}

void Codec<norvo_wire::gate::GateOpen>::write(Writer& w, norvo_wire::gate::GateOpen const& v) {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
}

}  // namespace norvo_json
