#include "wire/link_messages.hpp"

#include "wire/debug.hpp"
#include "wire/detail/body_codec.hpp"

namespace norvo_wire {

void describe(std::string& out, Ping const&) { out += "Ping"; }

void describe(std::string& out, Pong const&) { out += "Pong"; }

void describe(std::string& out, Error const& v) {
    debug::Fields(out, "Error").field("code", v.code).field("message", v.message);
}

void describe(std::string& out, Unknown const&) { out += "Unknown"; }

}  // namespace norvo_wire

namespace norvo_wire::detail {

using norvo_json::ObjectReader;
using norvo_json::Result;
using norvo_json::Writer;

Result<Error> read_kind(std::type_identity<Error>, ObjectReader const& r) {
    Error m;
    m.code = NORVO_TRY(r.required<ErrorCode>("code"));
    m.message = NORVO_TRY(r.required<std::string>("message"));
    return m;
}

void write_kind(Writer& w, Error const& m) {
    w.field("code", m.code);
    w.field("message", m.message);
}

}  // namespace norvo_wire::detail
