#include "machine/tools/disk/detail/tree.hpp"

#include <gtest/gtest.h>
#include <limits>
#include <sys/stat.h>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "machine/tools/disk/tests/support/disk_fixture.hpp"

namespace norvo_machine::tools::disk::detail {
namespace {

namespace fs = std::filesystem;
using testing::write;

/// One entry as a walk reports it.
struct Seen {
    std::string path;
    Met met;
    ino_t ino;

    bool operator==(Seen const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Seen const& s) {
    return out << s.path << " (" << static_cast<int>(s.met) << ", " << s.ino << ")";
}

/// What `walk_tree` reports under `root`, stopping after `stop_after` entries.
std::vector<Seen> walked(fs::path const& root,
                         std::size_t stop_after = std::numeric_limits<std::size_t>::max()) {
    std::vector<Seen> out;
    walk_tree(root.native(), [&](char const* path, struct stat const* status, Met met) {
        out.push_back({path, met, status != nullptr ? status->st_ino : 0});
        return out.size() < stop_after;
    });
    return out;
}

/// The same tree as the standard library lists it, folders before what they hold, in the
/// order the system lists each folder, no link followed.
std::vector<Seen> listed(fs::path const& root) {
    auto seen = [](fs::path const& p) {
        struct stat st {};

        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        Met const met = S_ISREG(st.st_mode)   ? Met::file
                        : S_ISDIR(st.st_mode) ? Met::folder
                                              : Met::other;
        return Seen{p.native(), met, st.st_ino};
    };
    std::vector<Seen> out{seen(root)};
    for (auto const& e : fs::recursive_directory_iterator(root)) {
        out.push_back(seen(e.path()));
    }
    return out;
}

/// A tree to walk: `levels` folders one inside the other, each with `files` files whose names
/// are `name_length` long, and a link and a FIFO in the deepest.
struct Shape {
    std::string name;
    int levels;
    int files;
    std::size_t name_length;
};

class TreeShapeTest : public ::testing::TestWithParam<Shape> {
protected:
    norvo_base::testing::TempDir tmp;
};

fs::path build(fs::path const& root, Shape const& shape) {
    fs::path folder = root;
    for (int level = 0; level < shape.levels; ++level) {
        folder /= "level" + std::to_string(level);
        for (int f = 0; f < shape.files; ++f) {
            auto name = std::to_string(f);
            name.resize(std::max(shape.name_length, name.size()), 'x');
            write(folder / name, "x");
        }
    }
    fs::create_directories(folder);
    fs::create_symlink(root, folder / "link");
    EXPECT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    return root;
}

// Folders past the tenth level are read whole and closed before their entries are looked at,
// and a listing longer than one read comes in several: each way must report the same entries
// in the same order as the system's own listing.
TEST_P(TreeShapeTest, ReportsEveryEntryInTheSystemsOrder) {
    auto const root = build(tmp / "root", GetParam());
    auto const expected = listed(root);
    EXPECT_EQ(walked(root), expected);
    // A visit that says stop is the last, wherever it falls.
    for (std::size_t stop : {std::size_t{1}, expected.size() / 3, expected.size() - 1}) {
        SCOPED_TRACE(stop);
        auto const prefix = std::vector<Seen>(expected.begin(), expected.begin() + stop);
        EXPECT_EQ(walked(root, stop), prefix);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TreeShapeTest,
    ::testing::Values(Shape{"OneFolderOfLongNamesOverManyReads", 1, 2'500, 200},
                      Shape{"AChainDeeperThanTheFoldersHeldOpen", 14, 3, 8},
                      Shape{"LongListingsBelowTheFoldersHeldOpen", 13, 400, 200},
                      Shape{"AnEmptyFolder", 1, 0, 1}),
    [](auto const& info) { return info.param.name; });

std::size_t open_descriptors() {
    auto const listing = fs::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(fs::begin(listing), fs::end(listing)));
}

TEST(TreeTest, NoMoreThanTenFoldersAreHeldOpenAtOnce) {
    norvo_base::testing::TempDir tmp;
    auto const root = build(tmp / "root", Shape{"", 16, 2, 4});
    std::size_t const before = open_descriptors();
    std::size_t most = 0;
    std::size_t entries = 0;
    walk_tree(root.native(), [&](char const*, struct stat const*, Met) {
        most = std::max(most, open_descriptors() - before);
        ++entries;
        return true;
    });
    EXPECT_EQ(entries, 16u * 3 + 3);  // each level, its two files, the root, the link and FIFO
    EXPECT_LE(most, 10u);
    EXPECT_GE(most, 9u);  // the folders above the tenth level stay open
}

TEST(TreeTest, AFileOrALinkAsRootIsReportedAloneAndAMissingRootHasNoStatus) {
    norvo_base::testing::TempDir tmp;
    write(tmp / "dir/f", "x");
    fs::create_symlink(tmp / "dir", tmp / "link");
    auto const file = walked(tmp / "dir/f");
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0].met, Met::file);
    auto const link = walked(tmp / "link");
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0].met, Met::other);
    auto const missing = walked(tmp / "missing");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].met, Met::no_status);
    EXPECT_EQ(missing[0].ino, 0u);
}

}  // namespace
}  // namespace norvo_machine::tools::disk::detail
