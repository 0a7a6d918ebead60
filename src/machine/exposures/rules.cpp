/*
 * Decides whether an exposure may be announced and names the reason when not. The tests run in a
 * fixed order and stop at the first failure, so an entry with several faults shows one reason.
 */
#include "machine/exposures/rules.hpp"

#include <algorithm>

namespace norvo_machine::exposures {

std::string_view word(Refusal refusal) {
    switch (refusal) {
        case Refusal::bad_name:
            return "bad_name";
        case Refusal::bad_port:
            return "bad_port";
        case Refusal::own_port:
            return "own_port";
        case Refusal::not_allowed:
            return "not_allowed";
        case Refusal::not_public:
            return "not_public";
    }
    // Reached only for a value outside the enumerators, as each of them returns above.
    return "bad_name";
}

bool valid_name(std::string_view name) {
    return !name.empty() && name.size() <= max_name_bytes &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::optional<Refusal> check(HttpCeiling const& ceiling, norvo_wire::Exposure const& exposure,
                             PortSet const& own) {
    if (!valid_name(exposure.name)) {
        return Refusal::bad_name;
    }
    if (exposure.port == 0) {
        return Refusal::bad_port;
    }
    if (own.contains(exposure.port)) {
        return Refusal::own_port;
    }
    if (!ceiling.expose.contains(exposure.port)) {
        return Refusal::not_allowed;
    }
    // With 3000 in `expose` only, a public exposure of 3000 stops here and a non-public one
    // passes.
    if (exposure.public_ && !ceiling.public_.contains(exposure.port)) {
        return Refusal::not_public;
    }
    return std::nullopt;
}

}  // namespace norvo_machine::exposures
