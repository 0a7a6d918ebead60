/*
 * Reads the files of a folder laid out like /proc through the sys wrappers and hands their text to
 * the parsers of proc_text. Pids are listed first and each process is then read on its own, so an
 * entry may vanish between the two. The root path is the only state: nothing is cached, and each
 * call reads afresh.
 */
#include "platform/proc_table.hpp"

#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/result.hpp"
#include "platform/sys_proc.hpp"

namespace norvo_platform::proc {

namespace {

// The whole name must be a nonzero decimal number that fits 32 bits: "42" gives 42, while "self",
// "42x" and "0" give nothing.
std::optional<std::uint32_t> pid_name(std::string const& name) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
    if (name.empty() || ec != std::errc{} || p != name.data() + name.size() || v == 0) {
        return std::nullopt;
    }
    return v;
}

sys::Error listing_error(std::error_code ec, std::filesystem::path const& path) {
    return sys::Error::from_errno("opendir", ec.value(), path.native());
}

}  // namespace

sys::Result<std::vector<std::uint32_t>> ProcFs::pids() const {
    std::error_code ec;
    std::filesystem::directory_iterator it(root_, ec);
    if (ec) {
        return std::unexpected(listing_error(ec, root_));
    }
    std::vector<std::uint32_t> out;
    // A failed increment sets ec and turns the iterator into the end one, so the loop stops there
    // and the check after it reports an error instead of a partial list.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (auto pid = pid_name(it->path().filename().native())) {
            out.push_back(*pid);
        }
    }
    if (ec) {
        return std::unexpected(listing_error(ec, root_));
    }
    return out;
}

sys::Result<Process> ProcFs::process(std::uint32_t pid, Detail detail) const {
    auto dir = root_ / std::to_string(pid);
    auto text = NORVO_TRY(sys::read_file(dir / "stat"));
    auto stat = parse_stat(text);
    if (!stat) {
        return std::unexpected(sys::Error::from_errno("read", EINVAL, (dir / "stat").native()));
    }
    Process out;
    out.pid = pid;
    out.stat = std::move(*stat);
    // Only stat is required. From here on, a file that cannot be read leaves its field at the
    // default.
    if (auto status = sys::read_file(dir / "status")) {
        out.uids = parse_status_uids(*status);
    }
    if (detail.cmdline) {
        if (auto cmdline = sys::read_file(dir / "cmdline")) {
            out.argv = split_cmdline(*cmdline);
        }
    }
    if (detail.cwd) {
        if (auto cwd = sys::readlink(dir / "cwd")) {
            out.cwd = std::move(*cwd);
        }
    }
    return out;
}

sys::Result<std::vector<Process>> ProcFs::processes(Detail detail) const {
    // The new local already hides the method inside its own initializer, hence this->.
    auto pids = NORVO_TRY(this->pids());
    std::vector<Process> out;
    out.reserve(pids.size());
    for (auto pid : pids) {
        if (auto p = process(pid, detail)) {
            out.push_back(std::move(*p));
        }
    }
    return out;
}

sys::Result<CpuStat> ProcFs::cpu_stat() const {
    auto text = NORVO_TRY(sys::read_file(root_ / "stat"));
    return parse_proc_stat(text);
}

// An unreadable file is an error; a readable one that lacks either figure is a success holding
// nothing.
sys::Result<std::optional<MemInfo>> ProcFs::meminfo() const {
    auto text = NORVO_TRY(sys::read_file(root_ / "meminfo"));
    return parse_meminfo(text);
}

sys::Result<std::vector<MountEntry>> ProcFs::mounts() const {
    auto text = NORVO_TRY(sys::read_file(root_ / "self" / "mountinfo"));
    return parse_mountinfo(text);
}

std::uint64_t ProcFs::started_seconds(std::uint64_t btime, std::uint64_t start_ticks,
                                      long ticks_per_second) {
    // A rate of zero or less becomes 100, which keeps the division defined. With btime 1000, 250
    // ticks at 100 per second give 1002.
    auto tps = static_cast<std::uint64_t>(ticks_per_second <= 0 ? 100 : ticks_per_second);
    auto secs = start_ticks / tps;
    // Compared by subtraction because the sum itself could wrap; the result stops at UINT64_MAX.
    return btime > UINT64_MAX - secs ? UINT64_MAX : btime + secs;
}

std::vector<std::string> ProcFs::open_file_targets() const {
    std::vector<std::string> out;
    auto pids = this->pids();
    if (!pids) {
        return out;
    }
    for (auto pid : *pids) {
        auto fd_dir = root_ / std::to_string(pid) / "fd";
        std::error_code ec;
        std::filesystem::directory_iterator it(fd_dir, ec);
        // Best effort: a process whose fd folder cannot be opened is passed over, and the others
        // still count.
        if (ec) {
            continue;
        }
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (auto target = sys::readlink(it->path())) {
                out.push_back(std::move(*target));
            }
        }
    }
    return out;
}

}  // namespace norvo_platform::proc
