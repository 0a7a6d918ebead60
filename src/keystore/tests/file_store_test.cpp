/*
 * Checks the store that keeps each account's key in a file of its own, against real files in a
 * temporary folder. The tests cover what a read accepts, what a write leaves on disk, and how
 * writers, readers and crashed runs meet in one folder. System calls go through a replaceable
 * object, which lets some tests fail a chosen step or look at the folder between steps. The rule
 * behind most of the write tests is that a key's file name shows old content or new content whole,
 * never a part.
 */
#include "keystore/file_store.hpp"

#include <algorithm>
#include <barrier>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/fault_plan.hpp"
#include "support/faulty_syscalls.hpp"
#include "support/temp_dir.hpp"

namespace norvo_keystore {
namespace {

using file::FileStore;
using testing::as_text;
using testing::key_bytes;
using testing::mode_of;
using testing::names_in;
using testing::read_bytes;
using testing::TempDir;
using testing::write_file;

// The line that retire() must write for a key moved to the keychain. At 40 bytes it is also not as
// long as a key, so reading it as `moved` shows that the marker counts before the length.
std::string const retired_identity = "norvo-key-moved v1 keychain 32:66687aad\n";

// Fixes the umask for the test so modes are predictable, and puts it back afterwards.
class FileStoreTest : public ::testing::Test {
protected:
    // With 022 a folder made with mode 0777 would end up as 0755, so seeing 0700 shows that the
    // store itself asks for a private one.
    void SetUp() override { old_umask_ = ::umask(022); }

    void TearDown() override { ::umask(old_umask_); }

    std::filesystem::path keys() const { return dir_.path() / "keys"; }

    Material key(unsigned char fill) const {
        auto bytes = key_bytes(fill);
        return Material(std::span(bytes).first<32>());
    }

    TempDir dir_;
    FileStore store_{dir_.path() / "keys"};
    mode_t old_umask_ = 0;
};

TEST_F(FileStoreTest, PathsAreTheFolderAndTheAccountsFileName) {
    EXPECT_EQ(store_.path(Account::identity), keys() / "identity.key");
    EXPECT_EQ(store_.path(Account::box), keys() / "box.key");
    EXPECT_EQ(store_.path(Account::connector), keys() / "connector.key");
    EXPECT_EQ(store_.path(Account::capabilities), keys() / "capabilities.key");
    EXPECT_EQ(store_.backend(), StoreKind::file);
}

// No file is a normal answer, not an error, which lets a caller tell "make a key" from "something
// is wrong".
TEST_F(FileStoreTest, AMissingKeyFileReadsAsNothing) {
    auto got = store_.get(Account::identity);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->has_value());
}

TEST_F(FileStoreTest, SetCreatesAPrivateFolderAndAPrivateFileWithExactlyTheKey) {
    auto k = key(0xAB);
    ASSERT_TRUE(store_.set(Account::box, k));
    EXPECT_EQ(mode_of(keys()), 0700);
    EXPECT_EQ(mode_of(keys() / "box.key"), 0600);
    EXPECT_EQ(read_bytes(keys() / "box.key"), as_text(k.bytes()));
    // The folder listing also shows that no temporary file stayed behind.
    EXPECT_THAT(names_in(keys()), ::testing::ElementsAre("box.key"));
    auto got = store_.get(Account::box);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_TRUE(std::ranges::equal((*got)->bytes(), k.bytes()));
}

TEST_F(FileStoreTest, SetNeverWritesOverAnExistingFile) {
    // Whatever the existing file holds, even something that is not a key, stays byte for byte.
    for (std::string const& old : {std::string(32, 'o'), std::string("short"), retired_identity}) {
        SCOPED_TRACE(old);
        write_file(keys() / "identity.key", old, 0600);
        // The modification time is kept as well, because a rewrite with the same bytes would pass
        // the content check.
        auto before = std::filesystem::last_write_time(keys() / "identity.key");
        auto r = store_.set(Account::identity, key(1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, StoreErrorKind::exists);
        EXPECT_EQ(r.error().message(), "the identity key already exists");
        EXPECT_EQ(read_bytes(keys() / "identity.key"), old);
        EXPECT_EQ(std::filesystem::last_write_time(keys() / "identity.key"), before);
        EXPECT_EQ(mode_of(keys() / "identity.key"), 0600);
        EXPECT_THAT(names_in(keys()), ::testing::ElementsAre("identity.key"));
    }
}

// Exactly one writer may win, and the file must hold the winner's key. If both reported success,
// one caller would go on with a key that is not on disk.
TEST_F(FileStoreTest, TwoWritersOfOneAccountGiveOneKeyAndOneExists) {
    for (int round = 0; round < 20; ++round) {
        std::filesystem::remove_all(keys());
        // Holds both threads until the other has arrived, so that their writes overlap as much as
        // possible; the rounds give the race many chances to show.
        std::barrier start(2);
        Result<void> results[2];
        std::thread writers[2];
        for (int i = 0; i < 2; ++i) {
            writers[i] = std::thread([&, i] {
                start.arrive_and_wait();
                // Each thread writes its own slot and the slots are read after both joins, so no
                // lock is needed. Writer 0 stores key(1) and writer 1 stores key(2).
                results[i] = store_.set(Account::connector, key(static_cast<unsigned char>(i + 1)));
            });
        }
        for (auto& w : writers) {
            w.join();
        }
        int const ok = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
        ASSERT_EQ(ok, 1);
        auto const& lost = results[0] ? results[1] : results[0];
        EXPECT_EQ(lost.error().kind, StoreErrorKind::exists);
        auto const winner = results[0] ? key(1) : key(2);
        EXPECT_EQ(read_bytes(keys() / "connector.key"), as_text(winner.bytes()));
        EXPECT_THAT(names_in(keys()), ::testing::ElementsAre("connector.key"));
    }
}

// One file that get() must refuse. `len` counts for bad_length cases only; for `exposed` the
// reported mode must equal `mode`.
struct ReadCase {
    std::string name;
    std::string content;
    unsigned mode;
    StoreErrorKind kind;
    std::uint64_t len = 0;
};

TEST_F(FileStoreTest, FilesThatAreNotAPrivateKeyAreRefused) {
    std::string const marker = "norvo-key-moved ";
    // The cases also fix the order of the checks. A marker followed by 16 more bytes is 32 bytes
    // long, as long as a key, and must still read as moved. A retired file with mode 0644 must
    // read as exposed, so the mode is judged before the content. For a file of 5000 bytes the full
    // length is reported, not the point where reading stopped.
    std::vector<ReadCase> const cases{
        {"short", std::string(31, 'k'), 0600, StoreErrorKind::bad_length, 31},
        {"long", std::string(33, 'k'), 0600, StoreErrorKind::bad_length, 33},
        {"empty", "", 0600, StoreErrorKind::bad_length, 0},
        {"large", std::string(5000, 'k'), 0600, StoreErrorKind::bad_length, 5000},
        {"retired", retired_identity, 0600, StoreErrorKind::moved},
        {"retired_32_bytes", marker + std::string(16, 'x'), 0600, StoreErrorKind::moved},
        {"marker_alone", marker, 0600, StoreErrorKind::moved},
        {"group_readable", std::string(32, 'k'), 0640, StoreErrorKind::exposed},
        {"others_executable", std::string(32, 'k'), 0601, StoreErrorKind::exposed},
        {"retired_but_wide", retired_identity, 0644, StoreErrorKind::exposed},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = keys() / "identity.key";
        // Removed first so that the file is made anew with this case's mode.
        std::filesystem::remove(path);
        write_file(path, c.content, c.mode);
        auto got = store_.get(Account::identity);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        EXPECT_EQ(got.error().path, path);
        if (c.kind == StoreErrorKind::bad_length) {
            EXPECT_EQ(got.error().len, c.len);
        }
        if (c.kind == StoreErrorKind::exposed) {
            EXPECT_EQ(got.error().mode, c.mode);
        }
    }
}

// The key path must itself be a regular file. Other things in its place give an error rather than
// "no key", which would invite the caller to make a new one.
TEST_F(FileStoreTest, AKeyPathThatIsNotOneRegularFileIsAnIoErrorNamingIt) {
    auto const path = keys() / "identity.key";
    auto const elsewhere = dir_.path() / "elsewhere.key";
    // A well-formed private key, so the refusal of the link below comes from the link and not from
    // its target.
    write_file(elsewhere, std::string(32, 'k'), 0600);

    struct Case {
        std::string name;
        std::function<void()> make;
        std::string text;
    };

    std::vector<Case> const cases{
        // A FIFO with no writer would block a plain open for ever.
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is not a regular file"},
        {"folder", [&] { std::filesystem::create_directory(path); }, "is not a regular file"},
    };
    std::filesystem::create_directories(keys());
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        c.make();
        auto got = store_.get(Account::identity);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, StoreErrorKind::io);
        EXPECT_EQ(got.error().message(), "key file " + path.string() + ": " + c.text);
    }
    std::filesystem::remove_all(path);
    std::filesystem::create_symlink(elsewhere, path);
    auto got = store_.get(Account::identity);
    ASSERT_FALSE(got);
    // ELOOP is what an open that does not follow links reports for a symbolic link as the last
    // part of the path.
    EXPECT_EQ(got.error().source()->code, ELOOP);
}

// A key file is accepted when it belongs to the owner of its folder, even if the reader is root
// and owns neither. A file owned by someone other than the folder's owner is refused although its
// mode is private.
TEST_F(FileStoreTest, AKeyOfTheFoldersOwnerReadsAndAThirdUsersIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    ASSERT_TRUE(store_.set(Account::identity, key(5)));
    auto const path = keys() / "identity.key";
    // Folder and file change hands together here; further down the file alone goes to 5555, which
    // breaks the match.
    ASSERT_EQ(::chown(keys().c_str(), 4321, 4321), 0);
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
    auto got = store_.get(Account::identity);
    ASSERT_TRUE(got && got->has_value()) << got.error().message();
    ASSERT_EQ(::chown(path.c_str(), 5555, 5555), 0);
    got = store_.get(Account::identity);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "key file " + path.string() + ": is owned by another user");
}

TEST_F(FileStoreTest, AnExposedFileNamesItsModeAndReadsOnceMadePrivate) {
    auto const path = keys() / "identity.key";
    write_file(path, std::string(32, 'k'), 0640);
    auto got = store_.get(Account::identity);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              path.string() + " has mode 640, so other users may read the key; run `chmod 600 " +
                  path.string() + "`");
    ::chmod(path.c_str(), 0600);
    // The mode is looked at on every read, so a chmod is enough and the same store object can go
    // on.
    got = store_.get(Account::identity);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(as_text((*got)->bytes()), std::string(32, 'k'));
}

TEST_F(FileStoreTest, AFileThatCannotBeOpenedIsAnIoErrorNotNothing) {
    ASSERT_TRUE(store_.set(Account::identity, key(3)));
    // Plan 0 fails the very first system call of the read, with EIO. If that came back as
    // "nothing", a disk error would look like a missing key.
    testing::FaultPlan plan(0);
    testing::FaultySyscalls sys(plan);
    auto got = FileStore(keys(), sys).get(Account::identity);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, StoreErrorKind::io);
    EXPECT_EQ(got.error().source()->code, EIO);
    EXPECT_EQ(got.error().message(), "key file " + (keys() / "identity.key").string() +
                                         ": Input/output error (os error 5)");
}

TEST_F(FileStoreTest, ReplaceLeavesOnlyTheNewContent) {
    ASSERT_TRUE(store_.set(Account::identity, key(5)));
    std::string const text = "anything, of any length";
    // replace() takes any bytes and does not ask for 32, unlike a key read; the retired line
    // depends on that.
    ASSERT_TRUE(store_.replace(Account::identity, std::as_bytes(std::span(text))));
    EXPECT_EQ(read_bytes(keys() / "identity.key"), text);
    EXPECT_EQ(mode_of(keys() / "identity.key"), 0600);
    EXPECT_THAT(names_in(keys()), ::testing::ElementsAre("identity.key"));
}

TEST_F(FileStoreTest, RetireWritesTheMovedLineAndGetThenSaysMoved) {
    ASSERT_TRUE(store_.set(Account::identity, key(5)));
    ASSERT_TRUE(store_.retire(Account::identity, StoreKind::keychain, "32:66687aad"));
    EXPECT_EQ(read_bytes(keys() / "identity.key"), retired_identity);
    auto got = store_.get(Account::identity);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, StoreErrorKind::moved);
    EXPECT_EQ(got.error().message(),
              (keys() / "identity.key").string() +
                  ": the key was moved to another store, which this program cannot read");
}

TEST_F(FileStoreTest, RemoveDeletesTheFileAndAMissingFileIsFine) {
    ASSERT_TRUE(store_.set(Account::box, key(5)));
    ASSERT_TRUE(store_.remove(Account::box));
    EXPECT_FALSE(std::filesystem::exists(keys() / "box.key"));
    // Removing twice succeeds, so a caller need not check first whether the file is there.
    EXPECT_TRUE(store_.remove(Account::box));
}

TEST(TempNameTest, FollowsThePatternWithARandomPart) {
    auto const pid = std::to_string(::getpid());
    auto a = file::temp_name("/k/identity.key");
    auto b = file::temp_name("/k/identity.key");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->parent_path(), "/k");
    std::string const prefix = ".identity.key." + pid + ".";
    for (auto const& p : {*a, *b}) {
        auto name = p.filename().string();
        ASSERT_TRUE(name.starts_with(prefix)) << name;
        ASSERT_TRUE(name.ends_with(".tmp")) << name;
        // Cuts out what lies between the prefix and the 4 characters of ".tmp"; 16 lowercase hex
        // digits must remain.
        auto random = name.substr(prefix.size(), name.size() - prefix.size() - 4);
        EXPECT_EQ(random.size(), 16u) << name;
        EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    }
    EXPECT_NE(*a, *b);
}

TEST(TempNameTest, APathWithoutAFileNameHasNoTemporaryName) {
    // ".." counts as having no file name too, although the standard path class would return it as
    // one.
    for (std::string const p : {"/k/", "/k/..", ""}) {
        SCOPED_TRACE(p);
        auto t = file::temp_name(p);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text, "a key path has no file name");
    }
}

// A read tidies up after a writer that died: a temporary name in the key's folder that is a second
// link to the key file goes away. The backup link in another folder stays, and so does a temporary
// file with other content, which may belong to a writer still at work.
TEST_F(FileStoreTest, AKeyWithASecondLinkIsReadAndALeftoverTemporaryNameGoes) {
    ASSERT_TRUE(store_.set(Account::identity, key(7)));
    auto const path = keys() / "identity.key";
    std::filesystem::create_directories(dir_.path() / "backup");
    std::filesystem::create_hard_link(path, dir_.path() / "backup/identity.key");
    // What a writer that died between link() and unlink() leaves, and one of another key.
    std::filesystem::create_hard_link(path, keys() / ".identity.key.4242.0.tmp");
    write_file(keys() / ".identity.key.4243.0.tmp", std::string(32, 'o'), 0600);
    auto got = store_.get(Account::identity);
    ASSERT_TRUE(got && got->has_value()) << got.error().message();
    EXPECT_EQ(as_text((*got)->bytes()), as_text(key(7).bytes()));
    EXPECT_THAT(names_in(keys()),
                ::testing::UnorderedElementsAre("identity.key", ".identity.key.4243.0.tmp"));
    EXPECT_EQ(read_bytes(dir_.path() / "backup/identity.key"), as_text(key(7).bytes()));
}

// Process ids are used again, so names left by an earlier run can carry this one's. The random
// part keeps a new temporary name apart from them, and set() must not fail on their account.
TEST_F(FileStoreTest, ALeftoverTemporaryFileOfACrashedRunWithThisPidIsNoObstacle) {
    std::filesystem::create_directories(keys());
    auto const pid = std::to_string(::getpid());
    for (int n = 0; n < 4; ++n) {
        write_file(keys() / (".box.key." + pid + "." + std::to_string(n) + ".tmp"), "x", 0600);
    }
    auto r = store_.set(Account::box, key(9));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(read_bytes(keys() / "box.key"), as_text(key(9).bytes()));
}

// The real calls, with a look at the folder after each step of a write.
class WatchedSyscalls final : public file::Syscalls {
public:
    std::function<void(std::string_view step)> after{};
    // Makes rename_noreplace answer EINVAL, as a file system without that kind of rename does,
    // which sends the writer down the link and unlink path.
    bool rename_unsupported = false;

    Result<norvo_platform::UniqueFd> create_new(Path const& path, mode_t mode) const override {
        return seen("create_new", Syscalls::create_new(path, mode));
    }

    Result<void> write_all(int fd, std::span<std::byte const> bytes) const override {
        return seen("write_all", Syscalls::write_all(fd, bytes));
    }

    Result<void> full_fsync(int fd) const override {
        return seen("full_fsync", Syscalls::full_fsync(fd));
    }

    Result<void> rename_noreplace(Path const& from, Path const& to) const override {
        if (rename_unsupported) {
            // Returns without calling `after`, so a refused rename does not appear among the
            // recorded steps.
            return std::unexpected(norvo_platform::sys::Error::from_errno("renameat2", EINVAL));
        }
        return seen("rename_noreplace", Syscalls::rename_noreplace(from, to));
    }

    Result<void> link(Path const& from, Path const& to) const override {
        return seen("link", Syscalls::link(from, to));
    }

    Result<void> unlink(Path const& path) const override {
        return seen("unlink", Syscalls::unlink(path));
    }

private:
    template <class T>
    T seen(std::string_view step, T result) const {
        // The real call has already run when this is reached, because its result is the argument;
        // the callback therefore sees the folder as that step left it.
        if (after) {
            after(step);
        }
        return result;
    }
};

// Two processes making the keys at once: whatever step the writer is at, a reader finds no key
// or the whole key, never a refusal, with the one-step rename and with the link it falls back on.
TEST_F(FileStoreTest, AReaderBetweenAnyTwoStepsOfASetFindsNoKeyOrTheWholeKey) {
    for (bool const unsupported : {false, true}) {
        SCOPED_TRACE(unsupported ? "link" : "rename");
        std::filesystem::remove_all(keys());
        WatchedSyscalls sys;
        sys.rename_unsupported = unsupported;
        std::vector<std::string> steps;
        sys.after = [&](std::string_view step) {
            steps.emplace_back(step);
            // Reads through a store with the plain system calls; using `sys` here would call this
            // function again from inside itself.
            auto got = FileStore(keys()).get(Account::identity);
            // A failed assertion leaves just this callback, and the write goes on to its end.
            ASSERT_TRUE(got) << step << ": " << got.error().message();
            if (*got) {
                EXPECT_EQ(as_text((*got)->bytes()), as_text(key(4).bytes())) << step;
            }
        };
        ASSERT_TRUE(FileStore(keys(), sys).set(Account::identity, key(4)));
        // Makes sure that the round took the path it is meant to test.
        EXPECT_NE(std::ranges::find(steps, unsupported ? "link" : "rename_noreplace"), steps.end());
        EXPECT_THAT(names_in(keys()), ::testing::ElementsAre("identity.key"));
        EXPECT_EQ(read_bytes(keys() / "identity.key"), as_text(key(4).bytes()));
    }
}

// A key made by root in a user's folder must belong to that user, or the user's own program could
// not read a file of mode 0600. Both ways of writing, set() and replace(), have to do this.
TEST_F(FileStoreTest, RootWritingInAnotherUsersFolderGivesTheFilesToThatUser) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    std::filesystem::create_directories(keys());
    // User and group get different numbers, so mixing up the two would show.
    ASSERT_EQ(::chown(keys().c_str(), 4321, 4322), 0);
    ASSERT_TRUE(store_.set(Account::identity, key(5)));
    std::string const text = retired_identity;
    ASSERT_TRUE(store_.replace(Account::box, std::as_bytes(std::span(text))));
    for (auto const* name : {"identity.key", "box.key"}) {
        SCOPED_TRACE(name);

        struct stat st {};

        ASSERT_EQ(::stat((keys() / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4322u);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // In root's own folder the files stay root's.
    auto const own = dir_.path() / "own";
    ASSERT_TRUE(FileStore(own).set(Account::identity, key(6)));

    struct stat st {};

    ASSERT_EQ(::stat((own / "identity.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(FileStoreTest, WritePrivateRefusesAnExistingFile) {
    std::filesystem::create_directories(keys());
    std::string const text = "secret";
    auto const path = keys() / "new";
    ASSERT_TRUE(file::write_private(path, std::as_bytes(std::span(text))));
    EXPECT_EQ(mode_of(path), 0600);
    auto again = file::write_private(path, std::as_bytes(std::span(std::string_view("other"))));
    ASSERT_FALSE(again);
    // The error is a plain IoError with EEXIST, which lets a caller tell a taken name from other
    // failures.
    EXPECT_TRUE(again.error().already_exists());
    EXPECT_EQ(read_bytes(path), text);
}

// Fails each step of a write in turn: the account's file holds its old content or its new
// content whole, never anything else, and no temporary file is left behind.
TEST_F(FileStoreTest, AFailedStepLeavesTheOldOrTheNewContent) {
    std::string const old_text = std::string(32, 'o');
    std::string const new_text = retired_identity;
    // Each round fails one step later than the round before. When the plan no longer fires, the
    // write had fewer steps than n + 1, all of them have been tried, and the loop ends: with 6
    // steps, rounds 0 to 5 fail and round 6 succeeds.
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        std::filesystem::remove_all(keys());
        write_file(keys() / "identity.key", old_text, 0600);
        testing::FaultPlan plan(n);
        testing::FaultySyscalls sys(plan);
        FileStore store(keys(), sys);
        auto r = store.replace(Account::identity, std::as_bytes(std::span(new_text)));
        auto const now = read_bytes(keys() / "identity.key");
        // Checked in failing rounds too, so a failed replace() has to clear away its temporary
        // file.
        EXPECT_THAT(names_in(keys()), ::testing::ElementsAre("identity.key"));
        if (!plan.fired()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(now, new_text);
            break;
        }
        ASSERT_FALSE(r) << plan.failed_step();
        EXPECT_EQ(r.error().kind, StoreErrorKind::io);
        // A reported failure does not tell which content is there: a step that fails after the
        // rename leaves the new one in place.
        EXPECT_TRUE(now == old_text || now == new_text) << plan.failed_step();
        // Stops the loop if the plan fires in every round, instead of running for ever.
        ASSERT_LT(n, 50);
    }
}

// The same walk through the steps for a first write. There is no old content here, so the outcome
// is no file or the whole key with its private mode.
TEST_F(FileStoreTest, AFailedStepOfSetLeavesNoFileOrTheWholeKey) {
    auto const k = key(0x5A);
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        std::filesystem::remove_all(keys());
        testing::FaultPlan plan(n);
        testing::FaultySyscalls sys(plan);
        FileStore store(keys(), sys);
        auto r = store.set(Account::box, k);
        if (!plan.fired()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(read_bytes(keys() / "box.key"), as_text(k.bytes()));
            EXPECT_THAT(names_in(keys()), ::testing::ElementsAre("box.key"));
            break;
        }
        auto const step = plan.failed_step();
        SCOPED_TRACE(step);
        // Removing the temporary file is the one step whose failure set does not report.
        EXPECT_EQ(r.has_value(), step == "unlink");
        // The key can be in place although set() failed, when the failing step comes after the
        // file got its name.
        if (std::filesystem::exists(keys() / "box.key")) {
            EXPECT_EQ(read_bytes(keys() / "box.key"), as_text(k.bytes()));
            EXPECT_EQ(mode_of(keys() / "box.key"), 0600);
        }
        // When unlink is the failing step the temporary name may remain, so the listing is not
        // checked then. The folder itself may be missing if the failure came before it was made.
        if (step != "unlink" && std::filesystem::exists(keys())) {
            auto names = names_in(keys());
            EXPECT_TRUE(std::ranges::all_of(names, [](auto const& e) { return e == "box.key"; }));
        }
        ASSERT_LT(n, 50);
    }
}

}  // namespace
}  // namespace norvo_keystore
