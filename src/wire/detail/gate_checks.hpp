#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "wire/gate_header.hpp"
#include "wire/gate_problem.hpp"

// The header rules that both heads share.
namespace norvo_wire::gate::detail {

/// The lengths of all names and values added up.
std::size_t header_bytes(std::span<Header const> headers);

/// The first pair whose name is not a token or whose value holds a byte a value may not
/// (BadToken), or whose name is hop-by-hop (HopByHop); none when every pair passes.
std::optional<GateProblem> check_each_header(std::span<Header const> headers);

}  // namespace norvo_wire::gate::detail
