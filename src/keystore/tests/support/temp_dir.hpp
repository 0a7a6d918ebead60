#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/temp_dir.hpp"

namespace norvo_keystore::testing {

using norvo_base::testing::TempDir;

/// The file's bytes, as a string.
std::string read_bytes(std::filesystem::path const& path);

/// Writes a file with the given content and permission bits.
void write_file(std::filesystem::path const& path, std::string_view content, unsigned mode);

/// The permission bits 0777 of a file or folder.
unsigned mode_of(std::filesystem::path const& path);

/// The names of the entries of a folder, sorted.
std::vector<std::string> entries(std::filesystem::path const& folder);

/// 32 key bytes, each equal to `fill`.
std::vector<std::byte> key_bytes(unsigned char fill);

std::string as_text(std::span<std::byte const> bytes);

}  // namespace norvo_keystore::testing
