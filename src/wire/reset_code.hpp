#pragma once

#include <string>
#include <string_view>

#include "json/codec.hpp"

namespace norvo_wire {

/// Why a stream was reset. Any other word reads as Other.
enum class ResetCode {
    Refused,
    Cancelled,
    Limit,
    Protocol,
    Offline,
    Finished,
    Other,
};

/// "refused", "cancelled", "limit", "protocol", "offline", "finished" or "other".
std::string_view word(ResetCode code);

/// The code whose word `text` is; every other text is Other.
ResetCode reset_code_from(std::string_view text);

/// The variant name: Refused, Cancelled, ...
void describe(std::string& out, ResetCode code);

}  // namespace norvo_wire

template <>
struct norvo_json::Codec<norvo_wire::ResetCode> {
    static Result<norvo_wire::ResetCode> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::ResetCode c) { w.string(norvo_wire::word(c)); }
};
