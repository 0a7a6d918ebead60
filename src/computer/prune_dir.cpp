#include "computer/prune_dir.hpp"

#include <algorithm>
#include <vector>

namespace norvo_computer {

namespace fs = std::filesystem;

std::expected<void, std::error_code> prune_dir(fs::path const& dir, std::chrono::seconds max_age,
                                               std::uint64_t max_bytes) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return std::unexpected(ec);
    }

    struct Kept {
        fs::path path;
        std::uint64_t size;
        fs::file_time_type mtime;
    };

    std::vector<Kept> kept;
    auto const now = fs::file_time_type::clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return std::unexpected(ec);
        }
        auto const& path = it->path();
        std::error_code e;
        auto status = fs::symlink_status(path, e);
        if (e || !fs::is_regular_file(status)) {
            continue;
        }
        auto mtime = fs::last_write_time(path, e);
        if (e) {
            continue;
        }
        auto size = fs::file_size(path, e);
        if (e) {
            continue;
        }
        auto age = mtime > now ? fs::file_time_type::duration::zero() : now - mtime;
        if (age > max_age) {
            fs::remove(path, e);
            continue;
        }
        kept.push_back({path, size, mtime});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](Kept const& a, Kept const& b) { return a.mtime < b.mtime; });
    std::uint64_t total = 0;
    for (auto const& k : kept) {
        total += k.size;
    }
    for (auto const& k : kept) {
        if (total <= max_bytes) {
            break;
        }
        std::error_code e;
        if (fs::remove(k.path, e) && !e) {
            total -= k.size;
        }
    }
    return {};
}

}  // namespace norvo_computer
