/*
 * Runs the file tools against a throwaway home folder and checks their answers, their exact
 * refusal texts and what is left on the disk. `FsFixture` owns the toolbox fixture and unwraps
 * awaited answers; `FsTest` adds a toolbox for the plain home, and `LinkedHome` first rearranges
 * that home into links and makes its toolbox afterwards. Several tests go below the tools and call
 * the walking, reading, trashing and atomic writing functions directly, to force a fault or
 * compare two roads to one answer. Tests that need root, a second file system or a sysfs file skip
 * themselves where it is lacking.
 */
#include "machine/tools/fs/fs.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "base/std_base64.hpp"
#include "base/testing/files.hpp"
#include "machine/toolbox/path.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"
#include "machine/tools/fs/dir_fd.hpp"
#include "machine/tools/fs/text.hpp"
#include "tools/outcome.hpp"
#include "tools/read_args.hpp"

namespace norvo_machine::tools::fs {
namespace {

namespace stdfs = std::filesystem;
using norvo_tools::ErrorCode;
using testing::ToolboxFixture;

// Makes the parent folders as needed and replaces the content of a file already there. An empty
// text still leaves an empty file. Binary mode keeps the bytes as given.
void put(stdfs::path const& p, std::string_view text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Reads until the stream ends and does not ask for a size, so it also suits /proc files, which
// report a size of 0. A file that cannot be opened gives an empty string.
std::string slurp(stdfs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder beside this test program, on the build's disk, for the reads answered at once:
// those take files on a local disk only, and /tmp may be a tmpfs.
class FsDiskFolder {
public:
    FsDiskFolder() {
        auto pattern =
            (stdfs::read_symlink("/proc/self/exe").parent_path() / "fs-test-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters in place, so `pattern` is the
        // real path only after this call succeeds.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp beside the test");
        }
        path_ = pattern;
    }

    // A copy would remove the same folder a second time, perhaps while the other object still uses
    // it.
    FsDiskFolder(FsDiskFolder const&) = delete;
    FsDiskFolder& operator=(FsDiskFolder const&) = delete;

    // Takes the error code overload because a destructor is noexcept: a file system error thrown
    // from here would end the whole test program.
    ~FsDiskFolder() {
        std::error_code ignored;
        stdfs::remove_all(path_, ignored);
    }

    stdfs::path operator/(stdfs::path const& name) const { return path_ / name; }

private:
    stdfs::path path_;
};

// A toolbox's home, and a tool's awaited answer.
class FsFixture : public ::testing::Test {
protected:
    // Peels the outer layer off `Ran<T>` and returns the tool's own `Result<T>`. A refusal by the
    // tool therefore comes back as a result without a value and is for the test to judge.
    template <class T>
    Result<T> done(boost::asio::awaitable<Ran<T>> a) {
        auto r = f.wait(std::move(a));
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }

    stdfs::path home() const { return f.home(); }

    // Held by the base class so that it is built before, and destroyed after, a toolbox made from
    // it in a derived fixture.
    ToolboxFixture f;
};

class FsTest : public FsFixture {
protected:
    Toolbox tb = f.make();
};

TEST(TextOrBase64, DecidesByTheBytes) {
    struct Case {
        std::string bytes;
        defs::Encoding encoding;
        std::string data;
        // How many input bytes the answer stands for. It is smaller than the input when a
        // character cut off at the end is left for the next read.
        std::size_t consumed;
    };

    // "a" followed by two of the three bytes of a euro sign gives "a" and consumes 1. The same two
    // bytes alone leave no whole character to give, so they go out as base64 and consume 2. A
    // stray continuation byte at the front makes all four bytes base64. That literal is split
    // because a, b and c are hex digits and would be taken into the escape.
    std::vector<Case> const cases{
        {"hello", defs::Encoding::utf8, "hello", 5},
        {"a\xE2\x82", defs::Encoding::utf8, "a", 1},
        {"\xE2\x82", defs::Encoding::base64, "4oI=", 2},
        {"\x82"
         "abc",
         defs::Encoding::base64, "gmFiYw==", 4},
        {"\xE2", defs::Encoding::base64, "4g==", 1},
        {"", defs::Encoding::utf8, "", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.data);
        auto r = text_or_base64(c.bytes);
        EXPECT_EQ(r.encoding, c.encoding);
        EXPECT_EQ(r.data, c.data);
        EXPECT_EQ(r.consumed, c.consumed);
    }
}

// The name has to fit from its first to its last character: `*.rs` refuses `x.rsx`. `?` takes
// exactly one character, so `a?c` refuses both `ac` and `abbc`, and a star may stand for nothing,
// as in `a*` against `a`.
TEST(Wildcard, MatchesWholeNames) {
    struct Case {
        std::u32string pattern, name;
        bool match;
    };

    std::vector<Case> const cases{
        {U"a?c", U"abc", true}, {U"a?c", U"ac", false},   {U"a?c", U"abbc", false},
        {U"a*", U"a", true},    {U"*.rs", U"x.rs", true}, {U"*.rs", U"x.rsx", false},
        {U"*a", U"*ba", false}, {U"", U"", true},         {U"**", U"", true},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match);
    }
}

// Each byte string has one accepted spelling. In "aGk=" the third character, k, is 36 or 100100 in
// bits, and its last two bits carry no data. "aGl=" has l, 37 or 100101, which would give the same
// two bytes with a spare bit set, so it is refused. The others have missing, misplaced or surplus
// padding, or white space.
TEST(StdBase64, RefusesAllButCanonicalText) {
    EXPECT_EQ(*norvo_base::std_unb64("aGk="), "hi");
    for (std::string_view bad : {"aGk", "aGl=", "aG k=", "aGk=\n", "a=Gk", "aGk==", "a==="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(norvo_base::std_unb64(bad));
    }
}

TEST_F(FsTest, ReadReturnsTextBase64OrAFolderRefusal) {
    // Five bytes: two letters and a euro sign of three. The limits and offsets below are chosen to
    // fall inside or just before that last character.
    put(home() / "t.txt", "ab\xE2\x82\xAC");
    // Four bytes end inside the euro sign, so only "ab" is given and the answer is marked
    // truncated. The next read starts at 2, the number of bytes given, and gets the character
    // whole.
    auto cut = done(fs_read(tb, {.path = "~/t.txt", .offset = 0, .max_bytes = 4}));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->data, "ab");
    EXPECT_TRUE(cut->truncated);
    auto rest = done(fs_read(tb, {.path = "~/t.txt", .offset = 2, .max_bytes = {}}));
    EXPECT_EQ(rest->data, "\xE2\x82\xAC");
    EXPECT_FALSE(rest->truncated);
    // A limit of 0 still reads something: the answer is base64, as the lone first byte of the euro
    // sign would be, where `text_or_base64` calls an empty input utf8.
    auto one = done(fs_read(tb, {.path = "~/t.txt", .offset = 2, .max_bytes = 0}));
    EXPECT_EQ(one->encoding, defs::Encoding::base64);
    auto past = done(fs_read(tb, {.path = "~/t.txt", .offset = 100, .max_bytes = {}}));
    EXPECT_EQ(past->data, "");
    EXPECT_EQ(past->size, 5u);
    EXPECT_FALSE(past->truncated);
    // 2^62 fits a signed 64-bit file offset, and the other two do not. They have to be answered
    // like any other offset past the end, with the offset given back unchanged, and not wrap to a
    // negative position or fail.
    for (std::uint64_t far : {std::uint64_t{1} << 62, std::uint64_t{INT64_MAX} + 1, UINT64_MAX}) {
        SCOPED_TRACE(far);
        auto beyond = done(fs_read(tb, {.path = "~/t.txt", .offset = far, .max_bytes = {}}));
        ASSERT_TRUE(beyond) << beyond.error().message;
        EXPECT_EQ(beyond->data, "");
        EXPECT_EQ(beyond->offset, far);
        EXPECT_FALSE(beyond->truncated);
    }
    auto folder = done(fs_read(tb, {.path = "~", .offset = {}, .max_bytes = {}}));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, home().native() + " is a folder; use fs_list");
}

TEST_F(FsTest, KernelFilesReadToTheirEndAndProcessesStayClosed) {
    // The kernel reports a size of 0 for this file, so a read that trusted the size would return
    // nothing. The text read here by stream is the measure for the tool's answers.
    std::string const whole = slurp("/proc/version");
    ASSERT_GT(whole.size(), 8u);
    auto all = done(fs_read(tb, {.path = "/proc/version"}));
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(all->data, whole);
    EXPECT_FALSE(all->truncated);
    // With no useful size to compare against, `truncated` has to come from finding more bytes
    // after the fifth.
    auto head = done(fs_read(tb, {.path = "/proc/version", .max_bytes = 5}));
    EXPECT_EQ(head->data, whole.substr(0, 5));
    EXPECT_TRUE(head->truncated);
    auto tail = done(fs_read(tb, {.path = "/proc/version", .offset = 5}));
    EXPECT_EQ(tail->data, whole.substr(5));
    EXPECT_FALSE(tail->truncated);
    auto far = done(fs_read(tb, {.path = "/proc/version", .offset = UINT64_MAX}));
    ASSERT_TRUE(far) << far.error().message;
    EXPECT_EQ(far->data, "");
    // The hash covers the bytes read to the end as well, not the zero bytes the size promises.
    auto hashed = done(fs_stat(tb, {.path = "/proc/version", .hash = true}));
    ASSERT_TRUE(hashed) << hashed.error().message;
    EXPECT_EQ(hashed->sha256, sha256_hex(whole));

    // The service's own environment, by every road a reading caller has.
    ASSERT_EQ(::setenv("NORVO_TEST_FAKE_SECRET", "abc123-do-not-leak", 1), 0);
    // The refusals name the resolved path, in which /proc/self has become the process number,
    // though the requests say "self".
    auto const self = "/proc/" + std::to_string(::getpid());
    std::string const refused =
        " is a kernel file this machine does not open to tools; open are /proc/cpuinfo, "
        "/proc/meminfo, /proc/loadavg, /proc/uptime, /proc/version, /proc/stat, /proc/swaps, "
        "/proc/vmstat, /proc/pressure, /proc/partitions, /proc/diskstats, /proc/filesystems, "
        "/sys/devices/system/cpu and /sys/devices/system/node";
    EXPECT_EQ(done(fs_read(tb, {.path = "/proc/self/environ"})).error().message,
              self + "/environ" + refused);
    EXPECT_EQ(done(fs_list(tb, {.path = "/proc/self/fd"})).error().message, self + "/fd" + refused);
    EXPECT_EQ(done(fs_stat(tb, {.path = "/proc/self/mem"})).error().message,
              self + "/mem" + refused);
    EXPECT_EQ(
        done(fs_search(tb, {.root = "/proc/self", .content = "abc123"}, Cancel{})).error().message,
        self + refused);
    // /proc itself is accepted as a root, unlike /proc/self above. The walk then has to pass over
    // the process folders below it; depth 2 would be enough to reach the files directly inside
    // them.
    auto walked = done(
        fs_search(tb, {.root = "/proc", .content = "abc123-do-not", .max_depth = 2}, Cancel{}));
    ASSERT_TRUE(walked) << walked.error().message;
    EXPECT_TRUE(walked->matches.empty());
    // An owner who opens secrets to tools opens no process's files.
    norvo_tools::gate::CeilingFile file;
    // In `search` this setting turns the question from `is_secret` to `is_closed`. The same
    // requests are repeated to show that process files stay shut under the second question too.
    file.secrets = true;
    auto open = f.make(norvo_tools::gate::Ceiling::from(file));
    EXPECT_EQ(done(fs_read(open, {.path = "/proc/self/environ"})).error().message,
              self + "/environ" + refused);
    auto opened = done(
        fs_search(open, {.root = "/proc", .content = "abc123-do-not", .max_depth = 2}, Cancel{}));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_TRUE(opened->matches.empty());
    ::unsetenv("NORVO_TEST_FAKE_SECRET");
}

// The pipe has no writer. An ordinary open for reading would wait for one and hang the test; a
// non-blocking one returns, and the read finds the end at once.
TEST_F(FsTest, ReadingAFifoReturnsAtOnce) {
    ASSERT_EQ(::mkfifo((home() / "pipe").c_str(), 0600), 0);
    auto r = done(fs_read(tb, {.path = "~/pipe", .offset = {}, .max_bytes = {}}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->data, "");
}

TEST_F(FsTest, AFileWithoutASizeSaysWhatItDidWithTheOffsetAndTheLimit) {
    ASSERT_EQ(::mkfifo((home() / "pipe").c_str(), 0600), 0);

    struct Case {
        std::string path;
        std::uint64_t offset;
        std::uint64_t max_bytes;
        std::optional<std::string> data;  // none: refused
        bool truncated;
    };

    // /dev/zero does not end, so its answers are truncated whatever the limit; /dev/null ends at
    // once. The same pipe is taken at offset 0 and refused at 5, so the offset alone decides.
    std::vector<Case> const cases{
        // A device goes on after what was read; one that seeks is read from the offset.
        {"/dev/zero", 0, 10, std::string(10, '\0'), true},
        {"/dev/zero", 5, 4, std::string(4, '\0'), true},
        {"/dev/null", 0, 10, "", false},
        // A pipe cannot be read from an offset.
        {"~/pipe", 0, 10, "", false},
        {"~/pipe", 5, 10, std::nullopt, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} at {}", c.path, c.offset));
        auto r = done(fs_read(tb, {.path = c.path, .offset = c.offset, .max_bytes = c.max_bytes}));
        // The expected text names the pipe outright, as its row is the one refused. Another
        // refused path in the table would need its own message.
        if (!c.data) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, ErrorCode::bad_args);
            EXPECT_EQ(r.error().message,
                      (home() / "pipe").native() + " cannot be read from an offset");
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->data, *c.data);
        EXPECT_EQ(r->offset, c.offset);
        EXPECT_EQ(r->truncated, c.truncated);
    }
}

// Order is by byte value: the dot (0x2E) comes before A (0x41), and A before b (0x62). `.config`
// is not made here; it comes with the fixture's home.
TEST_F(FsTest, ListSortsHidesAndCuts) {
    put(home() / "b", "1");
    put(home() / "A", "22");
    put(home() / ".env", "");
    // This name is left out of the listing even with `hidden` set, while `.env` is shown.
    put(home() / ".norvo-upload-part", "");
    stdfs::create_symlink("nowhere", home() / "c");
    auto all = done(fs_list(tb, {.path = "~", .hidden = true, .limit = {}}));
    ASSERT_TRUE(all);
    std::vector<std::string> names;
    for (auto const& e : all->entries) {
        names.push_back(e.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{".config", ".env", "A", "b", "c"}));
    // The indexes follow the sorted list checked just above: 2 is `A` with its two bytes, and 4 is
    // `c`, a link to nothing that is still listed.
    EXPECT_EQ(all->entries[2].size, 2u);
    EXPECT_EQ(all->entries[4].kind, defs::EntryKind::symlink);
    // Without hidden names A, b and c remain, so a limit of 2 leaves one out and the answer has to
    // say so.
    auto cut = done(fs_list(tb, {.path = "~", .hidden = false, .limit = 2}));
    EXPECT_EQ(cut->entries.size(), 2u);
    EXPECT_TRUE(cut->truncated);
}

TEST_F(FsTest, StatReportsLinksModesAndHashes) {
    put(home() / "f", "abc");
    ::chmod((home() / "f").c_str(), 04755);
    stdfs::create_symlink("f", home() / "l");
    // Asking about the link reports on the file behind it: path, size, mode and hash are the
    // target's, and `link_target` keeps the link's own text, the relative "f".
    auto st = done(fs_stat(tb, {.path = "~/l", .hash = true}));
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->path, (home() / "f").native());
    EXPECT_EQ(st->link_target, "f");
    // Four octal digits: the leading 4 is the set-user-ID bit given by the chmod above.
    EXPECT_EQ(st->mode, "4755");
    EXPECT_EQ(st->size, 3u);
    EXPECT_EQ(st->sha256, sha256_hex("abc"));
    auto direct = done(fs_stat(tb, {.path = "~/f", .hash = false}));
    // Both fields are optional and stay empty, rather than hold an empty string, for a path that
    // is no link and a hash that was not asked for.
    EXPECT_FALSE(direct->link_target);
    EXPECT_FALSE(direct->sha256);
    stdfs::create_symlink("gone", home() / "dangling");
    auto dangling = done(fs_stat(tb, {.path = "~/dangling", .hash = false}));
    ASSERT_FALSE(dangling);
    EXPECT_EQ(dangling.error().code, ErrorCode::not_found);
}

// The first write needs no hash, since nothing is there to lose. From then on the caller has to
// show which content it means to replace, either from `fs_stat` or from the hash its last write
// returned.
TEST_F(FsTest, RewritingNeedsTheHash) {
    defs::FsWrite w{.path = "~/notes.txt", .data = "one"};
    auto first = done(fs_write(tb, w));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_TRUE(first->created);
    EXPECT_EQ(first->sha256, sha256_hex("one"));
    w.data = "two";
    auto again = done(fs_write(tb, w));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, ErrorCode::hash_required);
    EXPECT_EQ(again.error().message,
              (home() / "notes.txt").native() +
                  " exists; replacing it needs expect_sha256: get it with fs_stat (hash=true), or "
                  "use the sha256 your last write of it returned. Nothing was written");
    // Spaces around the hash and capital letters in it do not count: this spelling has to be
    // accepted as the hash of "one".
    w.expect_sha256 = "  " + first->sha256 + " ";
    std::transform(w.expect_sha256->begin(), w.expect_sha256->end(), w.expect_sha256->begin(),
                   ::toupper);
    auto replaced = done(fs_write(tb, w));
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_FALSE(replaced->created);
    EXPECT_EQ(slurp(home() / "notes.txt"), "two");
    // The file exists, so `create_only` refuses, and does so with `denied` rather than
    // `hash_required`.
    w.create_only = true;
    EXPECT_EQ(done(fs_write(tb, w)).error().code, ErrorCode::denied);
    // A hash given for a missing file is a mismatch too: the caller believes in content that is
    // not there, so no new file is made.
    auto stale = done(fs_write(tb, {.path = "~/new", .data = "x", .expect_sha256 = "00"}));
    EXPECT_EQ(stale.error().message, (home() / "new").native() +
                                         " does not exist; expect_sha256 does not match, nothing "
                                         "written; read it again");
    EXPECT_FALSE(stdfs::exists(home() / "new"));
}

TEST_F(FsTest, WriteArmChecksComeInOrder) {
    // 8 MiB is 8,388,608 bytes; this is one more. Exactly 8 MiB is accepted further down.
    std::string const big(8'388'609, 'a');

    struct Case {
        defs::FsWrite in;
        ErrorCode code;
        std::string message;
    };

    // The rows fix the order of the checks by breaking more than one rule. The first is too large
    // and also on the write floor, and the size is reported. The second has bad base64 and no
    // folder, and the data is reported. The third would need new folders, and the floor answers
    // first. The last lacks its folder and nothing else.
    std::vector<Case> const cases{
        {{.path = "~/.git/config", .data = big},
         ErrorCode::bad_args,
         "8388609 bytes; fs_write takes at most 8 MiB"},
        {{.path = "~/no/such/x", .data = "aGk", .encoding = defs::Encoding::base64},
         ErrorCode::bad_args,
         "data: 3 characters is not a multiple of four"},
        {{.path = "~/repo/.git/config", .data = "x", .mkdirs = true},
         ErrorCode::denied,
         (home() / "repo/.git/config").native() +
             " is on this machine's write floor (.git): no grant or setting lets a tool change it"},
        {{.path = "~/a/b/c.txt", .data = "x"},
         ErrorCode::not_found,
         (home() / "a/b").native() + ": no such folder (mkdirs creates it)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = done(fs_write(tb, c.in));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
    }
    auto exact = done(fs_write(tb, {.path = "~/big", .data = std::string(8'388'608, 'a')}));
    EXPECT_TRUE(exact);
    // The same path that failed for want of a folder now works with `mkdirs`. The newline after
    // the padding is accepted by the tool, though `std_unb64` on its own refuses that text.
    auto made = done(fs_write(tb, {.path = "~/a/b/c.txt",
                                   .data = "aGk=\n",
                                   .encoding = defs::Encoding::base64,
                                   .mkdirs = true}));
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(slurp(home() / "a/b/c.txt"), "hi");
}

// The write goes through the link: the target gets the new content, the expected hash is the
// target's, and the link stays a link. A replacement put in place by rename is a new file, so the
// old mode has to be carried over to it.
TEST_F(FsTest, ReplacingKeepsModeAndLinks) {
    put(home() / "secret.txt", "old");
    ::chmod((home() / "secret.txt").c_str(), 0600);
    stdfs::create_symlink("secret.txt", home() / "link");
    auto r =
        done(fs_write(tb, {.path = "~/link", .data = "new", .expect_sha256 = sha256_hex("old")}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(stdfs::is_symlink(home() / "link"));
    EXPECT_EQ(slurp(home() / "secret.txt"), "new");

    struct stat st {};

    ::stat((home() / "secret.txt").c_str(), &st);
    // The mask drops the file type bits and keeps the permission bits along with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A file that root creates belongs to root, so replacing another user's file by a new one would
// take it from its owner unless the owner and group are set again.
TEST_F(FsTest, AsRootTheOwnerOfAReplacedFileIsKept) {
    // Giving a file to another user takes privilege, so an ordinary run has nothing to test.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to own a file as another user";
    }
    put(home() / "theirs", "old");
    ::chmod((home() / "theirs").c_str(), 0600);
    ASSERT_EQ(::chown((home() / "theirs").c_str(), 65534, 65534), 0);
    auto r =
        done(fs_write(tb, {.path = "~/theirs", .data = "new", .expect_sha256 = sha256_hex("old")}));
    ASSERT_TRUE(r) << r.error().message;

    struct stat st {};

    ::stat((home() / "theirs").c_str(), &st);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The last argument of `write_atomic` is a hook called with the name of the step. It returns 0 to
// go on or an error number with which that step is to fail. EIO is 5 on Linux, hence the text
// expected.
TEST_F(FsTest, AFaultAtEachStepLeavesTheOldFileWhole) {
    put(home() / "keep.txt", "old content");
    ::chmod((home() / "keep.txt").c_str(), 0640);
    // `write_atomic` takes the folder as an open descriptor and the file as a name inside it; the
    // full path given beside them is what the messages show.
    auto folder = walk_open(home(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder);
    for (std::string_view step : {"open", "chmod", "write", "fsync", "rename"}) {
        SCOPED_TRACE(step);
        auto r = write_atomic(folder->get(), "keep.txt", "new", home() / "keep.txt",
                              [&](std::string_view s) { return s == step ? EIO : 0; });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  (home() / "keep.txt").native() + ": Input/output error (os error 5)");
        EXPECT_EQ(slurp(home() / "keep.txt"), "old content");
        // The new content is written under a temporary name before the rename, so a failed step
        // has to clear that name away as well as spare the old file.
        for (auto const& e : stdfs::directory_iterator(home())) {
            EXPECT_EQ(e.path().filename().native().find(".norvo-"), std::string::npos) << e.path();
        }
    }
    // The same call without the hook succeeds, which shows that the failures came from the
    // injected errors and not from the setup.
    EXPECT_TRUE(write_atomic(folder->get(), "keep.txt", "new", home() / "keep.txt"));
    EXPECT_EQ(slurp(home() / "keep.txt"), "new");
}

// Without `replace_all` the old text has to occur exactly once; two places are refused with their
// count, and the file is left as it was.
TEST_F(FsTest, EditReplacesExactlyOrRefuses) {
    put(home() / "e.txt", "a b a");
    defs::FsEdit e{.path = "~/e.txt", .old = "a", .replacement = "aa"};
    auto twice = done(fs_edit(tb, e));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "`old` occurs 2 times in " + (home() / "e.txt").native() +
                                         "; give more context or set replace_all; nothing changed");
    // The replacement contains the text looked for. "a b a" has to become "aa b aa" with 2
    // replacements, so inserted text must not be searched again.
    e.replace_all = true;
    auto all = done(fs_edit(tb, e));
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(all->replaced, 2u);
    EXPECT_EQ(slurp(home() / "e.txt"), "aa b aa");
    EXPECT_EQ(all->sha256, sha256_hex("aa b aa"));
    // The file does not exist, yet the complaint is about the empty `old`: the arguments are
    // checked before the file is looked up.
    EXPECT_EQ(done(fs_edit(tb, {.path = "~/missing", .old = ""})).error().message,
              "`old` is empty");
    put(home() / "binary", "\xff\xfe");
    EXPECT_EQ(
        done(fs_edit(tb, {.path = "~/binary", .old = "x", .replacement = ""})).error().message,
        (home() / "binary").native() + " is not UTF-8 text; use fs_write");
}

// Two limits are at work, 4 MiB for the file read and 8 MiB for the result. 4,194,304 letters pass
// the first exactly, but three bytes for each make 12,582,912, past the second.
TEST_F(FsTest, AnEditThatWouldGrowPastTheLimitIsRefused) {
    put(home() / "big.txt", std::string(4'194'304, 'a'));
    auto r = done(
        fs_edit(tb, {.path = "~/big.txt", .old = "a", .replacement = "bbb", .replace_all = true}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "the edit would make 12582912 bytes; fs_edit writes at most 8 MiB; nothing changed");
    EXPECT_EQ(stdfs::file_size(home() / "big.txt"), 4'194'304u);
    // One byte over what can be read is refused before the question of how far it would grow.
    put(home() / "bigger.txt", std::string(4'194'305, 'a'));
    EXPECT_EQ(
        done(fs_edit(tb, {.path = "~/bigger.txt", .old = "a", .replacement = "b"})).error().message,
        (home() / "bigger.txt").native() + ": fs_edit takes text files up to 4 MiB");
}

TEST_F(FsTest, TrashingTwiceKeepsBothWithTheirInfo) {
    stdfs::path const trash = home() / ".local/share/Trash";
    // The same path is filled and trashed twice, with its round number as content, so the copies
    // can be told apart afterwards.
    for (int i = 0; i < 2; ++i) {
        put(home() / "notes.txt", std::to_string(i));
        auto r = done(fs_delete(tb, {.path = "~/notes.txt"}));
        ASSERT_TRUE(r) << r.error().message;
    }
    EXPECT_EQ(slurp(trash / "files/notes.txt"), "0");
    // The number goes before the extension, and the info file takes the same new name, which ties
    // the two halves of a trashed item together.
    EXPECT_EQ(slurp(trash / "files/notes 2.txt"), "1");
    // `Path` keeps the place the file came from, `notes.txt`, although it is now stored as `notes
    // 2.txt`; restoring depends on that line.
    std::string const info = slurp(trash / "info/notes 2.txt.trashinfo");
    EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + (home() / "notes.txt").native() +
                                 "\nDeletionDate="))
        << info;
    EXPECT_TRUE(stdfs::exists(trash / "info/notes.txt.trashinfo"));
    // The folder is open to its owner alone, whatever the modes of the files moved into it.
    EXPECT_EQ(stdfs::status(trash / "files").permissions(), stdfs::perms::owner_all);
}

// The sources lie in eight different folders, so the threads contend for nothing but the name in
// the trash. Choosing a free name and claiming it has to be one step; otherwise two threads could
// pick the same one and a file would be lost.
TEST_F(FsTest, EightThreadsTrashingOneNameKeepEightItems) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        stdfs::path const p = home() / ("d" + std::to_string(i)) / "same.txt";
        put(p, std::to_string(i));
        // `p` is captured by value because it ends with this turn of the loop while the thread may
        // still be running.
        threads.emplace_back([&, p] {
            if (trash(tb.trash_folder(), p)) {
                ++ok;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok.load(), 8);
    // Counted on the disk and not just by the calls that succeeded: eight successes with fewer
    // files would mean that one overwrote another.
    int files = 0;
    for ([[maybe_unused]] auto const& e :
         stdfs::directory_iterator(home() / ".local/share/Trash/files")) {
        ++files;
    }
    EXPECT_EQ(files, 8);
}

TEST_F(FsTest, DeleteRefusesProtectedFoldersAndRemovesLinksAsLinks) {
    put(home() / "dir/x", "x");
    stdfs::create_directory(home() / "empty");
    put(home() / "target/keep", "k");
    stdfs::create_directory_symlink(home() / "target", home() / "tlink");
    put(home() / ".local/share/keyrings/login.keyring", "keys");

    struct Case {
        defs::FsDelete in;
        std::optional<std::string> error;
    };

    // The rows run in order on one disk. Both refusals of the non-empty `dir` have to stand before
    // the last row, which removes it. An empty folder and a link to a folder go without
    // `recursive`. `.config` and `.local` are refused for what lies below them, and the message
    // names it.
    std::vector<Case> const cases{
        {{.path = "~"},
         home().native() + " holds the home folder, norvo's own folder or an allowed root"},
        {{.path = home().parent_path().native()},
         home().parent_path().native() +
             " holds the home folder, norvo's own folder or an allowed root"},
        {{.path = "~/dir"},
         (home() / "dir").native() + " is a folder that is not empty; set recursive"},
        {{.path = "~/dir", .recursive = false, .permanent = true},
         (home() / "dir").native() + " is a folder that is not empty; set recursive"},
        {{.path = "~/missing"},
         (home() / "missing").native() + ": No such file or directory (os error 2)"},
        {{.path = "~/.config"},
         (home() / ".config").native() +
             " holds the home folder, norvo's own folder or an allowed root"},
        {{.path = "~/.local", .recursive = true},
         (home() / ".local").native() +
             " holds .local/share/keyrings, which is on this machine's write floor: no grant or "
             "setting lets a tool change it"},
        {{.path = "~/.config/systemd", .recursive = true, .permanent = true},
         (home() / ".config/systemd").native() +
             " is on this machine's write floor (.config/systemd): no grant or setting lets a "
             "tool change it"},
        {{.path = "~/.config/norvo/x"},
         (home() / ".config/norvo/x").native() +
             " holds keys or credentials; this machine does not open it to tools"},
        {{.path = "~/empty", .recursive = false, .permanent = true}, std::nullopt},
        {{.path = "~/tlink", .recursive = false, .permanent = true}, std::nullopt},
        {{.path = "~/dir", .recursive = true, .permanent = true}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in.path);
        auto r = done(fs_delete(tb, c.in));
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, *c.error);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            // The rows that succeed are all permanent, so no place in the trash may be reported.
            EXPECT_FALSE(r->trashed_to);
        }
    }
    EXPECT_FALSE(stdfs::exists(home() / "dir"));
    // Only the link was removed; the folder it pointed to keeps its file.
    EXPECT_EQ(slurp(home() / "target/keep"), "k");
    EXPECT_EQ(slurp(home() / ".local/share/keyrings/login.keyring"), "keys");
}

// System calls take a path up to its first NUL, while a string comparison sees the whole.
// "~/.bashrc" with a NUL after it would compare as a different name and then open the protected
// file, so such a path has to be refused before any check or lookup.
TEST_F(FsTest, EveryFileToolRefusesANulBeforeLookingAnythingUp) {
    using namespace std::string_literals;
    // The protected places are filled with known content, to be compared once each call has been
    // refused.
    put(home() / ".bash_profile", "plain");
    put(home() / ".bashrc", "rc");
    put(home() / ".ssh/id", "k");
    std::string const path_nul = "`path` cannot hold a NUL character";

    struct Case {
        std::string_view tool;
        // Holds the call unmade, so that each tool runs inside the loop below, under its own trace
        // line.
        std::function<Result<void>()> call;
        std::string message;
    };

    // Drops the output type and keeps the error, since the tools return different types and the
    // table needs a single one.
    auto error_of = [&](auto a) -> Result<void> {
        auto r = done(std::move(a));
        if (r) {
            return {};
        }
        return std::unexpected(r.error());
    };
    // The `s` suffix matters: it makes a string of the literal's full length, where a plain
    // character pointer would lose the NUL and what follows it.
    std::vector<Case> const cases{
        {"fs_write a floor file",
         [&] { return error_of(fs_write(tb, {.path = "~/.bash_profile\0x"s, .data = "echo"})); },
         path_nul},
        {"fs_write a secret file",
         [&] { return error_of(fs_write(tb, {.path = "~/.git-credentials\0"s, .data = "x"})); },
         path_nul},
        {"fs_write with mkdirs",
         [&] {
             return error_of(fs_write(tb, {.path = "~/.zshenv\0"s, .data = "x", .mkdirs = true}));
         },
         path_nul},
        {"fs_edit",
         [&] {
             return error_of(
                 fs_edit(tb, {.path = "~/.bashrc\0"s, .old = "rc", .replacement = "x"}));
         },
         path_nul},
        {"fs_delete a secret folder",
         [&] { return error_of(fs_delete(tb, {.path = "~/.ssh\0"s, .recursive = true})); },
         path_nul},
        {"fs_delete a floor file",
         [&] { return error_of(fs_delete(tb, {.path = "~/.bashrc\0"s, .permanent = true})); },
         path_nul},
        {"fs_read", [&] { return error_of(fs_read(tb, {.path = "~/.ssh/id\0"s})); }, path_nul},
        {"fs_list", [&] { return error_of(fs_list(tb, {.path = "~\0"s})); }, path_nul},
        {"fs_stat", [&] { return error_of(fs_stat(tb, {.path = "~/.ssh\0"s})); }, path_nul},
        {"fs_search",
         [&] { return error_of(fs_search(tb, {.root = "~\0"s, .name = "*"}, Cancel{})); },
         "`root` cannot hold a NUL character"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tool);
        auto r = c.call();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::bad_args);
        EXPECT_EQ(r.error().message, c.message);
    }
    EXPECT_EQ(slurp(home() / ".bash_profile"), "plain");
    EXPECT_EQ(slurp(home() / ".bashrc"), "rc");
    EXPECT_EQ(slurp(home() / ".ssh/id"), "k");
    EXPECT_FALSE(stdfs::exists(home() / ".git-credentials"));
    EXPECT_FALSE(stdfs::exists(home() / ".zshenv"));
    // Not even the trash folder was made, so the deletions were refused before they prepared
    // anything.
    EXPECT_FALSE(stdfs::exists(home() / ".local/share/Trash/files"));
}

// With 300 nested folders and some 40 descriptors to spare, a removal that kept one open per level
// would run out. It has to let go of outer folders on the way down and still find its way back.
TEST_F(FsTest, ARemovalDeeperThanTheDescriptorLimitStillEnds) {
    stdfs::path deepest = home() / "deep";
    for (int i = 0; i < 300; ++i) {
        deepest /= "d";
    }
    put(deepest / "leaf", "x");
    // A second branch near the top, which has to be dealt with apart from the long one.
    put(home() / "deep/d/side/file", "y");
    std::size_t open_now = 0;
    for ([[maybe_unused]] auto const& e : stdfs::directory_iterator("/proc/self/fd")) {
        ++open_now;
    }

    struct rlimit before {};

    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit lowered = before;
    // Only the soft limit is lowered, counted from what the process has open now, so it can be
    // raised again without privilege.
    lowered.rlim_cur = open_now + 40;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto r = done(fs_delete(tb, {.path = "~/deep", .recursive = true, .permanent = true}));
    // Restored before the result is looked at: a failed assertion leaves the test, and the tests
    // after it would run with the low limit.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(stdfs::exists(home() / "deep"));
}

// Opening secrets lifts the refusal to show such a place, not the one to change it. The message
// accordingly speaks of the write floor and no longer of keys or credentials.
TEST(DeleteFloor, AnOpenSecretPlaceIsStillOnTheFloor) {
    ToolboxFixture f;
    norvo_tools::gate::CeilingFile file;
    file.secrets = true;
    auto tb = f.make(norvo_tools::gate::Ceiling::from(file));
    put(f.home() / ".ssh/id", "k");
    auto r = f.wait(fs_delete(tb, {.path = "~/.ssh/id"}));
    // The outer layer has to hold a value and the inner one an error: the call ran and was
    // refused.
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().message, (f.home() / ".ssh/id").native() +
                                      " is on this machine's write floor (.ssh): no grant or "
                                      "setting lets a tool change it");
    EXPECT_TRUE(stdfs::exists(f.home() / ".ssh/id"));
}

// Trashing is a rename, and a rename cannot cross file systems; the kernel answers with error 18.
// The file has to stay where it was, as copying it and removing the original is not done in its
// place.
TEST_F(FsTest, TrashOnAnotherDiskIsRefused) {
    stdfs::path const shm = "/dev/shm";

    struct stat a {
    }, b{};

    // Differing device numbers show two file systems. Where /dev/shm is missing or shares one with
    // the home, the error cannot be brought about.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(home().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
        GTEST_SKIP() << "no second file system here";
    }
    stdfs::path const p = shm / ("norvo-test-" + std::to_string(::getpid()));
    put(p, "x");
    auto r = trash(tb.trash_folder(), p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              p.native() +
                  ": it is on another disk than the trash; pass permanent=true to "
                  "remove for good (Invalid cross-device link (os error 18))");
    EXPECT_TRUE(stdfs::exists(p));
    stdfs::remove(p);
    // The info file for the failed move must not stay behind, or the trash would list an item that
    // has no content.
    EXPECT_TRUE(stdfs::is_empty(home() / ".local/share/Trash/info"));
}

TEST_F(FsTest, SearchWalksDepthFirstInNameOrder) {
    put(home() / "p/b.rs", "fn main() {}\n");
    put(home() / "p/a/z.rs", "x\nHello world\nhello again\n");
    put(home() / "p/a/y.txt", "");
    put(home() / "p/.git/q.rs", "");
    stdfs::create_directory_symlink(home() / "p/a", home() / "p/link.rs");
    auto r = done(fs_search(tb, {.root = "~/p", .name = "*.rs"}, Cancel{}));
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> paths;
    for (auto const& m : r->matches) {
        paths.push_back(m.path);
    }
    // A folder's own files come before what lies in its subfolders.
    EXPECT_EQ(paths, (std::vector<std::string>{(home() / "p/b.rs").native(),
                                               (home() / "p/a/z.rs").native()}));
    // b.rs, y.txt and z.rs. A file counts even if its name does not fit, the hidden `.git` is not
    // entered, and the link is neither counted nor followed.
    EXPECT_EQ(r->scanned, 3u);
    EXPECT_FALSE(r->truncated);
    // z.rs also holds "hello again" on its third line, but a file gives one match, for the first
    // line that fits. The text comes back with its own capital letter.
    auto text =
        done(fs_search(tb, {.root = "~/p", .content = "HELLO", .ignore_case = true}, Cancel{}));
    ASSERT_EQ(text->matches.size(), 1u);
    EXPECT_EQ(text->matches[0].line, 2u);
    EXPECT_EQ(text->matches[0].text, "Hello world");
    auto shallow = done(fs_search(tb, {.root = "~/p", .name = "*", .max_depth = 0}, Cancel{}));
    EXPECT_EQ(shallow->matches.size(), 2u);  // a and b.rs
    // An empty `content` counts as none given. Taken as a search text it would be found in every
    // line.
    EXPECT_EQ(done(fs_search(tb, {.root = "~/p", .content = ""}, Cancel{})).error().message,
              "give `name`, `content` or both");
    EXPECT_EQ(done(fs_search(tb, {.root = "~/p/b.rs", .name = "x"}, Cancel{})).error().message,
              (home() / "p/b.rs").native() + " is not a folder");
    Cancel cancelled;
    // Cancelled before the walk begins: the first entry already finds the stop, so there are no
    // matches and the answer is marked truncated.
    cancelled.cancel();
    auto stopped = done(fs_search(tb, {.root = "~/p", .name = "*"}, cancelled));
    EXPECT_TRUE(stopped->truncated);
    EXPECT_TRUE(stopped->matches.empty());
}

// A home whose owner keeps the dotfiles in a folder of their own and links them into place:
// `.bashrc`, `.aws`, `.ssh` and the whole `.config` (with the machine folder in it).
class LinkedHome : public FsFixture {
protected:
    LinkedHome() {
        put(home() / "dotfiles/bash/.bashrc", "# real bashrc\n");
        stdfs::create_symlink("dotfiles/bash/.bashrc", home() / ".bashrc");
        put(home() / "dotfiles/aws/credentials", "aws_secret_access_key=AKIA-TOPSECRET\n");
        stdfs::create_directory_symlink("dotfiles/aws", home() / ".aws");
        put(home() / "dotfiles/ssh/id_ed25519", "PRIVATE KEY\n");
        stdfs::create_directory_symlink("dotfiles/ssh", home() / ".ssh");
        // Makes `dotfiles/config` as its parent folder, which the rename below needs as a place to
        // move to.
        put(home() / "dotfiles/config/git/config", "[user]\n");
        // The order matters from here: the machine folder is moved out, which leaves `.config`
        // empty, then `remove` can take it away, and only then is its name free for the link.
        stdfs::rename(home() / ".config/norvo", home() / "dotfiles/config/norvo");
        stdfs::remove(home() / ".config");
        stdfs::create_directory_symlink("dotfiles/config", home() / ".config");
        put(home() / "work/notes.txt", "notes\n");
        // Made last, once every link is in place, so that no toolbox is ever set up for the home
        // as it was before.
        tb.emplace(f.make());
    }

    // Optional because a plain member would be built before the constructor body has arranged the
    // links.
    std::optional<Toolbox> tb;
};

TEST_F(LinkedHome, EveryNameOfAFloorOrSecretPlaceIsRefusedAndTheDiskStaysAsItWas) {
    // The right hash goes into the writes below, so a refused write to the linked file cannot be
    // put down to a missing or wrong hash. That this call succeeds also shows that a floor file
    // may be looked at.
    auto const hash = done(fs_stat(*tb, {.path = "~/.bashrc", .hash = true}));
    ASSERT_TRUE(hash && hash->sha256) << (hash ? "no hash" : hash.error().message);
    // A picture of the whole home, compared after the last call. It is taken once the setup is
    // done, so whatever differs is the work of a tool.
    auto const before = norvo_base::testing::tree_text(home());

    struct Case {
        std::string_view tool;
        std::string path;
        std::function<Result<void>()> call;
    };

    auto error_of = [&](auto a) -> Result<void> {
        auto r = done(std::move(a));
        if (r) {
            return {};
        }
        return std::unexpected(r.error());
    };
    // The three helpers return a closure to be run later. The inner capture is by value because
    // `path` is gone by the time the table calls it.
    auto write = [&](std::string path, bool mkdirs = false) {
        return [=, this] {
            return error_of(fs_write(
                *tb, {.path = path, .data = "x", .expect_sha256 = hash->sha256, .mkdirs = mkdirs}));
        };
    };
    auto read = [&](std::string path) {
        return [=, this] { return error_of(fs_read(*tb, {.path = path})); };
    };
    // Recursive and permanent, so that neither a non-empty folder nor the state of the trash can
    // be the reason for a refusal.
    auto erase = [&](std::string path) {
        return [=, this] {
            return error_of(fs_delete(*tb, {.path = path, .recursive = true, .permanent = true}));
        };
    };
    // Each protected place is tried by the link's name and by the name it really has, since
    // checking one spelling would leave the other open. Files not yet there are tried too: writing
    // a new one into such a folder counts as changing it.
    std::vector<Case> const cases{
        // A dotfile kept as a link: by its name and by its target's.
        {"fs_edit", "~/.bashrc",
         [&] {
             return error_of(
                 fs_edit(*tb, {.path = "~/.bashrc", .old = "# real", .replacement = "echo x"}));
         }},
        {"fs_write", "~/.bashrc", write("~/.bashrc")},
        {"fs_write", "~/dotfiles/bash/.bashrc", write("~/dotfiles/bash/.bashrc")},
        {"fs_delete", "~/dotfiles/bash/.bashrc", erase("~/dotfiles/bash/.bashrc")},
        // A secret folder kept as a link.
        {"fs_read", "~/.aws/credentials", read("~/.aws/credentials")},
        {"fs_read", "~/dotfiles/aws/credentials", read("~/dotfiles/aws/credentials")},
        {"fs_stat", "~/dotfiles/aws/credentials",
         [&] { return error_of(fs_stat(*tb, {.path = "~/dotfiles/aws/credentials"})); }},
        {"fs_list", "~/dotfiles/aws",
         [&] { return error_of(fs_list(*tb, {.path = "~/dotfiles/aws"})); }},
        {"fs_search", "~/.aws",
         [&] { return error_of(fs_search(*tb, {.root = "~/.aws", .content = "AKIA"}, Cancel{})); }},
        {"fs_search", "~/dotfiles/aws",
         [&] {
             return error_of(
                 fs_search(*tb, {.root = "~/dotfiles/aws", .content = "AKIA"}, Cancel{}));
         }},
        {"fs_write", "~/.aws/config", write("~/.aws/config")},
        {"fs_write", "~/dotfiles/aws/config", write("~/dotfiles/aws/config")},
        {"fs_delete", "~/.aws/credentials", erase("~/.aws/credentials")},
        {"fs_delete", "~/dotfiles/aws/credentials", erase("~/dotfiles/aws/credentials")},
        {"fs_read", "~/.ssh/id_ed25519", read("~/.ssh/id_ed25519")},
        {"fs_read", "~/dotfiles/ssh/id_ed25519", read("~/dotfiles/ssh/id_ed25519")},
        {"fs_write", "~/.ssh/authorized_keys", write("~/.ssh/authorized_keys")},
        {"fs_write", "~/dotfiles/ssh/authorized_keys", write("~/dotfiles/ssh/authorized_keys")},
        // The whole config folder kept as a link.
        {"fs_write", "~/.config/systemd/user/evil.service",
         write("~/.config/systemd/user/evil.service", true)},
        {"fs_write", "~/dotfiles/config/systemd/user/evil.service",
         write("~/dotfiles/config/systemd/user/evil.service", true)},
        {"fs_write", "~/dotfiles/config/autostart/x.desktop",
         write("~/dotfiles/config/autostart/x.desktop", true)},
        {"fs_write", "~/dotfiles/config/git/config", write("~/dotfiles/config/git/config")},
        {"fs_read", "~/dotfiles/config/norvo", read("~/dotfiles/config/norvo")},
        // The folder that holds the owner's dotfiles holds what the links name.
        {"fs_delete", "~/dotfiles", erase("~/dotfiles")},
        {"fs_delete", "~/dotfiles/aws", erase("~/dotfiles/aws")},
        {"fs_delete", "~/dotfiles/config", erase("~/dotfiles/config")},
        // A spelling with `..` is judged as written, too.
        {"fs_read", "~/work/../.aws/credentials", read("~/work/../.aws/credentials")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.tool, c.path));
        auto r = c.call();
        ASSERT_FALSE(r);
        // The code alone is compared, as the wording differs between secret and floor places; the
        // message is printed if another code comes back.
        EXPECT_EQ(r.error().code, ErrorCode::denied) << r.error().message;
    }
    EXPECT_EQ(norvo_base::testing::tree_text(home()), before);
    // The deletions here were permanent, but a trash folder would still show that some call had
    // begun its work.
    EXPECT_FALSE(stdfs::exists(home() / ".local/share/Trash"));
}

TEST_F(LinkedHome, AWalkOfTheHomeNeverEntersASecretPlaceByItsTargetsName) {
    // The walk does not follow `.aws`, a link, but it does come to `dotfiles/aws` as an ordinary
    // folder. It has to recognise the secret place there under its real name. `hidden` is set so
    // that no dot name is passed over for that reason alone.
    auto found = done(fs_search(*tb, {.root = "~", .content = "AKIA", .hidden = true}, Cancel{}));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_TRUE(found->matches.empty()) << found->matches.front().path;
    // Searching by name must not give away that the key file exists, even though its content would
    // not be shown.
    auto keys = done(fs_search(*tb, {.root = "~", .name = "id_ed25519"}, Cancel{}));
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->matches.empty()) << keys->matches.front().path;
    // What is not a floor or secret place stays open by any name.
    auto notes = done(fs_search(*tb, {.root = "~", .content = "notes"}, Cancel{}));
    ASSERT_TRUE(notes);
    ASSERT_EQ(notes->matches.size(), 1u);
    EXPECT_EQ(notes->matches[0].path, (home() / "work/notes.txt").native());
    // The folder around the protected places stays writable, and the `.bashrc` on the write floor
    // stays readable.
    EXPECT_TRUE(done(fs_write(*tb, {.path = "~/dotfiles/README", .data = "mine"})));
    EXPECT_TRUE(done(fs_read(*tb, {.path = "~/dotfiles/bash/.bashrc"})));
}

/// A clock that moves on by a fixed step each time it is read.
class SteppingClock final : public Clock {
public:
    explicit SteppingClock(std::chrono::seconds step) : step_(step) {}

    // Counts before it multiplies, so the first reading is one step after the clock's zero, not
    // zero itself.
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point{} + step_ * (++reads_);
    }

private:
    std::chrono::seconds step_;
    // Mutable because `now` is const in the interface, and atomic so that it may be read from more
    // than one thread.
    mutable std::atomic<int> reads_{0};
};

TEST(SearchBounds, TheWalkStopsAfterTwentySeconds) {
    ToolboxFixture f;
    // The elapsed times come to 7, 14 and 21 seconds, so two files are reported and the third
    // entry stops the walk. This counts on `search` reading the clock once at the start and once
    // per entry; another reading anywhere would change the number of matches.
    SteppingClock clock(std::chrono::seconds{7});
    // Set before `make`, so that the toolbox is built with this clock.
    f.clock = &clock;
    auto tb = f.make();
    for (int i = 0; i < 5; ++i) {
        put(f.home() / "p" / ("f" + std::to_string(i)), "");
    }
    // Started at 7 s; the entries are looked at 14, 21 and 28 s in: the third is past 20 s.
    auto out = search(tb, f.home() / "p", {.root = "~/p", .name = "*"}, Cancel{});
    EXPECT_TRUE(out.truncated);
    EXPECT_EQ(out.matches.size(), 2u);
}

// The exception must not escape to the waiting side. The outer layer has its value, since the body
// did run, and the inner one holds a `failed` error with the exception's own text.
TEST(Blocking, AnExceptionInTheBodyIsAFailure) {
    ToolboxFixture f;
    auto r = f.wait(blocking(f.pool.get_executor(),
                             []() -> Result<int> { throw std::runtime_error("disk on fire"); }));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), (ToolError{ErrorCode::failed, "disk on fire"}));
}

// Something does exist under the name, and a hash is given, so the refusal is about the kind of
// file. Reading the pipe to compare hashes could wait for a writer.
TEST_F(FsTest, WritingOverAPipeIsRefused) {
    ASSERT_EQ(::mkfifo((home() / "pipe").c_str(), 0600), 0);
    auto r = done(fs_write(tb, {.path = "~/pipe", .data = "x", .expect_sha256 = "00"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (home() / "pipe").native() + " is not a regular file");
}

// A thread keeps turning `box` from a real folder into a link to `.ssh` and back while the main
// thread reads through it. A path checked at one moment and opened by name at another could reach
// the key file, so opening has to refuse a link that was not there when the path was judged.
TEST_F(FsTest, ASwappedLinkNeverLeaksTheSecret) {
    put(home() / ".ssh/id", "SECRET");
    put(home() / "box/id", "plain");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        stdfs::path const box = home() / "box";
        stdfs::path const aside = home() / "box.real";
        while (!stop.load()) {
            ::rename(box.c_str(), aside.c_str());
            ::symlink((home() / ".ssh").c_str(), box.c_str());
            ::unlink(box.c_str());
            ::rename(aside.c_str(), box.c_str());
        }
    });
    int leaks = 0;
    for (int i = 0; i < 1000; ++i) {
        // An error is a fair answer here, as `box` is missing or a link for part of the time. Only
        // the secret text counts against the read.
        auto r = f.wait(fs_read(tb, {.path = "~/box/id", .offset = {}, .max_bytes = {}}));
        if (r && *r && (*r)->data.find("SECRET") != std::string::npos) {
            ++leaks;
        }
    }
    // The thread has to be told to stop and joined before the test ends; destroying a thread that
    // is still joinable ends the program.
    stop = true;
    swapper.join();
    EXPECT_EQ(leaks, 0);
}

// A read answered at once and the pool's read of the same file give the same answer, also
// where the file is larger than what is read at once and where a read stops early.
TEST_F(FsTest, AReadAnsweredAtOnceEqualsThePoolsRead) {
    FsDiskFolder disk;
    std::string big(300'000, 'a');
    // One byte that cannot occur in UTF-8, placed so that the read of 40,000 bytes from 100,000
    // covers it, while the last ten bytes of the file are plain text.
    big[123'456] = '\xff';
    put(disk / "small.txt", "abc");
    put(disk / "big.bin", big);
    put(disk / "euro.txt", "ab\xE2\x82\xAC");
    // One byte under a first read's largest buffer, and that buffer's size.
    put(disk / "under.bin", big.substr(0, 65'535));
    put(disk / "chunk.bin", big.substr(0, 65'536));

    struct Case {
        char const* name;
        std::uint64_t offset;
        std::uint64_t max;
        // Whether `read_now` is to answer at all. The limit asked for does not decide it: with
        // 4,194,304, the 300,000 bytes from the start are left to the pool, but the ten left from
        // 299,990 are read at once.
        bool at_once;
    };

    Case const cases[] = {
        {"small.txt", 0, 262'144, true},  {"small.txt", 1, 1, true},
        {"small.txt", 3, 10, true},       {"small.txt", UINT64_MAX, 10, true},
        {"euro.txt", 0, 4, true},         {"euro.txt", 3, 10, true},
        {"big.bin", 0, 262'144, true},    {"big.bin", 100'000, 40'000, true},
        {"big.bin", 0, 4'194'304, false}, {"big.bin", 299'990, 4'194'304, true},
        {"under.bin", 0, 262'144, true},  {"under.bin", 0, 65'535, true},
        {"chunk.bin", 0, 262'144, true},  {"chunk.bin", 1, 65'535, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.name << " at " << c.offset << " up to " << c.max);
        auto const path = disk / c.name;
        // The pool's reading is the measure for the others, and it has to succeed for every row,
        // also where the read at once declines.
        auto pool = read_body(path, c.offset, c.max);
        ASSERT_TRUE(pool) << pool.error().message;
        // Walked for its file, and through the descriptor its resolution opened.
        UniqueFd seen;
        ASSERT_TRUE(tb.resolve(path.native(), "path", &seen));
        ASSERT_TRUE(seen);
        // The first looks the path up itself, and the second uses up the descriptor that `resolve`
        // handed out, which is why `seen` is made anew for each row.
        for (auto now :
             {read_now(path, c.offset, c.max), read_now(path, std::move(seen), c.offset, c.max)}) {
            // The outer optional says whether there is an answer at once; the result inside it may
            // still be an error.
            ASSERT_EQ(now.has_value(), c.at_once);
            if (now) {
                ASSERT_TRUE(*now) << (*now).error().message;
                EXPECT_EQ((*now)->data, pool->data);
                EXPECT_EQ((*now)->encoding, pool->encoding);
                EXPECT_EQ((*now)->size, pool->size);
                EXPECT_EQ((*now)->offset, pool->offset);
                EXPECT_EQ((*now)->truncated, pool->truncated);
                EXPECT_EQ((*now)->path, pool->path);
            }
        }
        // The tool chooses between the two by itself, and the caller must not be able to tell
        // which one answered.
        auto called =
            done(fs_read(tb, {.path = path.native(), .offset = c.offset, .max_bytes = c.max}));
        ASSERT_TRUE(called) << called.error().message;
        EXPECT_EQ(called->data, pool->data);
        EXPECT_EQ(called->truncated, pool->truncated);
    }
}

// A read asked for one byte more than a file's size said stops where the file ended: at the
// size, or later for a file that grew since, or earlier for one that shrank.
TEST_F(FsTest, AReadPastTheSizeTakesWhatTheFileHoldsNow) {
    FsDiskFolder disk;
    std::string const grown(70'000, 'g');

    struct Case {
        char const* name;
        // The size as an earlier look reported it. `holds` is what the file contains when it is
        // read.
        std::size_t said;
        std::string holds;
    };

    Case const cases[] = {
        {"as said", 3, "abc"},
        {"grown", 3, "abcdef"},
        {"grown past a buffer", 3, grown},
        {"shrunk", 3, "a"},
    };
    // With a said size of 3 the first read asks for 4 bytes. "abc" fills 3 of them, which points
    // to the end; "abcdef" fills all 4, so reading has to go on; "a" ends early. The 70,000 bytes
    // take several rounds and stay under the limit of 100,000.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        put(disk / "f", c.holds);
        for (bool nowait : {false, true}) {
            // Opened again for each turn, so that the second read starts at the beginning of the
            // file and not where the first one stopped.
            auto fd = walk_open(disk / "f", O_RDONLY | O_NONBLOCK);
            ASSERT_TRUE(fd);
            auto read = read_up_to(fd->get(), 100'000,
                                   {.first = c.said + 1, .nowait = nowait, .past_size = true});
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, c.holds);
        }
    }
}

// What is not a plain file of known size on a local disk, or cannot be opened, is left to the
// pool, whose read answers in its own words.
TEST_F(FsTest, ReadsThatMightWaitOrFailAreLeftToThePool) {
    ASSERT_EQ(::mkfifo((home() / "pipe").c_str(), 0600), 0);
    // An empty file reports a size of 0, just as the kernel's files do whatever they hold, so its
    // size settles nothing and it goes to the pool.
    put(home() / "empty", "");
    put(home() / "real/file", "x");
    put(home() / "locked", "x");
    ASSERT_EQ(::chmod((home() / "locked").c_str(), 0), 0);
    ASSERT_EQ(::symlink((home() / "real").c_str(), (home() / "via").c_str()), 0);
    for (auto const& path :
         {home() / "pipe", home() / "empty", home(), stdfs::path("/proc/version"),
          home() / "missing", home() / "via/file", home() / "real/file/under"}) {
        SCOPED_TRACE(path);
        // No value means "not answered here", which differs from an error: the pool's read then
        // finds the words for a missing file or a folder.
        EXPECT_FALSE(read_now(path, 0, 100).has_value());
        // Nor through what its resolution opened, where it opened anything.
        UniqueFd seen;
        (void)tools::canonical(path, &seen);
        EXPECT_FALSE(read_now(path, std::move(seen), 0, 100).has_value());
    }
    // Root may open a file whatever its mode, so this case says something for an ordinary user
    // only.
    if (::geteuid() != 0) {
        EXPECT_FALSE(read_now(home() / "locked", 0, 100).has_value());
    }
}

// A file put in the place of the one its resolution looked at is not read at once: the file
// opened must be the one examined, device and inode alike, however alike the two look.
TEST_F(FsTest, AFileSwappedInAfterItsResolutionIsNotReadAtOnce) {
    FsDiskFolder disk;
    put(disk / "seen.txt", "abc");
    put(disk / "other.txt", "xyz");
    auto const path = disk / "seen.txt";
    UniqueFd seen;
    ASSERT_TRUE(tb.resolve(path.native(), "path", &seen));
    ASSERT_TRUE(seen);
    ASSERT_EQ(::rename((disk / "other.txt").c_str(), path.c_str()), 0);
    EXPECT_FALSE(read_now(path, std::move(seen), 0, 100).has_value());
    // Looked at anew, the file now there is read at once.
    auto now = read_now(path, 0, 100);
    // Without the older descriptor there is nothing to disagree with, and the content is that of
    // the file now in place.
    ASSERT_TRUE(now.has_value());
    ASSERT_TRUE(*now) << (*now).error().message;
    EXPECT_EQ((*now)->data, "xyz");
}

// A mount found on a local disk answers for itself only: the kernel's attribute files, asked
// about with their own mount's id, stay not local however the local files come between them.
TEST_F(FsTest, AMountFoundLocalAnswersOnlyForItself) {
    stdfs::path kernel_file;
    for (char const* candidate : {"/sys/kernel/mm/transparent_hugepage/enabled",
                                  "/sys/devices/system/cpu/online", "/sys/kernel/uevent_seqnum"}) {
        // The candidates are tried in turn because kernels differ in which of these files they
        // offer.
        if (::access(candidate, R_OK) == 0) {
            kernel_file = candidate;
            break;
        }
    }
    if (kernel_file.empty()) {
        GTEST_SKIP() << "no readable sysfs attribute file here";
    }
    put(home() / "local.txt", "abc");
    auto opened = [](stdfs::path const& path) {
        // O_PATH gives a descriptor that names the file without opening it for reading, which is
        // enough to ask about its mount.
        UniqueFd fd{::open(path.c_str(), O_PATH | O_CLOEXEC)};
        struct statx sx {};

        // Stays empty where the kernel does not return the id. The calls below then ask without
        // one, which has to give the same answers.
        std::optional<std::uint64_t> mount;
        // The unique mount id (STATX_MNT_ID_UNIQUE), where this kernel has one.
        if (::statx(fd.get(), "", AT_EMPTY_PATH, 0x4000U, &sx) == 0 && (sx.stx_mask & 0x4000U)) {
            mount = sx.stx_mnt_id;
        }
        return std::pair{std::move(fd), mount};
    };
    auto [local, local_mount] = opened(home() / "local.txt");
    auto [kernel, kernel_mount] = opened(kernel_file);
    ASSERT_TRUE(local && kernel);
    // Repeated with local and kernel files in turn, so that an answer remembered from one question
    // would show up as a wrong answer to the next.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_TRUE(on_local_disk(local.get(), local_mount));
        EXPECT_FALSE(on_local_disk(kernel.get(), kernel_mount));
        EXPECT_FALSE(on_local_disk(kernel.get(), std::nullopt));
        EXPECT_TRUE(on_local_disk(local.get(), std::nullopt));
    }
}

// The answer written from a read's output is the `ok` outcome of its JSON tree, byte for byte:
// texts that need escapes, base64, the largest numbers, a truncated read, a path beyond ASCII.
TEST(ReadAnswer, IsTheOutcomeOfTheOutputsTree) {
    using defs::Encoding;

    struct Case {
        char const* name;
        defs::FsReadOut out;
    };

    // The escapes row holds a quote, a backslash, a newline, a tab, two control characters, 0x7F
    // and a slash after `<`, where JSON writers may differ. The unicode row has U+2028 and a
    // character of four bytes, which some writers escape and others pass through.
    Case const cases[] = {
        {"plain",
         {.path = "/h/a.txt",
          .size = 3,
          .offset = 0,
          .encoding = Encoding::utf8,
          .data = "abc",
          .truncated = false}},
        {"escapes",
         {.path = "/h/q\"uote\\d",
          .size = 40,
          .offset = 1,
          .encoding = Encoding::utf8,
          .data = "l1\nl2\t\"x\"\\\x01\x1f\x7f/</",
          .truncated = true}},
        {"base64",
         {.path = "/h/b.bin",
          .size = 4,
          .offset = 0,
          .encoding = Encoding::base64,
          .data = "AAH/",
          .truncated = false}},
        {"largest",
         {.path = "/",
          .size = UINT64_MAX,
          .offset = UINT64_MAX,
          .encoding = Encoding::utf8,
          .data = "",
          .truncated = false}},
        {"unicode",
         {.path = "/h/\xC3\xA9t\xC3\xA9/\xE2\x82\xAC\xEF\xBF\xBD",
          .size = 7,
          .offset = 2,
          .encoding = Encoding::utf8,
          .data = "\xE2\x80\xA8\xF0\x9F\x98\x80",
          .truncated = true}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_answer(c.out),
                  norvo_tools::Outcome::ok(norvo_tools::to_value(c.out)).bytes());
    }
}

// The walk that refuses links answers as the walk by names did: a link on the way, a plain
// file where a folder should be, a missing name, a link at the end.
TEST_F(FsTest, TheWalkRefusesEveryLinkOnTheWay) {
    put(home() / "real/deeper/file", "x");
    ASSERT_EQ(::symlink((home() / "real").c_str(), (home() / "via").c_str()), 0);
    ASSERT_EQ(::symlink((home() / "real/deeper/file").c_str(), (home() / "end").c_str()), 0);

    struct Case {
        stdfs::path path;
        int flags;
        int error;
    };

    // A link on the way gives ELOOP even though its target exists. At the end it depends on the
    // flags: opening it for reading gives ELOOP, O_PATH alone opens the link itself, and O_PATH
    // with O_DIRECTORY finds that a link is no folder.
    Case const cases[] = {
        {home() / "via/deeper/file", O_RDONLY, ELOOP},
        {home() / "real/deeper/file/x", O_RDONLY, ENOTDIR},
        {home() / "real/nothing/file", O_RDONLY, ENOENT},
        {home() / "end", O_RDONLY, ELOOP},
        {home() / "real/deeper", O_RDONLY | O_DIRECTORY, 0},
        {home() / "real/deeper/file", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {home() / "end", O_PATH, 0},
        {home() / "end", O_PATH | O_DIRECTORY, ENOTDIR},
        {"/", O_PATH | O_DIRECTORY, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto fd = walk_open(c.path, c.flags);
        // The error side holds the plain error number; 0 stands in the table for success.
        EXPECT_EQ(fd ? 0 : fd.error(), c.error);
    }

    struct Parent {
        stdfs::path path;
        int error;
    };

    // These walks stop one name short, so the errors come from the folders before the last name.
    // `end/x` fails because `end` is a link, and `real/deeper/file/x` because a file stands where
    // a folder should be.
    Parent const parents[] = {
        {home() / "via/deeper/file", ELOOP},
        {home() / "via/file", ELOOP},
        {home() / "end/x", ELOOP},
        {home() / "real/deeper/file/x", ENOTDIR},
        {home() / "real/nothing/file", ENOENT},
        {home() / "real/deeper/file", 0},
    };
    for (auto const& c : parents) {
        SCOPED_TRACE(c.path);
        auto place = walk_to_parent(c.path);
        EXPECT_EQ(place ? 0 : place.error(), c.error);
        if (place) {
            EXPECT_EQ(place->name, "file");
            // The descriptor and the name together have to lead to the file, as a caller would use
            // them, without going through the full path again.
            EXPECT_TRUE(stat_at(place->parent.get(), place->name, false));
        }
    }
}

}  // namespace
}  // namespace norvo_machine::tools::fs
