/*
 * Tests the toolbox from its path helpers up to the whole object: how given text becomes a path,
 * which places are closed, which calls the grant and the ceiling let through, and who hears of a
 * change. Many tests are tables of cases run in a loop, with a trace that names the failing case.
 * Tests of the whole object take a `ToolboxFixture`, prepare files in its home or machine folder,
 * make a `Toolbox` from it and plug in the fakes defined here. The fakes record what they are
 * handed or answer from plain fields the test sets. Changes are watched through `ceiling_cell`,
 * either by a subscribed counter or by its version number.
 */
#include "machine/toolbox/toolbox.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "machine/toolbox/path.hpp"
#include "machine/toolbox/path_policy.hpp"
#include "machine/toolbox/testing/toolbox_fixture.hpp"

namespace norvo_machine {
namespace {

namespace fs = std::filesystem;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;
using norvo_tools::gate::Ceiling;
using norvo_tools::gate::CeilingFile;
using testing::ToolboxFixture;

// Creates the parent folders and replaces what the file held, so a test can write the same file
// several times. The temporary stream closes within the statement, so the text can be read back at
// once.
void touch(fs::path const& p, std::string_view text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// Gives empty text for a file that cannot be opened, so a check for some content then fails
// instead of throwing.
std::string slurp_text(fs::path const& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The join works on the text alone: white space is trimmed at both ends, `~` and `~/` stand for
// the home, and other relative text goes below it. `.` and `..` are kept for later steps to judge.
TEST(JoinHome, FollowsTheRulesForEachForm) {
    fs::path const home = "/h";

    struct Case {
        std::string given;
        fs::path want;
    };

    // In "~//etc" the rest after "~/" is "/etc", an absolute path, which replaces the home instead
    // of being added to it. "~name" is no user's home but a plain file name. A byte that is not
    // UTF-8 passes unchanged, because file names may hold it.
    std::vector<Case> const cases{
        {"", "/h"},
        {"~", "/h"},
        {"   ", "/h"},
        {" ~/a ", "/h/a"},
        {"/", "/"},
        {"~/", "/h"},
        {"~//etc", "/etc"},
        {"/x/y", "/x/y"},
        {"~name", "/h/~name"},
        {"./x", "/h/./x"},
        {"../x", "/h/../x"},
        // White space beyond ASCII at either end, and text that only ends or begins with a
        // character that is not white space.
        {"\u00a0/x/y", "/x/y"},
        {"/x/y\u3000", "/x/y"},
        {"\t~/a\u2029", "/h/a"},
        {"/x/\u00e9", "/x/\u00e9"},
        {"\u00e9 ", "/h/\u00e9"},
        {"a\u00a0", "/h/a"},
        {"\xff/x", "/h/\xff/x"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.given);
        // Paths compare element by element without being normalised: "/h/" or "/h/x" would not
        // pass for "/h" or "/h/./x".
        EXPECT_EQ(tools::join_home(home, c.given), c.want);
    }
}

TEST(PathText, ReplacesOnlyWhatIsNotUtf8) {
    struct Case {
        std::string bytes;
        std::string want;
    };

    // A sequence cut short, `e2 82`, becomes one replacement character. In `c0 af` neither byte
    // can begin a character, so each is replaced on its own and two appear.
    std::vector<Case> const cases{
        {"/h/a.txt", "/h/a.txt"},           {"/h/\u00e9t\u00e9/\u20ac", "/h/\u00e9t\u00e9/\u20ac"},
        {"/h/\xff.txt", "/h/\ufffd.txt"},   {"/h/\xe2\x82", "/h/\ufffd"},
        {"/h/\xc0\xaf", "/h/\ufffd\ufffd"}, {"", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(tools::path_text(fs::path(c.bytes)), c.want);
    }
}

// A `.` survives only as the first component of a relative path. Prefixes are compared by whole
// components, so "/h/.sshx" does not lie under "/h/.ssh" although its text begins with it.
TEST(Components, DropInnerDotsAndRepeatedSeparators) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(tools::components("/a//b/./c/"), (V{"/", "a", "b", "c"}));
    EXPECT_EQ(tools::components("./a/."), (V{".", "a"}));
    EXPECT_TRUE(tools::starts_with("/h/.ssh/config", "/h/.ssh"));
    EXPECT_FALSE(tools::starts_with("/h/.sshx", "/h/.ssh"));
}

TEST(Components, ListEveryKindOfPathAndTheirPrefixes) {
    using V = std::vector<std::string_view>;

    struct Case {
        std::string_view path;
        V want;
    };

    // The root is a component of its own, however many slashes write it, and `..` is kept, since
    // dropping it together with the name before it would be wrong when that name is a link.
    Case const cases[] = {
        {"", {}},
        {"/", {"/"}},
        {"//", {"/"}},
        {"/./a", {"/", "a"}},
        {"/a/../b", {"/", "a", "..", "b"}},
        {".", {"."}},
        {"./", {"."}},
        {"././a", {".", "a"}},
        {"a/./b/", {"a", "b"}},
        {"../a", {"..", "a"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tools::components(c.path), c.want);
        // The cursor must give the same names one at a time as `components` gives in a list, and
        // then an empty result that ends the loop.
        V walked;
        tools::ComponentCursor cursor(c.path);
        while (auto name = cursor.next()) {
            walked.push_back(*name);
        }
        EXPECT_EQ(walked, c.want);
    }

    struct Prefix {
        std::string_view path;
        std::string_view prefix;
        bool want;
    };

    // An empty prefix has no components and so fits "/" too. "/a" is not under "a", because the
    // first component of one is the root and of the other a name.
    Prefix const prefixes[] = {
        {"/a", "/", true},     {"/a/b", "/a/b/", true}, {"/a/./b", "/a//b", true},
        {"/a", "/a/b", false}, {"a/b", "a", true},      {"/a", "a", false},
        {"/ab", "/a", false},  {"/", "", true},         {"", "/", false},
    };
    for (auto const& c : prefixes) {
        SCOPED_TRACE(fmt::format("{} under {}", c.path, c.prefix));
        EXPECT_EQ(tools::starts_with(c.path, c.prefix), c.want);
    }
}

TEST(PathPolicy, TellsSecretPlacesByTheirNamesBelowHome) {
    // Home and the machine folder as canonicalised, and written otherwise: the places are
    // told by their names either way.
    tools::PathPlaces const all_places[] = {
        {.home = "/h", .folder = fs::path("/m")},
        {.home = "/h/", .folder = fs::path("//m")},
        {.home = "/./h//", .folder = fs::path("/m/.")},
    };

    struct Case {
        std::string path;
        bool secret;
    };

    // Names count as whole components right below the home: ".config/ghx" and "work/.ssh" are
    // open, while ".config/norvo-other" is closed, so names beginning with "norvo-" count too.
    // `..` is not folded: "/h/.config/../.ssh" does not count as secret, so the path has to be
    // resolved before it is asked about.
    Case const cases[] = {
        {"/h", false},
        {"/", false},
        {"/h/.ssh", true},
        {"/h/.ssh/id_ed25519", true},
        {"/h/.sshx", false},
        {"/h/./.aws/credentials", true},
        {"/h/.local/share/keyrings/login", true},
        {"/h/.local/share", false},
        {"/h/Library/Keychains", true},
        {"/h/Library", false},
        {"/h/.config", false},
        {"/h/.config/gh/hosts.yml", true},
        {"/h/.config/ghx", false},
        {"/h/.config/norvo-other", true},
        {"/h/.config//gcloud", true},
        {"/h/.config/../.ssh", false},
        {"/h/.config/\xff/op", true},
        {"/h/work/.ssh", false},
        {"/hh/.ssh", false},
        {"/h//.ssh", true},
        {"/x/.ssh", false},
        {"/m", true},
        {"/m/journal/day.jsonl", true},
        {"/mm", false},
        {"/proc/1/environ", true},
        {"/proc/cpuinfo", false},
        {"//proc/self/mem", true},
        {"/sys/kernel", true},
        {"/sysx/kernel", false},
    };
    for (auto const& places : all_places) {
        for (auto const& c : cases) {
            SCOPED_TRACE(fmt::format("{} with home {}", c.path, places.home.native()));
            EXPECT_EQ(tools::is_secret(places, c.path), c.secret);
        }
    }
}

// The path in a message goes through the same replacement as `path_text`: the byte `ff` turns into
// `ef bf bd`, which is U+FFFD in UTF-8. ENOENT and EACCES have codes of their own; ELOOP shows the
// general one.
TEST(IoErr, ShowsTheSystemTextAndPicksTheCode) {
    auto e = tools::io_err("/x/\xff", ENOENT);
    EXPECT_EQ(e.code, ErrorCode::not_found);
    EXPECT_EQ(e.message, "/x/\xEF\xBF\xBD: No such file or directory (os error 2)");
    EXPECT_EQ(tools::io_err("/x", EACCES).code, ErrorCode::denied);
    EXPECT_EQ(tools::io_err("/x", ELOOP).code, ErrorCode::failed);
}

// Repeats the end of the refusal for kernel files word for word. A change to the list of open
// files has to be made here as well, or `ResolveAdmitsOrRefusesEachPlace` fails.
constexpr std::string_view open_kernel_files =
    "/proc/cpuinfo, /proc/meminfo, /proc/loadavg, /proc/uptime, /proc/version, /proc/stat, "
    "/proc/swaps, /proc/vmstat, /proc/pressure, /proc/partitions, /proc/diskstats, "
    "/proc/filesystems, /sys/devices/system/cpu and /sys/devices/system/node";

// Gives each test a new home with closed files, open files whose names look much alike, and a link
// from an open folder into a closed one.
class PolicyTest : public ::testing::Test {
protected:
    PolicyTest() {
        touch(f.home() / ".ssh/config");
        touch(f.home() / ".config/gh/hosts.yml");
        touch(f.home() / ".config/norvo-dev/x");
        touch(f.home() / ".config/ghx");
        touch(f.home() / "work/a.txt");
        // An open name for a closed folder: a check on the text alone would let
        // "~/work/keys/config" through.
        fs::create_directory_symlink(f.home() / ".ssh", f.home() / "work/keys");
        touch(f.tmp.path() / "outside/file");
    }

    // Builds a ceiling from only the two settings these tests vary. An empty list of roots sets no
    // limit by folder, and `secrets` opens the places with keys in the home.
    Ceiling with(std::vector<std::string> roots, bool secrets) {
        CeilingFile file;
        file.roots = std::move(roots);
        file.secrets = secrets;
        return Ceiling::from(file);
    }

    ToolboxFixture f;
};

// Covers `resolve` with the default ceiling: the given text is joined to the home, links are
// followed, and the real place is then judged.
TEST_F(PolicyTest, ResolveAdmitsOrRefusesEachPlace) {
    auto tb = f.make();
    std::string const home = f.home().native();

    // `message` has two uses: without a code it is the path expected back, with a code the text of
    // the refusal. An empty one with a code means that the text is not compared.
    struct Case {
        std::string given;
        std::optional<ErrorCode> code;
        std::string message;
    };

    // The refusal for "~/work/keys/config" names ".ssh/config", which shows that the link was
    // followed before the place was judged. ".NORVO-UPLOAD-x" does not exist, yet it is denied and
    // not reported as missing, so its name is judged first. Strings with a NUL need an explicit
    // length: `"~/.ssh\0"` with 7 keeps the NUL, while the plain constructor would stop after 6
    // characters.
    std::vector<Case> const cases{
        {"~", std::nullopt, home},
        {"  ~/work/a.txt  ", std::nullopt, home + "/work/a.txt"},
        {"~/.ssh/config", ErrorCode::denied,
         home + "/.ssh/config holds keys or credentials; this machine does not open it to tools"},
        {"~/work/keys/config", ErrorCode::denied,
         home + "/.ssh/config holds keys or credentials; this machine does not open it to tools"},
        {"~/.config/gh/hosts.yml", ErrorCode::denied, ""},
        {"~/.config/norvo-dev/x", ErrorCode::denied, ""},
        {"~/.config/ghx", std::nullopt, home + "/.config/ghx"},
        {"~/.config", std::nullopt, home + "/.config"},
        {"~/.config/norvo", ErrorCode::denied, ""},
        {"~/missing", ErrorCode::not_found, home + "/missing: no such file or folder"},
        {"~/work/.NORVO-UPLOAD-x", ErrorCode::denied,
         "upload temporary data is private; use the upload operations"},
        // A NUL would cut the path at the system call, after the checks saw the whole text.
        {std::string("~/.ssh\0", 7), ErrorCode::bad_args, "`path` cannot hold a NUL character"},
        {std::string("~/work/a.txt\0x", 15), ErrorCode::bad_args,
         "`path` cannot hold a NUL character"},
        // The kernel's files: a few about the machine, the rest (processes first) secret.
        {"/proc", std::nullopt, "/proc"},
        {"/proc/cpuinfo", std::nullopt, "/proc/cpuinfo"},
        {"/proc/self/environ", ErrorCode::denied,
         fmt::format("/proc/{}/environ is a kernel file this machine does not open to tools; "
                     "open are {}",
                     ::getpid(), open_kernel_files)},
        {"/sys/kernel/mm", ErrorCode::denied,
         "/sys/kernel/mm is a kernel file this machine does not open to tools; open are " +
             std::string(open_kernel_files)},
        {"/proc/self/mem", ErrorCode::denied, ""},
        {"/proc/1/cmdline", ErrorCode::denied, ""},
        {"/proc/sys/kernel", ErrorCode::denied, ""},
        {"/proc/self", ErrorCode::denied, ""},
        {"/sys", std::nullopt, "/sys"},
        {"/sys/kernel", ErrorCode::denied, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.given);
        auto r = tb.resolve(c.given);
        if (!c.code) {
            // Stops this test on a refusal, because reading the path out of a failed result would
            // be undefined.
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->native(), c.message);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().code, *c.code);
            if (!c.message.empty()) {
                EXPECT_EQ(r.error().message, c.message);
            }
            EXPECT_FALSE(r.error().details);
        }
    }
}

// The two settings are separate: `secrets` opens the keys in the home but not the files of
// processes, and `roots` limits which folders can be reached at all.
TEST_F(PolicyTest, SecretsAndRootsFromTheCeiling) {
    auto open = f.make(with({}, true));
    EXPECT_TRUE(open.resolve("~/.ssh/config"));
    // No ceiling opens the processes' files.
    auto environ = open.resolve("/proc/self/environ");
    ASSERT_FALSE(environ);
    EXPECT_EQ(environ.error().code, ErrorCode::denied);
    EXPECT_TRUE(open.resolve("/proc/cpuinfo"));
    // With a root set, a file elsewhere is refused for its place alone, although it holds no
    // secret; without roots the same file is admitted below.
    auto rooted = f.make(with({"~/work"}, false));
    auto outside = rooted.resolve((f.tmp.path() / "outside/file").native());
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().message, (f.tmp.path() / "outside/file").native() +
                                           " is outside the folders this machine allows");
    EXPECT_TRUE(rooted.resolve("~/work/a.txt"));
    auto unrooted = f.make(with({}, false));
    EXPECT_TRUE(unrooted.resolve((f.tmp.path() / "outside/file").native()));
    // A root that does not exist yet still admits a new file placed under it.
    auto future = f.make(with({"~/later"}, false));
    // The second argument allows missing parent folders. Neither `later` nor `later/new` exists,
    // so the root has to be compared without first being found on disk.
    auto placed = future.locate("~/later/new/file", true);
    ASSERT_TRUE(placed) << placed.error().message;
    EXPECT_EQ(*placed, f.home() / "later/new/file");
}

// Unlike `resolve`, `locate` does not follow a link in the last name, so an operation such as a
// delete can act on the link itself and not on what it points to.
TEST_F(PolicyTest, LocateKeepsTheLastNameAndRefusesDots) {
    auto tb = f.make();
    auto link = tb.locate("~/work/keys", false);
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, f.home() / "work/keys");
    // The folder `a` does not exist, yet the answer is about the dots, so these are refused before
    // the disk is asked. A single `.` inside the path is harmless and dropped, as "~/work/./new"
    // below shows.
    auto dots = tb.locate("~/a/../b", false);
    ASSERT_FALSE(dots);
    EXPECT_EQ(dots.error().code, ErrorCode::bad_args);
    EXPECT_EQ(dots.error().message,
              f.home().native() + "/a/../b: give the path without `.` or `..`");
    auto dot = tb.locate("~/work/./new", false);
    ASSERT_TRUE(dot);
    EXPECT_EQ(*dot, f.home() / "work/new");
    // The message names the first folder that is missing, "~/missing", and not the whole path
    // given.
    auto missing = tb.locate("~/missing/file", false);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message,
              f.home().native() + "/missing: no such folder (mkdirs creates it)");
    // The root has no last name to keep, and it is given back as it is.
    auto root = tb.locate("/", false);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, fs::path("/"));
    // Permission to make folders must not get round the NUL check, so both values are tried.
    for (bool mkdirs : {false, true}) {
        auto nul = tb.locate(std::string("~/.bash_profile\0x", 18), mkdirs);
        ASSERT_FALSE(nul);
        EXPECT_EQ(nul.error().code, ErrorCode::bad_args);
        EXPECT_EQ(nul.error().message, "`path` cannot hold a NUL character");
    }
    // The third argument is the name of the tool's argument, used in the message; without it the
    // text says `path`.
    auto named = tb.locate(std::string("~/x\0", 4), false, "root");
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().message, "`root` cannot hold a NUL character");
    // `check` takes a finished path and not the caller's text, and makes the NUL check itself as
    // well.
    auto checked = tb.check(f.home() / std::string("work/a\0", 7));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, ErrorCode::bad_args);
}

// `may_hold_secret` tells a walk whether it has to judge the entries of a folder one by one. It
// says yes even for "/proc/pressure", whose `cpu` file is open, so a yes does not mean that a
// secret is really there.
TEST_F(PolicyTest, AWalkLooksAtTheKernelsFilesOneByOne) {
    auto tb = f.make();
    for (fs::path folder : {"/", "/proc", "/proc/pressure", "/sys", "/sys/devices"}) {
        SCOPED_TRACE(folder.native());
        EXPECT_TRUE(tb.may_hold_secret(folder));
    }
    EXPECT_FALSE(tb.may_hold_secret(f.tmp.path() / "outside"));
    EXPECT_FALSE(tb.is_secret("/proc/pressure/cpu"));
    EXPECT_FALSE(tb.is_secret("/sys/devices/system/cpu/cpu0/online"));
    // "cpux" only begins like the open folder "cpu"; whole names are compared here too.
    EXPECT_TRUE(tb.is_secret("/sys/devices/system/cpux"));
    EXPECT_TRUE(tb.is_secret("/proc/thread-self"));
}

// The folder is handed to `Toolbox::make` directly, so it is its role as machine folder that
// closes it and not its place in the home. `options` points into `other`, which is declared first
// and so outlives the toolbox.
TEST_F(PolicyTest, TheMachineFolderIsSecretEvenOutsideHome) {
    ToolboxFixture other;
    ToolboxOptions options;
    options.blocking = other.pool.get_executor();
    options.facts = &other.facts;
    fs::path const folder = other.tmp.path() / "machine";
    fs::create_directories(folder);
    auto tb = Toolbox::make(ToolboxFixture::default_ceiling(), folder, options);
    EXPECT_TRUE(tb.is_secret(folder / "ceiling.json"));
    EXPECT_FALSE(tb.is_secret(other.tmp.path() / "elsewhere"));
}

// Takes the expected answers from `realpath` at run time instead of writing them out, so path and
// error number are compared with what the system itself says about the same files.
TEST(Canonical, GivesRealpathsAnswerAndErrorForEveryKindOfPath) {
    ToolboxFixture f;
    // The temporary folder may itself sit behind a link.
    char* real_home = ::realpath(f.home().c_str(), nullptr);
    ASSERT_NE(real_home, nullptr);
    fs::path const b = fs::path(real_home) / "c";
    std::free(real_home);
    touch(b / "dir" / "file");
    touch(b / "file");
    fs::create_directory_symlink(b / "dir", b / "linkdir");
    fs::create_symlink(b / "file", b / "linkfile");
    fs::create_symlink(b / "missing", b / "dangling");
    // A link to itself never reaches a file, so resolving it ends in ELOOP, while the dangling
    // link above ends in ENOENT.
    fs::create_symlink(b / "loop", b / "loop");
    // Opening a FIFO for reading waits until a writer comes, so a `canonical` that opened its
    // target that way would hang here.
    ASSERT_EQ(::mkfifo((b / "fifo").c_str(), 0600), 0);
    // Longer than the 255 bytes that common file systems allow for one name.
    std::string const long_name(300, 'n');
    std::string deep = b.native();
    // Adds four bytes a time until the text is longer than PATH_MAX, the limit for one path given
    // to the system.
    while (deep.size() < PATH_MAX + 10) {
        deep += "/dir";
    }

    // "/linkdir/../file" separates following links from cutting text: `..` is taken from the
    // link's target `dir`, which leads to the `file` in `b`. "/missing/../file" fails although
    // `file` exists, because the missing folder has to be passed first.
    std::vector<std::string> const paths{
        "/",
        b.native(),
        b / "file",
        b / "dir",
        b / "dir" / "file",
        b / "fifo",
        b / "linkdir" / "file",
        b / "linkfile",
        b / "dangling",
        b / "loop",
        b / "loop" / "x",
        b / "missing",
        b / "missing" / "x",
        b / "file" / "x",
        b.native() + "/file/",
        b.native() + "/dir/",
        b.native() + "//dir",
        b.native() + "/./dir",
        b.native() + "/dir/../file",
        b.native() + "/missing/../file",
        b.native() + "/linkdir/../file",
        b / long_name,
        deep,
        "/proc/self/status",
        "relative/name",
    };
    for (auto const& p : paths) {
        SCOPED_TRACE(p);
        errno = 0;
        char* want = ::realpath(p.c_str(), nullptr);
        // Kept at once, since `canonical` makes system calls of its own that may overwrite
        // `errno`.
        int const want_errno = errno;
        auto got = tools::canonical(p);
        if (want == nullptr) {
            ASSERT_FALSE(got) << got->native();
            EXPECT_EQ(got.error(), want_errno);
        } else {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(got->native(), want);
            std::free(want);
        }
    }
}

// A path that exists but is no folder gets the same answer as a missing one. Messages about the
// text itself name the argument `cwd`.
TEST(ResolveDir, RefusesAFile) {
    ToolboxFixture f;
    touch(f.home() / "file");
    auto r = tools::resolve_dir(f.home(), "~/file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, (f.home() / "file").native() + ": no such folder");
    EXPECT_TRUE(tools::resolve_dir(f.home(), "~"));
    // The length 7 counts the NUL and the "/file" behind it; cut at the NUL, the text would be
    // "~", a folder that is accepted.
    auto nul = tools::resolve_dir(f.home(), std::string("~\0/file", 7));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().code, ErrorCode::bad_args);
    EXPECT_EQ(nul.error().message, "`cwd` cannot hold a NUL character");
}

// The machine counts as paused unless the file is plainly absent. What the file holds does not
// matter, and one that cannot be followed to an end still pauses.
TEST(Pause, EveryKindOfPauseFileCountsButADanglingLink) {
    struct Case {
        std::string name;
        std::function<void(fs::path const&)> make;
        bool paused;
    };

    std::vector<Case> const cases{
        {"empty file", [](fs::path const& p) { touch(p, ""); }, true},
        {"folder", [](fs::path const& p) { fs::create_directory(p); }, true},
        {"link to a file",
         [](fs::path const& p) {
             touch(p.parent_path() / "target");
             fs::create_symlink("target", p);
         },
         true},
        {"link loop",
         [](fs::path const& p) {
             // `control.pause` points to `loop2` and that back to `control.pause`. Looking it up
             // fails with ELOOP, which, unlike the ENOENT of a dangling link, does not mean that
             // nothing is there.
             fs::create_symlink("loop2", p);
             fs::create_symlink("control.pause", p.parent_path() / "loop2");
         },
         true},
        {"dangling link", [](fs::path const& p) { fs::create_symlink("nowhere", p); }, false},
        {"nothing", [](fs::path const&) {}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so that a file or link from the case before does not
        // remain.
        ToolboxFixture f;
        auto tb = f.make();
        // The file appears after the toolbox was made, so `is_paused` has to look at the disk when
        // asked and not rely on what it saw at the start.
        c.make(f.machine() / "control.pause");
        EXPECT_EQ(tb.is_paused(), c.paused);
    }
    ToolboxFixture f;
    touch(f.machine() / "control.pause", "");
    // The second argument `false` makes a toolbox without a machine folder. It has no place to
    // look for the file and is not paused, although the file exists.
    EXPECT_FALSE(f.make(ToolboxFixture::default_ceiling(), false).is_paused());
}

// Checks the answers of `gate` in full. An empty result lets the call through; otherwise code and
// message are both compared.
TEST(Gate, RefusesWithTheExactWordings) {
    ToolboxFixture f;
    CeilingFile file;
    // `off` closes a risk for all calls, `unpaired_off` only for those that did not come sealed
    // from a paired client. That is why `fs_delete` passes with `paired` true and fails without
    // it.
    file.off = norvo_tools::RiskSet{norvo_wire::Risk::Exec};
    file.unpaired_off = norvo_tools::RiskSet{norvo_wire::Risk::Destructive};
    auto tb = f.make(Ceiling::from(file));
    std::vector<std::string> const all{"read", "write", "destructive", "exec", "capability"};
    // A word that names no risk, and one that comes twice, change nothing: "read" still counts.
    std::vector<std::string> const read_only{"read", "bogus", "read"};

    struct Case {
        std::string tool;
        std::vector<std::string> grants;
        bool paired;
        std::optional<ToolError> want;
    };

    // Tool names are compared with their case, so "FS_READ" is unknown. `capability_call` without
    // a grant is refused for the grant, although this machine has no capabilities either, so the
    // grant is looked at before that.
    std::vector<Case> const cases{
        {"fs_nope", all, true,
         ToolError{ErrorCode::unknown_tool, "this machine has no tool fs_nope"}},
        {"FS_READ", all, true,
         ToolError{ErrorCode::unknown_tool, "this machine has no tool FS_READ"}},
        {"fs_read", read_only, false, std::nullopt},
        {"fs_delete", read_only, true,
         ToolError{ErrorCode::denied,
                   "fs_delete needs `destructive`, which this caller's grant does not allow"}},
        {"exec_run", all, true,
         ToolError{ErrorCode::denied,
                   "exec_run needs `exec`, which this machine's ceiling does not allow"}},
        {"fs_delete", all, false,
         ToolError{ErrorCode::denied,
                   "fs_delete needs `destructive`, which this machine's ceiling for calls not "
                   "sealed by a paired client does not allow"}},
        {"fs_delete", all, true, std::nullopt},
        {"fs_upload_chunk", all, true,
         ToolError{ErrorCode::unknown_tool, "this machine has no durable upload receiver"}},
        {"capability_call",
         {},
         true,
         ToolError{ErrorCode::denied,
                   "capability_call needs `capability`, which this caller's grant does not allow"}},
        {"capability_call", all, true,
         ToolError{ErrorCode::unknown_tool, "this machine runs no capability by that call"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tool);
        EXPECT_EQ(tb.gate(c.tool, c.grants, c.paired, std::nullopt), c.want);
    }
}

// A missing file is no error and gives the default ceiling. A file that cannot be parsed is an
// error and not the default, so a typing mistake does not quietly replace the owner's limits.
TEST(LoadCeiling, MissingIsDefaultAndBadTextNamesTheFile) {
    ToolboxFixture f;
    auto missing = Toolbox::load_ceiling(f.machine());
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, ToolboxFixture::default_ceiling());
    fs::path const file = f.machine() / "ceiling.json";

    struct Case {
        std::string text;
        std::string message;
    };

    std::vector<Case> const cases{
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
        {"{} x", "trailing characters at line 1 column 4"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        touch(file, c.text);
        auto r = Toolbox::load_ceiling(f.machine());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), file.native() + ": " + c.message);
    }
    // The keys `apps` and `http` beside `off` do not make the load fail.
    touch(file, R"({"off":["write"],"apps":{"allow":["x"]},"http":{}})");
    auto extra = Toolbox::load_ceiling(f.machine());
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_FALSE(extra->allowed.contains(norvo_wire::Risk::Write));
    // Loading can also write: a file that uses `risks` is put back on disk with an `off` key, so
    // the check reads the file again and not only the result.
    touch(file, R"({"risks":["read","write"]})");
    auto migrated = Toolbox::load_ceiling(f.machine());
    ASSERT_TRUE(migrated) << migrated.error();
    EXPECT_NE(slurp_text(file).find("\"off\""), std::string::npos) << slurp_text(file);
}

// Keeps the policies in the order they were handed over, so a test can count the calls and look at
// each.
class RecordingComputer final : public tools::Computer {
public:
    void set_policy(ceiling::AppsPolicy policy) override { policies.push_back(std::move(policy)); }

    std::vector<ceiling::AppsPolicy> policies;
};

// A subscription lasts as long as its owner, which the cell must not keep alive itself.
TEST(CeilingCell, WakesOnlyLiveOwnersAndForgetsTheRest) {
    tools::CeilingCell cell(Ceiling::from(CeilingFile{}));
    int kept_woken = 0;
    int gone_woken = 0;
    auto kept = std::make_shared<int>();
    auto gone = std::make_shared<int>();
    // Counts whether the wake function still exists. The lambda captures a copy, so the count is 2
    // while the cell holds the function and returns to 1 when it is destroyed.
    auto held = std::make_shared<int>();  // held by the gone owner's wake function
    cell.subscribe(kept, [&] { ++kept_woken; });
    cell.subscribe(gone, [&, held] { ++gone_woken; });
    cell.mark_changed();
    EXPECT_EQ(kept_woken, 1);
    EXPECT_EQ(gone_woken, 1);
    gone.reset();
    // This change finds the owner gone, so it must neither call the function nor keep it.
    cell.mark_changed();
    EXPECT_EQ(kept_woken, 2);
    EXPECT_EQ(gone_woken, 1);
    EXPECT_EQ(held.use_count(), 1) << "the expired subscription still holds its function";
}

// A reload does two things with different conditions: the ceiling is published only when it
// differs, while the app policy goes to the computer in either case.
TEST(ReloadCeiling, PublishesOnlyAChangeAndAlwaysHandsOnTheAppPolicy) {
    ToolboxFixture f;
    CeilingFile file;
    file.roots = {"~/a", "~/b"};
    auto tb = f.make(Ceiling::from(file));
    auto computer = std::make_shared<RecordingComputer>();
    ASSERT_TRUE(tb.set_computer(computer));
    ASSERT_TRUE(tb.set_permission_hub(permissions::PermissionHub::create({})));
    int woken = 0;
    auto owner = std::make_shared<int>();
    tb.ceiling_cell().subscribe(owner, [&] { ++woken; });
    // Holds the ceiling of this moment. A reload puts a new one in its place and does not alter
    // this one, so a reader that took it earlier keeps seeing the old roots, as checked at the
    // end.
    auto before = tb.ceiling();
    // The same ceiling again: the result is false and nobody is woken, yet the policy with "x"
    // must arrive.
    EXPECT_FALSE(tb.reloader()->reload_ceiling(Ceiling::from(file), {.allow = {"x"}, .deny = {}}));
    EXPECT_EQ(woken, 0);
    // The same two folders in another order count as a change, since the lists are compared entry
    // by entry.
    file.roots = {"~/b", "~/a"};
    EXPECT_TRUE(tb.reload_ceiling(Ceiling::from(file), {}));
    EXPECT_EQ(woken, 1);
    // Two reloads gave two policies, although only the second published a ceiling.
    ASSERT_EQ(computer->policies.size(), 2u);
    EXPECT_EQ(computer->policies[0].allow, (std::vector<std::string>{"x"}));
    EXPECT_EQ(before->roots, (std::vector<std::string>{"~/a", "~/b"}));
    EXPECT_EQ(tb.ceiling()->roots, (std::vector<std::string>{"~/b", "~/a"}));
}

class FakeComputer final : public tools::Computer {
public:
    void set_policy(ceiling::AppsPolicy) override {}
};

// `refresh` is the only step that moves `next` into `installed`. A test can so prepare a change
// that stays unseen until the toolbox looks again.
class FakeAgents final : public tools::Agents {
public:
    bool promptable(Ceiling const&) const override { return installed; }

    void refresh() override { installed = next; }

    bool installed = false;
    bool next = false;
};

// Also checks the origin, so it only suits toolboxes without local tools, whose entries have the
// origin "capability".
std::vector<std::string> names(std::vector<norvo_wire::ToolInfo> const& tools) {
    std::vector<std::string> out;
    for (auto const& t : tools) {
        EXPECT_EQ(t.origin, "builtin");
        out.push_back(t.name);
    }
    return out;
}

bool has(std::vector<std::string> const& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Stands for a machine with one capability, "mine". Tests steer it through `current` and `changes`
// and read from `approved` what got as far as an approval.
class FakeLocalTools final : public tools::LocalTools {
public:
    std::vector<norvo_wire::ToolInfo> announce() const override {
        return {norvo_wire::ToolInfo{.name = "mine", .version = "1", .origin = "capability"}};
    }

    std::optional<ToolError> gate(norvo_wire::CapabilityRef const& ref) const override {
        if (ref.name == "mine") {
            return std::nullopt;
        }
        return ToolError{ErrorCode::not_found, "this machine has no capability " + ref.name};
    }

    boost::asio::awaitable<std::expected<boost::json::value, ToolError>> call(
        norvo_wire::CapabilityRef, boost::json::value args, std::string, fs::path) const override {
        co_return args;
    }

    void mark_stale() const override { ++stale; }

    std::optional<boost::json::value> listing() override { return std::nullopt; }

    // Holds the fingerprint as it was at the review, so a later change of `current` does not reach
    // something already shown.
    struct Seen final : Shown {
        std::string print;

        std::string const& fingerprint() const override { return print; }
    };

    std::expected<std::unique_ptr<Shown>, std::string> review(std::string_view name) override {
        if (name != "mine") {
            return std::unexpected(std::string("no capability ") + std::string(name));
        }
        auto seen = std::make_unique<Seen>();
        seen->print = current;
        return seen;
    }

    // Records the approval even when it answers that nothing changed. The result is true for a
    // change and false for none; an error is a separate case.
    std::expected<bool, std::string> approve(Shown const& shown) override {
        approved.push_back(shown.fingerprint());
        return changes;
    }

    std::expected<bool, std::string> revoke(std::string_view name) override {
        if (name == "locked") {
            return std::unexpected(std::string("capabilities.lock: unreadable"));
        }
        return changes;
    }

    std::string current = "abc";
    bool changes = true;
    std::vector<std::string> approved;
    mutable int stale = 0;
};

class ListedExposures final : public tools::ExposuresSource {
public:
    std::vector<norvo_wire::Exposure> announced(fs::path const&) const override { return list; }

    // Notes the names before it looks at `fail`, so `written` lists attempts and also shows a
    // write that failed.
    std::expected<void, std::string> write_taken(
        fs::path const&, std::vector<std::string> const& names) const override {
        written.push_back(names);
        if (fail) {
            return std::unexpected(std::string("disk full"));
        }
        return {};
    }

    std::vector<norvo_wire::Exposure> list;
    bool fail = false;
    // Mutable because the interface declares `write_taken` as const while the fake has to record
    // the call.
    mutable std::vector<std::vector<std::string>> written;
};

// The login shell's answer, as the agents' lookup would hand it on.
class LoginOnly final : public tools::Agents {
public:
    bool promptable(norvo_tools::gate::Ceiling const&) const override { return false; }

    void refresh() override {}

    std::shared_ptr<tools::LoginShell const> login_shell() const override { return login; }

    // Null until a test sets it, which has to happen before the toolbox is asked for its floor.
    std::shared_ptr<tools::LoginShell const> login;
};

// Two routes put a program on the floor: being the file that runs now, and being named in the user
// unit.
TEST(WriteFloor, TheMachinesOwnProgramsAreOnItWhereverInstalled) {
    ToolboxFixture f;
    // The user unit starts a program kept in a folder of the owner's choice.
    fs::path const program = f.home() / "apps/norvo/bin/norvo";
    touch(program, "#!/bin/sh\n");
    // The command line carries arguments after the program, so only its first word may be taken as
    // the path.
    touch(f.home() / ".config/systemd/user/norvo-machine.service",
          "[Unit]\nDescription=norvo\n\n[Service]\nExecStart=" + program.native() +
              " run --config-dir " + f.machine().native() + "\nRestart=on-failure\n");
    auto tb = f.make();
    // The running program is the test binary itself, found through its link under `/proc`.
    auto const self = fs::canonical("/proc/self/exe");
    EXPECT_EQ(tb.write_floor(self), "the machine program");
    EXPECT_EQ(tb.write_floor(fs::canonical(program)), "the machine program");
    // Only the program file is on the floor, not the folder around it, so a neighbour stays free.
    EXPECT_EQ(tb.write_floor(f.home() / "apps/norvo/bin/other"), std::nullopt);
    // Removing the folder that holds it removes the program.
    EXPECT_EQ(tb.floor_inside(f.home() / "apps"), "the machine program");
}

// Variables can move the usual places. One comes here from the fixture's environment and the
// others from the login shell's answer, and both sources have to count.
TEST(WriteFloor, ThePlacesTheLoginShellMovesAreOnIt) {
    ToolboxFixture f;
    f.facts.environment["XDG_CONFIG_HOME"] = (f.home() / ".cfg").native();
    auto agents = std::make_shared<LoginOnly>();
    // The search path mixes kinds of entries: one outside the home, one with `~`, one absolute in
    // the home, the home itself and a relative one. The cases below expect the second and third to
    // be on the floor.
    agents->login = std::make_shared<tools::LoginShell const>(
        tools::LoginShell{.path = "/usr/bin:~/go/bin:" + (f.home() / ".npm-packages/bin").native() +
                                  ":" + f.home().native() + ":relative/bin",
                          .vars = {{"ZDOTDIR", (f.home() / ".config/zsh").native()},
                                   {"XDG_DATA_HOME", (f.home() / ".data").native()}}});
    auto tb = f.make();
    ASSERT_TRUE(tb.set_agents(agents));

    struct Case {
        fs::path path;
        std::optional<std::string_view> reason;
    };

    // The reason names the usual place even when the file lies in the moved one:
    // `.cfg/systemd/user` is reported as `.config/systemd/user`. The home is itself on the search
    // path, yet "notes.txt" in it must stay writable, or the whole top of the home would be
    // closed.
    Case const cases[] = {
        {f.home() / ".cfg/systemd/user/x.service", ".config/systemd/user"},
        {f.home() / ".cfg/autostart/x.desktop", ".config/autostart"},
        {f.home() / ".config/zsh/.zshrc", ".zshrc"},
        {f.home() / ".data/applications/x.desktop", ".local/share/applications"},
        {f.home() / "go/bin/ls", "a folder on the login search path"},
        {f.home() / ".npm-packages/bin/claude", "a folder on the login search path"},
        {f.home() / "notes.txt", std::nullopt},
        {f.home() / "relative/bin/x", std::nullopt},
        {"/usr/bin/x", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.native());
        EXPECT_EQ(tb.write_floor(c.path), c.reason);
    }
}

TEST(SpillFolder, APruneRemovesWhatIsADayOldAndMakesNoFolder) {
    ToolboxFixture f;
    auto tb = f.make();
    fs::path const spill = tb.spill_folder();
    // Nothing has been spilled yet, so there is nothing to remove; that counts as success and must
    // not create the folder.
    EXPECT_TRUE(tb.prune_spills());
    EXPECT_FALSE(fs::exists(spill.parent_path()));
    fs::create_directories(spill);
    // `create_directories` leaves the mode to the umask, so both levels are narrowed to the owner,
    // mode 0700, as fits a private folder.
    fs::permissions(spill.parent_path(), fs::perms::owner_all);
    fs::permissions(spill, fs::perms::owner_all);
    touch(spill / "old.stdout", "old");
    touch(spill / "new.stdout", "new");
    // An hour past the limit of one day, so the result does not depend on how long the test takes;
    // the other file keeps its present time.
    fs::last_write_time(spill / "old.stdout",
                        fs::file_time_type::clock::now() - std::chrono::hours{25});
    EXPECT_TRUE(tb.prune_spills());
    EXPECT_FALSE(fs::exists(spill / "old.stdout"));
    EXPECT_TRUE(fs::exists(spill / "new.stdout"));
}

TEST(SpillFolder, IsThePrivateFolderTheCommandToolsCheck) {
    ToolboxFixture f;
    auto tb = f.make();
    // The user's number is part of the name, so users sharing a temporary folder do not meet: user
    // 1000 gets `norvo-1000/norvo-exec`.
    EXPECT_EQ(tb.temporary_folder(), f.tmp.path());
    EXPECT_EQ(tb.spill_folder(),
              f.tmp.path() / ("norvo-" + std::to_string(::geteuid())) / "norvo-exec");
}

// A refresh takes the list from the source, compares it with the one held and marks the ceiling
// cell only for a difference.
TEST(Exposures, ARefreshMarksTheCeilingOnlyWhenTheListDiffers) {
    ToolboxFixture f;
    auto tb = f.make();
    // Without a source nothing is announced or recorded.
    tb.refresh_exposures();
    EXPECT_TRUE(tb.exposures().empty());
    // Must do nothing and not fail; the list in `written` at the end has no trace of it, because
    // the source comes later.
    tb.record_exposures_taken({"web"});

    auto source = std::make_shared<ListedExposures>();
    ASSERT_TRUE(tb.set_exposures_source(source));
    using E = norvo_wire::Exposure;

    struct Step {
        std::vector<E> list;
        bool marks;
    };

    // The steps build on one another, each compared with the one before. The first list is empty
    // like the one at the start and marks nothing; after that a changed flag, another order or
    // another port is enough to mark.
    std::vector<Step> const steps{
        {{}, false},
        {{E{"web", 3000, false}, E{"api", 8080, false}}, true},
        {{E{"web", 3000, false}, E{"api", 8080, false}}, false},
        {{E{"web", 3000, true}, E{"api", 8080, false}}, true},
        {{E{"api", 8080, false}, E{"web", 3000, true}}, true},
        {{E{"api", 8081, false}, E{"web", 3000, true}}, true},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        source->list = steps[i].list;
        // Read anew in each round, so the check is about this refresh alone and not the marks of
        // earlier steps.
        auto before = tb.ceiling_cell().version();
        EXPECT_EQ(tb.refresh_exposures(), steps[i].marks);
        EXPECT_EQ(tb.ceiling_cell().version() != before, steps[i].marks);
        EXPECT_EQ(tb.exposures(), steps[i].list);
    }

    // Recording writes also an empty list, and a failed write reaches nobody.
    tb.record_exposures_taken({});
    // The failure stays inside `record_exposures_taken`, which gives the caller nothing to handle;
    // only `written` shows that the write was tried.
    source->fail = true;
    tb.record_exposures_taken({"web"});
    EXPECT_EQ(source->written, (std::vector<std::vector<std::string>>{{}, {"web"}}));

    // Without a machine folder there is nothing to refresh.
    auto bare = f.make(ToolboxFixture::default_ceiling(), false);
    ASSERT_TRUE(bare.set_exposures_source(source));
    bare.refresh_exposures();
    EXPECT_TRUE(bare.exposures().empty());
}

// The owner approves what was shown, so the fingerprint handed back must equal the present one.
// The ceiling's version tells whether the change was passed on.
TEST(Capabilities, ApproveComparesTheFingerprintExactlyAndMarksOnlyChanges) {
    ToolboxFixture f;
    auto tb = f.make();
    EXPECT_EQ(tb.approve_capability("mine", "abc").error(), "this machine keeps no capabilities");
    EXPECT_EQ(tb.revoke_capability("mine").error(), "this machine keeps no capabilities");

    auto local = std::make_shared<FakeLocalTools>();
    ASSERT_TRUE(tb.set_local_tools(local));
    auto version = tb.ceiling_cell().version();
    // The fake's fingerprint is "abc"; "ABC" differs only in case and must still be refused,
    // before `approve` is called.
    EXPECT_EQ(tb.approve_capability("mine", "ABC").error(),
              "mine changed since it was shown; look at it again");
    EXPECT_EQ(tb.approve_capability("nope", "abc").error(), "no capability nope");
    EXPECT_TRUE(local->approved.empty());
    EXPECT_EQ(tb.ceiling_cell().version(), version);

    EXPECT_TRUE(tb.approve_capability("mine", "abc").has_value());
    EXPECT_EQ(local->approved, std::vector<std::string>{"abc"});
    EXPECT_EQ(tb.ceiling_cell().version(), version + 1);

    // A failed revoke passes its error on and leaves the version alone: only the successful one
    // after it brings the count to two.
    EXPECT_EQ(tb.revoke_capability("locked").error(), "capabilities.lock: unreadable");
    EXPECT_EQ(tb.revoke_capability("mine"), true);
    EXPECT_EQ(tb.ceiling_cell().version(), version + 2);
    // From here on the fake reports success without a change, and the version must stay at two
    // above the start.
    local->changes = false;
    EXPECT_EQ(tb.revoke_capability("mine"), false);
    EXPECT_TRUE(tb.approve_capability("mine", "abc").has_value());
    EXPECT_EQ(tb.ceiling_cell().version(), version + 2);
}

TEST(LocalTools, AnnouncedAfterTheBuiltinToolsAndGatedByReference) {
    ToolboxFixture f;
    auto tb = f.make();
    ASSERT_TRUE(tb.set_local_tools(std::make_shared<FakeLocalTools>()));
    // The place is filled once: a second set is refused, and the first stays in use.
    EXPECT_FALSE(tb.set_local_tools(std::make_shared<FakeLocalTools>()));
    auto listed = tb.announce();
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(listed.back().name, "mine");
    EXPECT_EQ(listed.back().origin, "capability");
    EXPECT_EQ(listed.front().origin, "builtin");
    std::vector<std::string> const grants{"capability"};
    // For `capability_call` the answer of `gate` depends on the reference, which is passed on to
    // the local tools. The fake looks only at its name.
    EXPECT_EQ(tb.gate("capability_call", grants, true, norvo_wire::CapabilityRef{"mine", "h"}),
              std::nullopt);
    EXPECT_EQ(tb.gate("capability_call", grants, true, norvo_wire::CapabilityRef{"other", "h"}),
              (ToolError{ErrorCode::not_found, "this machine has no capability other"}));

    CeilingFile closed;
    // With the risk turned off, the capability also disappears from the list, so "mine" is no
    // longer at its end.
    closed.off = norvo_tools::RiskSet{norvo_wire::Risk::Capability};
    tb.reload_ceiling(Ceiling::from(closed), {});
    EXPECT_NE(tb.announce().back().name, "mine");
    // Without a machine folder local tools are not accepted at all.
    EXPECT_FALSE(f.make(ToolboxFixture::default_ceiling(), false)
                     .set_local_tools(std::make_shared<FakeLocalTools>()));
}

// The list follows from what is plugged in and, for some tools, from the ceiling. A toolbox
// without machine folder, computer or agents comes first, a fuller one after it.
TEST(Announce, ListsWhatThisMachineCanRun) {
    ToolboxFixture f;
    CeilingFile file;
    file.off = norvo_tools::RiskSet{norvo_wire::Risk::Control, norvo_wire::Risk::Exec};
    auto plain = names(f.make(Ceiling::from(file), false).announce());
    EXPECT_TRUE(has(plain, "fs_read"));
    // Listed although the ceiling has Exec in `off`, so being announced does not mean that a call
    // will pass `gate`.
    EXPECT_TRUE(has(plain, "exec_run"));
    EXPECT_FALSE(has(plain, "journal_search"));
    EXPECT_FALSE(has(plain, "screen_info"));
    EXPECT_FALSE(has(plain, "fs_upload_begin"));
    EXPECT_FALSE(has(plain, "agent_prompt"));

    auto tb =
        f.make(Ceiling::from(CeilingFile{.off = norvo_tools::RiskSet{norvo_wire::Risk::Control}}));
    ASSERT_TRUE(tb.set_computer(std::make_shared<FakeComputer>()));
    auto agents = std::make_shared<FakeAgents>();
    ASSERT_TRUE(tb.set_agents(agents));
    int woken = 0;
    auto owner = std::make_shared<int>();
    tb.ceiling_cell().subscribe(owner, [&] { ++woken; });
    auto full = names(tb.announce());
    EXPECT_TRUE(has(full, "journal_search"));
    // The computer brings the screen tools, but with Control in `off` the pointer tool stays out.
    EXPECT_TRUE(has(full, "screen_info"));
    EXPECT_FALSE(has(full, "pointer_click"));
    EXPECT_FALSE(has(full, "agent_prompt"));
    agents->next = true;
    // The refresh turns `promptable` from false to true, which is a change and wakes the
    // subscriber. The second look finds the same answer and must stay silent, or each look would
    // cause a new announcement.
    tb.look_for_agents();
    EXPECT_EQ(woken, 1);
    tb.look_for_agents();
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(has(names(tb.announce()), "agent_prompt"));
}

}  // namespace
}  // namespace norvo_machine
