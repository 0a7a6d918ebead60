#pragma once

#include <cstdint>
#include <string>

namespace norvo_wire::gate {

/// Why a head failed its check. A local result only: the peer is only ever told "bad_request".
enum class GateProblem : std::uint8_t {
    TooLarge,
    TooManyHeaders,
    BadTarget,
    /// A method, header name, header value or upgrade value that breaks the character rules.
    BadToken,
    HopByHop,
    BadStatus,
};

void describe(std::string& out, GateProblem v);

}  // namespace norvo_wire::gate
