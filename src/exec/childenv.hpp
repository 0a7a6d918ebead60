#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// The environment every child starts from: the service's own variables whose names are on a
/// fixed allow-list, nothing else.
namespace norvo_exec {

/// An ordered list of (name, value) pairs; a later pair with the same name wins in a child.
using Env = std::vector<std::pair<std::string, std::string>>;

namespace childenv {

/// Whether a variable of that name passes into a child. A name that is not UTF-8 never does.
bool in_base(std::string_view name);

/// The allow-listed pairs of the service's environment, in its own order, read afresh on each
/// call.
Env base();

/// The same, taken from an explicit environment block (tests, and callers that hold one).
Env base_of(char const* const* environment);

}  // namespace childenv

}  // namespace norvo_exec
