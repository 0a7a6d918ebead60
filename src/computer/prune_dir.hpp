#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <system_error>

namespace norvo_computer {

/// Prunes the regular files directly in `dir`: removes those modified more than `max_age` ago
/// (a time in the future counts as age 0), then the oldest of the rest while their total size
/// exceeds `max_bytes`. Folders, symbolic links and entries whose metadata cannot be read are
/// neither counted nor removed; failed removals are ignored. Fails only when `dir` cannot be
/// listed.
std::expected<void, std::error_code> prune_dir(std::filesystem::path const& dir,
                                               std::chrono::seconds max_age,
                                               std::uint64_t max_bytes);

}  // namespace norvo_computer
