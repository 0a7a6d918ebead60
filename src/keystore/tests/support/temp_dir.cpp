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

std::string read_bytes(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(std::filesystem::path const& path, std::string_view content, unsigned mode) {
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    ::chmod(path.c_str(), mode);
}

unsigned mode_of(std::filesystem::path const& path) {
    struct stat st {};

    if (::stat(path.c_str(), &st) != 0) {
        return 01000;  // not a mode any file has: the test then fails on it
    }
    return st.st_mode & 0777;
}

std::vector<std::string> entries(std::filesystem::path const& folder) {
    std::vector<std::string> names;
    for (auto const& e : std::filesystem::directory_iterator(folder)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::byte> key_bytes(unsigned char fill) {
    return std::vector<std::byte>(32, std::byte{fill});
}

std::string as_text(std::span<std::byte const> bytes) {
    return std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

}  // namespace norvo_keystore::testing
