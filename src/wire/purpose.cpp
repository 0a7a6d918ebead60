/*
 * Maps a stream's purpose to its JSON word and debug name, and reads it back from a string or a
 * one-key object, with unrecognised words becoming Unknown.
 */
#include "wire/purpose.hpp"

namespace norvo_wire {

std::string_view word(Purpose purpose) {
    switch (purpose) {
        case Purpose::Http:
            return "http";
        case Purpose::Pipe:
            return "pipe";
        case Purpose::Unknown:
            break;
    }
    // Reached for Unknown and for a value outside the enumerators.
    return "unknown";
}

void describe(std::string& out, Purpose purpose) {
    switch (purpose) {
        case Purpose::Http:
            out += "Http";
            return;
        case Purpose::Pipe:
            out += "Pipe";
            return;
        case Purpose::Unknown:
            break;
    }
    out += "Unknown";
}

}  // namespace norvo_wire

namespace norvo_json {

Result<norvo_wire::Purpose> Codec<norvo_wire::Purpose>::read(boost::json::value const& v) {
    auto const* s = v.if_string();
    // The variant may also be named by a one-key object whose value is null.
    if (auto const* o = v.if_object(); o && o->size() == 1 && o->begin()->value().is_null()) {
        // {"pipe":null} is read as if it were "pipe". The recursion ends after one step, since the
        // inner value is a string.
        auto const& key = o->begin()->key();
        return read(boost::json::value(boost::json::string(key)));
    }
    if (s == nullptr) {
        // Also reached by objects of another form, such as {"pipe":1} or {}.
        return std::unexpected(invalid_type(v, "a string"));
    }
    if (*s == "http") {
        return norvo_wire::Purpose::Http;
    }
    if (*s == "pipe") {
        return norvo_wire::Purpose::Pipe;
    }
    return norvo_wire::Purpose::Unknown;
}

}  // namespace norvo_json
