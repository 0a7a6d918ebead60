#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "machine/exposures/http_ceiling.hpp"
#include "machine/exposures/own_ports.hpp"
#include "wire/exposure.hpp"

/// The one rule an exposure must meet before the machine announces it.
namespace norvo_machine::exposures {

inline constexpr std::size_t max_name_bytes = 20;
inline constexpr std::size_t max_exposures = 32;

/// Why an exposure is not announced, in the order the rule tests.
enum class Refusal : std::uint8_t {
    bad_name,     // not 1 to 20 of a-z and 0-9
    bad_port,     // port 0
    own_port,     // a port this process listens on
    not_allowed,  // not in the ceiling's `expose`
    not_public,   // public, and not in the ceiling's `public`
};

/// "bad_name", "bad_port", "own_port", "not_allowed" or "not_public".
std::string_view word(Refusal refusal);

/// Whether `name` is 1 to 20 bytes of a-z and 0-9.
bool valid_name(std::string_view name);

/// The first rule `exposure` breaks, or none. Pure.
std::optional<Refusal> check(HttpCeiling const& ceiling, norvo_wire::Exposure const& exposure,
                             PortSet const& own);

}  // namespace norvo_machine::exposures
