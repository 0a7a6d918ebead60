/*
 * Runs usage and clean against real files in a temporary home, with real git or a script in front
 * of it, and with faked processes, open files and steady clock. The fixture builds the trees and
 * sets file times into the past; a test then calls `measure`, `clean` or the pool arms and
 * compares the rows with what is left on disk. Tests that need a change between the walk and a
 * removal make it in `hook`, which `before_removal` calls.
 */
#include "machine/tools/disk/disk.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sched.h>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/testing/temp_dir.hpp"
#include "machine/tools/disk/clean.hpp"
#include "machine/tools/disk/tests/support/disk_fixture.hpp"
#include "machine/tools/disk/usage.hpp"
#include "platform/unique_fd.hpp"

namespace norvo_machine::tools::disk {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using norvo_tools::disk::DiskClean;
using norvo_tools::disk::DiskCleaned;
using norvo_tools::disk::DiskCleanOut;
using norvo_tools::disk::DiskUsage;
using norvo_tools::disk::DiskUsageOut;
using testing::age;
using testing::age_tree;
using testing::day;
using testing::shell;
using testing::write;

// Takes known names only: the result is dereferenced without a check, which is undefined for a
// refusal.
std::vector<Chosen> targets(std::vector<std::string> names) { return *chosen(names); }

// Looks at the entry itself and does not follow links, so a dangling link is present. An error
// other than a missing path also counts as present.
bool present(fs::path const& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

class DiskTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        around.home = home;
        around.steady = &clock;
        around.trash = home / ".local/share/Trash";
        // The probes copy the fixture's fields when they are called, so a test can change
        // `running`, `open` or `cwds` after SetUp and the next call sees the new values.
        around.probes.running = [this] { return running; };
        around.probes.open_files = [this] {
            ++open_listings;
            return open;
        };
        around.probes.working_folders = [this] { return cwds; };
        around.git_candidates = {"/usr/bin/git"};
        // This wrapper stays in place for the whole test and looks at `hook` on each call. Tests
        // can therefore set and clear `hook` freely, and an empty one is not called, which would
        // throw.
        around.before_removal = [this](fs::path const& p) {
            if (hook) {
                hook(p);
            }
        };
    }

    /// The agents' own files: aged caches and sessions, protected files, a hard link across two
    /// items and a link as an item path.
    void agent_files() {
        auto c = home / ".claude";
        age(write(c / "debug/old.txt", std::string(5000, 'd')), 10 * day);
        age(write(c / "debug/sub/deep.txt", "deep"), 10 * day);
        write(c / "debug/new.txt", "fresh");  // below the one-hour floor
        age(write(c / "shell-snapshots/s1", "s"), 8 * day);
        age(write(c / "shell-snapshots/s2", "s"), 3 * day);  // below 7 days
        for (int i = 0; i < 22; ++i) {
            // The ages run from 40 days for `s0` to 61 for `s21`. The tests expect the two oldest,
            // `s20` at 60 days and `s21` at 61, to be cleanable, and `s19` at 59 to stay.
            age(write(c / "projects/-p" / ("s" + std::to_string(i) + ".jsonl"), "{}"),
                (40 + i) * day);
        }
        age(write(c / "projects/-p/notes.txt", "n"), 100 * day);  // does not match *.jsonl
        age(write(c / "file-history/f1", "h"), 40 * day);
        age(write(c / "settings.json", "{}"), 100 * day);
        age(write(c / ".credentials.json", "{}"), 100 * day);
        age(write(c / "history.jsonl", "{}"), 100 * day);
        // This file and `mcp.json` are 100 days old, so age is not what keeps them in the tests
        // below.
        age(write(c / "todos/.git/HEAD", "ref"), 100 * day);
        age(write(c / "todos/mcp.json", "{}"), 100 * day);
        age(write(c / "statsig/h", std::string(9000, 'h')), 100 * day);
        fs::create_directories(c / "todos");
        // One file with names in two items. Its bytes may be counted once only, and its space
        // comes free when both names are gone. The link shares the file's 100-day time, so both
        // names are old enough.
        fs::create_hard_link(c / "statsig/h", c / "todos/h");
        age(write(tmp / "decoy-paste/old", "decoy"), 100 * day);
        // The item path is itself a link to a folder outside the home, holding a file old enough
        // to be cleaned. A walk that followed it would count and remove `old`.
        fs::create_symlink(tmp / "decoy-paste", c / "paste-cache");
        age(write(home / ".codex/log/l", "l"), 10 * day);
        age(write(home / ".codex/config.toml", "x"), 100 * day);
    }

    /// A project with a bare remote and its agent's worktrees: one pushed and clean, the others
    /// each kept for one reason.
    void worktree_files() {
        // `pushed` is a new branch at the commit that went to the remote as main, so it has no
        // commit of its own, and its ignored `node_modules` is rebuildable and does not keep it.
        // The ignored `.env` does keep `envfile`, and `local` has a commit that the remote does
        // not get. The identity, branch name and signing are given on the command line, so they do
        // not depend on the machine's git settings.
        std::string const script = R"(set -e
G="git -c user.name=t -c user.email=t@example.com -c init.defaultBranch=main -c commit.gpgsign=false"
cd ")" + tmp.path().native() + R"("
git init -q --bare remote.git
$G init -q proj
cd proj
printf '.env\nnode_modules/\n' > .gitignore
echo a > a.txt
$G add . && $G commit -qm one
$G remote add origin ../remote.git && $G push -q origin main 2>/dev/null
W=.claude/worktrees
$G worktree add -q $W/pushed -b pushed
mkdir $W/pushed/node_modules && echo x > $W/pushed/node_modules/m.js
$G worktree add -q $W/dirty -b dirty && echo u > $W/dirty/untracked.txt
$G worktree add -q $W/local -b local
(cd $W/local && echo b > b.txt && $G add b.txt && $G commit -qm two)
$G worktree add -q $W/young -b young
$G worktree add -q $W/release-v1.2 -b rel
$G worktree add -q $W/locked -b lockedb && $G worktree lock $W/locked
$G worktree add -q $W/envfile -b envb && echo SECRET=1 > $W/envfile/.env
)";
        ASSERT_EQ(shell(script), 0);
        // Resolved once, so that a link in the temporary folder's own path cannot make the paths
        // built from `project` differ from resolved ones.
        project = fs::canonical(tmp / "proj");
        // The second key is not an absolute path. The expected maps hold nothing from it, so such
        // a key must add no worktrees.
        write(home / ".claude.json",
              R"({"projects":{")" + project.native() + R"(":{},"relative/x":{}},"x":1})");
        auto const w = project / ".claude/worktrees";
        for (auto const& e : fs::directory_iterator(w)) {
            // The 7200 seconds put the files of `young` at 2 days and 2 hours, and the 3600 below
            // put git's own files at 2 days and 1 hour. Both round down to the 2 days that the
            // reason names. The other worktrees get 11 and 10 days.
            bool const young = e.path().filename() == "young";
            age_tree(e.path(), young ? 2 * day + 7200 : 11 * day);
            // Git refreshes its index after the times moved; then its own files are aged too,
            // a little newer than the files so that no entry looks racily clean.
            ASSERT_EQ(shell("git -C '" + e.path().native() + "' status -s >/dev/null"), 0);
            auto admin = project / ".git/worktrees" / e.path().filename();
            for (auto const* f : {"index", "logs/HEAD"}) {
                age(admin / f, young ? 2 * day + 3600 : 10 * day);
            }
        }
    }

    // Asks the worktree rules directly, without `measure` or `clean`, and maps each folder's name
    // to the reason that keeps it; nullopt means that it may go. The context borrows `open` and
    // `cwds`, so each call judges by their current values.
    std::map<std::string, std::optional<std::string>> kept(fs::path git = "/usr/bin/git") {
        std::map<std::string, std::optional<std::string>> out;
        worktrees::Context cx;
        cx.git = git;
        cx.open_files = &open;
        cx.working_folders = &cwds;
        cx.now = std::chrono::system_clock::now();
        // The deadline is reckoned on the same fake clock that `steady` points to; a time from
        // another clock could not be compared with it.
        cx.deadline = clock.now() + std::chrono::seconds{60};
        cx.steady = &clock;
        cx.git_limit = around.git_limit;
        for (auto const& f : worktrees::find(
                 *chosen(std::vector<std::string>{"worktrees:claude-code"})->front().worktrees,
                 around.system, home, around.lookup, 3, cx)) {
            out[f.path.filename()] = f.keep;
        }
        return out;
    }

    // Drives the arm on an io_context of this thread while its job runs on the pool. `io.run` has
    // to come before `done.get`: nothing else drives the context, so the future would otherwise
    // never become ready. Of the two results checked, the outer one says that the job ran and the
    // inner one that the tool succeeded.
    template <class T>
    T run_arm(net::awaitable<Ran<T>> arm) {
        net::io_context io;
        auto done = net::co_spawn(io, std::move(arm), net::use_future);
        io.run();
        auto r = done.get();
        EXPECT_TRUE(r);
        EXPECT_TRUE(*r) << (*r).error().message;
        return std::move(**r);
    }

    norvo_base::testing::TempDir tmp;
    // Built from `tmp`, so it has to be declared after it.
    fs::path home = tmp / "home";
    fs::path project;
    testing::FakeClock clock;
    std::set<std::string> running;
    // A set, even an empty one, is a listing that worked; nullopt is one that could not be made.
    std::optional<std::set<std::string>> open = std::set<std::string>{};
    std::set<std::string> cwds;
    // Shows whether a call got as far as asking for open files. It is atomic because the arms ask
    // from the pool's thread.
    std::atomic<int> open_listings = 0;
    std::function<void(fs::path const&)> hook;
    Surroundings around;
    // Declared last and so destroyed first: its thread is joined while the fields that a job reads
    // through `around` still exist.
    net::thread_pool pool{1};
};

TEST_F(DiskTest, WorktreesAreKeptForTheirFirstReasonAndThePushedCleanOneMayGo) {
    worktree_files();
    // Comparing the whole map also shows that no further folder is reported, such as one from the
    // relative project key.
    EXPECT_EQ(kept(), (std::map<std::string, std::optional<std::string>>{
                          {"pushed", std::nullopt},
                          {"dirty", "uncommitted changes"},
                          {"local", "commits on no remote branch"},
                          {"young", "changed 2 days ago"},
                          {"release-v1.2", "a release worktree"},
                          {"locked", "locked"},
                          {"envfile", "ignored files that are not rebuildable: .env"},
                      }));
    // Processes that work in one, or hold a file in it open, keep it; so does an open-file
    // listing that could not be made.
    cwds = {(project / ".claude/worktrees/pushed/node_modules").native()};
    EXPECT_EQ(kept()["pushed"], "a program works in it");
    // `pushedx` begins with the same letters but is another folder. A bare prefix comparison would
    // still say that a program works in `pushed`, and the open file would not become the reason.
    cwds = {(project / ".claude/worktrees/pushedx").native()};
    open = std::set<std::string>{(project / ".claude/worktrees/pushed/a.txt").native()};
    EXPECT_EQ(kept()["pushed"], "a program holds a file in it open");
    // The working folder is still `pushedx`, so the missing listing is what keeps `pushed` now.
    // Not knowing counts against removal.
    open.reset();
    EXPECT_EQ(kept()["pushed"], "open files could not be checked");
}

TEST_F(DiskTest, AStrayFolderIsNoWorktreeAndAProjectListedTwiceIsReportedOnce) {
    worktree_files();
    // Aged to 11 days like the removable worktree, so its recent creation cannot be the reason
    // that keeps it.
    age_tree(write(project / ".claude/worktrees/stray/f", "s").parent_path(), 11 * day);
    // The same project under a second key, through a link, sorts first.
    fs::create_symlink(project, tmp / "a-link");
    write(home / ".claude.json", R"({"projects":{")" + project.native() + R"(":{},")" +
                                     (tmp / "a-link").native() + R"(":{}}})");
    auto const found = kept();
    // The seven worktrees of the script and `stray`.
    EXPECT_EQ(found.size(), 8u);
    // The reason names the project by the key that was met first, as written in the file and not
    // resolved to `proj`.
    EXPECT_EQ(found.at("stray"), "not a worktree of " + (tmp / "a-link").native());
    EXPECT_EQ(found.at("pushed"), std::nullopt);
}

TEST_F(DiskTest, EachTargetsCleanableBytesAreWhatTheDryRunWouldFreeAndItChangesNothing) {
    agent_files();
    worktree_files();
    auto const all =
        targets({"agent:claude-code", "agent:codex", "cache:npm", "worktrees:claude-code"});
    auto usage = measure(all, around, std::nullopt);
    ASSERT_EQ(usage.targets.size(), 3u);  // no npm cache here
    // Every file's path, size and time, git's own folders too: git only looks.
    std::string const listing =
        "find '" + tmp.path().native() + "' -printf '%p %s %T@ %C@\\n' | sort";
    // The listings go elsewhere: a file made in the tree would change its folder's time.
    norvo_base::testing::TempDir listings;
    // The change time in the listing also moves when a mode is changed or a modification time is
    // set back, so an edit that was undone would still show. Access times are left out, since
    // reading may move them, and sorting removes the order in which `find` meets the entries.
    auto list = [&](char const* name) {
        EXPECT_EQ(shell(listing + " > '" + (listings / name).native() + "'"), 0);
        std::ifstream in(listings / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto const before = list("listing-before.txt");
    // Two empty listings would be equal, so a listing that found nothing must not pass as proof
    // that nothing changed.
    ASSERT_FALSE(before.empty());
    auto dry = clean::clean(all, around, {.older_than_days = {}, .dry_run = true});
    ASSERT_TRUE(dry);
    EXPECT_TRUE(dry->dry_run);
    // A clean answers with a row for every target asked for, here also for the absent npm cache
    // that `measure` leaves out.
    ASSERT_EQ(dry->targets.size(), 4u);
    std::map<std::string, std::uint64_t> cleanable;
    for (auto const& t : usage.targets) {
        cleanable[t.target] = t.cleanable_bytes;
    }
    for (auto const& row : dry->targets) {
        SCOPED_TRACE(row.target);
        // `operator[]` gives 0 for `cache:npm`, which has no usage row, and that is what its clean
        // row must hold.
        EXPECT_EQ(row.freed_bytes, cleanable[row.target]);
        EXPECT_EQ(row.skipped, 0u);
        EXPECT_FALSE(row.left);
    }
    EXPECT_EQ(dry->freed_bytes, usage.cleanable_bytes);
    EXPECT_GT(usage.cleanable_bytes, 0u);
    EXPECT_EQ(list("listing-after.txt"), before);
    // Not even the Trash folder is created by a dry run.
    EXPECT_FALSE(present(around.trash));

    // The rows: the claude-code items that exist, the link as item path with nothing in it.
    auto const& claude = usage.targets[0];
    EXPECT_EQ(claude.target, "agent:claude-code");
    EXPECT_EQ(claude.label, "Claude Code");
    std::map<std::string, norvo_tools::disk::DiskItem> items;
    for (auto const& i : claude.items) {
        items[fs::path(i.path).filename()] = i;
    }
    // `old.txt`, `sub/deep.txt` and `new.txt` make three; the fresh one is counted but is not
    // cleanable.
    EXPECT_EQ(items["debug"].files, 3u);
    EXPECT_EQ(items["debug"].cleanable_files, 2u);
    EXPECT_EQ(items["paste-cache"].files, 0u);
    // The 22 sessions and `notes.txt` make 23. Files outside the item's pattern count towards its
    // size, though they are not cleaned.
    EXPECT_EQ(items["projects"].files, 23u);
    EXPECT_EQ(items["projects"].cleanable_files, 2u);
    EXPECT_EQ(items["settings.json"].cleanable_files, 0u);
    EXPECT_EQ(items[".credentials.json"].files, 1u);
    EXPECT_EQ(items[".credentials.json"].cleanable_bytes, 0u);
    EXPECT_EQ(items["todos"].cleanable_files, 1u);  // the hard link; .git and mcp.json stay
    EXPECT_GT(items["todos"].bytes, 0u);
    // The file of two names is counted once, under statsig, where its second name is met.
    EXPECT_GE(items["statsig"].bytes, 9000u);
    auto const& wt = usage.targets[2];
    EXPECT_EQ(wt.target, "worktrees:claude-code");
    // The six kept worktrees are listed along with the removable one, so the usage shows their
    // space too.
    EXPECT_EQ(wt.items.size(), 7u);
    EXPECT_EQ(usage.bytes, usage.targets[0].bytes + usage.targets[1].bytes + wt.bytes);
}

TEST_F(DiskTest, ACleanRemovesExactlyThePickedFilesAndTheRemovableWorktree) {
    agent_files();
    worktree_files();
    auto const all = targets({"agent:claude-code", "agent:codex", "worktrees:claude-code"});
    // Measured before the clean, as the promise that the freed bytes are held to. Both calls get
    // the same targets and each of them exists, so row `i` is the same target in both results.
    auto usage = measure(all, around, std::nullopt);
    auto out = clean::clean(all, around, {});
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->dry_run);
    ASSERT_EQ(out->targets.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(out->targets[i].target);
        EXPECT_EQ(out->targets[i].skipped, 0u);
        EXPECT_EQ(out->targets[i].freed_bytes, usage.targets[i].cleanable_bytes);
    }
    auto c = home / ".claude";
    // Both names of the hard link are in this list; with one of them left, its space would not be
    // free and the byte counts above would not match.
    for (auto const& gone :
         {c / "debug/old.txt", c / "debug/sub/deep.txt", c / "shell-snapshots/s1",
          c / "projects/-p/s21.jsonl", c / "projects/-p/s20.jsonl", c / "file-history/f1",
          c / "statsig/h", c / "todos/h", home / ".codex/log/l",
          project / ".claude/worktrees/pushed"}) {
        EXPECT_FALSE(present(gone)) << gone;
    }
    // Each of these has its own reason to stay: too young, among the sessions kept, a name that
    // does not match or is protected, reached through a link only, or a worktree with a reason
    // against it.
    for (auto const& stays :
         {c / "debug/new.txt", c / "shell-snapshots/s2", c / "projects/-p/s19.jsonl",
          c / "projects/-p/notes.txt", c / "settings.json", c / ".credentials.json",
          c / "history.jsonl", c / "todos/.git/HEAD", c / "todos/mcp.json", tmp / "decoy-paste/old",
          home / ".codex/config.toml", project / ".claude/worktrees/dirty",
          project / ".claude/worktrees/local", project / ".claude/worktrees/young",
          project / ".claude/worktrees/release-v1.2", project / ".claude/worktrees/locked",
          project / ".claude/worktrees/envfile/.env", project / ".git"}) {
        EXPECT_TRUE(present(stays)) << stays;
    }
    // Session and history files went to the Trash; caches were deleted for good.
    auto trashed = around.trash / "files";
    EXPECT_TRUE(present(trashed / "s21.jsonl"));
    EXPECT_TRUE(present(trashed / "s20.jsonl"));
    EXPECT_TRUE(present(trashed / "f1"));
    // In the desktop Trash layout this partner file records where `f1` came from, which a restore
    // needs.
    EXPECT_TRUE(present(around.trash / "info/f1.trashinfo"));
    EXPECT_FALSE(present(trashed / "old.txt"));
    // The three are `s20`, `s21` and `f1`. A fourth would mean that a file meant to be deleted was
    // moved here instead.
    EXPECT_EQ(std::distance(fs::directory_iterator(trashed), fs::directory_iterator()), 3);
    // Git no longer knows the removed worktree.
    EXPECT_NE(shell("git -C '" + project.native() + "' worktree list | grep -q '/pushed '"), 0);
}

TEST_F(DiskTest, AFolderSwappedForALinkAfterTheWalkIsSkippedAndTheDecoyStays) {
    struct Case {
        std::string name;
        fs::path swapped;  // below ~/.claude/debug
    };

    // The link takes the place either of the file's parent folder or of the item's own path, so
    // the check before a removal has to cover every folder from the item down.
    for (auto const& c : std::vector<Case>{{"subfolder", "debug/sub"}, {"item path", "debug"}}) {
        SCOPED_TRACE(c.name);
        // Both rounds share one fixture. A `moved` folder left from the first would make the
        // second round's rename fail.
        fs::remove_all(home / ".claude");
        fs::remove_all(tmp / "decoy");
        fs::remove_all(tmp / "moved");
        age(write(home / ".claude/debug/sub/deep.txt", "deep"), 10 * day);
        // As old as the real file, so its age would not save it if a removal reached it.
        age(write(tmp / "decoy/sub/deep.txt", "decoy"), 10 * day);
        fs::copy(tmp / "decoy/sub/deep.txt", tmp / "decoy/deep.txt");
        bool swapped = false;
        hook = [&](fs::path const&) {
            if (!swapped) {
                swapped = true;
                fs::rename(home / ".claude" / c.swapped, tmp / "moved");
                // In both cases `debug/sub/deep.txt` leads to `decoy/sub/deep.txt` after the swap.
                // The path still names an existing old file, so a removal that simply used the
                // path would succeed on the decoy.
                fs::create_symlink(c.swapped == "debug" ? tmp / "decoy" : tmp / "decoy/sub",
                                   home / ".claude" / c.swapped);
            }
        };
        auto out = clean::clean(targets({"agent:claude-code"}), around, {});
        ASSERT_TRUE(out);
        // Without this, a clean that picked nothing would leave the decoy in place as well and
        // prove nothing about the swap.
        EXPECT_TRUE(swapped);
        EXPECT_EQ(out->targets[0].files, 0u);
        EXPECT_EQ(out->targets[0].skipped, 1u);
        EXPECT_TRUE(present(tmp / "decoy/sub/deep.txt"));
        EXPECT_TRUE(present(tmp / "moved"));
        // The function refers to variables of this round, so it is cleared before they go out of
        // scope.
        hook = nullptr;
    }
}

TEST_F(DiskTest, AFileThatChangedOrWasOpenedAfterTheWalkIsSkipped) {
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> change;
    };

    std::vector<Case> const cases = {
        {"touched", [](fs::path const& p) { age(p, 0); }},
        {"replaced",
         [](fs::path const& p) {
             // The old file lives on under another name, so the new one cannot reuse its inode.
             fs::rename(p, p.parent_path() / "kept");
             // Given the same 10 days as the file it replaces, so its age does not tell the two
             // apart.
             age(write(p, "other"), 10 * day);
         }},
        {"turned into a folder",
         [](fs::path const& p) {
             fs::remove(p);
             fs::create_directory(p);
         }},
        {"open", nullptr},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The last case puts a path into `open`; each round starts from a listing that worked and
        // is empty.
        open = std::set<std::string>{};
        fs::remove_all(home / ".claude");
        auto const path = write(home / ".claude/debug/f", "x");
        age(path, 10 * day);
        if (c.change) {
            hook = [&](fs::path const& p) { c.change(p); };
        } else {
            hook = nullptr;
            // No hook is needed here: the file is in the listing from the start, under its
            // resolved path. It still counts as skipped, not as a file that was never a candidate.
            open->insert(fs::canonical(path).native());
        }
        auto out = clean::clean(targets({"agent:claude-code"}), around, {});
        ASSERT_TRUE(out);
        EXPECT_EQ(out->targets[0].skipped, 1u);
        EXPECT_EQ(out->targets[0].files, 0u);
        // After a replacement or a change into a folder, this is the new entry. It must not be
        // removed in place of the file that was picked.
        EXPECT_TRUE(present(path));
    }
}

TEST_F(DiskTest, RunningProgramsAndUnlistableOpenFilesLeaveTargets) {
    age(write(home / ".npm/_cacache/x", "x"), 10 * day);

    struct Case {
        std::set<std::string> running;
        bool listable;
        std::optional<std::string> npm_left;
    };

    // A running program is reported ahead of a failed listing, as the last case shows. With both
    // programs running `npm` is named, although `node` sorts first in the set, so the choice does
    // not follow the set's order. `bash` is no program of this cache and leaves it cleanable.
    Case const cases[] = {
        {{"node"}, true, "node is running"}, {{"node", "npm"}, true, "npm is running"},
        {{"bash"}, true, std::nullopt},      {{}, false, "open files could not be checked"},
        {{"npm"}, false, "npm is running"},
    };
    for (auto const& c : cases) {
        clean::Context cx;
        cx.running = c.running;
        // Left unset, `open_files` stands for a listing that could not be made.
        if (c.listable) {
            cx.open_files = std::set<std::string>{};
        }
        // `clean_in` takes a ready context, so each case sets the running programs and open files
        // itself and does not go through the probes.
        auto out = clean::clean_in(targets({"cache:npm", "cache:playwright"}), around,
                                   {.older_than_days = {}, .dry_run = true}, cx);
        ASSERT_EQ(out.targets.size(), 2u);
        EXPECT_EQ(out.targets[0].left, c.npm_left);
        EXPECT_EQ(out.targets[0].files, c.npm_left ? 0u : 1u);
        // Playwright names no program and has no files here: a row of zeros.
        EXPECT_EQ(out.targets[1].left,
                  c.listable ? std::nullopt
                             : std::optional<std::string>("open files could not be checked"));
        EXPECT_EQ(out.targets[1].files, 0u);
    }
}

TEST_F(DiskTest, AHungGitIsCutOffAtItsLimitAndTheNextCleanIsNotBusy) {
    worktree_files();
    // `run` calls git as `-C folder command`, so `$2` is the folder and `$3` the command. Just
    // `status` in `pushed` hangs; everything else goes to the real git. The `sleep` is a child of
    // the shell, so cutting it off takes the whole process group.
    auto fake = write(tmp / "bin/git",
                      "#!/bin/sh\n"
                      "case \"$2:$3\" in */pushed:status) sleep 60 ;; esac\n"
                      "exec /usr/bin/git \"$@\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    // The first candidate does not exist, so the search has to go on to the second.
    around.git_candidates = {tmp / "bin/none", fake};
    // Long enough for the git that does answer on a busy machine.
    around.git_limit = std::chrono::milliseconds{1500};
    auto usage = measure(targets({"worktrees:claude-code"}), around, std::nullopt);
    ASSERT_EQ(usage.targets.size(), 1u);
    std::map<std::string, std::uint64_t> cleanable;
    for (auto const& i : usage.targets[0].items) {
        cleanable[fs::path(i.path).filename()] = i.cleanable_files;
    }
    EXPECT_EQ(cleanable["pushed"], 0u);
    EXPECT_EQ(usage.cleanable_bytes, 0u);
    // `kept` takes its limit from `around` too, so this call is also cut off after 1.5 seconds. A
    // git that gives no answer in time is a reason to keep the worktree.
    EXPECT_EQ(kept(fake)["pushed"], "git could not read it");
    auto first = clean::clean(targets({"worktrees:claude-code"}), around, {});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->targets[0].files, 0u);
    // The worktree was kept by the rules and never picked, so it is not counted as skipped either.
    EXPECT_EQ(first->targets[0].skipped, 0u);
    EXPECT_TRUE(present(project / ".claude/worktrees/pushed"));
    // With no targets there is nothing to remove; success shows that the first clean gave up its
    // claim when it ended.
    auto second = clean::clean(targets({}), around, {});
    EXPECT_TRUE(second);
}

TEST_F(DiskTest, MissingPathsGiveNoRowsAndARepeatedTargetCountsHardLinksOnce) {
    auto empty = measure(targets({"agent:claude-code", "worktrees:claude-code", "cache:go"}),
                         around, std::nullopt);
    EXPECT_TRUE(empty.targets.empty());
    EXPECT_EQ(empty.bytes, 0u);

    fs::create_directories(home / "go/pkg/mod");
    age(write(home / ".npm/_cacache/a", std::string(6000, 'a')), 10 * day);
    fs::create_hard_link(home / ".npm/_cacache/a", home / ".npm/_cacache/b");
    auto twice = measure(targets({"cache:npm", "cache:go", "cache:npm"}), around, std::nullopt);
    // A repeated name gets a row of its own, in the order asked.
    ASSERT_EQ(twice.targets.size(), 3u);
    EXPECT_EQ(twice.targets[0].items[0].files, 2u);
    EXPECT_GT(twice.targets[0].bytes, 0u);
    // Both names of the file lie inside the target, so cleaning it frees everything that was
    // counted.
    EXPECT_EQ(twice.targets[0].cleanable_bytes, twice.targets[0].bytes);
    // An existing empty folder is a row of zeros.
    EXPECT_EQ(twice.targets[1].items.size(), 1u);
    EXPECT_EQ(twice.targets[1].bytes, 0u);
    EXPECT_EQ(twice.targets[2].items[0].files, 2u);
    // The repeat sees both names again but adds no bytes, because the file was already counted in
    // the first row. What has been counted is remembered across the whole call, not per target,
    // and so the total equals that first row.
    EXPECT_EQ(twice.targets[2].bytes, 0u);
    EXPECT_EQ(twice.bytes, twice.targets[0].bytes);
}

// Runs `body` on this thread in a mount namespace of its own, whose mounts reach no other
// process, and comes back to the first one after it.
template <class Body>
void in_private_mounts(Body&& body) {
    // Keeps the first namespace reachable: `setns` below needs this descriptor to return to it.
    norvo_platform::UniqueFd first{::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)};
    ASSERT_TRUE(first);
    // Moves the calling thread alone. Work handed to the pool would still see the first
    // namespace's mounts, so `body` has to do its measuring and cleaning on this thread.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // The new namespace starts as a copy whose mounts may still pass changes on to the first one.
    // Making the whole tree private stops that, and it has to happen before `body` mounts
    // anything.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    // A failed ASSERT inside `body` returns from `body` alone, so the thread still goes back
    // below.
    body();
    EXPECT_EQ(::setns(first.get(), CLONE_NEWNS), 0) << std::strerror(errno);
}

// A folder of the person's bound inside a cache is another mount of the same file system: the
// walk does not enter it, and a clean neither counts nor removes what it holds; a folder made a
// mount point after the walk is not passed through either.
TEST_F(DiskTest, ABindMountInsideACacheIsNeitherCountedNorCleaned) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "binding a folder needs root";
    }
    auto const documents = tmp / "Documents/bound";
    auto const uv = home / ".cache/uv";
    age(write(documents / "b1.txt", std::string(7000, 'b')), 90 * day);
    age(write(uv / "plain.txt", std::string(3000, 'p')), 90 * day);
    age(write(uv / "later/l.txt", std::string(3000, 'l')), 90 * day);
    // A bind needs an existing folder to mount on.
    fs::create_directories(uv / "bound");
    in_private_mounts([&] {
        ASSERT_EQ(::mount(documents.c_str(), (uv / "bound").c_str(), nullptr, MS_BIND, nullptr), 0);
        auto usage = measure(targets({"cache:uv"}), around, std::nullopt);
        ASSERT_EQ(usage.targets.size(), 1u);
        EXPECT_EQ(usage.targets[0].items[0].files, 2u);  // plain.txt and later/l.txt
        EXPECT_EQ(usage.targets[0].items[0].cleanable_files, 2u);
        // Between the walk and the removals `later` becomes a mount point of its own.
        hook = [&](fs::path const& p) {
            // Binding `later` onto itself leaves the same file with the same device and inode
            // numbers at the same path. The mount is all that differs, so a comparison of those
            // numbers would notice nothing.
            if (p.filename() == "l.txt") {
                ASSERT_EQ(::mount((uv / "later").c_str(), (uv / "later").c_str(), nullptr, MS_BIND,
                                  nullptr),
                          0);
            }
        };
        auto out = clean::clean(targets({"cache:uv"}), around, {});
        ASSERT_TRUE(out);
        ASSERT_EQ(out->targets.size(), 1u);
        // `plain.txt` is removed and `l.txt` is skipped; `b1.txt` appears in neither count, as the
        // walk did not reach it.
        EXPECT_EQ(out->targets[0].files, 1u);
        EXPECT_EQ(out->targets[0].skipped, 1u);
        EXPECT_FALSE(present(uv / "plain.txt"));
        EXPECT_TRUE(present(uv / "later/l.txt"));
        EXPECT_TRUE(present(uv / "bound/b1.txt"));
        ::umount2((uv / "later").c_str(), MNT_DETACH);
        ::umount2((uv / "bound").c_str(), MNT_DETACH);
    });
    // Checked again through the folder's own path, after the return to the first namespace.
    EXPECT_TRUE(present(documents / "b1.txt"));
}

// The Go tool keeps every extracted module in a read-only folder: the clean makes such a
// folder of the owner's writable and frees what the dry run promised. Root ignores folder
// modes, so this thread sets aside its rights to do so first.
TEST_F(DiskTest, ReadOnlyModuleFoldersAreFreedAsTheDryRunSaid) {
    auto const module = home / "go/pkg/mod/example.com/m@v1";
    age(write(module / "go.mod", std::string(5000, 'm')), 60 * day);
    // Done after `go.mod` is written, as the folder now refuses new entries even to its owner.
    // Removing an entry needs the same write permission on the folder, so the clean has to change
    // the mode first.
    fs::permissions(module, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec);
    auto const go = targets({"cache:go"});
    auto dry = clean::clean(go, around, {.older_than_days = {}, .dry_run = true});
    ASSERT_TRUE(dry);
    // Declared outside the lambda so that the result outlives the stretch without the override
    // rights.
    std::optional<DiskCleanOut> real;
    testing::without_override([&] { real = *clean::clean(go, around, {}); });
    ASSERT_TRUE(real);
    ASSERT_EQ(dry->targets.size(), 1u);
    ASSERT_EQ(real->targets.size(), 1u);
    EXPECT_EQ(dry->targets[0].files, 1u);
    EXPECT_EQ(real->targets[0].files, dry->targets[0].files);
    EXPECT_EQ(real->targets[0].skipped, 0u);
    EXPECT_EQ(real->targets[0].freed_bytes, dry->targets[0].freed_bytes);
    EXPECT_GT(real->freed_bytes, 0u);
    EXPECT_FALSE(present(module / "go.mod"));
}

// A file of a cache with another name outside it frees nothing when the cache's name goes: it
// is neither promised nor reported as freed, and the other name keeps the data.
TEST_F(DiskTest, AHardLinkWhoseOtherNameIsOutsideFreesNothing) {
    auto const outside = write(tmp / "Documents/hard.txt", std::string(8000, 'h'));
    age(outside, 90 * day);
    fs::create_directories(home / ".cache/uv");
    fs::create_hard_link(outside, home / ".cache/uv/hard-in-cache");
    auto usage = measure(targets({"cache:uv"}), around, std::nullopt);
    ASSERT_EQ(usage.targets.size(), 1u);
    EXPECT_EQ(usage.targets[0].cleanable_bytes, 0u);
    auto out = clean::clean(targets({"cache:uv"}), around, {});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->targets.size(), 1u);
    // The name in the cache is old enough and is removed, so it counts as a file even though its
    // bytes do not count as freed.
    EXPECT_EQ(out->targets[0].files, 1u);
    EXPECT_EQ(out->targets[0].freed_bytes, 0u);
    EXPECT_FALSE(present(home / ".cache/uv/hard-in-cache"));
    EXPECT_TRUE(present(outside));
}

TEST_F(DiskTest, AWorktreeGitRefusesToRemoveIsSkipped) {
    worktree_files();
    // The removal is called as `-C folder worktree remove`, which makes `remove` the fourth
    // argument. That step fails at once, while the checks before it get real answers.
    auto fake = write(tmp / "bin/git",
                      "#!/bin/sh\n"
                      "[ \"$4\" = remove ] && exit 1\n"
                      "exec /usr/bin/git \"$@\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    around.git_candidates = {fake};
    auto out = clean::clean(targets({"worktrees:claude-code"}), around, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->targets[0].files, 0u);
    EXPECT_EQ(out->targets[0].freed_bytes, 0u);
    // Unlike the worktree with the hung git, this one passed the rules and was picked, so the
    // failed removal is reported as skipped.
    EXPECT_EQ(out->targets[0].skipped, 1u);
    EXPECT_TRUE(present(project / ".claude/worktrees/pushed"));
}

TEST_F(DiskTest, GitThatIsNowhereKeepsEveryWorktree) {
    worktree_files();
    around.git_candidates = {tmp / "bin/none"};
    auto usage = measure(targets({"worktrees:claude-code"}), around, std::nullopt);
    ASSERT_EQ(usage.targets.size(), 1u);
    // The sizes come from walking the folders and need no git, so all seven are still listed.
    // Without git's answers none of them counts as cleanable.
    EXPECT_EQ(usage.targets[0].items.size(), 7u);
    EXPECT_EQ(usage.cleanable_bytes, 0u);
    EXPECT_GT(usage.bytes, 0u);
}

TEST_F(DiskTest, ASecondCleanWhileOneRunsIsBusyAndTheFirstCompletes) {
    age(write(home / ".claude/debug/f", "x"), 10 * day);
    std::optional<std::expected<DiskCleanOut, norvo_tools::ToolError>> second;
    // The hook runs in the middle of the first clean, and the join keeps that clean there until
    // the second call has returned, so the two surely overlap. The second must refuse and not
    // wait: waiting for the first would hang both.
    hook = [&](fs::path const&) {
        std::thread other([&] { second = clean::clean(targets({}), around, {}); });
        other.join();
    };
    auto first = clean::clean(targets({"agent:claude-code"}), around, {});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->targets[0].files, 1u);
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    // The refusal comes even though the second call names no targets at all.
    EXPECT_EQ(second->error(), (norvo_tools::ToolError{norvo_tools::ErrorCode::busy,
                                                       "a disk clean is already running here"}));
}

TEST_F(DiskTest, TheArmsRefuseAnUnknownTargetBeforeWalkingAnything) {
    age(write(home / ".codex/log/l", "l"), 10 * day);
    int removals = 0;
    hook = [&](fs::path const&) { ++removals; };
    for (bool usage : {true, false}) {
        net::io_context io;
        std::optional<norvo_tools::ToolError> error;
        // A failed ASSERT leaves just this lambda; `error` then stays empty, and the check after
        // the branches ends the test.
        auto expect_refusal = [&](auto r) {
            ASSERT_TRUE(r);
            ASSERT_FALSE(*r);
            error = r->error();
        };
        if (usage) {
            // The valid name comes first, so an arm that began work before checking the whole list
            // would reach the codex folder.
            auto f = net::co_spawn(io,
                                   disk_usage_in(pool.get_executor(), around,
                                                 DiskUsage{{{"agent:codex", "Agent:codex"}}, {}}),
                                   net::use_future);
            // The refusal is made without the pool, and this returns as soon as the coroutine has
            // handed it over.
            io.run();
            expect_refusal(f.get());
        } else {
            auto f =
                net::co_spawn(io,
                              disk_clean_in(pool.get_executor(), around,
                                            DiskClean{{{"agent:codex", "Agent:codex"}}, {}, false}),
                              net::use_future);
            io.run();
            expect_refusal(f.get());
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, norvo_tools::ToolError::bad_args(
                              "unknown target `Agent:codex`: use agent:<id>, cache:<id> or "
                              "worktrees:<id>"));
    }
    // Covers both arms: no file came up for removal and the open files were not asked for, so the
    // refusal came before the work.
    EXPECT_EQ(removals, 0);
    EXPECT_EQ(open_listings, 0);
    EXPECT_TRUE(present(home / ".codex/log/l"));

    // Through the arm, a known target is cleaned on the pool.
    auto out = run_arm(
        disk_clean_in(pool.get_executor(), around, DiskClean{{{"agent:codex"}}, {}, false}));
    EXPECT_EQ(out.targets[0].files, 1u);
    EXPECT_FALSE(present(home / ".codex/log/l"));
    // The list is present but empty, so nothing is measured; a missing list would stand for every
    // known target.
    auto none = run_arm(disk_usage_in(pool.get_executor(), around, DiskUsage{{{}}, {}}));
    EXPECT_TRUE(none.targets.empty());
    EXPECT_EQ(none.bytes, 0u);
    EXPECT_FALSE(none.truncated);
}

}  // namespace
}  // namespace norvo_machine::tools::disk
