#include "machine/tools/picture/picture.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <unordered_map>

#include "base/utf8.hpp"
#include "machine/tools/picture/scan_lock.hpp"
#include "platform/sys.hpp"
#include "platform/sys_proc.hpp"

namespace norvo_machine::picture {

namespace {

namespace proc = norvo_platform::proc;
namespace utf8 = norvo_base::utf8;

constexpr std::size_t full_args = 32;
constexpr std::size_t reduced_args = 2;
constexpr std::size_t arg_chars = 300;

/// The first `n` characters of valid UTF-8 text.
std::string cut_chars(std::string s, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (chars == n) {
                s.resize(i);
                break;
            }
            ++chars;
        }
    }
    return s;
}

}  // namespace

Self Self::current() {
    return Self{static_cast<std::uint32_t>(norvo_platform::sys::getpid()),
                norvo_platform::sys::geteuid()};
}

bool owned_by(proc::Uids const& ids, uid_t euid) {
    return ids.real == euid && ids.effective == euid && ids.saved == euid;
}

std::expected<std::vector<Node>, CaptureError> capture_nodes(proc::ProcFs const& table, Mode mode,
                                                             Self self) {
    bool full = mode == Mode::full;
    auto processes = table.processes({.cmdline = true, .cwd = full});
    if (!processes) {
        return std::unexpected(CaptureError::table_unreadable);
    }
    auto own = std::find_if(processes->begin(), processes->end(),
                            [&](proc::Process const& p) { return p.pid == self.pid; });
    if (own == processes->end() || !own->uids) {
        return std::unexpected(CaptureError::own_user_unknown);
    }
    auto stat = table.cpu_stat();
    std::uint64_t btime = stat && stat->btime ? *stat->btime : 0;
    long ticks = norvo_platform::sys::clock_ticks_per_second();
    std::size_t max_args = full ? full_args : reduced_args;

    std::vector<Node> out;
    out.reserve(processes->size());
    for (auto& p : *processes) {
        Node n;
        n.pid = p.pid;
        n.ppid = p.stat.ppid;
        n.name = utf8::lossy(last_component(p.stat.comm));
        for (std::size_t i = 0; i < p.argv.size() && i < max_args; ++i) {
            n.args.push_back(cut_chars(utf8::lossy(p.argv[i]), arg_chars));
        }
        if (full && p.cwd) {
            n.cwd = utf8::lossy(*p.cwd);
        }
        n.started = proc::ProcFs::started_seconds(btime, p.stat.start_ticks, ticks);
        n.same_user = p.uids && owned_by(*p.uids, self.euid);
        out.push_back(std::move(n));
    }
    return out;
}

Classified snapshot(std::set<std::uint32_t> const& task_pids, proc::ProcFs const& table,
                    Self self) {
    auto nodes = capture_nodes(table, Mode::full, self);
    if (!nodes) {
        return {};
    }
    return classify(*nodes, task_pids, self.pid);
}

namespace local {

std::expected<Snapshot, ReadError> snapshot(std::vector<norvo_wire::TaskInfo> const& running,
                                            proc::ProcFs const& table, Self self) {
    auto hold = ScanLock::global().try_hold();
    if (!hold) {
        return std::unexpected(hold.error() == ScanLock::Refusal::busy ? ReadError::Busy
                                                                       : ReadError::Unavailable);
    }
    std::set<std::uint32_t> task_pids;
    for (auto const& t : running) {
        if (t.pid != 0) {
            task_pids.insert(t.pid);
        }
    }
    auto nodes = capture_nodes(table, Mode::reduced, self);
    if (!nodes) {
        return std::unexpected(nodes.error() == CaptureError::table_unreadable
                                   ? ReadError::Unavailable
                                   : ReadError::UnknownUser);
    }
    std::unordered_map<std::uint32_t, std::string const*> names;
    for (auto const& n : *nodes) {
        names[n.pid] = &n.name;
    }
    auto classified = classify(*nodes, task_pids, self.pid);
    Snapshot out;
    out.others = classified.others;
    out.rows.reserve(classified.procs.size());
    for (auto& p : classified.procs) {
        Row row;
        row.pid = p.pid;
        if (auto it = names.find(p.pid); it != names.end()) {
            row.name = row_name(*it->second);
        }
        if (p.started >= 1 && p.started <= 8'640'000'000'000ull) {
            row.started = p.started;
        }
        row.origin = std::move(p.author);
        out.rows.push_back(std::move(row));
    }
    return out;
}

}  // namespace local

}  // namespace norvo_machine::picture
