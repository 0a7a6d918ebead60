#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace norvo_machine::agents::testing {

/// Writes `text` to `path` (making its folders) with mode `mode`.
inline void write_file(std::filesystem::path const& path, std::string const& text,
                       std::filesystem::perms mode = std::filesystem::perms::owner_all) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    std::filesystem::permissions(path, mode);
}

}  // namespace norvo_machine::agents::testing
