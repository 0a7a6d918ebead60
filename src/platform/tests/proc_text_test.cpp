#include "platform/proc_text.hpp"

#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"
#include "platform/proc_table.hpp"

namespace norvo_platform::proc {
namespace {

using norvo_base::testing::TempDir;

std::string stat_line(std::string_view comm, char state, int ppid, std::uint64_t start) {
    std::string s = "4242 (" + std::string(comm) + ") " + state + " " + std::to_string(ppid);
    // pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
    // priority nice threads itrealvalue, then starttime.
    s += " 1 1 0 -1 4194304 10 0 0 0 1 2 0 0 20 0 1 0 " + std::to_string(start);
    s += " 1000 200 18446744073709551615\n";
    return s;
}

TEST(ProcStatTest, NameHoldingParenthesesCannotShiftTheFields) {
    struct Case {
        std::string comm;
    };

    for (auto comm : {std::string("sleep"), std::string(") R 1 ("), std::string("a b)c"),
                      std::string(""), std::string("((x))")}) {
        auto got = parse_stat(stat_line(comm, 'Z', 77, 123456));
        ASSERT_TRUE(got) << comm;
        EXPECT_EQ(got->comm, comm);
        EXPECT_EQ(got->state, 'Z');
        EXPECT_EQ(got->ppid, 77u);
        EXPECT_EQ(got->start_ticks, 123456u);
    }
}

TEST(ProcStatTest, TruncatedOrGarbledLinesReadAsNothing) {
    for (std::string_view text : {"", "1 (x", "1 x) S 1", "1 (x) S",
                                  "1 (x) SS 1 1 1 1 1 1 1 1 1 1 1 "
                                  "1 1 1 1 1 1 1 1 1",
                                  "1 (x) S -1 1 1 0 -1 4 1 0 0 0 1 2 0 0 20 0 1 0 9"}) {
        EXPECT_FALSE(parse_stat(text)) << text;
    }
}

TEST(ProcStatusTest, UidLineGivesRealEffectiveAndSaved) {
    EXPECT_EQ(parse_status_uids("Name:\tx\nUid:\t1000\t0\t1000\t0\nGid:\t1\t1\t1\t1\n"),
              (Uids{1000, 0, 1000}));
    EXPECT_FALSE(parse_status_uids("Name:\tx\nGid:\t1\t1\t1\t1\n"));
    EXPECT_FALSE(parse_status_uids("Uid:\t1000\n"));
}

TEST(ProcCmdlineTest, SplitsOnNulAndDropsTheLastTerminator) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_cmdline(std::string_view("a\0bc\0\0d\0", 8)), (V{"a", "bc", "", "d"}));
    EXPECT_EQ(split_cmdline(std::string_view("no-nul")), (V{"no-nul"}));
    EXPECT_EQ(split_cmdline(std::string_view("", 0)), V{});
    EXPECT_EQ(split_cmdline(std::string_view("\0", 1)), V{});
}

TEST(OsReleaseTest, PrettyNameInItsForms) {
    struct Case {
        std::string_view text;
        std::optional<std::string> want;
    } cases[] = {
        {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
         "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Single'", "Single"},
        {"PRETTY_NAME=Bare", "Bare"},
        {"PRETTY_NAME=\"Say \\\"hi\\\"\"", "Say \"hi\""},
        {"PRETTY_NAME=\"\"", std::nullopt},
        {"NAME=x\n", std::nullopt},
        {"XPRETTY_NAME=x\n", std::nullopt},
    };

    for (auto const& c : cases) {
        EXPECT_EQ(os_release_pretty_name(c.text), c.want) << c.text;
    }
}

TEST(MeminfoTest, TotalAndAvailableInBytes) {
    EXPECT_EQ(parse_meminfo("MemTotal:       16318480 kB\nMemFree:  1 kB\nMemAvailable:   "
                            "  8000000 kB\n"),
              (MemInfo{16318480ull * 1024, 8000000ull * 1024}));
    EXPECT_FALSE(parse_meminfo("MemTotal: 1 kB\n"));
    EXPECT_FALSE(parse_meminfo("MemTotal: 99999999999999999999 kB\nMemAvailable: 1 kB\n"));
}

TEST(ProcStatFileTest, IdleAndIowaitAreIdle) {
    auto got = parse_proc_stat(
        "cpu  10 1 5 100 4 0 0 0 7 0\ncpu0 5 1 2 50 2 0 0 0 0 0\ncpu1 5 0 3 50 2 0 0 0\n"
        "intr 1 2 3\nbtime 1700000000\ncpuX 1 2 3 4\n");
    ASSERT_TRUE(got.all);
    EXPECT_EQ(*got.all, (CpuTimes{104, 120}));
    ASSERT_EQ(got.cpus.size(), 2u);
    EXPECT_EQ(got.cpus[0], (CpuTimes{52, 60}));
    EXPECT_EQ(got.btime, 1700000000u);
}

TEST(MountinfoTest, FieldsEscapesAndOptionalTags) {
    auto got = parse_mountinfo(
        "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw,errors=remount-ro\n"
        "40 22 8:17 / /media/My\\040Disk ro,nosuid shared:5 master:2 - vfat /dev/sdb1 ro\n"
        "41 22 0:50 / /net rw - nfs4 srv:/export rw\n"
        "garbage line\n"
        "42 22 0:51 / /nodash rw shared:1 ext4 /dev/x rw\n");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (MountEntry{259, 2, "/", false, "ext4", "/dev/nvme0n1p2", "/"}));
    EXPECT_EQ(got[1], (MountEntry{8, 17, "/media/My Disk", true, "vfat", "/dev/sdb1", "/"}));
    EXPECT_EQ(got[2].fstype, "nfs4");
}

TEST(MountinfoTest, KeepsWhatOfItsFileSystemABindMountShows) {
    auto got = parse_mountinfo(
        "30 25 0:27 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n"
        "31 22 259:2 /srv/my\\040data /mnt/data rw - ext4 /dev/nvme0n1p2 rw\n");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (MountEntry{0, 27, "/sys/fs/cgroup", false, "cgroup2", "cgroup2", "/"}));
    EXPECT_EQ(got[1].root, "/srv/my data");
    EXPECT_EQ(got[1].mount_point, "/mnt/data");
}

TEST(ProcFsTest, ReadsAFixtureTreeAndSkipsWhatIsNotAProcess) {
    TempDir root;
    root.write("100/stat", stat_line(") R 1 (", 'S', 1, 250));
    root.write("100/status", "Uid:\t1000\t1000\t1000\t1000\n");
    root.write("100/cmdline", std::string("bash\0-l\0", 8));
    std::filesystem::create_directory_symlink("/srv/work", root.path() / "100" / "cwd");
    root.write("200/stat", "not a stat line");
    root.write("self/mountinfo", "");
    root.write("stat", "cpu 1 2 3 4\nbtime 1000\n");
    ProcFs fs(root.path());
    auto procs = fs.processes({});
    ASSERT_TRUE(procs) << procs.error().message();
    ASSERT_EQ(procs->size(), 1u);
    auto const& p = procs->front();
    EXPECT_EQ(p.pid, 100u);
    EXPECT_EQ(p.stat.comm, ") R 1 (");
    EXPECT_EQ(p.uids, (Uids{1000, 1000, 1000}));
    EXPECT_EQ(p.argv, (std::vector<std::string>{"bash", "-l"}));
    EXPECT_EQ(p.cwd, "/srv/work");
    auto reduced = fs.process(100, {.cmdline = true, .cwd = false});
    ASSERT_TRUE(reduced);
    EXPECT_FALSE(reduced->cwd);
    EXPECT_EQ(ProcFs::started_seconds(1000, 250, 100), 1002u);
    EXPECT_FALSE(ProcFs(root / "missing").processes({}));
}

TEST(ProcFsTest, LiveTableHoldsThisProcess) {
    ProcFs fs;
    auto self = fs.process(static_cast<std::uint32_t>(::getpid()), {});
    ASSERT_TRUE(self) << self.error().message();
    EXPECT_EQ(self->stat.state, 'R');
    ASSERT_TRUE(self->uids);
    EXPECT_EQ(self->uids->effective, ::geteuid());
    EXPECT_FALSE(self->argv.empty());
    auto mounts = fs.mounts();
    ASSERT_TRUE(mounts);
    EXPECT_FALSE(mounts->empty());
}

}  // namespace
}  // namespace norvo_platform::proc
