/*
 * Checks the configuration lock, the file replacement and the repair of machine.json against real
 * files in temporary folders. Faults go in through the Faults interface: FaultPlan picks a step by
 * its position in the run, FailOne by its kind, and both hand back the errno the step should fail
 * with. A second process is needed to contend for the lock, so LockHolder forks one and talks to
 * it through pipes. The failure cases compare the error text word for word and then look at what
 * is left on disk, so a change of wording in the code under test has to be made here too.
 */
#include "machine/config/transaction.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include "base/assert.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "json/parse.hpp"
#include "support/fault_plan.hpp"

namespace norvo_machine::config {
namespace {

using norvo_base::testing::names_in;
using norvo_base::testing::TempDir;
using testing::FaultPlan;

// Reads the file whole and in binary, so comparisons are byte for byte. A file that cannot be
// opened reads as an empty string, not as an error.
std::string read(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A child process that holds the configuration lock of a folder until it is let go.
class LockHolder {
public:
    // Starts the helper with its stdin and stdout joined to two pipes, then blocks until it has
    // written something or exited. When the constructor returns, said() already tells whether the
    // lock was taken, so a test needs no sleep.
    explicit LockHolder(std::filesystem::path const& folder) {
        int to_child[2];
        int from_child[2];
        NORVO_ASSERT(::pipe(to_child) == 0 && ::pipe(from_child) == 0);
        pid_ = ::fork();
        NORVO_ASSERT(pid_ >= 0);
        // The child closes its copy of to_child's write end; otherwise it would keep its own stdin
        // open and never see end of file there. `_exit(127)` is reached only when execl fails, and
        // it skips the exit handlers and buffered output copied from the test process.
        if (pid_ == 0) {
            ::dup2(to_child[0], STDIN_FILENO);
            ::dup2(from_child[1], STDOUT_FILENO);
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::execl(NORVO_CONFIG_LOCK_HELPER, NORVO_CONFIG_LOCK_HELPER, folder.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        // Nothing is ever written to this end. It is kept open for the holder's lifetime, and
        // closing it is the signal to let go.
        release_ = to_child[1];
        char buf[64] = {};
        // At most 63 bytes are taken. If the helper could not be started, its end of the pipe
        // closes and read returns 0, so said_ is empty and the test fails on the text instead of
        // hanging.
        auto n = ::read(from_child[0], buf, sizeof buf - 1);
        ::close(from_child[0]);
        said_ = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }

    // The order matters: closing gives the child end of file on stdin, and waiting first would
    // block with that pipe still open. waitpid also reaps the child, whose exit status is not
    // looked at.
    ~LockHolder() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

    pid_t pid() const { return pid_; }

    std::string const& said() const { return said_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    std::string said_;
};

// The holder is declared after the folder, so it is destroyed first and the child has ended before
// the folder goes away. exec keeps the pid that fork returned, which is why holder.pid() is the
// pid expected in the message.
TEST(ConfigLock, SecondProcessHoldingItMakesATransactionFailAfterTheWait) {
    TempDir dir;
    LockHolder holder(dir.path());
    ASSERT_EQ(holder.said(), "held\n");
    auto lock = acquire_config_lock(dir.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, IoErrorKind::would_block);
    EXPECT_EQ(lock.error().message(),
              "configuration transaction is already owned: another process owns " +
                  (dir / "machine.json.lock").string() + " (config pid " +
                  std::to_string(holder.pid()) + ")");
}

// Neither `a` nor `a/cfg` exists beforehand, so taking the lock has to create both. The inner
// scope destroys the lock, and the last line takes it a second time to show that it was released.
TEST(ConfigLock, IsTakenAgainOnceReleasedAndCreatesAPrivateFolder) {
    TempDir dir;
    auto const folder = dir / "a" / "cfg";
    {
        auto lock = acquire_config_lock(folder);
        ASSERT_TRUE(lock) << lock.error().message();

        struct stat st {};

        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        // The mask drops the file type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((folder / "machine.json.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_NE(read(folder / "machine.json.lock").find("\"config\""), std::string::npos);
    }
    EXPECT_TRUE(acquire_config_lock(folder));
}

// What stands in the lock's place is named, with what mends it, not in the system's words.
TEST(ConfigLock, ALinkAFifoOrAFolderInPlaceOfTheLockFileIsRefusedAndNamed) {
    struct Case {
        std::string name;
        // A plain function pointer, so the lambdas below cannot capture anything and must work
        // from the lock's path alone.
        void (*make)(std::filesystem::path const& lock);
        std::string what;
    };

    std::vector<Case> const cases = {
        {"link",
         [](std::filesystem::path const& lock) {
             std::filesystem::create_symlink(lock.parent_path() / "elsewhere", lock);
         },
         "is a symbolic link"},
        {"fifo", [](std::filesystem::path const& lock) { ::mkfifo(lock.c_str(), 0600); },
         "is not a regular file"},
        {"folder",
         [](std::filesystem::path const& lock) { std::filesystem::create_directory(lock); },
         "is a folder"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The link's target exists, so the link case is refused for being a link and not for
        // dangling.
        dir.write("elsewhere", "");
        auto const path = dir / "machine.json.lock";
        c.make(path);
        auto lock = acquire_config_lock(dir.path());
        ASSERT_FALSE(lock);
        // `other`, not `would_block`: such a failure is returned at once, without polling until
        // the deadline.
        EXPECT_EQ(lock.error().kind, IoErrorKind::other);
        EXPECT_EQ(lock.error().message(),
                  path.string() + " " + c.what +
                      ", where the configuration lock belongs; remove it and run the command "
                      "again");
    }
}

// Runs a write with its n-th step failed, for each n until one runs whole: after each failure
// the target holds the old bytes and no temporary file is left.
template <class Write>
void fail_each_step(TempDir& dir, std::string const& name, Write write) {
    dir.write(name, "old");
    // The number of steps is not written down here. If a write has six, say, runs 0 to 5 each fail
    // one, and run 6 fires nothing and ends the loop. A step added to the write later is covered
    // without a change here.
    for (int n = 0;; ++n) {
        FaultPlan plan(n);
        auto r = write(plan);
        if (!plan.fired()) {
            ASSERT_TRUE(r) << r.error().message();
            break;
        }
        SCOPED_TRACE(std::string(to_string(*plan.fired())) + " failed");
        ASSERT_FALSE(r);
        if (*plan.fired() == Step::flush_folder) {
            // The rename happened: the new file is in place, and the error is reported.
            EXPECT_EQ(read(dir / name), "new");
            // Puts the old bytes back so that the next run starts from them. Otherwise the final
            // check for "new" could pass on what this failed run left behind.
            dir.write(name, "old");
        } else {
            EXPECT_EQ(read(dir / name), "old");
        }
        // The listing must hold the target and nothing else, so a leftover temporary file under
        // any name is caught.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
    }
    EXPECT_EQ(read(dir / name), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});

    struct stat st {};

    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    // The mode is that of the new file renamed into place, which the writers ask to be 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The lock is not taken: these functions leave that to their caller, and nothing else writes to
// this temporary folder.
TEST(WriteBytes, AFaultAtEachStepLeavesOneWholeFile) {
    TempDir dir;
    fail_each_step(dir, "machine.json",
                   [&](Faults& f) { return write_bytes_locked_with_fault(dir.path(), "new", f); });
}

TEST(WritePrivate, AFaultAtEachStepLeavesOneWholeFile) {
    TempDir dir;
    fail_each_step(dir, "ceiling.json",
                   [&](Faults& f) { return write_private(dir.path(), "ceiling.json", "new", f); });
}

TEST(WriteBytes, StaleTemporaryFilesOfKilledWritersNeitherBlockNorStay) {
    TempDir dir;
    // The names earlier writers used for this pid and the next ones, and one of today's.
    std::vector<std::string> stale;
    // The first name carries this process's own pid, so a writer that still built its temporary
    // name from the pid would run into it at once.
    for (int n = 0; n < 20; ++n) {
        stale.push_back("machine.json." + std::to_string(::getpid() + n) + ".tmp");
    }
    stale.push_back(".machine.json.0123456789abcdef.tmp");
    for (auto const& name : stale) {
        dir.write(name, "half");
    }
    dir.write("machine.json.lock", "");
    // Two names that must stay: the lock file does not end in `.tmp`, and this one has the pid
    // form but belongs to another file.
    dir.write("clients.allow.7.tmp", "kept");
    auto r = write_bytes_locked_with_fault(dir.path(), "{}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read(dir / "machine.json"), "{}");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"clients.allow.7.tmp", "machine.json",
                                                              "machine.json.lock"}));
}

TEST(WritePrivate, StaleTemporaryFilesOfItsOwnFileDoNotStay) {
    TempDir dir;
    dir.write(".clients.allow.0123456789abcdef.tmp", "half");
    dir.write(".clients.allow.fedcba9876543210.tmp", "half");
    dir.write(".ceiling.json.0123456789abcdef.tmp", "another file's");
    // `mine` stands where the names above have sixteen hexadecimal digits, so the sweep must not
    // take it for a writer's file, though prefix and ending match.
    dir.write(".clients.allow.mine.tmp", "not a writer's name");
    auto r = write_private(dir.path(), "clients.allow", "k\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read(dir / "clients.allow"), "k\n");
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{".ceiling.json.0123456789abcdef.tmp",
                                        ".clients.allow.mine.tmp", "clients.allow"}));
}

// A machine.json kept in a dotfiles folder and linked into the config folder stays linked.
TEST(WriteBytes, AMachineJsonThatIsALinkReplacesTheFileItNamesAndKeepsTheLink) {
    TempDir dir;
    dir.write("dotfiles/real.json", "{}");
    std::filesystem::create_directories(dir / "cfg");
    // The link is relative, so it resolves from `cfg`, the folder that holds it, and not from the
    // working directory.
    std::filesystem::create_symlink("../dotfiles/real.json", dir / "cfg/machine.json");
    auto r = write_bytes_locked_with_fault(dir / "cfg", "{\"name\":\"f\"}");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "cfg/machine.json"));
    EXPECT_EQ(read(dir / "dotfiles/real.json"), "{\"name\":\"f\"}");
    // The temporary file is made beside the file the link names, so this is the folder where a
    // leftover would show.
    EXPECT_EQ(names_in(dir / "dotfiles"), std::vector<std::string>{"real.json"});

    // The link now dangles. It can still be examined itself, but resolving it fails, and the
    // message quotes the link's text as stored. The write must not create the missing target,
    // which the last line checks.
    std::filesystem::remove(dir / "dotfiles/real.json");
    auto dangling = write_bytes_locked_with_fault(dir / "cfg", "{}");
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().message(),
              (dir / "cfg/machine.json").string() +
                  " is a link to ../dotfiles/real.json, which cannot be reached (No such file or "
                  "directory (os error 2)); mend or remove the link");
    EXPECT_FALSE(std::filesystem::exists(dir / "dotfiles/real.json"));
}

// The link sits at the name a pid-based writer would open, and opening it with link following
// would overwrite `victim`. The sweep for pid names applies to machine.json alone, so the link is
// not removed before the write starts.
TEST(WritePrivate, DoesNotFollowALinkAtAGuessableTemporaryName) {
    TempDir dir;
    dir.write("victim", "keep");
    auto const temp = "pairs.json." + std::to_string(::getpid()) + ".tmp";
    std::filesystem::create_symlink(dir / "victim", dir / temp);
    ASSERT_TRUE(write_private(dir.path(), "pairs.json", "x"));
    EXPECT_EQ(read(dir / "victim"), "keep");
    EXPECT_EQ(read(dir / "pairs.json"), "x");
}

// Fails every run of one step with one errno.
class FailOne final : public Faults {
public:
    FailOne(Step step, int code) : step_(step), code_(code) {}

    int inject(Step step) override { return step == step_ ? code_ : 0; }

private:
    Step step_;
    int code_;
};

TEST(WriteBytes, FailuresNameTheFileAndAFailedFolderFlushSaysTheValueWasSaved) {
    struct Case {
        Step step;
        int code;
        // What follows the path in the message. `{folder}` is a marker for a text that contains
        // the temporary folder's path, which is known only once the case runs.
        std::string text;
        // Whether the rename had happened before the failure. Then the message opens with "saved "
        // and the file already holds "new"; otherwise the old bytes must still be there.
        bool in_place;
    };

    std::vector<Case> cases{
        {Step::write, ENOSPC, ": write: No space left on device (os error 28)", false},
        {Step::flush, EIO, ": fsync: Input/output error (os error 5)", false},
        // The temporary file is made beside the old one: it is the folder that refuses.
        {Step::create_temp, EACCES, "{folder}", false},
        {Step::flush_folder, EIO,
         ", but its folder could not be flushed, so the new content may not survive a power "
         "cut: fsync: Input/output error (os error 5)",
         true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(to_string(c.step)));
        TempDir dir;
        dir.write("machine.json", "old");
        FailOne faults{c.step, c.code};
        auto r = write_bytes_locked_with_fault(dir.path(), "new", faults);
        ASSERT_FALSE(r);
        auto const path = (dir / "machine.json").string();
        auto const folder = dir.path().string();
        auto const text =
            c.text == "{folder}"
                ? " was not changed: its folder " + folder +
                      " cannot be written (Permission denied (os error 13)); make the folder "
                      "yours and run `chmod 700 " +
                      folder + "`"
                : c.text;
        EXPECT_EQ(r.error().message(), (c.in_place ? "saved " + path : path) + text);
        EXPECT_EQ(r.error().in_place, c.in_place);
        EXPECT_EQ(read(dir / "machine.json"), c.in_place ? "new" : "old");
    }
}

TEST(Save, WritesVersionOneInTheFileForm) {
    TempDir dir;
    MachineConfig c{.schema_version = 4, .name = "n"};
    // The config goes in with version 4, and the file must match the text of the same config with
    // version 1, because saving stamps the supported version on a copy.
    ASSERT_TRUE(save_locked_with_fault(dir.path(), c));
    c.schema_version = 1;
    EXPECT_EQ(read(dir / "machine.json"), file_text(c));
}

TEST(RemovePath, WalksObjectsOnly) {
    // `daemon` is a string here, so a path through it finds nothing to enter and returns false.
    // `gui` is an object without `enabled`, which is false as well. Removing its last member
    // leaves `gui` behind as an empty object.
    auto v = *norvo_json::parse(R"({"daemon":"x","extra":1,"gui":{"launch":"y"}})");
    EXPECT_FALSE(remove_path(v, "daemon.restart"));
    EXPECT_FALSE(remove_path(v, "gui.enabled"));
    EXPECT_TRUE(remove_path(v, "gui.launch"));
    EXPECT_TRUE(remove_path(v, "extra"));
    EXPECT_EQ(boost::json::serialize(v), R"({"daemon":"x","gui":{}})");
}

TEST(RepairKey, RemovesOnlyWhatLiesOnTheKey) {
    struct Row {
        char const* name;
        char const* file;
        char const* key;
        // Empty when the repair is expected to fail; `error` is compared only then.
        std::optional<MachineConfig> want;
        char const* error;  // after the path of machine.json
    };

    // The invalid path is `daemon`, a parent of the key asked for, so the whole value "fast" is
    // dropped. What remains is the server, with the defaults for everything else.
    MachineConfig daemon_defaults{.server = "wss://h/ws/machine"};
    for (auto const& row : std::vector<Row>{
             {"server_number", R"({"server":5,"name":"n"})", "server", MachineConfig{.name = "n"},
              ""},
             {"other_key_at_fault", R"({"server":5,"daemon":{"restart":"always"}})", "server",
              std::nullopt,
              ": daemon.restart: unknown variant `always`, expected `on_failure` or `never` (fix "
              "it with `norvo config set daemon.restart`)"},
             {"key_under_invalid_path", R"({"server":"wss://h/ws/machine","daemon":"fast"})",
              "daemon.autostart", daemon_defaults, ""},
             // `config set` takes none of these keys: the edit by hand is named instead.
             {"schema_version_at_fault", R"({"schema_version":-1})", "name", std::nullopt,
              ": schema_version: invalid value: integer `-1`, expected u32 (set `schema_version` "
              "to 1 in MACHINE_JSON)"},
             {"unknown_key", R"({"schema_version":1,"extra":1})", "name", std::nullopt,
              ": extra: unknown field `extra`, expected one of `schema_version`, `server`, "
              "`name`, `daemon`, `gui`, `service`, `update`, `metrics`, `install_code` (edit or "
              "remove `extra` in MACHINE_JSON)"},
             {"not_an_object", "null", "name", std::nullopt,
              ": invalid type: unit value, expected struct MachineConfig (MACHINE_JSON must hold "
              "a JSON object such as {\"schema_version\": 1}: replace its content)"},
         }) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        dir.write("machine.json", row.file);
        auto r = repair_key(dir.path(), row.key);
        if (row.want) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *row.want);
        } else {
            ASSERT_FALSE(r);
            auto const file = (dir / "machine.json").string();
            auto want = file + row.error;
            // Each row names the file at most once after the leading path, so replacing the first
            // match is enough.
            if (auto at = want.find("MACHINE_JSON"); at != std::string::npos) {
                want.replace(at, std::string_view("MACHINE_JSON").size(), file);
            }
            EXPECT_EQ(r.error(), want);
        }
    }
}

TEST(Diagnose, GivesTheRawValueAndItsProblem) {
    TempDir dir;
    // A folder without machine.json is not an error: value() gives an empty optional, meaning
    // there is nothing to diagnose.
    EXPECT_FALSE(diagnose(dir.path()).value());
    dir.write("machine.json", R"({"gui":{"enabled":"yes"}})");
    auto d = diagnose(dir.path());
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->invalid.path, "gui.enabled");
    EXPECT_TRUE((*d)->raw.is_object());
    // Text that does not parse has no tree to hand back, so it comes as an error and not as a
    // Diagnosis.
    dir.write("machine.json", "[");
    d = diagnose(dir.path());
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().starts_with((dir / "machine.json").string() + ": ")) << d.error();
}

TEST(Diagnose, NamesTheFaultOfAFileThatIsNotTextAsTheLoaderDoes) {
    TempDir dir;
    auto const file = (dir / "machine.json").string();
    // The bytes 0xff and 0xfe cannot occur in UTF-8, so the text is refused for its encoding
    // although the JSON around them is well formed.
    dir.write("machine.json", "{\"schema_version\":1,\"name\":\"\xff\xfe\"}");
    EXPECT_EQ(diagnose(dir.path()).error(), file + ": stream did not contain valid UTF-8");
    EXPECT_EQ(load_with_metadata(dir.path()).error(),
              file + ": stream did not contain valid UTF-8");

    // Opening a FIFO for reading would wait for a writer that never comes.
    std::filesystem::remove(dir / "machine.json");
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(diagnose(dir.path()).error(), file + ": is not a regular file");
    EXPECT_EQ(load_with_metadata(dir.path()).error(), file + ": is not a regular file");
}

TEST(SaveMovedServer, RewritesOnlyTheServer) {
    TempDir dir;
    dir.write("machine.json", R"({"server":"wss://a.p.q/ws/machine","name":"desk"})");
    ASSERT_TRUE(save_moved_server(dir.path(), "wss://b.p.q/ws/machine"));
    auto loaded = load_with_metadata(dir.path());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->config.server, "wss://b.p.q/ws/machine");
    EXPECT_EQ(loaded->config.name, "desk");
    EXPECT_EQ(loaded->origin, ConfigOrigin::current);

    // The refusal has to come before the save, which would stamp version 1 over a newer file.
    // Comparing the bytes afterwards shows that nothing was written.
    dir.write("machine.json", R"({"schema_version":2})");
    auto newer = save_moved_server(dir.path(), "wss://c.p.q/ws/machine");
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error(), (dir / "machine.json").string() +
                                 ": schema_version 2 is newer than supported version 1");
    EXPECT_EQ(read(dir / "machine.json"), R"({"schema_version":2})");
}

}  // namespace
}  // namespace norvo_machine::config
