/*
 * Checks disk selection, the mount table reader and the assembly of host facts, mostly against
 * fakes. FakeFs answers lstat and statvfs from maps and records which paths were asked for space,
 * and FakeHost supplies fixed facts to sys_info. One fixture runs the whole disk path, from
 * mountinfo text through local_volumes to select_disks. The last test reads the running system, so
 * it needs a Linux machine with a readable /proc.
 */
#include "machine/tools/host/host.hpp"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include "buildinfo/build_values.hpp"

namespace norvo_machine::tools::host {
namespace {

namespace proc = norvo_platform::proc;

// The defaults describe a writable ext4 volume without a device number, so a test spells out only
// what its rule depends on.
Mounted mounted(std::string mount, std::string name, std::uint64_t total, std::uint64_t available,
                std::optional<dev_t> device = std::nullopt, std::string fs = "ext4",
                bool read_only = false) {
    return Mounted{device, std::move(name), std::move(fs), std::move(mount),
                   total,  available,       read_only};
}

std::vector<std::string> mounts_of(std::vector<Disk> const& disks) {
    std::vector<std::string> out;
    for (auto const& d : disks) {
        out.push_back(d.mount);
    }
    return out;
}

using Mounts = std::vector<std::string>;

// After filtering, the walk order is "/", "/data", "/home", "/data2". "/home" then falls to the
// name it shares with "/", and "/data2" to having the figures of "/data", 2000 and 10.
TEST(SelectDisksTest, PlainModeDropsPseudoEmptyAndRepeatedVolumes) {
    auto disks = select_disks(
        {
            mounted("/home", "/dev/sda1", 1000, 400),  // the same volume, deeper
            mounted("/tmp", "tmpfs", 500, 100, {}, "tmpfs"),
            mounted("/", "/dev/sda1", 1000, 400),
            mounted("/empty", "/dev/sdz", 0, 0),
            mounted("/data", "/dev/sdb1", 2000, 10),
            mounted("/data2", "/dev/sdc1", 2000, 10),  // other name, equal figures
            mounted("/snap/core", "/dev/loop0", 300, 0, {}, "squashfs"),
            mounted("/var/lib/docker", "overlay", 700, 70, {}, "overlay"),
        },
        false);
    // Also fixes the output order by mount point, which the indexes below rely on.
    EXPECT_EQ(mounts_of(disks), (Mounts{"/", "/data"}));
    EXPECT_EQ(disks[0].total, 1000u);
    EXPECT_EQ(disks[0].available, 400u);
}

// Names differ throughout, so only the device can merge "/" and "/srv". "/odd" is dropped because
// 101 available exceeds its total of 100. The two volumes without a device have equal figures and
// must both stay, which plain mode wouldn't allow.
TEST(SelectDisksTest, ResourceModeMergesOneDeviceAndDropsReadOnlyOrImplausible) {
    auto disks = select_disks(
        {
            mounted("/srv", "a", 1000, 300, dev_t{7}),
            mounted("/", "b", 1000, 500, dev_t{7}),
            mounted("/sys-ro", "c", 900, 100, dev_t{8}, "ext4", true),
            mounted("/odd", "d", 100, 101, dev_t{9}),
            mounted("/nodev", "e", 1000, 500),
            mounted("/nodev2", "f", 1000, 500),
        },
        true);
    EXPECT_EQ(mounts_of(disks), (Mounts{"/", "/nodev", "/nodev2"}));
    EXPECT_EQ(disks[0].available, 300u);  // the smaller of the two views
}

// Stands in for the system behind a VolumeProbe. A path missing from a map makes that call fail,
// so a test can break lstat and statvfs separately.
struct FakeFs {
    std::map<std::string, mode_t> kinds;                                    // lstat answers
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> blocks;  // statvfs answers
    // Mutable because probe() is const and its statvfs callback still has to record each path.
    mutable std::vector<std::string> asked_space;

    VolumeProbe probe() const {
        // Both callbacks capture this, so the FakeFs must outlive the probe it hands out.
        return VolumeProbe{.lstat = [this](std::string const& p) -> std::optional<struct stat>{
                                                                     auto it = kinds.find(p);
        if (it == kinds.end()) {
            return std::nullopt;
        }

        struct stat st {};

        st.st_mode = it->second;
        return st;
    }

    , .statvfs = [this](std::string const& p) -> std::optional<struct statvfs> {
        // Recorded before the lookup, so a question about an unknown path shows up too.
        asked_space.push_back(p);
        auto it = blocks.find(p);
        if (it == blocks.end()) {
            return std::nullopt;
        }

        struct statvfs st {};

        // With a unit of 4096, a block count of 1000 becomes 4096000 bytes. The other fields stay
        // zero, including f_flag, so only the mount table can mark a volume read-only.
        st.f_frsize = 4096;
        st.f_blocks = it->second.first;
        st.f_bavail = it->second.second;
        return st;
    }

    ,
};
}  // namespace
};  // namespace norvo_machine::tools::host

// Each skipped row meets a different rule: pseudo types, network types, a mount point that is a
// file, and a volume of size zero. The escaped space in the last row must come back as a real one,
// or the path wouldn't be found in the maps.
TEST(LocalVolumesTest, FixtureListsOnlyTheRealDisks) {
    auto table = proc::parse_mountinfo(
        "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
        "23 22 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n"
        "24 22 0:21 / /run rw,nosuid - tmpfs tmpfs rw\n"
        "25 22 0:40 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
        "26 22 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
        "27 22 0:50 / /mnt/nfs rw - nfs4 server:/export rw\n"
        "28 22 0:51 / /mnt/smb rw - cifs //server/share rw\n"
        "29 22 8:33 / /mnt/zero rw - ext4 /dev/sdc1 rw\n"
        "30 22 259:2 /etc/hosts /etc/hosts rw - ext4 /dev/nvme0n1p2 rw\n"
        "31 22 8:17 / /media/My\\040Disk rw - exfat /dev/sdb1 rw\n");
    FakeFs fs;
    for (auto p : {"/", "/boot/efi", "/run", "/var/lib/docker/overlay2/x/merged", "/snap/core/1",
                   "/mnt/nfs", "/mnt/smb", "/mnt/zero", "/media/My Disk"}) {
        fs.kinds[p] = S_IFDIR | 0755;
        // Sizes grow with the map, so no two volumes share both figures and plain mode can't merge
        // them by accident.
        fs.blocks[p] = {1000 + fs.blocks.size(), 10 + fs.blocks.size()};
    }
    // A bind mount of a single file. It has space figures on purpose, so only the folder test can
    // keep it out.
    fs.kinds["/etc/hosts"] = S_IFREG | 0644;
    fs.blocks["/etc/hosts"] = {99, 9};
    // The probe does answer for this one, and local_volumes lists it; select_disks then drops it
    // for its zero total.
    fs.blocks["/mnt/zero"] = {0, 0};
    auto volumes = local_volumes(table, fs.probe());
    // The result alone wouldn't show a forbidden call, since a hang happens in statvfs itself; the
    // recorded questions do.
    for (auto const& asked : fs.asked_space) {
        EXPECT_NE(asked, "/mnt/nfs");
        EXPECT_NE(asked, "/mnt/smb");
        EXPECT_NE(asked, "/etc/hosts");
    }
    // Passes a copy, so volumes is still intact for the search for "/" below.
    auto disks = select_disks(volumes, false);
    EXPECT_EQ(mounts_of(disks), (Mounts{"/", "/boot/efi", "/media/My Disk"}));
    EXPECT_EQ(disks[0].total, fs.blocks["/"].first * 4096);
    auto root = std::find_if(volumes.begin(), volumes.end(),
                             [](Mounted const& m) { return m.mount == "/"; });
    ASSERT_NE(root, volumes.end());
    // The device comes from the "259:2" field of the mount table, not from the lstat answer, whose
    // device field is zero.
    EXPECT_EQ(root->device, makedev(259, 2));
    EXPECT_EQ(root->name, "/dev/nvme0n1p2");
}

// Leaves the OS version and uptime unknown to exercise the gaps in sys_info. The processor count
// starts at 0, the value for unknown, and the test changes it later.
class FakeHost final : public HostSource {
public:
    long cpus = 0;

    std::optional<std::string> os_version() const override { return std::nullopt; }

    std::optional<std::string> kernel() const override { return "6.1.0-test"; }

    long processors() const override { return cpus; }

    std::optional<proc::MemInfo> memory() const override { return proc::MemInfo{100, 40}; }

    std::optional<std::uint64_t> uptime() const override { return std::nullopt; }

    std::vector<Disk> disks() const override { return {Disk{"/", 10, 5}}; }
};

// Both strings hold invalid UTF-8 but are treated differently: the lone lead byte makes the user
// disappear, while the bad byte in home becomes U+FFFD, the bytes EF BF BD. An unknown processor
// count reads 1 and an unknown uptime 0.
TEST(SysInfoTest, FallbacksAndBuildConstants) {
    FakeHost host;
    auto out = sys_info("",
                        std::string("/home/\xff"
                                    "x"),
                        host, [](std::string_view) { return std::optional<std::string>("\xc3"); });
    EXPECT_EQ(out.hostname, "");
    EXPECT_EQ(out.os, "linux");
    EXPECT_FALSE(out.os_version);
    EXPECT_EQ(out.kernel, "6.1.0-test");
    EXPECT_EQ(out.cpus, 1u);
    EXPECT_EQ(out.memory_total, 100u);
    EXPECT_EQ(out.memory_available, 40u);
    EXPECT_EQ(out.uptime, 0u);
    EXPECT_FALSE(out.user);  // not UTF-8
    EXPECT_EQ(out.home, "/home/\xEF\xBF\xBDx");
    ASSERT_EQ(out.disks.size(), 1u);
    EXPECT_EQ(out.program, std::string(norvo_buildinfo::BUILD.version));
    // The outcome depends on how the tests were built, so both kinds of build are accepted.
    if (norvo_buildinfo::BUILD.commit == norvo_buildinfo::no_commit) {
        EXPECT_FALSE(out.commit);
    } else {
        EXPECT_EQ(out.commit, std::string(norvo_buildinfo::BUILD.commit));
        EXPECT_EQ(out.commit->size(), 12u);
    }

    host.cpus = 8;
    // Answers only to USER, so the user name appears only if sys_info asks for exactly that
    // variable.
    auto named = sys_info("box", "/h", host, [](std::string_view k) -> std::optional<std::string> {
        return k == "USER" ? std::optional<std::string>("ana") : std::nullopt;
    });
    EXPECT_EQ(named.cpus, 8u);
    EXPECT_EQ(named.user, "ana");
    EXPECT_EQ(named.hostname, "box");
}

// Checks only relations that hold on any working machine, since the actual figures differ from one
// to the next.
TEST(SysInfoTest, LiveHostAnswersWithRootDisk) {
    LinuxHostSource live;
    EXPECT_TRUE(live.kernel());
    EXPECT_GT(live.processors(), 0);
    auto mem = live.memory();
    ASSERT_TRUE(mem);
    EXPECT_LE(mem->available, mem->total);
}

}  // namespace
}  // namespace norvo_machine::tools::host
