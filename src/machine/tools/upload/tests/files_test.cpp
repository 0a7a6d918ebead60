/*
 * Runs the disk-level steps beneath the upload operations one by one: opening a target's parent,
 * allocating the staging folder and file, reopening them by recorded identity, cutting a tail,
 * hashing and asking for permission again. Tests that need a record take it from Area, whose open
 * store holds the receiver lock while the test runs. They then change the disk or the record by
 * hand and check which refusal comes back. The record in a test is a copy, so an edit made to it
 * has to be put back into the store to reach the index.
 */
#include "machine/tools/upload/files.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine/toolbox/testing/toolbox_fixture.hpp"

namespace norvo_machine::tools::upload::files {
namespace {

using norvo_tools::ErrorCode;
using store::Phase;
using store::Record;
using store::Store;

// The refusal for a staging folder whose mode lets others in, even though its identity still
// matches the record.
std::string const not_private =
    "upload storage: upload state must belong to this user and have private permissions";

struct Area : norvo_machine::testing::ToolboxFixture {
    // "in" must exist before begun() is called, since that opens the target's parent without
    // creating it. A constructor cannot use the ASSERT macros, which return from the function,
    // hence EXPECT.
    Area() {
        std::filesystem::create_directories(home() / "in");
        auto opened = Store::open(machine() / "uploads");
        EXPECT_TRUE(opened) << opened.error().message;
        s.emplace(std::move(*opened));
    }

    // Saves a record as it stands before allocation: the phase keeps its default, allocating, and
    // the stage has a name but no identities. The transfer id is the same on each call, so a
    // second begun() in one Area uses the same key in the index.
    Record begun(std::string const& target = "in/a.bin") {
        Record r;
        r.transfer = std::string(32, 'a');
        r.owner = std::string(64, 'b');
        r.path = (home() / target).string();
        // Both results are dereferenced unchecked, so the target's parent must exist. Its identity
        // is recorded so that a folder put in its place later can be told apart.
        r.parent = *target_parent(r.path, false, sys::upload::real_syscalls())->identity();
        r.size = 10;
        r.sha256 = std::string(64, 'c');
        // created_at stays 0, so this is 900 and the two times agree.
        r.expires_at = store::expiry_of(0);
        r.stage = store::Stage{*stage_name()};
        EXPECT_TRUE(s->put(r));
        return r;
    }

    // The staging folder lies beside the target, in the same parent. The record must have a stage.
    std::filesystem::path staging(Record const& r) const {
        return std::filesystem::path(r.path).parent_path() / r.stage->name;
    }

    // Optional because a Store can only come from open(), which needs the fixture's paths first.
    std::optional<Store> s;
    Cancel cancel;
};

TEST(Files, StageNamesAndTargets) {
    auto a = *stage_name();
    auto b = *stage_name();
    EXPECT_NE(a, b);
    // The prefix has 14 characters and 32 hex digits follow, 46 in all; the search below therefore
    // starts at 14.
    EXPECT_EQ(a.size(), 46u);
    EXPECT_TRUE(a.starts_with(".norvo-upload-"));
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 14), std::string::npos);

    EXPECT_EQ(target_parent("/", false, sys::upload::real_syscalls()).error().message,
              "upload target has no parent");
    EXPECT_EQ(target_parent("/tmp/..", false, sys::upload::real_syscalls()).error().message,
              "upload target needs a filename");

    norvo_base::testing::TempDir t;
    // With false a missing parent is an error and nothing is made. With true both x and y are
    // created, private to the user, but not the target f.
    auto missing = target_parent(t / "x/y/f", false, sys::upload::real_syscalls());
    EXPECT_EQ(missing.error().code, ErrorCode::not_found);
    ASSERT_TRUE(target_parent(t / "x/y/f", true, sys::upload::real_syscalls()));

    struct stat st {};

    ASSERT_EQ(::stat((t / "x/y").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Files, AllocationRecordsEachIdentity) {
    Area area;
    auto r = area.begun();
    ASSERT_TRUE(allocate(*area.s, r, area.cancel));
    EXPECT_EQ(r.phase, Phase::uploading);
    ASSERT_TRUE(r.stage->directory && r.stage->file);

    struct stat st {};

    ASSERT_EQ(::stat((area.staging(r) / "data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second open is refused while the Area's store lives, because that store still holds the
    // lock.
    auto reread = Store::open(area.machine() / "uploads");
    EXPECT_EQ(reread.error().code, ErrorCode::busy);
    // Compares the whole record, stage identities included, so allocate must have stored what it
    // wrote into r.
    EXPECT_EQ(area.s->records().at(r.transfer), r);
    auto data = open_data(r, sys::upload::real_syscalls());
    ASSERT_TRUE(data) << data.error().message;
}

// Three states that a crash can leave, told apart by which identities were recorded and whether
// the data file has content.
TEST(Files, LeftoversOfACrashBeforeTheirIdentityWasSaved) {
    Area area;
    auto r = area.begun();
    auto old_name = r.stage->name;
    // Only the name is on record, so nothing proves that this folder belongs to the transfer.
    // allocate picks a new name and leaves the old folder alone.
    std::filesystem::create_directory(area.staging(r));
    ASSERT_TRUE(allocate(*area.s, r, area.cancel));
    EXPECT_NE(r.stage->name, old_name);
    EXPECT_TRUE(std::filesystem::exists(area.home() / "in" / old_name));

    auto empty = area.begun("in/b.bin");
    auto dir = area.staging(empty);
    ::mkdir(dir.c_str(), 0700);
    // Here the folder is proven by its identity and only the file's is missing. An empty file can
    // be taken over, since no bytes are in doubt.
    auto id_dir = *sys::upload::UploadDir::open(dir, false)->identity();
    empty.stage->directory = id_dir;
    ASSERT_TRUE(area.s->put(empty));
    std::ofstream(dir / "data").flush();
    ::chmod((dir / "data").c_str(), 0600);
    ASSERT_TRUE(allocate(*area.s, empty, area.cancel));

    auto full = area.begun("in/c.bin");
    dir = area.staging(full);
    ::mkdir(dir.c_str(), 0700);
    full.stage->directory = *sys::upload::UploadDir::open(dir, false)->identity();
    ASSERT_TRUE(area.s->put(full));
    // The same state with one byte in the file. No chunk was acknowledged for it, so allocate
    // refuses instead of adopting or deleting it. The chmod keeps the mode from being the reason
    // for the refusal.
    std::ofstream(dir / "data") << "x";
    ::chmod((dir / "data").c_str(), 0600);
    EXPECT_EQ(allocate(*area.s, full, area.cancel).error().message,
              "unconfirmed upload allocation is not empty");
}

TEST(Files, SwappedPartsAreRefused) {
    struct Case {
        char const* what;
        std::string want;
    };

    Case const cases[] = {
        {"parent", "upload target directory was replaced"},
        {"stage", "upload staging directory was replaced"},
        {"data", "upload staging file was replaced"},
        {"mode", not_private},
    };
    // A new Area for each case, because each swap spoils the layout for the next.
    for (auto const& c : cases) {
        Area area;
        auto r = area.begun();
        ASSERT_TRUE(allocate(*area.s, r, area.cancel));
        auto stage = area.staging(r);
        std::string what = c.what;
        if (what == "parent") {
            // Renamed, not deleted: the old folder keeps its inode in use, so the new one at the
            // same path must have a different identity.
            std::filesystem::rename(area.home() / "in", area.home() / "gone");
            std::filesystem::create_directory(area.home() / "in");
        } else if (what == "stage") {
            std::filesystem::rename(stage, area.home() / "old");
            ::mkdir(stage.c_str(), 0700);
        } else if (what == "data") {
            std::ofstream(stage / "other").flush();
            ::chmod((stage / "other").c_str(), 0600);
            // Both files exist before the rename, so the one that lands on "data" has another
            // inode than the recorded one.
            std::filesystem::rename(stage / "other", stage / "data");
        } else {
            ::chmod(stage.c_str(), 0740);
        }
        auto data = open_data(r, sys::upload::real_syscalls());
        ASSERT_FALSE(data) << what;
        EXPECT_EQ(data.error().message, c.want) << what;
        EXPECT_EQ(data.error().code, ErrorCode::denied) << what;
    }
}

// File length against expected size: repair_tail may only shorten, and file_hash accepts only an
// exact match.
TEST(Files, TailRepairAndHash) {
    norvo_base::testing::TempDir t;
    auto path = t / "f";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    norvo_platform::UniqueFd file(fd);
    Cancel cancel;
    EXPECT_EQ(*file_hash(fd, 0, cancel),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    auto folder = *sys::upload::UploadDir::open(t.path(), false);
    // Ten bytes cannot back an offset of 12. Acknowledged bytes are missing, and growing the file
    // would only invent them.
    EXPECT_EQ(repair_tail(folder, fd, 12).error().message,
              "upload data is shorter than its acknowledged offset");
    // Bytes 6 to 9 were never acknowledged, so they are cut off. The file stays at 6 bytes, and
    // the checks below ask for one less and one more.
    ASSERT_TRUE(repair_tail(folder, fd, 6));
    EXPECT_EQ(std::filesystem::file_size(path), 6u);
    EXPECT_EQ(file_hash(fd, 5, cancel).error().message,
              "upload file grew beyond its declared size");
    EXPECT_EQ(file_hash(fd, 7, cancel).error().message,
              "upload file does not have its declared size");
    cancel.cancel();
    // The size is right this time, so only the cancel can cause the error.
    EXPECT_EQ(file_hash(fd, 6, cancel).error().code, ErrorCode::cancelled);
}

TEST(Files, AuthorisationIsAskedAgain) {
    Area area;
    auto box = area.make();
    auto r = area.begun();
    ASSERT_TRUE(authorize_record(box, r, area.cancel));

    std::filesystem::create_directories(area.home() / ".ssh");
    auto secret = authorize(box, area.home() / ".ssh/x", area.cancel);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().code, ErrorCode::denied);
    // The prefix is matched without regard to case, and by name alone: the folder "a" does not
    // exist.
    auto staged = authorize(box, area.home() / "a/.NORVO-upload-x/f", area.cancel);
    EXPECT_EQ(staged.error().message,
              "upload temporary data is private; use the upload operations");
    auto floor = authorize(box, area.home() / ".config/systemd/user/x.service", area.cancel);
    ASSERT_FALSE(floor);
    EXPECT_EQ(floor.error().code, ErrorCode::denied);

    // The link leads to the very same folder, so its identity has not changed. The path now
    // resolves to another place, though, and that is enough to refuse.
    std::filesystem::rename(area.home() / "in", area.home() / "elsewhere");
    std::filesystem::create_directory_symlink(area.home() / "elsewhere", area.home() / "in");
    EXPECT_EQ(authorize_record(box, r, area.cancel).error().message,
              "upload target parent changed since begin");

    // The parent is still wrong at this point, so the pause must be looked at first. The cancel
    // below outranks both in the same way.
    std::ofstream(area.machine() / "control.pause").flush();
    EXPECT_EQ(authorize_record(box, r, area.cancel).error().message, "this machine is paused");
    area.cancel.cancel();
    EXPECT_EQ(authorize_record(box, r, area.cancel).error().code, ErrorCode::cancelled);
}

}  // namespace
}  // namespace norvo_machine::tools::upload::files
