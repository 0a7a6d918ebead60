#include "platform/own_file.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "platform/replace_file.hpp"

namespace norvo_platform {
namespace {

namespace fs = std::filesystem;
using norvo_base::testing::TempDir;

struct ReadCase {
    std::string name;
    // Puts something at the path, or nothing.
    void (*make)(fs::path const& path);
    AtLink at_link = AtLink::follow;
    std::optional<std::string> text{};  // what is read, when it is read
    std::string error{};                // the message after "{path}: ", when refused
};

void regular(fs::path const& p) { std::ofstream(p) << "mine"; }

void fifo(fs::path const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }

void folder(fs::path const& p) { fs::create_directory(p); }

void device(fs::path const& p) { fs::create_symlink("/dev/zero", p); }

void link_to_file(fs::path const& p) {
    std::ofstream(p.string() + ".real") << "linked";
    fs::create_symlink(p.string() + ".real", p);
}

void nothing(fs::path const&) {}

class ReadRegularFile : public ::testing::TestWithParam<ReadCase> {};

// A FIFO without a writer would hang a plain open; a device would be read without end.
TEST_P(ReadRegularFile, ReadsOnlyARegularFileAndNeverWaits) {
    auto const& c = GetParam();
    TempDir dir;
    auto const path = dir / "clients.allow";
    c.make(path);
    auto got = read_regular_file(path, c.at_link);
    if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.text);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), path.string() + ": " + c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReadRegularFile,
    ::testing::Values(ReadCase{"Regular", regular, AtLink::follow, "mine"},
                      ReadCase{"Missing", nothing, AtLink::follow, std::nullopt},
                      ReadCase{"Fifo", fifo, AtLink::follow, {}, "is not a regular file"},
                      ReadCase{"Folder", folder, AtLink::follow, {}, "is not a regular file"},
                      ReadCase{"Device", device, AtLink::follow, {}, "is not a regular file"},
                      ReadCase{"FollowedLink", link_to_file, AtLink::follow, "linked"},
                      ReadCase{"RefusedLink",
                               link_to_file,
                               AtLink::refuse,
                               {},
                               "is a symbolic link, which is not followed here"}),
    [](auto const& info) { return info.param.name; });

TEST(ReadRegularFile, AFileThatCannotBeOpenedIsNamedOnce) {
    TempDir dir;
    auto const path = dir / "a-file";
    std::ofstream(path) << "x";
    auto got = read_regular_file(path / "below");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), (path / "below").string() + ": Not a directory (os error 20)");
}

// Root writing in a person's folder (sudo with --config-dir) leaves the person's file theirs.
TEST(GiveToFolderOwner, RootsFileInAPersonsFolderBecomesThePersons) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    TempDir dir;
    auto const person = dir / "person";
    fs::create_directory(person);
    ASSERT_EQ(::chown(person.c_str(), 65534, 65534), 0);
    ASSERT_TRUE(replace_file(person / "agreement.json", "{}", {.give_to_folder_owner = true}));
    ASSERT_TRUE(replace_file(dir / "roots.json", "{}", {.give_to_folder_owner = true}));
    ASSERT_TRUE(replace_file(person / "plain.json", "{}"));

    struct stat st {};

    ASSERT_EQ(::stat((person / "agreement.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    ASSERT_EQ(::stat((dir / "roots.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat((person / "plain.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace norvo_platform
