/*
 * Turns the mount table, /proc and a few system calls into the disk list and machine facts that
 * callers report. Disk data flows one way: mount entries go through local_volumes, which asks a
 * VolumeProbe about each remaining mount point, and then through select_disks, which filters and
 * merges the result. LinuxHostSource wraps the single readings and turns a failed one into an
 * empty value. sys_info combines a HostSource with build constants and the environment, so a
 * failed reading leaves a gap or a fallback instead of an error.
 */
#include "machine/tools/host/host.hpp"

#include <algorithm>
#include <array>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "base/utf8.hpp"
#include "buildinfo/build_values.hpp"
#include "buildinfo/short_commit.hpp"
#include "platform/sys.hpp"
#include "platform/sys_proc.hpp"

namespace norvo_machine::tools::host {

namespace {

namespace proc = norvo_platform::proc;
namespace sys = norvo_platform::sys;
namespace utf8 = norvo_base::utf8;

// Names are compared whole and case-sensitively. The array size must match the list: with too few
// names the rest become empty views, and is_pseudo would then accept an empty type.
constexpr std::array<std::string_view, 15> pseudo_fs = {
    "proc",   "nsfs",    "tmpfs",   "ramfs",    "sysfs",    "devfs",    "cgroup",     "autofs",
    "nullfs", "overlay", "cgroup2", "devtmpfs", "squashfs", "efivarfs", "fuse.lxcfs",
};

bool is_pseudo(std::string_view fs) {
    return std::find(pseudo_fs.begin(), pseudo_fs.end(), fs) != pseudo_fs.end();
}

// Orders by path length so that select_disks meets "/" before "/home" and keeps the outermost view
// of a volume. The text comparison breaks ties, because std::sort gives no order to equal
// elements.
bool shorter_first(Mounted const& a, Mounted const& b) {
    if (a.mount.size() != b.mount.size()) {
        return a.mount.size() < b.mount.size();
    }
    return a.mount < b.mount;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // Dividing first detects the overflow without causing it, and the zero check guards that
    // division. With a = 4096, any b of 2^52 or more gives UINT64_MAX instead of a small wrapped
    // product.
    if (a != 0 && b > UINT64_MAX / a) {
        return UINT64_MAX;
    }
    return a * b;
}

}  // namespace

// Works in three passes: filter, drop repeats while walking from the shortest mount point, then
// sort by path. Each volume is compared only with those already kept, so the first sort decides
// which mount point survives.
std::vector<Disk> select_disks(std::vector<Mounted> mounted, bool resource_mode) {
    std::erase_if(mounted, [&](Mounted const& m) {
        if (m.total == 0 || is_pseudo(m.fs)) {
            return true;
        }
        // Must run before merging, or a read-only view could lower the available figure of a
        // writable one.
        return resource_mode && (m.read_only || m.available > m.total);
    });
    std::sort(mounted.begin(), mounted.end(), shorter_first);
    std::vector<Mounted> kept;
    for (auto& m : mounted) {
        bool duplicate = false;
        for (auto& k : kept) {
            if (resource_mode) {
                // A volume without a device number never merges here, even when its figures equal
                // another's. The available figure stays out of the match since it can change
                // between two statvfs calls.
                if (m.device && k.device && *m.device == *k.device && m.fs == k.fs &&
                    m.total == k.total) {
                    // Keeps the lower figure: views with 500 and 300 available become one disk
                    // with 300, under the shorter mount point.
                    k.available = std::min(k.available, m.available);
                    duplicate = true;
                }
            } else if ((!m.name.empty() && m.name == k.name) ||
                       (m.total == k.total && m.available == k.available)) {
                duplicate = true;
            }
            if (duplicate) {
                break;
            }
        }
        if (!duplicate) {
            kept.push_back(std::move(m));
        }
    }
    // Replaces the length order, which served only the merging: "/b" came before "/a/long" and now
    // follows it.
    std::sort(kept.begin(), kept.end(),
              [](Mounted const& a, Mounted const& b) { return a.mount < b.mount; });
    std::vector<Disk> out;
    out.reserve(kept.size());
    for (auto& k : kept) {
        out.push_back(Disk{std::move(k.mount), k.total, k.available});
    }
    return out;
}

// Both members forward to the sys wrappers and reduce a failure to nullopt, so local_volumes can't
// tell why a mount point gave no answer.
VolumeProbe VolumeProbe::live() {
    return VolumeProbe{.lstat = [](std::string const& path) -> std::optional<struct stat>{
                                                                auto st = sys::lstat(path);
    return st ? std::optional(*st) : std::nullopt;
}

, .statvfs = [](std::string const& path) -> std::optional<struct statvfs> {
    auto st = sys::statvfs(path);
    return st ? std::optional(*st) : std::nullopt;
}

,
};  // namespace norvo_machine::tools::host
}

bool is_network_fs(std::string_view fs) {
    // The prefix test covers nfs4 as well as nfs; the other types must match exactly.
    return fs.starts_with("nfs") || fs == "cifs" || fs == "smb3" || fs == "fuse.sshfs";
}

std::vector<Mounted> local_volumes(std::vector<proc::MountEntry> const& mounts,
                                   VolumeProbe const& probe) {
    std::vector<Mounted> out;
    for (auto const& e : mounts) {
        // A dead server hangs statvfs, and a pseudo file system has no space to tell.
        if (is_network_fs(e.fstype) || is_pseudo(e.fstype)) {
            continue;
        }
        // lstat doesn't follow a symbolic link, so a link at the mount point fails the folder
        // test. The raw path is used for both probes, since the lossy copy below may no longer
        // name the same place.
        auto st = probe.lstat(e.mount_point);
        if (!st || !S_ISDIR(st->st_mode)) {
            continue;
        }
        auto vfs = probe.statvfs(e.mount_point);
        if (!vfs) {
            continue;
        }
        // f_blocks and f_bavail count in units of f_frsize; f_bsize stands in only when that field
        // is zero. f_bavail is the space open to unprivileged users, so it can be less than all
        // free blocks.
        std::uint64_t unit = vfs->f_frsize != 0 ? vfs->f_frsize : vfs->f_bsize;
        out.push_back(Mounted{
            .device = makedev(e.major, e.minor),
            .name = utf8::lossy(e.source),
            .fs = utf8::lossy(e.fstype),
            .mount = utf8::lossy(e.mount_point),
            .total = saturating_mul(vfs->f_blocks, unit),
            .available = saturating_mul(vfs->f_bavail, unit),
            .read_only = e.read_only || (vfs->f_flag & ST_RDONLY) != 0,
        });
    }
    return out;
}

std::vector<Disk> read_mounted_capacity(bool resource_mode) {
    auto mounts = proc::ProcFs().mounts();
    // An unreadable mount table gives an empty list, which callers can't tell from a machine
    // without usable disks.
    if (!mounts) {
        return {};
    }
    return select_disks(local_volumes(*mounts, VolumeProbe::live()), resource_mode);
}

// The first readable file decides. If it has no pretty name the answer is nullopt, and later paths
// aren't tried.
std::optional<std::string> LinuxHostSource::os_version() const {
    for (auto const& path : os_release_) {
        if (auto text = sys::read_file(path)) {
            if (auto name = proc::os_release_pretty_name(*text)) {
                return utf8::lossy(*name);
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::optional<std::string> LinuxHostSource::kernel() const {
    auto release = sys::kernel_release();
    if (!release || release->empty()) {
        return std::nullopt;
    }
    return utf8::lossy(*release);
}

long LinuxHostSource::processors() const { return sys::processors_online(); }

std::optional<proc::MemInfo> LinuxHostSource::memory() const {
    auto info = proc_.meminfo();
    // Two levels collapse here: a failed read and a read that yielded no figures both become
    // nullopt.
    return info ? *info : std::nullopt;
}

std::optional<std::uint64_t> LinuxHostSource::uptime() const {
    auto secs = sys::boot_time_seconds();
    return secs ? std::optional(*secs) : std::nullopt;
}

std::vector<Disk> LinuxHostSource::disks() const {
    auto mounts = proc_.mounts();
    if (!mounts) {
        return {};
    }
    // Plain mode, so read-only volumes stay in the list.
    return select_disks(local_volumes(*mounts, VolumeProbe::live()), false);
}

std::string_view build_os() {
#if defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv)
    return "riscv64";
#else
    return "unknown";
#endif
}

// Takes each fact independently, so one missing reading doesn't stop the others. When memory is
// unknown, both memory fields keep the defaults of SysInfoOut.
SysInfoOut sys_info(std::string hostname, std::string const& home, HostSource const& source,
                    norvo_platform::EnvLookup const& env) {
    SysInfoOut out;
    out.hostname = std::move(hostname);
    out.os = std::string(build_os());
    out.arch = std::string(build_arch());
    if (auto mem = source.memory()) {
        out.memory_total = mem->total;
        out.memory_available = mem->available;
    }
    out.disks = source.disks();
    out.os_version = source.os_version();
    out.kernel = source.kernel();
    long cpus = source.processors();
    // The sign is tested before the cast, because a negative count would turn into a huge unsigned
    // one. Zero or less becomes 1, and anything above UINT32_MAX is capped.
    out.cpus = cpus <= 0 ? 1u
                         : static_cast<std::uint32_t>(std::min<unsigned long>(
                               static_cast<unsigned long>(cpus), UINT32_MAX));
    out.uptime = source.uptime().value_or(0);
    // An empty lookup counts as an unset variable. A user name that isn't valid UTF-8 is dropped
    // whole, while home below is kept with its bad bytes replaced.
    if (auto user = env ? env("USER") : std::nullopt; user && utf8::is_valid(*user)) {
        out.user = std::move(*user);
    }
    out.home = utf8::lossy(home);
    auto const& build = norvo_buildinfo::BUILD;
    out.program = std::string(build.version);
    // The full 12-digit commit, when the build has one.
    if (norvo_buildinfo::short_commit(build.commit)) {
        out.commit = std::string(build.commit);
    }
    out.dirty = build.dirty;
    return out;
}

}  // namespace norvo_machine::tools::host
