/*
 * Tests how captured output keeps a bounded tail in memory and moves to a file once it grows, how
 * the folder for such files accepts or refuses what it finds on disk, and how live batches become
 * JSON chunks. The capture tests feed bytes in pieces of at most `read_size`, call `finish`, then
 * compare the tail, the cut flag and the path with the file itself. The folder tests use real
 * directories, links and modes under a temporary root. The chunk tests call `sendable_length` and
 * `flush` directly on batches filled by hand, with no channel or sink.
 */
#include "machine/tools/exec/capture.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/result.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/tools/exec/chunk.hpp"
#include "machine/tools/exec/spill.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::tools::exec {
namespace {

namespace fs = std::filesystem;
using norvo_base::testing::TempDir;

// Repeats the alphabet, so that a tail taken a few bytes off compares unequal, which a run of one
// letter would not show. With `offset` 1, three bytes give "bcd".
std::string pattern(std::size_t n, std::size_t offset = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + (i + offset) % 26);
    }
    return s;
}

std::string contents(fs::path const& p) { return NORVO_MUST(norvo_platform::sys::read_file(p)); }

// Members are built in this order and destroyed in reverse: `folder` takes its root from `tmp`, so
// `tmp` has to stay first.
struct Spill {
    TempDir tmp;
    SpillFolder folder{tmp.path(), ::geteuid()};
    std::string name = SpillFolder::file_name(1, 2, true);

    // The opener holds `this`, so the `Spill` must stay where it is for as long as the capture may
    // still ask for its file.
    Capture capture() {
        return Capture([this]() -> norvo_platform::sys::Result<SpillFile> {
            auto fd = NORVO_TRY(folder.create(name));
            return SpillFile{.fd = std::move(fd), .path = (folder.path() / name).string()};
        });
    }

    fs::path file() const { return folder.path() / name; }
};

// Cuts the text as a pipe reader would. The last piece may be shorter, and an empty text feeds
// nothing at all.
void feed_in_reads(Capture& c, std::string const& s) {
    for (std::size_t i = 0; i < s.size(); i += read_size) {
        c.feed(std::string_view(s).substr(i, read_size));
    }
}

TEST(CaptureTest, SpillStartsOnlyPastSixtyFourKibibytes) {
    // No output, exactly the threshold, and one byte past it: 65,536 bytes stay in memory and
    // 65,537 make a file.
    for (std::size_t size : {std::size_t{0}, std::size_t{65'536}, std::size_t{65'537}}) {
        Spill spill;
        auto c = spill.capture();
        auto text = pattern(size);
        feed_in_reads(c, text);
        auto got = c.finish();
        // The start is set to 0 for a text shorter than the tail, since the unsigned subtraction
        // would otherwise wrap.
        EXPECT_EQ(got.tail, text.substr(text.size() > tail_size ? text.size() - tail_size : 0));
        EXPECT_EQ(got.cut, size > tail_size) << size;
        if (size <= spill_after) {
            EXPECT_FALSE(got.path) << size;
            EXPECT_FALSE(fs::exists(spill.file()));
        } else {
            // Once there is a file it holds the whole text, the bytes from before the threshold
            // included.
            ASSERT_EQ(got.path, spill.file().string());
            EXPECT_EQ(contents(spill.file()), text);
            auto st = NORVO_MUST(norvo_platform::sys::stat(spill.file()));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
}

TEST(CaptureTest, SpillFileStopsAfterOneHundredMebibytes) {
    Spill spill;
    auto c = spill.capture();
    auto block = pattern(read_size);
    // Twice the limit in the test's name, so the capture goes on receiving long after the file has
    // stopped growing.
    for (std::uint64_t total = 0; total < 200ull << 20; total += block.size()) {
        c.feed(block);
    }
    auto got = c.finish();
    auto size = fs::file_size(spill.file());
    EXPECT_GE(size, spill_limit);
    // The file may pass the limit by less than one read, which leaves room for a last block
    // written whole.
    EXPECT_LT(size, spill_limit + read_size);
    EXPECT_EQ(got.tail.size(), tail_size);
}

TEST(CaptureTest, FailedSpillRetriesThenKeepsOnlyTheTailPastTheBound) {
    int attempts = 0;
    Capture c([&]() -> norvo_platform::sys::Result<SpillFile> {
        ++attempts;
        // Each try to open the file fails, so the capture has to live with memory alone.
        return std::unexpected(norvo_platform::sys::Error::from_errno("openat", EACCES));
    });
    auto text = pattern(2 << 20);
    feed_in_reads(c, text);
    auto got = c.finish();
    EXPECT_FALSE(got.path);
    EXPECT_EQ(got.tail, text.substr(text.size() - tail_size));
    // With reads of 16 KiB this is 983,040 / 16,384 = 60, plus one, so 61 tries.
    EXPECT_TRUE(got.cut);
    // Tried on every read from 64 KiB until the held bytes would pass 1 MiB, then no more.
    EXPECT_EQ(attempts, static_cast<int>((held_limit - spill_after) / read_size) + 1);
}

TEST(SpillFolderTest, PrivateFoldersAndFreshFiles) {
    TempDir tmp;
    SpillFolder folder(tmp.path(), ::geteuid());
    auto fd = folder.create("a.stdout");
    ASSERT_TRUE(fd) << fd.error().message();
    // Both the per-user folder and the one inside it must be open to their owner alone.
    for (auto p : {tmp / ("norvo-" + std::to_string(::geteuid())), folder.path()}) {
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
    }
    // A link planted at a spill name is replaced, never written through.
    auto victim = tmp.write("victim", "keep");
    fs::create_symlink(victim, folder.path() / "b.stdout");
    auto second = folder.create("b.stdout");
    ASSERT_TRUE(second) << second.error().message();
    NORVO_MUST(norvo_platform::sys::write_all(second->get(), "new"));
    // The new bytes went to a fresh file: the link's target keeps its content and the link itself
    // is gone.
    EXPECT_EQ(contents(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(folder.path() / "b.stdout"));
}

TEST(SpillFolderTest, PlantedLinkOrOpenFolderIsRefused) {
    {
        TempDir tmp;
        TempDir elsewhere;
        fs::create_directory_symlink(elsewhere.path(),
                                     tmp / ("norvo-" + std::to_string(::geteuid())));
        SpillFolder folder(tmp.path(), ::geteuid());
        EXPECT_FALSE(folder.create("x.stdout"));
        // An empty target shows that nothing was made through the link before the refusal.
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    }
    {
        TempDir tmp;
        auto mine = tmp / ("norvo-" + std::to_string(::geteuid()));
        fs::create_directory(mine);
        // The owner is right here and only the mode is wrong, so the refusal must come from the
        // mode.
        fs::permissions(mine, fs::perms::all);
        EXPECT_FALSE(SpillFolder(tmp.path(), ::geteuid()).create("x.stdout"));
    }
}

TEST(SpillFolderTest, FolderOfAnotherUserIsRefused) {
    // Giving a folder to another owner needs root, so the test cannot set up its case otherwise.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder away";
    }
    TempDir tmp;
    auto mine = tmp / "norvo-0";
    fs::create_directory(mine);
    fs::permissions(mine, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(SpillFolder(tmp.path(), 0).create("x.stdout"));
    // The mode is right and only the owner differs; the refusal has to come before anything is
    // created inside.
    EXPECT_FALSE(fs::exists(mine / "norvo-exec"));
}

// Bytes of an unfinished UTF-8 sequence at the end wait for the next read: "h\xC3" gives 1. In a
// final batch nothing can complete them, so the same bytes give 2.
TEST(ChunkTest, SendableLengthKeepsASplitCharacterBack) {
    struct Case {
        std::string_view batch;
        bool final;
        std::size_t want;
    } cases[] = {
        {"hi", false, 2},
        {"h\xC3", false, 1},
        {"h\xC3", true, 2},
        {"\xE2\x82", false, 0},
        {"a\xF0\x9F\x98", false, 1},
        {"a\xFF", false, 2},  // invalid, not incomplete
        {"a\xC3"
         "b",
         false, 3},               // broken inside: all of it
        {"a\xE0\x80", false, 3},  // no sequence starts E0 80
        {"", false, 0},
    };

    for (auto const& c : cases) {
        EXPECT_EQ(sendable_length(c.batch, c.final), c.want) << c.batch;
    }
}

TEST(ChunkTest, ChunksInOrderWithDroppedAndSplitCharacters) {
    std::atomic<std::uint64_t> dropped{0};
    Batches b;
    b.out = "hi";
    auto first = flush(b, dropped, false);
    EXPECT_EQ(first, (std::vector<std::string>{R"({"data":"hi","stream":"stdout"})"}));

    b.out = "\xC3";
    b.err = "e";
    // A pending count is sent even when no text is ready: the lone \xC3 stays behind, so the chunk
    // carries the 7 with empty data.
    dropped = 7;
    auto second = flush(b, dropped, false);
    EXPECT_EQ(second, (std::vector<std::string>{R"({"data":"","dropped":7,"stream":"stdout"})",
                                                R"({"data":"e","stream":"stderr"})"}));
    EXPECT_EQ(b.out, "\xC3");
    // \xA9 completes the held \xC3. The count went out with the last flush, so this chunk has no
    // `dropped` field.
    b.out += "\xA9";
    EXPECT_EQ(flush(b, dropped, false),
              (std::vector<std::string>{"{\"data\":\"\xC3\xA9\",\"stream\":\"stdout\"}"}));
    EXPECT_TRUE(flush(b, dropped, false).empty());  // a tick with nothing to say
    // The final flush turns the unfinished pair into one replacement character, \xEF\xBF\xBD, so
    // that the JSON stays valid UTF-8.
    b.err = "\xE2\x82";
    EXPECT_EQ(flush(b, dropped, true),
              (std::vector<std::string>{"{\"data\":\"\xEF\xBF\xBD\",\"stream\":\"stderr\"}"}));
}

}  // namespace
}  // namespace norvo_machine::tools::exec
