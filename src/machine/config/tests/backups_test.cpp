/*
 * Tests backup creation, pruning, migration and rollback of machine.json against real files in
 * temporary folders. Most cases compare file bytes or whole folder snapshots from before and after
 * a call, so an unexpected write shows up as well as a wrong result. Two sweeps repeat an
 * operation with a fault placed one step later each time, until a run finishes without meeting it.
 * The rollback cases share a fixture that holds a current file and one legacy backup.
 */
#include "machine/config/backups.hpp"

#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "support/fault_plan.hpp"

namespace norvo_machine::config {
namespace {

using norvo_base::testing::TempDir;
using testing::FaultPlan;

// It has no `schema_version`, so it loads as ConfigOrigin::legacy. Its `never` differs from the
// default restart policy, which lets a test see that the setting survived migration.
constexpr char legacy_text[] = R"({"server":"wss://h/ws/machine","daemon":{"restart":"never"}})";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an error of its own.
std::string read(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file in the folder with its bytes, the lock file left out.
std::map<std::string, std::string> snapshot(std::filesystem::path const& dir) {
    std::map<std::string, std::string> out;
    for (auto const& e : std::filesystem::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        // The lock file may appear during an operation that otherwise changes nothing, and would
        // make the before and after snapshots differ.
        if (name != "machine.json.lock") {
            out[name] = read(e.path());
        }
    }
    return out;
}

// Padding to 19 digits makes name order equal number order: without it "10" would sort before "9".
// A lower `n` therefore stands for an older backup.
std::string backup_name(int n) { return fmt::format("machine.json.bak.{:019}.1", n); }

std::vector<std::string> backups_in(std::filesystem::path const& dir) {
    std::vector<std::string> out;
    for (auto const& [name, bytes] : snapshot(dir)) {
        if (name.starts_with("machine.json.bak.")) {
            out.push_back(name);
        }
    }
    return out;
}

// Spared files do not count towards the ten. With 12 and 11 spared, ten others remain and nothing
// goes; with only 12 spared, eleven remain and the oldest, number 1, is removed.
TEST(Prune, KeepsTheNewestTenBesidesTheSpared) {
    TempDir dir;
    for (int i = 1; i <= 12; ++i) {
        dir.write(backup_name(i), "x");
    }
    // The name continues with "backup" where a backup's name has "bak.", so pruning has to leave
    // it alone.
    dir.write("machine.json.backup", "not one");
    std::vector<std::filesystem::path> spare{dir / backup_name(12), dir / backup_name(11)};
    auto pruned = prune_backups(dir.path(), spare);
    ASSERT_TRUE(pruned) << pruned.error().message();
    EXPECT_EQ(*pruned, 0u);
    spare.pop_back();
    pruned = prune_backups(dir.path(), spare);
    ASSERT_TRUE(pruned);
    EXPECT_EQ(*pruned, 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / backup_name(1)));
    EXPECT_TRUE(std::filesystem::exists(dir / backup_name(2)));
    EXPECT_TRUE(std::filesystem::exists(dir / "machine.json.backup"));
}

TEST(CreateBackup, CopiesTheExactBytesPrivately) {
    TempDir dir;
    dir.write("machine.json", legacy_text);
    auto b = create_backup(dir.path());
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(read(*b), legacy_text);
    EXPECT_TRUE(b->filename().string().starts_with("machine.json.bak."));
    // The name ends with the process id of its maker, here the test process itself.
    EXPECT_TRUE(b->filename().string().ends_with("." + std::to_string(::getpid())));

    struct stat st {};

    ASSERT_EQ(::stat(b->c_str(), &st), 0);
    // Only the owner may read or write the copy.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // With no machine.json there is nothing to copy, and that is a failure, not an empty backup.
    std::filesystem::remove(dir / "machine.json");
    EXPECT_FALSE(create_backup(dir.path()));
}

// Migration adds its own backup to the eleven, which makes twelve. The new one counts among the
// ten that are kept, so the two oldest, 1 and 2, are removed.
TEST(Migrate, LegacyFileWithElevenBackupsPrunesTwo) {
    TempDir dir;
    dir.write("machine.json", legacy_text);
    for (int i = 1; i <= 11; ++i) {
        dir.write(backup_name(i), "old");
    }
    auto r = migrate(dir.path());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->changed);
    EXPECT_EQ(r->origin, ConfigOrigin::legacy);
    EXPECT_EQ(r->pruned, 2u);
    EXPECT_FALSE(r->warning);
    ASSERT_TRUE(r->backup);
    // The backup holds the bytes from before the migration, not the rewritten form.
    EXPECT_EQ(read(*r->backup), legacy_text);
    EXPECT_TRUE(read(dir / "machine.json").starts_with("{\n  \"schema_version\": 1,"));
    auto left = backups_in(dir.path());
    EXPECT_EQ(left.size(), 10u);
    EXPECT_EQ(std::count(left.begin(), left.end(), backup_name(1)), 0);
    EXPECT_EQ(std::count(left.begin(), left.end(), backup_name(2)), 0);
    // Loading the file again shows that the result parses as the current form and still carries
    // the legacy file's setting.
    auto again = load_with_metadata(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->origin, ConfigOrigin::current);
    EXPECT_EQ(again->config.daemon.restart, RestartPolicy::never);
}

// Two cases run in the same folder: first no file at all, then a file that already has its
// `schema_version`. Neither counts as a change, and the second must leave every byte in place.
TEST(Migrate, CurrentOrMissingFileIsLeftAlone) {
    TempDir dir;
    auto r = migrate(dir.path());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->changed);
    EXPECT_EQ(r->origin, ConfigOrigin::default_);
    dir.write("machine.json", R"({"schema_version":1})");
    auto before = snapshot(dir.path());
    r = migrate(dir.path());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->changed);
    EXPECT_EQ(r->origin, ConfigOrigin::current);
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(Migrate, AFaultAtEachStepLosesNothing) {
    // The loop has no upper bound of its own. It ends when `n` passes the last step, because the
    // plan then never fires, so steps added to the operation are covered without changing the
    // test.
    for (int n = 0;; ++n) {
        TempDir dir;
        dir.write("machine.json", legacy_text);
        // Ten old backups and the new one make eleven, so a run without a fault prunes exactly
        // one. This gives the sweep a prune step to fail.
        for (int i = 1; i <= 10; ++i) {
            dir.write(backup_name(i), "old");
        }
        FaultPlan plan(n);
        auto r = migrate(dir.path(), plan);
        // A run that met no fault has to succeed completely; otherwise the sweep would end on an
        // unexplained error.
        if (!plan.fired()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->pruned, 1u);
            break;
        }
        auto const step = *plan.fired();
        SCOPED_TRACE(fmt::format("step {} ({}) failed", n, to_string(step)));
        auto now = snapshot(dir.path());
        // No temporary file is ever left, and machine.json is the old or the new file whole.
        for (auto const& [name, bytes] : now) {
            EXPECT_FALSE(name.ends_with(".tmp")) << name;
        }
        // `at` throws when machine.json is missing, so a fault that lost the file fails the test
        // here.
        auto const& text = now.at("machine.json");
        bool old_file = text == legacy_text;
        bool new_file = text.starts_with("{\n  \"schema_version\": 1,");
        EXPECT_TRUE(old_file || new_file) << text;
        if (r) {
            // Only the prune may fail after the commit, and then only as a warning.
            EXPECT_TRUE(new_file);
            EXPECT_TRUE(r->warning);
            EXPECT_TRUE(r->warning->starts_with(
                "migration committed, but backup retention cleanup failed: "));
            EXPECT_EQ(r->pruned, 0u);
        } else if (new_file) {
            // The new file is in place although the call failed, which leaves the folder flush
            // after the rename as the failed step. The message must not say that the migration was
            // not committed.
            EXPECT_EQ(step, Step::flush_folder);
            EXPECT_EQ(r.error().find("not committed"), std::string::npos) << r.error();
        } else if (old_file) {
            // Whenever the file is still old, its bytes are also kept in a backup or nothing
            // was backed up at all.
            EXPECT_TRUE(r.error().find("migration backup could not be created") !=
                            std::string::npos ||
                        r.error().find("migration was not committed; backup preserved at") !=
                            std::string::npos)
                << r.error();
        }
    }
}

// Starts each case with a current file named "now" and backup 5 holding the legacy text, so the
// two contents can be told apart by their bytes.
class RollbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.write("machine.json", "{\"schema_version\":1,\"name\":\"now\"}\n");
        dir_.write(backup_name(5), legacy_text);
    }

    TempDir dir_;
};

// The source is given as a bare file name, which is looked up in the configuration folder. The
// result reports canonical paths, so the expected values are made canonical too, in case the
// temporary folder is reached through a link.
TEST_F(RollbackTest, PutsTheBackupsBytesBackAfterASafetyBackup) {
    auto r = rollback(dir_.path(), backup_name(5));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->changed);
    EXPECT_EQ(read(dir_ / "machine.json"), legacy_text);
    ASSERT_TRUE(r->safety_backup);
    EXPECT_EQ(read(*r->safety_backup), "{\"schema_version\":1,\"name\":\"now\"}\n");
    EXPECT_EQ(r->source, std::filesystem::canonical(dir_ / backup_name(5)));
    EXPECT_EQ(r->target, std::filesystem::canonical(dir_.path()) / "machine.json");
}

// This source is a full path, unlike the bare name above. When the bytes already match, no safety
// backup may be made, since the snapshot has to stay the same.
TEST_F(RollbackTest, SameBytesChangeNothing) {
    dir_.write("machine.json", legacy_text);
    auto before = snapshot(dir_.path());
    auto r = rollback(dir_.path(), dir_ / backup_name(5));
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->changed);
    EXPECT_FALSE(r->safety_backup);
    EXPECT_EQ(snapshot(dir_.path()), before);
}

// There are no current bytes to protect, so the rollback goes ahead and the missing safety backup
// is not an error.
TEST_F(RollbackTest, WithoutAFileMakesNoSafetyBackup) {
    std::filesystem::remove(dir_ / "machine.json");
    auto r = rollback(dir_.path(), backup_name(5));
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->changed);
    EXPECT_FALSE(r->safety_backup);
    EXPECT_EQ(read(dir_ / "machine.json"), legacy_text);
}

// Each row breaks a different rule: a backup in another folder, a symbolic link, a name outside
// the pattern, a name that does not exist, and a backup whose content is not a valid
// configuration. Each has to leave the folder unchanged.
TEST_F(RollbackTest, RefusesSourcesThatAreNotBackupsHere) {
    TempDir other;
    other.write(backup_name(1), legacy_text);
    dir_.write("notes.json", legacy_text);
    dir_.write(backup_name(6), "{\"daemon\":5}");
    // The link points to a good backup and its name fits the pattern, so it can only be refused
    // for being a link.
    std::filesystem::create_symlink(dir_ / backup_name(5), dir_ / "machine.json.bak.link");
    auto const folder = std::filesystem::canonical(dir_.path()).string();

    struct Row {
        std::filesystem::path source;
        std::string error;
    };

    for (auto const& row : std::vector<Row>{
             {other / backup_name(1),
              (std::filesystem::canonical(other.path()) / backup_name(1)).string() +
                  ": rollback source must be directly inside " + folder},
             {"machine.json.bak.link",
              folder + "/machine.json.bak.link: rollback source must be a regular file"},
             {"notes.json", folder + "/notes.json: rollback source must match machine.json.bak.*"},
             {"machine.json.bak.nosuch", folder + "/machine.json.bak.nosuch: no such backup; " +
                                             folder + " holds " + backup_name(6) + ", " +
                                             backup_name(5)},
             {backup_name(6), folder + "/" + backup_name(6) +
                                  ": daemon: invalid type: integer `5`, expected struct "
                                  "DaemonPolicy"},
         }) {
        SCOPED_TRACE(row.source.string());
        auto before = snapshot(dir_.path());
        auto r = rollback(dir_.path(), row.source);
        ASSERT_FALSE(r);
        // The whole text is compared. For the missing name it also fixes the list of available
        // backups: 6 before 5, without the link.
        EXPECT_EQ(r.error(), row.error);
        EXPECT_EQ(snapshot(dir_.path()), before);
    }
}

TEST_F(RollbackTest, AFaultAtEachStepLosesNothing) {
    // The fixture's file only supplies the text. Each round works in a new folder, so what one
    // fault leaves behind cannot affect the next.
    auto const current = read(dir_ / "machine.json");
    for (int n = 0;; ++n) {
        TempDir dir;
        dir.write("machine.json", current);
        dir.write(backup_name(5), legacy_text);
        FaultPlan plan(n);
        auto r = rollback(dir.path(), backup_name(5), plan);
        if (!plan.fired()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(r->changed);
            break;
        }
        SCOPED_TRACE(fmt::format("step {} ({}) failed", n, to_string(*plan.fired())));
        auto now = snapshot(dir.path());
        for (auto const& [name, bytes] : now) {
            EXPECT_FALSE(name.ends_with(".tmp")) << name;
        }
        auto const& text = now.at("machine.json");
        // A partly written or empty file would match neither text.
        EXPECT_TRUE(text == current || text == legacy_text) << text;
        // The source backup has to survive every fault, so the rollback can be tried again.
        EXPECT_EQ(now.at(backup_name(5)), legacy_text);
        if (text == legacy_text && !r) {
            // Only the folder flush after the rename fails this late, and it must not claim
            // that nothing was committed.
            EXPECT_EQ(*plan.fired(), Step::flush_folder);
            EXPECT_EQ(r.error().find("not committed"), std::string::npos) << r.error();
            continue;
        }
        if (!r && r.error().find("safety backup preserved at") != std::string::npos) {
            // The replaced bytes are kept in the safety backup.
            auto values = std::count_if(now.begin(), now.end(),
                                        [&](auto const& kv) { return kv.second == current; });
            // machine.json still holds the current bytes at this point, which accounts for one
            // match. The second has to be the safety backup that the error message names.
            EXPECT_GE(values, 2);
        }
    }
}

// A plain read of a FIFO waits for a writer that never comes: each operation that reads
// machine.json refuses one in its place at once, with the loader's sentence, and writes nothing.
TEST(Backups, AFifoInPlaceOfMachineJsonIsRefusedNotWaitedOn) {
    using Path = std::filesystem::path;

    struct Row {
        std::string name;
        // Returns the error text, which hides that create_backup reports an error object while the
        // other two report a plain string.
        std::function<std::string(Path const&)> run;
        bool canonical;  // rollback names the file in the folder's canonical path
    };

    std::vector<Row> const rows{
        {"backup", [](Path const& d) { return create_backup(d).error().text; }, false},
        {"migrate", [](Path const& d) { return migrate(d).error(); }, false},
        {"rollback", [](Path const& d) { return rollback(d, backup_name(5)).error(); }, true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // Rollback needs a valid source here, so that its refusal comes from the FIFO and not from
        // a missing backup.
        dir.write(backup_name(5), legacy_text);
        auto const file = dir / "machine.json";
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        // Only names are compared, because snapshot() would open the FIFO to read it and would
        // itself wait for a writer.
        auto const before = norvo_base::testing::names_in(dir.path());
        auto const folder = row.canonical ? std::filesystem::canonical(dir.path()) : dir.path();
        EXPECT_EQ(row.run(dir.path()),
                  (folder / "machine.json").string() + ": is not a regular file");
        auto after = norvo_base::testing::names_in(dir.path());
        // The operation may have created its lock file before it refused, and that does not count
        // as a change.
        std::erase(after, "machine.json.lock");
        EXPECT_EQ(after, before);
        EXPECT_EQ(read(dir / backup_name(5)), legacy_text);
    }
}

}  // namespace
}  // namespace norvo_machine::config
