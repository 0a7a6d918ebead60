#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

/// Small helpers that tests of files and folders share.
namespace norvo_base::testing {

/// The permission bits (07777) of `path` itself, not following a link; -1 when it is missing.
inline int mode_of(std::filesystem::path const& path) {
    struct stat st {};

    if (::lstat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int>(st.st_mode & 07777);
}

/// The names of the entries of a folder, sorted.
inline std::vector<std::string> names_in(std::filesystem::path const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// The file's bytes, as a string; empty when it cannot be read.
inline std::string read_bytes(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

/// Everything under `root` as text, one sorted line an entry, links not followed: its path
/// below `root`, then a link's target, a folder's "/", or a file's size with its bytes (under
/// 4 KiB) or a hash of them. Entries whose path below `root` starts with one of `skip` are left
/// out. Two texts differ when anything under `root` was made, removed or changed.
inline std::string tree_text(std::filesystem::path const& root,
                             std::vector<std::string> const& skip = {}) {
    namespace fs = std::filesystem;
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        auto const rel = it->path().lexically_relative(root).native();
        if (std::any_of(skip.begin(), skip.end(),
                        [&](auto const& s) { return rel.starts_with(s); })) {
            continue;
        }
        std::string line = rel;
        if (it->is_symlink()) {
            line += " -> " + fs::read_symlink(it->path()).native();
        } else if (it->is_regular_file()) {
            auto const size = it->file_size();
            line += ": " + std::to_string(size) + " bytes ";
            if (size < 4096) {
                line += read_bytes(it->path());
            } else {
                std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
                std::ifstream in(it->path(), std::ios::binary);
                char buf[65536];
                while (in.read(buf, sizeof buf) || in.gcount() > 0) {
                    for (std::streamsize i = 0; i < in.gcount(); ++i) {
                        hash = (hash ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
                    }
                }
                line += "hash " + std::to_string(hash);
            }
        } else {
            line += "/";
        }
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (auto const& l : lines) {
        out += l + "\n";
    }
    return out;
}

}  // namespace norvo_base::testing
