/*
 * Drives a ConfigCache over temporary folders to pin down when at_once() may answer from what is
 * kept and when a new load() is needed. The clock is handed in as a function, so a test decides
 * whether a file it has just written counts as settled. Most tests go through the same sequence:
 * load, ask at once, change something on disk, ask at once again, load again. The helpers write
 * the files and fold a load's result into one value that can be compared.
 */
#include "machine/control/config_cache.hpp"

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"

namespace norvo_machine::control {
namespace {

namespace fs = std::filesystem;

// Given to the cache as its clock when a file just written must still look fresh.
timespec wall_now() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

// A clock ten seconds ahead: every file the test writes is long settled by it.
timespec later() {
    auto t = wall_now();
    t.tv_sec += 10;
    return t;
}

// Folds three outcomes into one optional: the message after "error: " for a failed load, nullopt
// for a config without a name, otherwise the name.
std::optional<std::string> name_of(std::expected<config::LoadedConfig, std::string> const& r) {
    if (!r) {
        return "error: " + r.error();
    }
    return r->config.name;
}

// The temporary stream is destroyed at the end of the statement, so the text is flushed and the
// file closed before this returns.
void put(fs::path const& path, std::string const& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The name goes into the JSON unescaped, so it must hold no quote or backslash.
std::string named(std::string const& name) {
    return R"({"schema_version":1,"name":")" + name + R"("})";
}

// Writes `text` over `path` in place (same inode), once the file system's clock has moved past
// the file's last change, so that the change shows in its times.
void rewrite_in_place(fs::path const& path, std::string const& text) {
    struct stat before {};

    // A failed ASSERT returns from this helper alone, so the helper has to return void and its
    // caller carries on.
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
    // File times may advance in coarser steps than writes do, so a write can land on the old
    // change time. Each round writes again until the seconds or nanoseconds differ, and gives up
    // after 60 seconds.
    for (;;) {
        // Without O_CREAT an absent file fails the open instead of being made anew with another
        // inode.
        int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);

        struct stat after {};

        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        ASSERT_EQ(after.st_ino, before.st_ino);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec ||
            after.st_ctim.tv_nsec != before.st_ctim.tv_nsec) {
            return;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    }
}

TEST(ConfigCache, NothingIsAnsweredAtOnceBeforeTheFirstLoad) {
    norvo_base::testing::TempDir dir;
    ConfigCache cache(dir.path(), later);
    EXPECT_FALSE(cache.at_once());
    auto loaded = cache.load();
    ASSERT_TRUE(loaded);
    // A folder without machine.json loads successfully as the default config, and that absence is
    // kept like a file's content would be.
    EXPECT_EQ(loaded->config, config::MachineConfig{});
    EXPECT_EQ(loaded->origin, config::ConfigOrigin::default_);
    auto kept = cache.at_once();
    ASSERT_TRUE(kept);
    EXPECT_EQ(name_of(*kept), std::nullopt);
}

TEST(ConfigCache, AFileChangedWithinTheSettleWindowIsReadAgainEveryTime) {
    norvo_base::testing::TempDir dir;
    dir.write("machine.json", named("fresh"));
    // With the real clock the file's last change is only moments old, so the result is not kept.
    ConfigCache cache(dir.path(), wall_now);
    EXPECT_EQ(name_of(cache.load()), "fresh");
    EXPECT_FALSE(cache.at_once());
    EXPECT_EQ(name_of(cache.load()), "fresh");
    EXPECT_FALSE(cache.at_once());
}

TEST(ConfigCache, EveryChangeOfTheFileIsSeenByTheNextLook) {
    struct Case {
        char const* name;
        bool starts_missing;
        // Changes the file; the name the next load must read (nullopt: none).
        std::function<void(fs::path const& dir)> change;
        std::optional<std::string> then;
    };

    // "bbbb" is as long as the starting "aaaa", so the size cannot give those changes away. The
    // rename brings another inode; the rewrite in place leaves only the file's times to tell.
    std::vector<Case> cases{
        {"created", true, [](fs::path const& d) { put(d / "machine.json", named("new")); }, "new"},
        {"removed", false, [](fs::path const& d) { fs::remove(d / "machine.json"); }, std::nullopt},
        {"replaced by a rename", false,
         [](fs::path const& d) {
             put(d / "next.json", named("bbbb"));
             fs::rename(d / "next.json", d / "machine.json");
         },
         "bbbb"},
        {"grown in place", false,
         [](fs::path const& d) { rewrite_in_place(d / "machine.json", named("longer")); },
         "longer"},
        {"rewritten in place at the same size", false,
         [](fs::path const& d) { rewrite_in_place(d / "machine.json", named("bbbb")); }, "bbbb"},
        {"made unreadable", false,
         [](fs::path const& d) { fs::permissions(d / "machine.json", fs::perms::none); }, "error"},
        {"replaced by a link to another file", false,
         [](fs::path const& d) {
             put(d / "other.json", named("link"));
             // The old file has to go first, because create_symlink fails on a name that exists.
             fs::remove(d / "machine.json");
             fs::create_symlink(d / "other.json", d / "machine.json");
         },
         "link"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        norvo_base::testing::TempDir dir;
        if (!c.starts_missing) {
            dir.write("machine.json", named("aaaa"));
        }
        ConfigCache cache(dir.path(), later);
        auto first = cache.load();
        ASSERT_TRUE(cache.at_once());
        EXPECT_EQ(name_of(*cache.at_once()), name_of(first));
        c.change(dir.path());
        // The change must be noticed by at_once() itself, before any load has looked at the folder
        // again.
        EXPECT_FALSE(cache.at_once());
        auto next = name_of(cache.load());
        // Root can read a file whatever its mode, so the error is expected only of other users.
        // For root the loaded value is not judged here, only that it is kept.
        if (c.then == "error" && geteuid() != 0) {
            ASSERT_TRUE(next);
            EXPECT_TRUE(next->starts_with("error: ")) << *next;
        } else if (c.then != "error") {
            EXPECT_EQ(next, c.then);
        }
        // The new state is kept in turn.
        ASSERT_TRUE(cache.at_once());
        EXPECT_EQ(name_of(*cache.at_once()), next);
    }
}

TEST(ConfigCache, AFileThatCannotBeExaminedIsNeverKept) {
    norvo_base::testing::TempDir dir;
    // A file where the folder should be: the look fails with ENOTDIR, not ENOENT.
    auto folder = dir.write("not-a-folder", "x");
    ConfigCache cache(folder, later);
    // The load fails, and unlike the states in the table above this failure is not kept, so the
    // next request has to look again.
    EXPECT_FALSE(cache.load());
    EXPECT_FALSE(cache.at_once());
}

}  // namespace
}  // namespace norvo_machine::control
