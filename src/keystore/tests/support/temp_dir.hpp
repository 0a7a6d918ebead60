#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"

namespace norvo_keystore::testing {

using norvo_base::testing::TempDir;

using norvo_base::testing::mode_of;
using norvo_base::testing::names_in;
using norvo_base::testing::read_bytes;

/// Writes a file with the given content and permission bits.
void write_file(std::filesystem::path const& path, std::string_view content, unsigned mode);

/// 32 key bytes, each equal to `fill`.
std::vector<std::byte> key_bytes(unsigned char fill);

std::string as_text(std::span<std::byte const> bytes);

}  // namespace norvo_keystore::testing
