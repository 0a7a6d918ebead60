#pragma once

#include <filesystem>
#include <vector>

#include "wire/exposure.hpp"

namespace norvo_machine::exposures {

/// The exposures of `folder` that pass `check` against its ceiling and this process's own
/// ports, in file order. Never fails: when either file does not read, it logs the warning
/// "exposures not announced" and gives none, so a broken file withdraws every exposure.
std::vector<norvo_wire::Exposure> announced(std::filesystem::path const& folder);

}  // namespace norvo_machine::exposures
