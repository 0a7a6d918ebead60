#pragma once

#include <string>

#include "machine/cli/records.hpp"

namespace norvo_machine::cli::testing {

/// `cli` as compact JSON: {"config_dir":…,"command":{"<Variant>":{fields…}}}, fields in record
/// order, an absent optional as null. Paths are shown as their bytes.
std::string to_json(Cli const& cli);

}  // namespace norvo_machine::cli::testing
