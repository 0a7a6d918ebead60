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

std::string const retired_identity = "norvo-key-moved v1 keychain 32:66687aad\n";

// Fixes the umask for the test so modes are predictable, and puts it back afterwards.
class FileStoreTest : public ::testing::Test {
protected:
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

TEST_F(FileStoreTest, TwoWritersOfOneAccountGiveOneKeyAndOneExists) {
    for (int round = 0; round < 20; ++round) {
        std::filesystem::remove_all(keys());
        std::barrier start(2);
        Result<void> results[2];
        std::thread writers[2];
        for (int i = 0; i < 2; ++i) {
            writers[i] = std::thread([&, i] {
                start.arrive_and_wait();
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

struct ReadCase {
    std::string name;
    std::string content;
    unsigned mode;
    StoreErrorKind kind;
    std::uint64_t len = 0;
};

TEST_F(FileStoreTest, FilesThatAreNotAPrivateKeyAreRefused) {
    std::string const marker = "norvo-key-moved ";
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

TEST_F(FileStoreTest, AKeyPathThatIsNotOneRegularFileIsAnIoErrorNamingIt) {
    auto const path = keys() / "identity.key";
    auto const elsewhere = dir_.path() / "elsewhere.key";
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
        {"hard_link", [&] { std::filesystem::create_hard_link(elsewhere, path); },
         "has more than one link"},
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
    EXPECT_EQ(got.error().source()->code, ELOOP);
}

TEST_F(FileStoreTest, AKeyOfTheFoldersOwnerReadsAndAThirdUsersIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another user needs root";
    }
    ASSERT_TRUE(store_.set(Account::identity, key(5)));
    auto const path = keys() / "identity.key";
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
    got = store_.get(Account::identity);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(as_text((*got)->bytes()), std::string(32, 'k'));
}

TEST_F(FileStoreTest, AFileThatCannotBeOpenedIsAnIoErrorNotNothing) {
    ASSERT_TRUE(store_.set(Account::identity, key(3)));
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
    EXPECT_TRUE(store_.remove(Account::box));
}

TEST(TempNameTest, FollowsThePatternWithAProcessWideCounter) {
    auto const pid = std::to_string(::getpid());
    auto a = file::temp_name("/k/identity.key");
    auto b = file::temp_name("/k/identity.key");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->parent_path(), "/k");
    std::string const prefix = ".identity.key." + pid + ".";
    auto counter = [&](std::filesystem::path const& p) {
        auto name = p.filename().string();
        EXPECT_TRUE(name.starts_with(prefix)) << name;
        EXPECT_TRUE(name.ends_with(".tmp")) << name;
        return std::stoull(name.substr(prefix.size(), name.size() - prefix.size() - 4));
    };
    EXPECT_EQ(counter(*b), counter(*a) + 1);
}

TEST(TempNameTest, APathWithoutAFileNameHasNoTemporaryName) {
    for (std::string const p : {"/k/", "/k/..", ""}) {
        SCOPED_TRACE(p);
        auto t = file::temp_name(p);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text, "a key path has no file name");
    }
}

TEST_F(FileStoreTest, WritePrivateRefusesAnExistingFile) {
    std::filesystem::create_directories(keys());
    std::string const text = "secret";
    auto const path = keys() / "new";
    ASSERT_TRUE(file::write_private(path, std::as_bytes(std::span(text))));
    EXPECT_EQ(mode_of(path), 0600);
    auto again = file::write_private(path, std::as_bytes(std::span(std::string_view("other"))));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().already_exists());
    EXPECT_EQ(read_bytes(path), text);
}

// Fails each step of a write in turn: the account's file holds its old content or its new
// content whole, never anything else, and no temporary file is left behind.
TEST_F(FileStoreTest, AFailedStepLeavesTheOldOrTheNewContent) {
    std::string const old_text = std::string(32, 'o');
    std::string const new_text = retired_identity;
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        std::filesystem::remove_all(keys());
        write_file(keys() / "identity.key", old_text, 0600);
        testing::FaultPlan plan(n);
        testing::FaultySyscalls sys(plan);
        FileStore store(keys(), sys);
        auto r = store.replace(Account::identity, std::as_bytes(std::span(new_text)));
        auto const now = read_bytes(keys() / "identity.key");
        EXPECT_THAT(names_in(keys()), ::testing::ElementsAre("identity.key"));
        if (!plan.fired()) {
            ASSERT_TRUE(r);
            EXPECT_EQ(now, new_text);
            break;
        }
        ASSERT_FALSE(r) << plan.failed_step();
        EXPECT_EQ(r.error().kind, StoreErrorKind::io);
        EXPECT_TRUE(now == old_text || now == new_text) << plan.failed_step();
        ASSERT_LT(n, 50);
    }
}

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
        if (std::filesystem::exists(keys() / "box.key")) {
            EXPECT_EQ(read_bytes(keys() / "box.key"), as_text(k.bytes()));
            EXPECT_EQ(mode_of(keys() / "box.key"), 0600);
        }
        if (step != "unlink" && std::filesystem::exists(keys())) {
            auto names = names_in(keys());
            EXPECT_TRUE(std::ranges::all_of(names, [](auto const& e) { return e == "box.key"; }));
        }
        ASSERT_LT(n, 50);
    }
}

}  // namespace
}  // namespace norvo_keystore
