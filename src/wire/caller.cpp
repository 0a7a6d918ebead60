/*
 * Turns a Caller into debug text and to and from its JSON record; the keys stand in the fields
 * list, in read and in write, and the three must stay in step.
 */
#include "wire/caller.hpp"

#include "wire/debug.hpp"

namespace norvo_wire {

void describe(std::string& out, Caller const& v) {
    debug::Fields(out, "Caller")
        .field("token", v.token)
        .field("author", v.author)
        .field("door", v.door)
        .field("client", v.client);
}

}  // namespace norvo_wire

namespace norvo_json {

namespace {

constexpr std::string_view fields[] = {"token", "author", "door", "client"};

}  // namespace

Result<norvo_wire::Caller> Codec<norvo_wire::Caller>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct Caller", fields));
    norvo_wire::Caller c;
    // A token of 0 stands for no token, yet the key must still be present, so write emits it even
    // then.
    c.token = NORVO_TRY(o.required<std::int64_t>("token"));
    c.author = NORVO_TRY(o.required<std::string>("author"));
    // A missing label is empty; null is no text and refuses the record.
    c.door = NORVO_TRY(o.or_default<std::string>("door"));
    c.client = NORVO_TRY(o.or_default<std::string>("client"));
    return c;
}

void Codec<norvo_wire::Caller>::write(Writer& w, norvo_wire::Caller const& v) {
    w.begin_object();
    w.field("token", v.token);
    w.field("author", v.author);
    // With token 0, author "a1" and no labels, the record is {"token":0,"author":"a1"}.
    w.field_unless_empty("door", v.door);
    w.field_unless_empty("client", v.client);
    w.end_object();
}

}  // namespace norvo_json
