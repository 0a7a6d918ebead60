#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

/// Readers of the Linux text files under /proc and of os-release. Each takes the file's bytes
/// and never fails on odd input: what it cannot read is absent.
namespace norvo_platform::proc {

/// What /proc/<pid>/stat says, the fields after the name read past its last ')' so that a
/// name holding ") R 1 (" cannot shift them.
struct StatLine {
    std::string comm;  // between the first '(' and the last ')'
    char state = '?';
    std::uint32_t ppid = 0;
    std::uint64_t start_ticks = 0;  // clock ticks after boot

    bool operator==(StatLine const&) const = default;
};

std::optional<StatLine> parse_stat(std::string_view text);

/// The real, effective and saved user ids of /proc/<pid>/status's `Uid:` line.
struct Uids {
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;

    bool operator==(Uids const&) const = default;
};

std::optional<Uids> parse_status_uids(std::string_view text);

/// /proc/<pid>/cmdline: arguments separated by NUL bytes, the last one's terminator dropped.
std::vector<std::string> split_cmdline(std::string_view bytes);

/// The value of PRETTY_NAME in an os-release file, its quotes and escapes undone; absent or
/// empty gives none.
std::optional<std::string> os_release_pretty_name(std::string_view text);

/// /proc/meminfo's MemTotal and MemAvailable, in bytes.
struct MemInfo {
    std::uint64_t total = 0;
    std::uint64_t available = 0;

    bool operator==(MemInfo const&) const = default;
};

std::optional<MemInfo> parse_meminfo(std::string_view text);

/// Cumulative processor time of one `cpu` line of /proc/stat, in clock ticks; idle and iowait
/// count as idle.
struct CpuTimes {
    std::uint64_t idle = 0;
    std::uint64_t total = 0;

    bool operator==(CpuTimes const&) const = default;
};

struct CpuStat {
    std::optional<CpuTimes> all{};  // the `cpu` line
    std::vector<CpuTimes> cpus{};   // the `cpuN` lines in file order
    std::optional<std::uint64_t> btime{};

    bool operator==(CpuStat const&) const = default;
};

CpuStat parse_proc_stat(std::string_view text);

/// One line of /proc/self/mountinfo, escapes (\040 and friends) undone.
struct MountEntry {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mount_point;
    bool read_only = false;  // the mount's own options hold "ro"
    std::string fstype;
    std::string source;
    std::string root{};  // what of its file system the mount shows: "/" for the whole

    bool operator==(MountEntry const&) const = default;
};

/// Every well-formed line; malformed ones are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

}  // namespace norvo_platform::proc
