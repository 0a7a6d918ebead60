#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <vector>

#include "platform/dirs.hpp"
#include "platform/proc_table.hpp"
#include "tools/defs.hpp"

/// Host facts for sys_info and the storage part of resource samples.
namespace norvo_machine::tools::host {

using norvo_tools::defs::Disk;
using norvo_tools::defs::SysInfoOut;

/// One mounted file system.
struct Mounted {
    std::optional<dev_t> device{};
    std::string name;   // the volume: the mount's source
    std::string fs;     // the file system type
    std::string mount;  // the mount point
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    bool read_only = false;

    bool operator==(Mounted const&) const = default;
};

/// Keeps the real disks of `mounted` and drops second views of one volume. Resource mode keeps
/// only writable volumes whose figures make sense, merged per device; plain mode drops a repeat
/// of a name or of both figures. Sorted by mount point.
std::vector<Disk> select_disks(std::vector<Mounted> mounted, bool resource_mode);

/// What the mount reader asks of the system; tests give a fake.
struct VolumeProbe {
    /// lstat of a mount point.
    std::function<std::optional<struct stat>(std::string const& path)> lstat;
    /// statvfs of a mount point.
    std::function<std::optional<struct statvfs>(std::string const& path)> statvfs;

    static VolumeProbe live();
};

/// Whether a file system type names a network mount, whose server may not answer.
bool is_network_fs(std::string_view fs);

/// The local volumes of a mount table with their space. Network mounts and mount points that
/// are not folders are never asked for their space; those whose space cannot be read are left
/// out.
std::vector<Mounted> local_volumes(std::vector<norvo_platform::proc::MountEntry> const& mounts,
                                   VolumeProbe const& probe);

/// This machine's disks: local_volumes over /proc/self/mountinfo, then select_disks.
std::vector<Disk> read_mounted_capacity(bool resource_mode);

/// Where sys_info reads the system; the live one reads Linux, tests give a fake.
class HostSource {
public:
    virtual ~HostSource() = default;
    virtual std::optional<std::string> os_version() const = 0;
    virtual std::optional<std::string> kernel() const = 0;
    /// Online processors; 0 when unknown.
    virtual long processors() const = 0;
    virtual std::optional<norvo_platform::proc::MemInfo> memory() const = 0;
    virtual std::optional<std::uint64_t> uptime() const = 0;
    virtual std::vector<Disk> disks() const = 0;
};

/// Reads /etc/os-release (else /usr/lib/os-release), uname, sysconf, /proc/meminfo and
/// CLOCK_BOOTTIME.
class LinuxHostSource final : public HostSource {
public:
    explicit LinuxHostSource(norvo_platform::proc::ProcFs proc = norvo_platform::proc::ProcFs(),
                             std::vector<std::string> os_release = {"/etc/os-release",
                                                                    "/usr/lib/os-release"})
        : proc_(std::move(proc)), os_release_(std::move(os_release)) {}

    std::optional<std::string> os_version() const override;
    std::optional<std::string> kernel() const override;
    long processors() const override;
    std::optional<norvo_platform::proc::MemInfo> memory() const override;
    std::optional<std::uint64_t> uptime() const override;
    std::vector<Disk> disks() const override;

private:
    norvo_platform::proc::ProcFs proc_;
    std::vector<std::string> os_release_;
};

/// The operating system family and processor architecture of this build.
std::string_view build_os();
std::string_view build_arch();

/// The blocking body of sys_info: `hostname` and `home` are what the Toolbox recorded.
SysInfoOut sys_info(std::string hostname, std::string const& home, HostSource const& source,
                    norvo_platform::EnvLookup const& env);

}  // namespace norvo_machine::tools::host
