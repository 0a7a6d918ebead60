#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "machine/toolbox/clock.hpp"

namespace norvo_machine::tools::disk::testing {

/// A monotonic clock that moves only when told.
class FakeClock : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return now_; }

    void advance(std::chrono::seconds by) { now_ += by; }

private:
    std::chrono::steady_clock::time_point now_{std::chrono::hours{1000}};
};

inline constexpr std::int64_t day = 86'400;

/// Writes `bytes` to `path`, making its folders.
inline std::filesystem::path write(std::filesystem::path const& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

/// Sets the modification time of `path` itself (a link is not followed) to `seconds` ago.
void age(std::filesystem::path const& path, std::int64_t seconds);

/// Ages `root` and everything below it by `seconds`.
void age_tree(std::filesystem::path const& root, std::int64_t seconds);

/// Runs a shell line, returning its exit status.
int shell(std::string const& line);

/// Runs `body` on this thread without the rights that let root ignore files' and folders'
/// modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER), as a person's own clean runs;
/// they are back after it. Another thread keeps its rights throughout.
void without_override(std::function<void()> const& body);

}  // namespace norvo_machine::tools::disk::testing
