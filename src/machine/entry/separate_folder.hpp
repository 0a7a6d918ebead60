#pragma once

#include <filesystem>
#include <optional>

#include "platform/facts_source.hpp"

namespace norvo_machine::entry {

/// Whether `--config-dir` names a folder other than the canonical config folder. False without
/// `config_dir`. The paths are compared component by component (a trailing separator does not
/// matter); when they differ, both are resolved to real paths and the folder is the same only
/// when both resolve to the same one. A canonical folder that cannot be named, or a path that
/// cannot be resolved, makes the folder separate.
bool is_separate_folder(std::optional<std::filesystem::path> const& config_dir,
                        norvo_platform::FactsSource const& source);

/// Whether two paths have the same components, ignoring empty and "." parts.
bool same_components(std::filesystem::path const& a, std::filesystem::path const& b);

}  // namespace norvo_machine::entry
