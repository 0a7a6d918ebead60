/*
 * Creates, recognises and clears the temporaries that sit beside a target file. The three
 * functions share one form of name, so a change to it must reach both the creating and the
 * recognising side, or leftovers would no longer be found.
 */
#include "update/temporary_file.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <fmt/format.h>
#include <vector>

#include "base/result.hpp"
#include "platform/sys_random.hpp"

namespace norvo_update {

namespace {

// Each byte becomes two hexadecimal digits, giving the 16 that is_temporary_for counts.
constexpr std::size_t random_bytes = 8;
constexpr int create_attempts = 8;
constexpr std::string_view suffix = ".tmp";

}  // namespace

FileSystem::Result<TemporaryFile> create_temporary_beside(std::filesystem::path const& target,
                                                          mode_t mode, FileSystem const& fs) {
    auto const folder = target.parent_path();
    auto const name = target.filename().native();
    for (int attempt = 1;; ++attempt) {
        std::array<std::byte, random_bytes> raw{};
        NORVO_TRY(norvo_platform::sys::getentropy(raw));
        std::string hex;
        for (auto b : raw) {
            // The padding matters: byte 0x0a must give "0a", or the name would come out too short
            // to be recognised.
            hex += fmt::format("{:02x}", static_cast<unsigned>(b));
        }
        auto path = folder / fmt::format(".{}.{}{}", name, hex, suffix);
        auto fd = fs.create_new(path, mode);
        if (fd) {
            return TemporaryFile{std::move(path), std::move(*fd)};
        }
        // Another name helps only against EEXIST, so other errors return at once; the last attempt
        // returns even that one, which ends the loop.
        if (fd.error().code != EEXIST || attempt == create_attempts) {
            auto e = std::move(fd).error();
            e.path = path.native();
            return std::unexpected(std::move(e));
        }
    }
}

bool is_temporary_for(std::string_view name, std::string_view target_name) {
    auto const prefix = fmt::format(".{}.", target_name);
    // For "machine.json" the length must be 14 + 16 + 4 = 34.
    if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
        name.size() != prefix.size() + 2 * random_bytes + suffix.size()) {
        return false;
    }
    for (char c : name.substr(prefix.size(), 2 * random_bytes)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

void remove_stale_temporaries(std::filesystem::path const& target, FileSystem const& fs) {
    auto const name = target.filename().native();
    auto folder = target.parent_path();
    std::error_code ec;
    // Collected first, because whether a directory iterator sees entries removed during the walk
    // is unspecified.
    std::vector<std::filesystem::path> stale;
    // A bare file name has an empty parent, which stands for the current folder. A listing error
    // ends the walk, and what was found until then is still removed.
    for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end;
         !ec && it != end; it.increment(ec)) {
        if (is_temporary_for(it->path().filename().native(), name)) {
            stale.push_back(it->path());
        }
    }
    for (auto const& path : stale) {
        (void)fs.unlink(path);
    }
}

}  // namespace norvo_update
