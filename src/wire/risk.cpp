/*
 * Translates risk classes to link words and variant names, and words back to classes, through two
 * tables indexed by the enum's value.
 */
#include "wire/risk.hpp"

#include "wire/detail/words.hpp"

namespace norvo_wire {

namespace {

// Both tables must follow the order of `Risk`. Their lengths come from the entries, so a class
// added to the enum alone compiles and then indexes past the end.
constexpr std::string_view words[] = {"read",   "write",   "destructive", "exec",       "network",
                                      "screen", "control", "agent",       "capability", "http"};
constexpr std::string_view names[] = {"Read",   "Write",   "Destructive", "Exec",       "Network",
                                      "Screen", "Control", "Agent",       "Capability", "Http"};

}  // namespace

std::string_view word(Risk risk) { return words[static_cast<std::size_t>(risk)]; }

// The position of the match is the enum value, and case counts: "exec" gives 3, `Risk::Exec`,
// while "Exec" gives none.
std::optional<Risk> parse_risk(std::string_view text) {
    for (std::size_t i = 0; i < std::size(words); ++i) {
        if (words[i] == text) {
            return static_cast<Risk>(i);
        }
    }
    return std::nullopt;
}

void describe(std::string& out, Risk risk) { out += names[static_cast<std::size_t>(risk)]; }

}  // namespace norvo_wire

namespace norvo_json {

Result<norvo_wire::Risk> Codec<norvo_wire::Risk>::read(boost::json::value const& v) {
    return norvo_wire::detail::read_word<norvo_wire::Risk>(v, norvo_wire::words);
}

}  // namespace norvo_json
