/*
 * Maps error codes to wire words and log names and back, using the enumerator's value as the index
 * into two parallel tables.
 */
#include "wire/error_code.hpp"

#include "wire/detail/words.hpp"

namespace norvo_wire {

namespace {

// Both tables must keep the enum's order and length, because lookups cast between index and code
// without a range check.
constexpr std::string_view words[] = {"not_found", "bad_request", "spawn_failed", "busy", "other"};
constexpr std::string_view names[] = {"NotFound", "BadRequest", "SpawnFailed", "Busy", "Other"};

}  // namespace

std::string_view word(ErrorCode code) { return words[static_cast<std::size_t>(code)]; }

std::string_view diagnostic_name(ErrorCode code) { return names[static_cast<std::size_t>(code)]; }

// The match is exact: "busy" is found at index 3 and gives Busy, while "Busy" matches nothing and
// gives Other.
ErrorCode error_code_from(std::string_view text) {
    for (std::size_t i = 0; i < std::size(words); ++i) {
        if (words[i] == text) {
            return static_cast<ErrorCode>(i);
        }
    }
    return ErrorCode::Other;
}

void describe(std::string& out, ErrorCode code) { out += diagnostic_name(code); }

}  // namespace norvo_wire

namespace norvo_json {

Result<norvo_wire::ErrorCode> Codec<norvo_wire::ErrorCode>::read(boost::json::value const& v) {
    return norvo_wire::detail::read_word_or(v, norvo_wire::words, norvo_wire::ErrorCode::Other);
}

}  // namespace norvo_json
