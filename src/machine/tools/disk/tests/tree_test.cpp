#include "machine/tools/disk/detail/tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <set>
#include <sys/stat.h>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "machine/tools/disk/detail/walker.hpp"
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

/// The fields of a status the disk tools read.
struct Status {
    dev_t dev;
    ino_t ino;
    mode_t mode;
    nlink_t nlink;
    blkcnt_t blocks;
    std::int64_t mtime_s;
    long mtime_ns;

    bool operator==(Status const&) const = default;
};

std::ostream& operator<<(std::ostream& out, Status const& s) {
    return out << "ino " << s.ino << " mode " << s.mode << " links " << s.nlink << " blocks "
               << s.blocks << " mtime " << s.mtime_s << "." << s.mtime_ns;
}

Status status_of(struct stat const& st) {
    return {st.st_dev,    st.st_ino,         st.st_mode,        st.st_nlink,
            st.st_blocks, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

/// Where the tree of every kind of entry is put: just below the root, or past the folders
/// held open, where entries are looked at by their whole path.
struct Depth {
    std::string name;
    int levels;
};

class TreeKindsTest : public ::testing::TestWithParam<Depth> {
protected:
    norvo_base::testing::TempDir tmp;
};

// Each entry's name, status and kind are those lstat gives for its path: files, a sparse file,
// hard links, links to a file, to a folder and to nothing, a FIFO, empty and full folders and a
// folder that cannot be read (by whoever runs the test: root reads it), at either depth.
TEST_P(TreeKindsTest, EachEntryIsWhatLstatSaysOfItsPath) {
    fs::path at = tmp / "root";
    for (int level = 0; level < GetParam().levels; ++level) {
        at /= "l" + std::to_string(level);
    }
    write(at / "small", "x");
    write(at / "sub/big", std::string(100'000, 'b'));
    int const fd = ::open((at / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "s", 1, 8 << 20), 1);  // one byte past 8 MiB of hole
    ::close(fd);
    fs::create_hard_link(at / "small", at / "sub/hard");
    fs::create_symlink(at / "small", at / "to_file");
    fs::create_symlink(at / "sub", at / "to_folder");
    fs::create_symlink(at / "nothing", at / "dangling");
    ASSERT_EQ(::mkfifo((at / "pipe").c_str(), 0600), 0);
    fs::create_directories(at / "empty");
    write(at / "shut/inside", "i");
    fs::permissions(at / "shut", fs::perms::none);
    bool const shut_opens = [&] {
        int const d = ::open((at / "shut").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d >= 0) {
            ::close(d);
        }
        return d >= 0;
    }();

    std::map<std::string, std::pair<Met, Status>> found;
    std::size_t entries = 0;
    walk_entries((tmp / "root").native(), [&](Entry const& e) {
        ++entries;
        std::string const path = e.path();
        EXPECT_EQ(e.name.data()[e.name.size()], '\0') << path;
        EXPECT_TRUE(e.parent.empty() || e.parent.ends_with('/')) << path;
        EXPECT_EQ(e.name.find('/'), std::string_view::npos) << path;
        EXPECT_NE(e.status, nullptr) << path;
        if (e.status != nullptr) {
            found[path] = {e.met, status_of(*e.status)};
        }
        return true;
    });
    // Each entry's status from lstat of its own path, before the folder may be opened again.
    std::map<std::string, Status> lstats;
    for (auto const& [path, seen] : found) {
        struct stat st {};

        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        lstats[path] = status_of(st);
    }
    fs::permissions(at / "shut", fs::perms::owner_all);
    EXPECT_EQ(found.size(), entries);
    for (auto const& [path, seen] : found) {
        EXPECT_EQ(seen.second, lstats.at(path)) << path;
    }

    // The expected kinds.
    std::map<std::string, Met> const kinds = {
        {"small", Met::file},
        {"sub", Met::folder},
        {"sub/big", Met::file},
        {"sub/hard", Met::file},
        {"sparse", Met::file},
        {"to_file", Met::other},
        {"to_folder", Met::other},
        {"dangling", Met::other},
        {"pipe", Met::other},
        {"empty", Met::folder},
        {"shut", shut_opens ? Met::folder : Met::unreadable_folder},
    };
    for (auto const& [name, met] : kinds) {
        auto const path = (at / name).native();
        SCOPED_TRACE(path);
        auto const it = found.find(path);
        ASSERT_NE(it, found.end());
        EXPECT_EQ(it->second.first, met);
    }
    EXPECT_EQ(found.count((at / "shut/inside").native()), shut_opens ? 1u : 0u);
    EXPECT_EQ(found.at((at / "small").native()).second.ino,
              found.at((at / "sub/hard").native()).second.ino);
    EXPECT_LT(found.at((at / "sparse").native()).second.blocks, 8 << 20 >> 9);
}

INSTANTIATE_TEST_SUITE_P(Depths, TreeKindsTest,
                         ::testing::Values(Depth{"BelowTheRoot", 0},
                                           Depth{"PastTheFoldersHeldOpen", 11}),
                         [](auto const& info) { return info.param.name; });

// A folder's entries are listed before they are looked at: one removed after the listing is
// reported with no status, under its own name, and the walk goes on to the next, at either
// depth.
TEST_P(TreeKindsTest, AnEntryRemovedAfterItsFolderWasListedHasNoStatus) {
    fs::path at = tmp / "root";
    for (int level = 0; level < GetParam().levels; ++level) {
        at /= "l" + std::to_string(level);
    }
    for (int i = 0; i < 20; ++i) {
        write(at / ("f" + std::to_string(i)), "x");
    }
    write(at / "zz/after", "a");  // a folder after them is still walked
    std::map<std::string, Met> met;
    bool removed = false;
    std::set<std::string> gone;
    walk_entries((tmp / "root").native(), [&](Entry const& e) {
        std::string const path = e.path();
        met[path] = e.met;
        if (e.met == Met::no_status) {
            EXPECT_EQ(e.status, nullptr);
        }
        if (!removed && e.met == Met::file && e.parent == (at.native() + "/")) {
            // The first file of the folder takes every other file of it away.
            removed = true;
            for (int i = 0; i < 20; ++i) {
                auto const other = at / ("f" + std::to_string(i));
                if (other.native() != path) {
                    fs::remove(other);
                    gone.insert(other.native());
                }
            }
        }
        return true;
    });
    ASSERT_TRUE(removed);
    for (auto const& path : gone) {
        auto const it = met.find(path);
        ASSERT_NE(it, met.end()) << path;
        EXPECT_EQ(it->second, Met::no_status) << path;
    }
    EXPECT_EQ(met[(at / "zz/after").native()], Met::file);
}

}  // namespace
}  // namespace norvo_machine::tools::disk::detail
