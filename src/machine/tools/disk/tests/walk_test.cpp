#include "machine/tools/disk/walk.hpp"

#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.hpp"
#include "machine/tools/disk/tests/support/disk_fixture.hpp"

namespace norvo_machine::tools::disk {
namespace {

namespace fs = std::filesystem;
using norvo_agent_catalog::Text;
using norvo_tools::disk::DiskClass;
using testing::age;
using testing::day;
using testing::write;

constexpr std::span<Text const> no_roots{};

CleanItem item_of(DiskClass c, std::optional<std::uint32_t> days = {},
                  std::optional<std::uint32_t> keep = {}, std::optional<Text> glob = {}) {
    return CleanItem{days, keep, {no_roots, no_roots, no_roots}, glob, c};
}

Fact fact(std::uint64_t age, bool matches = true, bool is_protected = false) {
    Fact f;
    f.age = age;
    f.matches = matches;
    f.is_protected = is_protected;
    return f;
}

TEST(ProtectedTest, NamesEndingsAndFoldersBelowTheItemAreNeverCleaned) {
    struct Case {
        std::string_view name;
        std::string_view relative;
        bool expected;
    };

    Case const cases[] = {
        {"settings.json", "settings.json", true},
        {".credentials.json", "", true},
        {"cache.sqlite-wal", "a/cache.sqlite-wal", true},
        {"store.db", "store.db", true},
        {"x.db-shm", "x.db-shm", true},
        {"HEAD", ".git/HEAD", true},
        {"objects", "repo/.git/objects", true},
        {"f", "mcp.json/f", true},
        {"Settings.json", "Settings.json", false},
        {"a.db.bak", "a.db.bak", false},
        {"notes.txt", "git/notes.txt", false},
        {"x", ".gitx/x", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.relative));
        EXPECT_EQ(is_protected(c.name, c.relative), c.expected);
    }
}

TEST(MinAgeTest, OlderThanDaysOnlyRaisesTheItemsAgeAndAnHourIsTheFloor) {
    struct Case {
        std::optional<std::uint32_t> item_days;
        std::optional<std::uint32_t> older;
        std::uint64_t expected;
    };

    Case const cases[] = {
        {30, 3, 30 * 86'400}, {30, 60, 60 * 86'400}, {30, {}, 30 * 86'400}, {{}, {}, 3'600},
        {{}, 0, 3'600},       {{}, 2, 2 * 86'400},   {7, 7, 7 * 86'400},    {0, {}, 3'600},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.item_days.value_or(999) << "/" << c.older.value_or(999));
        EXPECT_EQ(min_age(item_of(DiskClass::cache, c.item_days), c.older), c.expected);
    }
}

TEST(PickTest, AFeatureItemSparesItsNewestFilesBeforeTheAgeApplies) {
    std::vector<Fact> facts;
    for (std::uint64_t i = 0; i < 25; ++i) {
        facts.push_back(fact((40 + (i * 7) % 25) * 86'400));  // all old, in a shuffled order
    }
    auto picked = pick(item_of(DiskClass::feature, 30, 20, "*.jsonl"), facts, std::nullopt);
    ASSERT_EQ(picked.size(), 5u);
    for (auto const* f : picked) {
        EXPECT_GE(f->age, 60u * 86'400);  // the five oldest: 60..64 days
    }
    // Newest first, the order the keep count was applied in.
    EXPECT_TRUE(std::is_sorted(picked.begin(), picked.end(),
                               [](Fact const* a, Fact const* b) { return a->age < b->age; }));
}

TEST(PickTest, KeepCountNeverAppliesToCachesAndUserDataOrSecretsPickNothing) {
    std::vector<Fact> facts = {fact(100 * 86'400), fact(200 * 86'400), fact(600),
                               fact(100 * 86'400, false), fact(100 * 86'400, true, true)};
    EXPECT_EQ(pick(item_of(DiskClass::cache, {}, 1), facts, std::nullopt).size(), 2u);
    EXPECT_EQ(pick(item_of(DiskClass::regenerable, 30, 5), facts, std::nullopt).size(), 2u);
    EXPECT_TRUE(pick(item_of(DiskClass::user_data), facts, std::nullopt).empty());
    EXPECT_TRUE(pick(item_of(DiskClass::secret), facts, std::nullopt).empty());
    // Ten minutes old is below the one-hour floor.
    EXPECT_TRUE(
        pick(item_of(DiskClass::cache), std::vector<Fact>{fact(600)}, std::nullopt).empty());
}

TEST(FactsTest, PathsStayTheirsAcrossBlocksLongTextsAndMoves) {
    Facts facts;
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < 3'000; ++i) {
        // Now and then a path longer than a whole block of texts.
        paths.push_back(i % 1'000 == 7
                            ? std::string(70'000, 'a' + static_cast<char>(i % 26))
                            : "/item/d" + std::to_string(i / 100) + "/f" + std::to_string(i));
        Fact f;
        f.age = i;
        std::string scratch = paths.back();  // the walk's own buffer is reused for the next
        facts.add(f, scratch);
    }
    Facts moved = std::move(facts);
    EXPECT_TRUE(facts.empty());
    ASSERT_EQ(moved.size(), paths.size());
    std::size_t i = 0;
    for (auto const& f : moved) {
        ASSERT_EQ(f.path(), paths[i]) << i;
        EXPECT_EQ(f.age, i);
        EXPECT_EQ(&moved[i], &f);
        ++i;
    }
    facts.add(Fact{}, "/again");
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].path(), "/again");
    EXPECT_EQ(moved[2'999].path(), paths[2'999]);
}

// Facts of one folder share its text: each fact must still give back its own whole path, split
// at its last slash, whatever came before it.
TEST(FactsTest, EachFactKeepsItsOwnFolderAndNameWhenFoldersAreShared) {
    struct Case {
        std::string path;
        std::string folder;
    };

    std::string const long_folder = "/" + std::string(70'000, 'l') + "/";
    std::vector<Case> const cases = {
        {"/item/d1/a", "/item/d1/"},
        {"/item/d1/b", "/item/d1/"},
        {"/item/d2/c", "/item/d2/"},  // as long as the last folder, not the same
        {"/item/d1/d", "/item/d1/"},  // back to a folder kept before
        {"/item/d1/sub/e", "/item/d1/sub/"},
        {"/item/d1/", "/item/d1/"},  // no name after the slash
        {"plain", ""},
        {"/item/d1/f", "/item/d1/"},
        {"/", "/"},
        {"", ""},
        {"x/y", "x/"},
        {long_folder + "g", long_folder},
        {long_folder + "h", long_folder},
        {"/item/d1/i", "/item/d1/"},
    };
    Facts facts;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Fact f;
        f.bytes = i;
        std::string scratch = cases[i].path;
        facts.add(f, scratch);
        scratch.assign(scratch.size(), '#');  // the caller's text is not kept
    }
    ASSERT_EQ(facts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& f = facts[i];
        SCOPED_TRACE(std::string(cases[i].path.substr(0, 40)));
        EXPECT_EQ(f.bytes, i);
        EXPECT_EQ(f.path(), cases[i].path);
        EXPECT_EQ(f.folder(), cases[i].folder);
        EXPECT_EQ(f.name(), std::string_view(cases[i].path).substr(cases[i].folder.size()));
    }
    EXPECT_EQ(Fact{}.path(), "");
}

// The walk tells its facts when a file's folder is the last fact's; after a subfolder's files the
// walk comes back to its parent's, and folders of one length must not be taken for each other.
TEST(FactsTest, FoldersTheCallerCallsTheSameAreSharedAndOthersKeptApart) {
    struct Add {
        std::string_view path;
        bool same_folder;
    };

    std::vector<Add> const adds = {{"/r/aa/1", false}, {"/r/aa/2", true},  {"/r/bb/3", false},
                                   {"/r/bb/4", true},  {"/r/aa/5", false}, {"/r/6", false},
                                   {"/r/aa/7", false}, {"/r/aa/8", true}};
    Facts facts;
    for (auto const& a : adds) {
        auto const at = a.path.rfind('/') + 1;
        facts.add(Fact{}, a.path, at, a.same_folder);
    }
    ASSERT_EQ(facts.size(), adds.size());
    for (std::size_t i = 0; i < adds.size(); ++i) {
        EXPECT_EQ(facts[i].path(), adds[i].path) << i;
    }
    EXPECT_EQ(facts[1].folder().data(), facts[0].folder().data());
    EXPECT_NE(facts[2].folder().data(), facts[1].folder().data());
}

class WalkTest : public ::testing::Test {
protected:
    norvo_base::testing::TempDir tmp;
    testing::FakeClock clock;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

TEST_F(WalkTest, CountsRegularFilesWithTheirAgeMatchAndProtection) {
    write(tmp / "item/a.jsonl", "aaaa");
    write(tmp / "item/sub/b.txt", std::string(10'000, 'b'));
    write(tmp / "item/sub/settings.json", "{}");
    write(tmp / "item/.git/HEAD", "x");
    age(tmp / "item/a.jsonl", 5 * day);
    fs::create_symlink(tmp / "item/a.jsonl", tmp / "item/link.jsonl");
    ::mkfifo((tmp / "item/pipe").c_str(), 0600);
    Walk walk(clock, now);
    auto facts = walk.item(tmp / "item", item_of(DiskClass::cache, {}, {}, "*.jsonl"));
    ASSERT_TRUE(facts);
    std::map<std::string, Fact> by_name;
    for (auto const& f : *facts) {
        by_name[fs::path(f.path()).filename()] = f;
    }
    ASSERT_EQ(by_name.size(), 4u);  // no link, no FIFO, no folders
    EXPECT_TRUE(by_name["a.jsonl"].matches);
    EXPECT_FALSE(by_name["b.txt"].matches);
    EXPECT_GE(by_name["a.jsonl"].age, 5u * 86'400 - 5);
    EXPECT_LE(by_name["a.jsonl"].age, 5u * 86'400 + 5);
    EXPECT_GE(by_name["b.txt"].bytes, 10'000u);
    EXPECT_EQ(by_name["b.txt"].bytes % 512, 0u);
    EXPECT_TRUE(by_name["settings.json"].is_protected);
    EXPECT_TRUE(by_name["HEAD"].is_protected);
    EXPECT_FALSE(by_name["b.txt"].is_protected);
    EXPECT_EQ(walk.files(), 4u);
}

/// The sums the usage tool made from every fact and the facts `pick` chose.
Tally sums_of(Facts const& facts, CleanItem const& item, std::optional<std::uint32_t> older) {
    Tally t;
    for (auto const& f : facts) {
        ++t.files;
        t.bytes += f.bytes;
    }
    for (auto const* f : pick(item, facts, older)) {
        ++t.cleanable_files;
        t.cleanable_bytes += f->bytes;
    }
    return t;
}

std::string text(Tally const& t) {
    return std::to_string(t.files) + " files, " + std::to_string(t.bytes) + " bytes, " +
           std::to_string(t.cleanable_files) + " cleanable, " + std::to_string(t.cleanable_bytes) +
           " bytes";
}

// A tally keeps nothing per file (only what a keep count must sort): it must add up to what the
// facts and `pick` give for every kind of item, hard links, ties in age and limits included.
TEST_F(WalkTest, ATallyAddsUpToTheFactsAndWhatPickChoosesForEveryKindOfItem) {
    auto aged = [&](fs::path const& p, std::size_t size, std::int64_t seconds) {
        age(write(tmp / p, std::string(size, 'x')), seconds);
    };
    aged("one/a.jsonl", 4'096, 100 * day);
    aged("one/b.jsonl", 8'192, 100 * day);  // as old as a: the keep count's sort keeps the order
    aged("one/c.jsonl", 12'288, 40 * day);
    aged("one/d.txt", 1'024, 200 * day);
    aged("one/e.jsonl", 2'048, 600);
    aged("one/settings.json", 512, 100 * day);
    aged("one/.git/HEAD", 512, 100 * day);
    aged("one/sub/f.jsonl", 20'480, 65 * day);
    aged("one/sub/g.jsonl", 16'384, 100 * day);
    fs::create_directories(tmp / "two");
    fs::create_hard_link(tmp / "one/sub/g.jsonl", tmp / "two/g.jsonl");
    aged("two/h.jsonl", 6'144, 70 * day);

    DiskClass const classes[] = {DiskClass::cache, DiskClass::regenerable, DiskClass::feature,
                                 DiskClass::user_data, DiskClass::secret};
    std::optional<std::uint32_t> const keeps[] = {std::nullopt, 0, 2, 50};
    std::optional<Text> const globs[] = {std::nullopt, Text{"*.jsonl"}};
    std::optional<std::uint32_t> const days[] = {std::nullopt, 30, 90};
    std::optional<std::uint32_t> const olders[] = {std::nullopt, 60};
    std::uint64_t const budgets[] = {2'000'000, 5};
    for (auto c : classes) {
        for (auto const& keep : keeps) {
            for (auto const& glob : globs) {
                for (auto const& d : days) {
                    for (auto const& older : olders) {
                        for (auto files : budgets) {
                            auto const item = item_of(c, d, keep, glob);
                            SCOPED_TRACE(::testing::Message()
                                         << static_cast<int>(c) << " keep " << keep.value_or(999)
                                         << " glob " << glob.has_value() << " days "
                                         << d.value_or(999) << " older " << older.value_or(999)
                                         << " budget " << files);
                            Walk facts(clock, now, Budget{.files = files});
                            Walk sums(clock, now, Budget{.files = files});
                            for (auto const* name : {"one", "two", "missing"}) {
                                SCOPED_TRACE(name);
                                auto const all = facts.item(tmp / name, item);
                                auto const tally = sums.tally(tmp / name, item, older);
                                ASSERT_EQ(all.has_value(), tally.has_value());
                                if (all) {
                                    EXPECT_EQ(text(*tally), text(sums_of(*all, item, older)));
                                }
                            }
                            EXPECT_EQ(sums.files(), facts.files());
                            EXPECT_EQ(sums.truncated(), facts.truncated());
                        }
                    }
                }
            }
        }
    }
}

// The walk judges a folder's names once for all its files: each fact must still be protected
// exactly when its name and its path below the item path are, in folders met after a folder
// inside them, past the depth where folders are read whole, and in later items of the same walk,
// whose folders come in the same order as the first item's.
TEST_F(WalkTest, EachFactIsProtectedAsItsNameAndItsPathBelowTheItemAre) {
    std::string deep = "deep";
    for (int i = 0; i < 12; ++i) {
        deep += i == 10 ? "/.git" : "/d" + std::to_string(i);
        write(tmp / "one" / deep / "f.txt", "x");
    }
    char const* const files[] = {
        "one/a.txt",
        "one/.git/HEAD",
        "one/.git/objects/ab/cd",
        "one/.git/x.txt",
        "one/sub/b.txt",
        "one/sub/store.db",
        "one/sub/mcp.json/inner",
        "one/sub/c.txt",
        "one/git/notes.txt",
        "two/plain/e.txt",
        "two/plain/f.txt",
        "two/.git/g.txt",
        "three/.git/h.txt",
        "three/plain/i.txt",
        "three/config.toml",
        "three/j.txt",
        "four/x/k.txt",
        "five/.git/l.txt",
        "six/x/m.txt",
    };
    for (auto const* f : files) {
        write(tmp / f, "x");
    }
    Walk walk(clock, now);
    std::size_t seen = 0;
    for (std::string item :
         {"one", "two", "three", "one/", "two/plain", "three/.git", "four", "five", "six"}) {
        SCOPED_TRACE(item);
        std::string const at = (tmp / item).native();
        auto facts = walk.item(at, item_of(DiskClass::cache));
        ASSERT_TRUE(facts);
        ASSERT_FALSE(facts->empty());
        for (auto const& f : *facts) {
            std::string const path = f.path();
            std::string_view relative = std::string_view(path).substr(at.size());
            while (relative.starts_with('/')) {
                relative.remove_prefix(1);
            }
            auto const name = fs::path(path).filename().native();
            EXPECT_EQ(f.is_protected, is_protected(name, relative)) << path;
            seen += f.is_protected ? 1 : 0;
        }
    }
    EXPECT_GT(seen, 0u);
}

// Each fact's path is the file's own, also where the walk returns to a folder from its subfolders
// and where folders' paths have the same length.
TEST_F(WalkTest, EveryFactsPathIsThatOfAFileOfTheTree) {
    std::set<std::string> files;
    for (std::string const folder :
         {"item/aa", "item/bb", "item/aa/cc", "item/aa/cc/dd", "item/ee"}) {
        for (std::string const name : {"1", "22", "333"}) {
            files.insert(write(tmp / folder / name, name).native());
        }
        fs::create_directories(tmp / folder / "zz");  // an empty folder between files
    }
    files.insert(write(tmp / "item/top", "t").native());
    Walk walk(clock, now);
    auto facts = walk.item(tmp / "item", item_of(DiskClass::cache));
    ASSERT_TRUE(facts);
    std::set<std::string> found;
    for (auto const& f : *facts) {
        std::string const path = f.path();
        EXPECT_EQ(path, std::string(f.folder()) + std::string(f.name()));
        EXPECT_TRUE(found.insert(path).second) << path;

        struct stat st {};

        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_ino, f.ino) << path;
    }
    EXPECT_EQ(found, files);
}

TEST_F(WalkTest, ALinkAsItemPathExistsButIsNotFollowedAndAMissingPathIsAbsent) {
    write(tmp / "real/f", "x");
    fs::create_symlink(tmp / "real", tmp / "link");
    Walk walk(clock, now);
    auto linked = walk.item(tmp / "link", item_of(DiskClass::cache));
    ASSERT_TRUE(linked);
    EXPECT_TRUE(linked->empty());
    EXPECT_FALSE(walk.item(tmp / "missing", item_of(DiskClass::cache)));
}

TEST_F(WalkTest, AFileAsItemPathIsOneFactProtectedOnlyByItsOwnName) {
    write(tmp / "history.jsonl", "x");
    write(tmp / ".git/settings.json", "x");
    Walk walk(clock, now);
    auto one = walk.item(tmp / "history.jsonl", item_of(DiskClass::user_data));
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_FALSE((*one)[0].is_protected);
    auto inside = walk.item(tmp / ".git", item_of(DiskClass::cache));
    ASSERT_EQ(inside->size(), 1u);
    EXPECT_TRUE((*inside)[0].is_protected);  // by its own name
}

// A file of two names takes its blocks once, under the name that completes them; walked by one
// name alone, with the other elsewhere, it takes none, and a third look adds nothing.
TEST_F(WalkTest, AHardLinkIsCountedOnceAcrossItemsOfOneCallAndNotAtAllByOneNameAlone) {
    write(tmp / "one/f", std::string(8192, 'x'));
    fs::create_directories(tmp / "two");
    fs::create_hard_link(tmp / "one/f", tmp / "two/f");
    Walk walk(clock, now);
    auto first = walk.item(tmp / "one", item_of(DiskClass::cache));
    auto second = walk.item(tmp / "two", item_of(DiskClass::cache));
    auto third = walk.item(tmp / "one", item_of(DiskClass::cache));
    ASSERT_EQ(first->size(), 1u);
    ASSERT_EQ(second->size(), 1u);
    ASSERT_EQ(third->size(), 1u);
    EXPECT_EQ((*first)[0].bytes, 0u);
    EXPECT_GT((*second)[0].bytes, 0u);
    EXPECT_EQ((*third)[0].bytes, 0u);
    Walk again(clock, now);
    EXPECT_EQ((*again.item(tmp / "two", item_of(DiskClass::cache)))[0].bytes, 0u);
}

TEST_F(WalkTest, TheFileBudgetTruncatesThisAndEveryLaterItem) {
    for (int i = 0; i < 5; ++i) {
        write(tmp / "a" / std::to_string(i), "x");
    }
    write(tmp / "b/f", "x");
    Walk walk(clock, now, Budget{.files = 3});
    EXPECT_EQ(walk.item(tmp / "a", item_of(DiskClass::cache))->size(), 3u);
    EXPECT_TRUE(walk.truncated());
    auto later = walk.item(tmp / "b", item_of(DiskClass::cache));
    ASSERT_TRUE(later);  // it exists, so it is still listed
    EXPECT_TRUE(later->empty());
}

TEST_F(WalkTest, TheTimeBudgetIsReadEvery1024Files) {
    for (int i = 0; i < 1100; ++i) {
        write(tmp / "a" / std::to_string(i), "");
    }

    // Time passes after the start and the first entry's look at the clock: only the look at
    // 1024 files sees it.
    struct Late : Clock {
        mutable int reads = 0;

        std::chrono::steady_clock::time_point now() const override {
            return std::chrono::steady_clock::time_point{} +
                   std::chrono::seconds{reads++ < 2 ? 0 : 61};
        }
    } late;

    Walk walk(late, now);
    EXPECT_EQ(walk.item(tmp / "a", item_of(DiskClass::cache))->size(), 1024u);
    EXPECT_TRUE(walk.truncated());
    EXPECT_EQ(late.reads, 3);
}

}  // namespace
}  // namespace norvo_machine::tools::disk
