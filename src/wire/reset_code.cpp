/*
 * Converts reset codes to words and debug names by table index, and back by searching the word
 * table, whose position gives the code; the codec adds the JSON forms.
 */
#include "wire/reset_code.hpp"

#include <array>

namespace norvo_wire {

namespace {

// Entries stand in enumerator order, as in variant_names: "limit" is at 2, the value of
// ResetCode::Limit. A new code needs an entry in both tables and a larger size, or the unchecked
// index runs past the end.
constexpr std::array<std::string_view, 7> words = {
    "refused", "cancelled", "limit", "protocol", "offline", "finished", "other",
};

constexpr std::array<std::string_view, 7> variant_names = {
    "Refused", "Cancelled", "Limit", "Protocol", "Offline", "Finished", "Other",
};

}  // namespace

std::string_view word(ResetCode code) { return words[static_cast<std::size_t>(code)]; }

void describe(std::string& out, ResetCode code) {
    out += variant_names[static_cast<std::size_t>(code)];
}

/// Every other string reads as Other.
ResetCode reset_code_from(std::string_view text) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The match is exact, so "Refused" with a capital reads as Other.
        if (text == words[i]) {
            return static_cast<ResetCode>(i);
        }
    }
    return ResetCode::Other;
}

}  // namespace norvo_wire

namespace norvo_json {

Result<norvo_wire::ResetCode> Codec<norvo_wire::ResetCode>::read(boost::json::value const& v) {
    auto const* s = v.if_string();
    // The variant may also be named by a one-key object whose value is null.
    if (auto const* o = v.if_object(); o && o->size() == 1 && o->begin()->value().is_null()) {
        auto const& key = o->begin()->key();
        return read(boost::json::value(boost::json::string(key)));
    }
    if (s == nullptr) {
        return std::unexpected(invalid_type(v, "a string"));
    }
    // Only a value of the wrong JSON type is an error; an unfamiliar word is not.
    return norvo_wire::reset_code_from(*s);
}

}  // namespace norvo_json
