#pragma once

#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace norvo_wire {

/// Why the server opens a stream. Any other word reads as Unknown.
enum class Purpose {
    Http,  // the body and answer of one HTTP gate exchange
    Pipe,
    Unknown,
};

/// "http", "pipe" or "unknown".
std::string_view word(Purpose purpose);

/// The variant name: Http, Pipe, Unknown.
void describe(std::string& out, Purpose purpose);

}  // namespace norvo_wire

template <>
struct norvo_json::Codec<norvo_wire::Purpose> {
    static Result<norvo_wire::Purpose> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::Purpose p) { w.string(norvo_wire::word(p)); }
};
