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
constexpr std::size_t walk_steps = 64;
constexpr std::size_t listed = 200;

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

std::string_view last_component(std::string_view path) {
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void add_saturating(std::uint32_t& v, std::size_t n) {
    v = n >= UINT32_MAX - v ? UINT32_MAX : v + static_cast<std::uint32_t>(n);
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

std::optional<std::string> agent_of(std::string_view name, std::vector<std::string> const& args) {
    std::array<std::string_view, 3> candidates{name};
    std::size_t count = 1;
    for (std::size_t i = 0; i < args.size() && i < 2; ++i) {
        candidates[count++] = last_component(args[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (candidates[i] == "codex") {
            return "agent:codex";
        }
        if (candidates[i] == "claude") {
            return "agent:claude-code";
        }
    }
    return std::nullopt;
}

bool is_shell(std::string_view name) {
    while (!name.empty() && name.front() == '-') {
        name.remove_prefix(1);
    }
    for (std::string_view shell : {"sh", "zsh", "ksh", "bash", "fish", "dash", "tcsh"}) {
        if (name == shell) {
            return true;
        }
    }
    return false;
}

Classified classify(std::vector<Node> const& nodes, std::set<std::uint32_t> const& task_pids,
                    std::uint32_t own_pid) {
    std::unordered_map<std::uint32_t, Node const*> index;
    index.reserve(nodes.size());
    for (auto const& n : nodes) {
        index[n.pid] = &n;
    }
    Classified out;
    for (auto const& n : nodes) {
        if (!n.same_user || n.pid == own_pid || is_shell(n.name)) {
            continue;
        }
        if (task_pids.contains(n.pid)) {
            continue;
        }
        std::optional<std::string> agent_ancestor;
        bool shell_ancestor = false;
        bool hidden = false;
        auto parent = n.ppid;
        for (std::size_t step = 0; parent; ++step) {
            std::uint32_t p = *parent;
            if (step >= walk_steps || p == 0) {
                break;
            }
            if (task_pids.contains(p) || p == own_pid) {
                hidden = true;
                break;
            }
            auto it = index.find(p);
            if (it == index.end()) {
                break;
            }
            Node const& up = *it->second;
            if (!agent_ancestor) {
                agent_ancestor = agent_of(up.name, up.args);
            }
            shell_ancestor = shell_ancestor || is_shell(up.name);
            parent = up.ppid;
        }
        if (hidden) {
            continue;
        }
        std::string author;
        if (agent_ancestor) {
            author = std::move(*agent_ancestor);
        } else if (auto self_agent = agent_of(n.name, n.args)) {
            author = shell_ancestor ? "user" : std::move(*self_agent);
        } else if (shell_ancestor) {
            author = "user";
        } else {
            add_saturating(out.others, 1);
            continue;
        }
        out.procs.push_back(Proc{n.pid, n.ppid, n.args, n.cwd, n.started, std::move(author)});
    }
    std::sort(out.procs.begin(), out.procs.end(), [](Proc const& a, Proc const& b) {
        return a.started != b.started ? a.started > b.started : a.pid > b.pid;
    });
    if (out.procs.size() > listed) {
        add_saturating(out.others, out.procs.size() - listed);
        out.procs.resize(listed);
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

std::string row_name(std::string_view name) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < name.size() && chars < 120;) {
        int len = utf8::sequence_at(name, i);
        std::size_t n = len > 0 ? static_cast<std::size_t>(len) : static_cast<std::size_t>(-len);
        auto seq = name.substr(i, n);
        i += n;
        if (len < 0) {
            out += utf8::replacement;
            ++chars;
            continue;
        }
        auto c0 = static_cast<unsigned char>(seq[0]);
        bool control = (n == 1 && (c0 < 0x20 || c0 == 0x7F)) ||
                       (n == 2 && c0 == 0xC2 && static_cast<unsigned char>(seq[1]) <= 0x9F);
        if (control) {
            continue;
        }
        out += seq;
        ++chars;
    }
    return out;
}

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
