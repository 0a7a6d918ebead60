/*
 * Small helpers that put files with chosen content and permission bits on disk and make or convert
 * key bytes.
 */
#include "temp_dir.hpp"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace norvo_keystore::testing {

void write_file(std::filesystem::path const& path, std::string_view content, unsigned mode) {
    std::filesystem::create_directories(path.parent_path());
    {
        // The inner block closes the stream, so the content is flushed before the mode changes,
        // even to one without write permission.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ::chmod(path.c_str(), mode);
}

std::vector<std::byte> key_bytes(unsigned char fill) {
    return std::vector<std::byte>(32, std::byte{fill});
}

std::string as_text(std::span<std::byte const> bytes) {
    return std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

}  // namespace norvo_keystore::testing
