/*
 * Turns an Exposure into log text and to and from JSON, with the key `public` standing for the
 * member `public_` in both forms.
 */
#include "wire/exposure.hpp"

#include "wire/debug.hpp"

namespace norvo_wire {

void describe(std::string& out, Exposure const& v) {
    debug::Fields(out, "Exposure")
        .field("name", v.name)
        .field("port", v.port)
        .field("public", v.public_);
}

}  // namespace norvo_wire

namespace norvo_json {

namespace {

constexpr std::string_view fields[] = {"name", "port", "public"};

}  // namespace

Result<norvo_wire::Exposure> Codec<norvo_wire::Exposure>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct Exposure", fields));
    norvo_wire::Exposure e;
    e.name = NORVO_TRY(o.required<std::string>("name"));
    // Reading as 16 bits limits the port to 65535; zero gets no check of its own here.
    e.port = NORVO_TRY(o.required<std::uint16_t>("port"));
    e.public_ = NORVO_TRY(o.or_default<bool>("public"));
    return e;
}

void Codec<norvo_wire::Exposure>::write(Writer& w, norvo_wire::Exposure const& v) {
    w.begin_object();
    w.field("name", v.name);
    w.field("port", v.port);
    // False leaves the key out, and the reader's default restores it: `{"name":"web","port":8080}`
    // reads back with `public_` false.
    w.field_unless_empty("public", v.public_);
    w.end_object();
}

}  // namespace norvo_json
