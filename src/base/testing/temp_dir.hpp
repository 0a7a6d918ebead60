#pragma once

#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <string>
#include <string_view>
#include <system_error>

namespace norvo_base::testing {

/// A private folder under /tmp for one test, removed with everything in it when the value goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = "/tmp/norvo-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }

    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    ~TempDir() {
        std::error_code ignored;
        // Give back permissions a test may have taken away, so that the folder can go.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        // A database still closing on its own thread deletes its side files meanwhile, which
        // stops a pass halfway; the next finds the tree settled.
        for (int pass = 0; pass < 3; ++pass) {
            std::error_code failed;
            std::filesystem::remove_all(path_, failed);
            if (!failed && !std::filesystem::exists(path_, failed)) {
                break;
            }
        }
    }

    std::filesystem::path const& path() const { return path_; }

    std::filesystem::path operator/(std::filesystem::path const& name) const {
        return path_ / name;
    }

    /// Writes `text` to `relative` (creating its folders) and returns the file's path.
    std::filesystem::path write(
        std::filesystem::path const& relative, std::string_view text,
        std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                       std::filesystem::perms::owner_write) {
        auto const file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << text;
        }
        std::filesystem::permissions(file, perms);
        return file;
    }

    /// Writes an executable shell script.
    std::filesystem::path script(std::filesystem::path const& relative, std::string_view body) {
        using std::filesystem::perms;
        return write(relative, "#!/bin/sh\n" + std::string(body),
                     perms::owner_read | perms::owner_write | perms::owner_exec);
    }

private:
    std::filesystem::path path_;
};

}  // namespace norvo_base::testing
