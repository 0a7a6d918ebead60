#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sys.hpp"
#include "platform/unique_fd.hpp"

/// What one reader of a command's output keeps: the last 64 KiB for the answer and, once the
/// stream grew past that, the whole stream up to 100 MiB in a spill file.
namespace norvo_machine::tools::exec {

using norvo_platform::UniqueFd;

enum class OutputStream { stdout_stream, stderr_stream };

/// "stdout" or "stderr".
std::string_view name(OutputStream s);

inline constexpr std::size_t read_size = 16'384;
inline constexpr std::size_t tail_size = 65'536;
inline constexpr std::size_t spill_after = 65'536;
inline constexpr std::uint64_t spill_limit = 104'857'600;
/// Bytes held for a spill file that could not be created yet; past this only the tail is kept.
inline constexpr std::size_t held_limit = 1 << 20;
inline constexpr std::size_t channel_entries = 64;
inline constexpr std::size_t flush_at = 32'768;
inline constexpr auto tick = std::chrono::milliseconds{100};

/// A reader's result: the kept tail, the spill file's path when one was made, and whether the
/// tail is less than the whole stream.
struct Stream {
    std::string tail;
    std::optional<std::string> path{};
    bool cut = false;

    bool operator==(Stream const&) const = default;
};

/// A spill file just made, and its path as the answer names it.
struct SpillFile {
    UniqueFd fd;
    std::string path;
};

/// Creates the spill file; runs when the stream first grows past 64 KiB. Nothing of the file,
/// not even its name, is made before: most commands never spill.
using SpillOpener = std::function<norvo_platform::sys::Result<SpillFile>()>;

class Capture {
public:
    /// Without an opener no spill file is made, and the first need of one is warned about.
    explicit Capture(SpillOpener opener) : opener_(std::move(opener)) {}

    /// One read's bytes, in stream order.
    void feed(std::string_view chunk);

    /// Flushes and closes the spill file and gives the tail and path.
    Stream finish();

    /// What is kept so far, for a reader that is given up on.
    Stream kept() const;

    /// Bytes in the spill file.
    std::uint64_t written() const { return written_; }

private:
    void open_spill();

    SpillOpener opener_;
    std::string path_text_;
    std::string tail_;
    std::string held_;
    UniqueFd file_;
    std::uint64_t written_ = 0;
    std::uint64_t seen_ = 0;
    bool have_file_ = false;
    bool given_up_ = false;  // held bytes outgrew their bound: no spill file any more
    bool warned_ = false;
};

}  // namespace norvo_machine::tools::exec
