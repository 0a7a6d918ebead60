#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc_text.hpp"
#include "platform/sys.hpp"

/// The process table, processor counters, memory and mounts as Linux's /proc shows them. The
/// root is a seam: tests point it at a folder laid out like /proc.
namespace norvo_platform::proc {

/// How much of each process to read.
struct Detail {
    bool cmdline = true;
    bool cwd = true;
};

struct Process {
    std::uint32_t pid = 0;
    StatLine stat{};
    std::optional<Uids> uids{};        // none when status could not be read
    std::vector<std::string> argv{};   // empty when not asked for or unreadable
    std::optional<std::string> cwd{};  // the link's raw bytes
};

class ProcFs {
public:
    explicit ProcFs(std::filesystem::path root = "/proc") : root_(std::move(root)) {}

    std::filesystem::path const& root() const { return root_; }

    /// The pids of the numbered entries, in the folder's order.
    sys::Result<std::vector<std::uint32_t>> pids() const;

    /// One process; fails when its stat file cannot be read or read back (it ended).
    sys::Result<Process> process(std::uint32_t pid, Detail detail) const;

    /// Every process that could be read; those that ended meanwhile are left out.
    sys::Result<std::vector<Process>> processes(Detail detail) const;

    /// /proc/stat, parsed.
    sys::Result<CpuStat> cpu_stat() const;

    sys::Result<std::optional<MemInfo>> meminfo() const;

    /// /proc/self/mountinfo, parsed.
    sys::Result<std::vector<MountEntry>> mounts() const;

    /// Unix seconds at which a process started, from btime and its start ticks.
    static std::uint64_t started_seconds(std::uint64_t btime, std::uint64_t start_ticks,
                                         long ticks_per_second);

    /// The targets of every open descriptor of every process that can be read: /proc/*/fd/*.
    std::vector<std::string> open_file_targets() const;

private:
    std::filesystem::path root_;
};

}  // namespace norvo_platform::proc
