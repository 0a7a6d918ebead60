#include "exec/hold.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "exec/detail/hold.hpp"
#include "observe/log.hpp"
#include "platform/proc_text.hpp"

namespace norvo_exec {

using norvo_platform::UniqueFd;

namespace {

constexpr std::string_view hold_target = "norvo_exec::hold";
// A bound on one walk of a tree, against a fork bomb turning the walk endless.
constexpr std::size_t walk_limit = 65'536;
constexpr int kill_passes = 16;

struct Holder {
    std::mutex mutex;
    Holding mode = Holding::group;
    UniqueFd base{};          // the delegated folder the trees' cgroups are made in
    std::string base_path{};  // its path inside the cgroup hierarchy, as /proc/PID/cgroup names it
    std::uint64_t next = 0;
    std::multiset<pid_t> leaders;
    std::set<pid_t> claimed;             // every orphan claimed, by a tree or adrift
    std::vector<pid_t> adrift;           // orphans of trees that went: killed, to be reaped
    std::vector<std::string> unremoved;  // cgroups still populated when their tree went
    std::set<detail::Held*> trees;
};

Holder& holder() {
    static auto* h = new Holder;
    return *h;
}

std::string read_text(std::string const& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string read_at(int dir, char const* name) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return {};
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_at(int dir, char const* name, std::string_view text) {
    UniqueFd fd(::openat(dir, name, O_WRONLY | O_CLOEXEC));
    return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::vector<pid_t> pids_in(std::string const& text) {
    std::vector<pid_t> out;
    std::istringstream in(text);
    for (long pid = 0; in >> pid;) {
        if (pid > 0) {
            out.push_back(static_cast<pid_t>(pid));
        }
    }
    return out;
}

// The children of one thread of `pid`, or of every thread.
std::vector<pid_t> children_of(pid_t pid, bool every_thread) {
    std::string base = "/proc/" + std::to_string(pid) + "/task/";
    if (!every_thread) {
        return pids_in(read_text(base + std::to_string(pid) + "/children"));
    }
    std::vector<pid_t> out;
    DIR* dir = ::opendir(base.c_str());
    if (dir == nullptr) {
        return out;
    }
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        auto some = pids_in(read_text(base + e->d_name + "/children"));
        out.insert(out.end(), some.begin(), some.end());
    }
    ::closedir(dir);
    return out;
}

// The parent named by /proc/PID/stat, 0 when it cannot be read.
pid_t parent_of(pid_t pid) {
    auto stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream in(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    in >> state >> parent;
    return static_cast<pid_t>(parent);
}

// Signals `pid` only while it is still the child of `parent` it was found as: the check is made
// on a pidfd, which no later process of that id can take over.
void signal_child_of(pid_t pid, pid_t parent, int signal) {
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd || parent_of(pid) != parent) {
        return;
    }
    ::syscall(SYS_pidfd_send_signal, fd.get(), signal, nullptr, 0);
}

// Every process below `root`, each with the parent it was found under.
void walk(pid_t root, bool every_thread, std::vector<std::pair<pid_t, pid_t>>& found) {
    std::vector<pid_t> queue{root};
    for (std::size_t i = 0; i < queue.size() && found.size() < walk_limit; ++i) {
        for (pid_t c : children_of(queue[i], every_thread || i > 0)) {
            found.emplace_back(c, queue[i]);
            queue.push_back(c);
        }
    }
}

// Signals each process found that was not signalled yet; whether there was one.
bool signal_found(std::vector<std::pair<pid_t, pid_t>> const& found, std::set<pid_t>& sent,
                  int signal) {
    bool fresh = false;
    for (auto [pid, parent] : found) {
        if (sent.insert(pid).second) {
            signal_child_of(pid, parent, signal);
            fresh = true;
        }
    }
    return fresh;
}

// Reaps each orphan that ended; keeps the rest.
void reap(std::vector<pid_t>& orphans, Holder& h) {
    std::erase_if(orphans, [&](pid_t pid) {
        siginfo_t info{};
        int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
        if ((r == 0 && info.si_pid == pid) || (r < 0 && errno == ECHILD)) {
            h.claimed.erase(pid);
            return true;
        }
        return false;
    });
}

// Takes for `orphans` every child of ours that no start made and no tree claimed yet: what a
// leader or an orphan left at its exit. Orphans come to the main thread, the first one alive.
void claim(std::vector<pid_t>& orphans, Holder& h) {
    for (pid_t pid : children_of(::getpid(), false)) {
        if (!h.leaders.contains(pid) && !h.claimed.contains(pid)) {
            h.claimed.insert(pid);
            orphans.push_back(pid);
        }
    }
}

// Whether the tree's leader has exited, reaped or not: what it left came to us at its exit,
// before its status could be collected.
bool leader_exited(detail::Held const& held) {
    if (held.leader_reaped) {
        return true;
    }
    siginfo_t info{};
    return held.leader > 0 &&
           ::waitid(P_PID, static_cast<id_t>(held.leader), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid == held.leader;
}

// Signals the orphans and everything below them; with `again`, until a walk finds nothing new.
void signal_orphans(std::vector<pid_t> const& orphans, std::optional<pid_t> leader, int signal,
                    bool again) {
    std::set<pid_t> sent;
    for (int pass = 0; pass < (again ? kill_passes : 1); ++pass) {
        std::vector<std::pair<pid_t, pid_t>> found;
        if (leader) {
            walk(*leader, true, found);
        }
        for (pid_t o : orphans) {
            if (sent.insert(o).second) {
                ::kill(o, signal);  // our child: its id stays ours until we reap it
            }
            walk(o, true, found);
        }
        if (!signal_found(found, sent, signal)) {
            break;
        }
    }
    if (leader) {
        ::kill(*leader, signal);  // not reaped: still ours
    }
}

void signal_cgroup(detail::Held& held, std::string const& base_path, int signal) {
    if (signal == SIGKILL && write_at(held.cgroup.get(), "cgroup.kill", "1")) {
        return;
    }
    std::string const member = "0::" + base_path + "/" + held.name + "\n";
    for (pid_t pid : pids_in(read_at(held.cgroup.get(), "cgroup.procs"))) {
        UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!fd) {
            continue;
        }
        auto cgroups = read_text("/proc/" + std::to_string(pid) + "/cgroup");
        if (cgroups.find(member) != std::string::npos) {
            ::syscall(SYS_pidfd_send_signal, fd.get(), signal, nullptr, 0);
        }
    }
}

bool populated(detail::Held const& held) {
    return read_at(held.cgroup.get(), "cgroup.events").find("populated 0") == std::string::npos;
}

// Reaps orphans that were sent the kill signal on a thread of their own: they end at once, but
// not within the caller's turn. Only this thread reaps them; the claim keeps them from others.
void reap_soon(std::vector<pid_t> pids, Holder& h) {
    try {
        std::thread([pids] {
            for (pid_t pid : pids) {
                siginfo_t info{};
                while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 &&
                       errno == EINTR) {
                }
            }
            auto& holding = holder();
            std::lock_guard lock(holding.mutex);
            for (pid_t pid : pids) {
                holding.claimed.erase(pid);
            }
        }).detach();
    } catch (std::system_error const&) {
        // No thread to spare: the next start's sweep reaps them.
        h.adrift.insert(h.adrift.end(), pids.begin(), pids.end());
    }
}

// Reaps the orphans of trees that went and removes the cgroups that emptied since.
void sweep(Holder& h) {
    if (!h.adrift.empty()) {
        reap(h.adrift, h);
    }
    std::erase_if(h.unremoved, [&](std::string const& name) {
        return ::unlinkat(h.base.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
    });
}

// A folder is ours to divide when its manager marked it delegated and we may write it.
bool delegated(int dir) {
    for (char const* name : {"user.delegate", "trusted.delegate"}) {
        char value[8] = {};
        ssize_t n = ::fgetxattr(dir, name, value, sizeof value - 1);
        if (n == 1 && value[0] == '1') {
            return ::faccessat(dir, "cgroup.procs", W_OK, AT_EACCESS) == 0 &&
                   ::faccessat(dir, ".", W_OK, AT_EACCESS) == 0;
        }
    }
    return false;
}

// The mount points of the cgroup v2 hierarchy's root, as /proc/self/mountinfo lists them.
std::vector<std::string> cgroup2_roots() {
    std::vector<std::string> points;
    for (auto& mount : norvo_platform::proc::parse_mountinfo(read_text("/proc/self/mountinfo"))) {
        if (mount.fstype == "cgroup2" && mount.root == "/") {
            points.push_back(std::move(mount.mount_point));
        }
    }
    return points;
}

// This process's folder in the cgroup v2 hierarchy, and that hierarchy's mount point.
std::optional<std::pair<std::string, std::string>> own_cgroup() {
    std::string path;
    std::istringstream lines(read_text("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("0::")) {
            path = line.substr(3);
        }
    }
    if (path.empty() || path == "/") {
        return std::nullopt;
    }
    auto points = cgroup2_roots();
    if (points.empty()) {
        return std::nullopt;
    }
    return std::pair{path, points.front()};
}

}  // namespace

Holding hold_trees(std::optional<std::filesystem::path> folder) {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    std::string inside;
    if (!folder) {
        if (auto own = own_cgroup()) {
            inside = own->first;
            folder = own->second + own->first;
        }
    } else {
        // A folder given is named inside the hierarchy by what follows its mount point.
        auto own = own_cgroup();
        auto text = folder->native();
        for (auto const& point : cgroup2_roots()) {
            if (text.starts_with(point + "/")) {
                inside = text.substr(point.size());
            }
        }
    }
    if (folder && !inside.empty()) {
        UniqueFd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir && delegated(dir.get())) {
            // The runs' folders a service before us left (emptied when it stopped) go first.
            if (DIR* listing =
                    ::fdopendir(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
                while (dirent* e = ::readdir(listing)) {
                    if (std::string_view(e->d_name).starts_with("run-")) {
                        ::unlinkat(dir.get(), e->d_name, AT_REMOVEDIR);
                    }
                }
                ::closedir(listing);
            }
            h.base = std::move(dir);
            h.base_path = inside;
            h.mode = Holding::cgroup;
            NORVO_INFO(hold_target, "each run is held in a cgroup of its own",
                       {"folder", folder->native()});
            return h.mode;
        }
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {
        h.mode = Holding::subreaper;
        NORVO_INFO(hold_target, "no delegated cgroup: runs are held with the service as subreaper");
    } else {
        NORVO_WARN(hold_target, "runs cannot be held beyond their process groups",
                   {"error", std::to_string(errno)});
    }
    return h.mode;
}

Holding holding() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    return h.mode;
}

void end_every_tree() {
    auto& h = holder();
    std::unique_lock lock(h.mutex);
    if (h.mode == Holding::group) {
        return;
    }
    for (auto* held : h.trees) {
        if (held->cgroup) {
            signal_cgroup(*held, h.base_path, SIGKILL);
        }
    }
    // Everything below us, in a cgroup or not: the service ends, and so does what it started.
    std::set<pid_t> sent;
    for (int pass = 0; pass < kill_passes; ++pass) {
        std::vector<std::pair<pid_t, pid_t>> found;
        walk(::getpid(), true, found);
        if (!signal_found(found, sent, SIGKILL)) {
            break;
        }
    }
    // Our own children that no start made are reaped here; the leaders are their `Child`ren's.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        std::vector<pid_t> orphans;
        claim(orphans, h);
        h.adrift.insert(h.adrift.end(), orphans.begin(), orphans.end());
        sweep(h);
        bool left = !h.adrift.empty();
        for (auto* held : h.trees) {
            left = left || (held->cgroup && populated(*held));
        }
        if (!left || std::chrono::steady_clock::now() >= until) {
            return;
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lock.lock();
    }
}

namespace detail {

Held::~Held() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    h.trees.erase(this);
    if (cgroup) {
        if (populated(*this)) {
            signal_cgroup(*this, h.base_path, SIGKILL);
        }
        if (::unlinkat(h.base.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno == EBUSY) {
            h.unremoved.push_back(name);
        }
        return;
    }
    if (subreaper && leader_reaped) {
        claim(orphans, h);
    }
    if (!orphans.empty()) {
        signal_orphans(orphans, std::nullopt, SIGKILL, true);
        reap(orphans, h);
        if (!orphans.empty()) {
            reap_soon(std::move(orphans), h);
        }
    }
}

std::shared_ptr<Held> prepare_hold() {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    sweep(h);
    switch (h.mode) {
        case Holding::group:
            return nullptr;
        case Holding::subreaper: {
            auto held = std::make_shared<Held>();
            held->subreaper = true;
            return held;
        }
        case Holding::cgroup:
            break;
    }
    auto held = std::make_shared<Held>();
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string name = "run-" + std::to_string(++h.next);
        if (::mkdirat(h.base.get(), name.c_str(), 0755) != 0) {
            if (errno == EEXIST) {
                continue;
            }
            break;
        }
        held->cgroup.reset(
            ::openat(h.base.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        held->procs.reset(::openat(held->cgroup.get(), "cgroup.procs", O_WRONLY | O_CLOEXEC));
        held->name = std::move(name);
        if (held->cgroup && held->procs) {
            return held;
        }
        break;
    }
    NORVO_WARN(hold_target, "a run's cgroup could not be made: it is held as a process group",
               {"error", std::to_string(errno)});
    if (!held->name.empty()) {
        ::unlinkat(h.base.get(), held->name.c_str(), AT_REMOVEDIR);
    }
    return nullptr;
}

std::unique_lock<std::mutex> start_lock() { return std::unique_lock(holder().mutex); }

void started(Held* held, pid_t pid) {
    auto& h = holder();
    h.leaders.insert(pid);
    if (held != nullptr) {
        held->leader = pid;
        held->procs.reset();
        h.trees.insert(held);
    }
}

void leader_reaped(Held* held, pid_t pid) {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    if (auto it = h.leaders.find(pid); it != h.leaders.end()) {
        h.leaders.erase(it);
    }
    if (held == nullptr || held->leader != pid) {
        return;
    }
    held->leader_reaped = true;
    if (held->subreaper) {
        claim(held->orphans, h);
    }
}

void signal_held(Held& held, int signal) {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    if (held.cgroup) {
        signal_cgroup(held, h.base_path, signal);
        return;
    }
    std::optional<pid_t> leader;
    if (held.leader > 0 && !held.leader_reaped) {
        leader = held.leader;
    }
    bool exited = held.subreaper && leader_exited(held);
    if (signal != SIGKILL) {
        if (exited) {
            claim(held.orphans, h);
        }
        signal_orphans(held.orphans, leader, signal, false);
        return;
    }
    // What a killed orphan leaves comes to us as well: claimed and killed in turn.
    for (int round = 0; round < kill_passes; ++round) {
        auto before = held.orphans.size();
        if (exited) {
            claim(held.orphans, h);
        }
        signal_orphans(held.orphans, leader, signal, true);
        if (round > 0 && held.orphans.size() == before) {
            break;
        }
    }
    // Killed, they end at once: reaped beside the caller, and no longer counted.
    reap(held.orphans, h);
    if (!held.orphans.empty()) {
        reap_soon(std::move(held.orphans), h);
        held.orphans.clear();
    }
}

bool held_gone(Held& held) {
    auto& h = holder();
    std::lock_guard lock(h.mutex);
    if (held.cgroup) {
        return !populated(held);
    }
    if (!held.leader_reaped) {
        return false;
    }
    claim(held.orphans, h);
    reap(held.orphans, h);
    return held.orphans.empty();
}

}  // namespace detail

}  // namespace norvo_exec
