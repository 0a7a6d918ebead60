/*
 * Checks what Facts::make gathers about the user, folders, host and executable, and when it
 * refuses with a Fault. Apart from the last test, the tests of Facts::make fill in a
 * FakeFactsSource, pass it in and compare the result. The fake also records what it was asked, so
 * a test can show that a lookup did not happen. The last test passes no source and compares the
 * facts with what the running system reports.
 */
#include "platform/facts.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <variant>

#include "base/testing/temp_dir.hpp"
#include "platform/sys_host.hpp"
#include "support/fake_facts_source.hpp"

namespace norvo_platform {
namespace {

namespace fs = std::filesystem;
using norvo_base::testing::TempDir;
using testing::FakeFactsSource;

TEST(FaultTest, EachKindHasItsExactText) {
    // The whole text is compared, so a change of wording has to be made here as well.
    EXPECT_EQ(Fault::sudo("alice").message(),
              "started with sudo by alice, so root's folders would be used: run it without sudo, "
              "or pass --config-dir");
    EXPECT_EQ(Fault::no_config_folder().message(),
              "no config folder on this system: pass --config-dir");
}

TEST(FaultTest, DebugFormNamesTheVariantAndTheInvokingUser) {
    EXPECT_EQ(Fault::sudo("alice").debug(), R"(Sudo { invoking: "alice" })");
    EXPECT_EQ(Fault::no_config_folder().debug(), "NoConfigFolder");
}

// Who started the program, for each combination of effective user, variables and --config-dir.
struct InvokingCase {
    // Also becomes the end of the test's name, so it must be unique among the cases.
    std::string name;
    uid_t euid;
    std::map<std::string, std::string> env;
    // When true, the test passes /cfg as the config folder.
    bool config_dir;
    // A Fault stands for a refused start, an Invoking for an accepted one; the test chooses its
    // checks by which of them is held.
    std::variant<Invoking, Fault> expected;

    friend void PrintTo(InvokingCase const& c, std::ostream* os) { *os << c.name; }
};

class InvokingTest : public ::testing::TestWithParam<InvokingCase> {};

TEST_P(InvokingTest, FindsThePersonOrRefuses) {
    auto const& c = GetParam();
    FakeFactsSource source;
    source.euid = c.euid;
    source.uid = c.euid;
    source.environment = c.env;
    // HOME is set in each case, after the case's own variables are copied in, since that copy
    // replaces the whole map. With a home folder present, a refusal cannot come from a missing
    // one.
    source.environment["HOME"] = c.euid == 0 ? "/root" : "/home/ann";

    auto facts = Facts::make(c.config_dir ? std::optional<fs::path>("/cfg") : std::nullopt, source);

    if (auto const* fault = std::get_if<Fault>(&c.expected)) {
        // ASSERT leaves the test here if the call succeeded, before error() is asked of a result
        // that holds no error.
        ASSERT_FALSE(facts);
        EXPECT_EQ(facts.error(), *fault) << facts.error().debug();
    } else {
        // googletest evaluates the streamed text only when the check fails, so error() is not
        // called on a success.
        ASSERT_TRUE(facts) << facts.error().debug();
        EXPECT_EQ(facts->invoking, std::get<Invoking>(c.expected));
    }
}

// For root, the variables are tried in the order SUDO_USER, DOAS_USER, PKEXEC_UID, and an empty
// one counts as unset. Whoever is found leads to a refusal without a config folder and is reported
// with one: an empty SUDO_USER and DOAS_USER=bob give Fault::sudo("bob") or Invoking::user("bob").
// The byte FF cannot occur in UTF-8 and becomes U+FFFD, written EF BF BD. Those literals are split
// because the letters `ce` would otherwise be read as further hex digits of the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvokingTest,
    ::testing::Values(
        InvokingCase{
            "NotRootIgnoresSudoUser", 1000, {{"SUDO_USER", "alice"}}, false, Invoking::not_root()},
        InvokingCase{"RootViaSudoWithoutConfigDir",
                     0,
                     {{"SUDO_USER", "alice"}},
                     false,
                     Fault::sudo("alice")},
        InvokingCase{
            "RootViaSudoWithConfigDir", 0, {{"SUDO_USER", "alice"}}, true, Invoking::user("alice")},
        InvokingCase{"SudoUserComesBeforeDoasUser",
                     0,
                     {{"SUDO_USER", "alice"}, {"DOAS_USER", "bob"}, {"PKEXEC_UID", "7"}},
                     true,
                     Invoking::user("alice")},
        InvokingCase{"EmptySudoUserFallsToDoasUser",
                     0,
                     {{"SUDO_USER", ""}, {"DOAS_USER", "bob"}},
                     false,
                     Fault::sudo("bob")},
        InvokingCase{"EmptySudoUserFallsToDoasUserWithConfigDir",
                     0,
                     {{"SUDO_USER", ""}, {"DOAS_USER", "bob"}},
                     true,
                     Invoking::user("bob")},
        InvokingCase{"DoasUserComesBeforePkexecUid",
                     0,
                     {{"DOAS_USER", "bob"}, {"PKEXEC_UID", "7"}},
                     true,
                     Invoking::user("bob")},
        InvokingCase{
            "PkexecUidNamesTheUid", 0, {{"PKEXEC_UID", "1000"}}, false, Fault::sudo("uid 1000")},
        InvokingCase{
            "ValueIsNotTrimmed", 0, {{"SUDO_USER", " alice "}}, true, Invoking::user(" alice ")},
        InvokingCase{"InvalidBytesAreReplaced",
                     0,
                     {{"DOAS_USER",
                       "al\xFF"
                       "ce"}},
                     true,
                     Invoking::user("al\xEF\xBF\xBD"
                                    "ce")},
        InvokingCase{"AllEmptyIsPlainRoot",
                     0,
                     {{"SUDO_USER", ""}, {"DOAS_USER", ""}, {"PKEXEC_UID", ""}},
                     false,
                     Invoking::plain_root()},
        InvokingCase{"NoVariablesIsPlainRoot", 0, {}, false, Invoking::plain_root()}),
    [](auto const& info) { return info.param.name; });

TEST(FactsTest, NotRootDoesNotReadTheInvokingVariables) {
    // The user ids stay at the fake's defaults, and the test relies on these not being root's.
    FakeFactsSource source;
    source.environment = {{"HOME", "/home/ann"}, {"SUDO_USER", "alice"}};
    ASSERT_TRUE(Facts::make(std::nullopt, source));
    // SUDO_USER has a value here, so this shows that the variable was not asked for, not merely
    // that it was missing.
    EXPECT_FALSE(source.read("SUDO_USER"));
    EXPECT_FALSE(source.read("DOAS_USER"));
    EXPECT_FALSE(source.read("PKEXEC_UID"));
}

TEST(FactsTest, SudoFaultComesFirstAndLooksUpNothingElse) {
    FakeFactsSource source;
    source.euid = source.uid = 0;
    source.environment = {{"SUDO_USER", "alice"}};  // and no home folder anywhere

    auto facts = Facts::make(std::nullopt, source);

    ASSERT_FALSE(facts);
    EXPECT_EQ(facts.error().kind, FaultKind::sudo);
    // The first variable that names someone ends the work: the other two and HOME are not read. As
    // no home folder is set up, looking for folders first would have ended in the no_config_folder
    // fault instead.
    EXPECT_EQ(source.env_reads, std::vector<std::string>{"SUDO_USER"});
    EXPECT_TRUE(source.home_lookups.empty());
    EXPECT_EQ(source.exe_asks, 0);
}

TEST(FactsTest, PlainRootUsesRootsOwnFolders) {
    FakeFactsSource source;
    source.euid = source.uid = 0;
    source.environment = {{"HOME", "/root"}};

    auto facts = Facts::make(std::nullopt, source);

    ASSERT_TRUE(facts);
    // No variable names another user, so root is taken to have started the program itself and
    // needs no config folder argument.
    EXPECT_EQ(facts->invoking, Invoking::plain_root());
    EXPECT_EQ(facts->dirs.config, "/root/.config/norvo");
    EXPECT_EQ(facts->uid, 0u);
}

TEST(FactsTest, EmptyHomeVariableFallsBackToTheRealUsersEntry) {
    FakeFactsSource source;
    source.euid = 1000;
    source.uid = 1001;  // the real user's entry counts, not the effective one's
    source.environment = {{"HOME", ""}};
    source.user_homes = {{1000, "/home/effective"}, {1001, "/home/real"}};

    auto facts = Facts::make(std::nullopt, source);

    ASSERT_TRUE(facts);
    // HOME is set but empty and counts as missing, so the user database is asked, with the real id
    // 1001.
    EXPECT_EQ(facts->home, fs::path("/home/real"));
    EXPECT_EQ(facts->dirs.canonical, fs::path("/home/real/.config/norvo"));
    // The reported uid is still the effective one, even though the home came from the real user's
    // entry.
    EXPECT_EQ(facts->uid, 1000u);
}

TEST(FactsTest, HomeVariableWinsOverTheUserDatabase) {
    FakeFactsSource source;
    source.environment = {{"HOME", "/tmp/h"}};
    source.user_homes = {{1000, "/home/ann"}};

    auto facts = Facts::make(std::nullopt, source);

    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->home, fs::path("/tmp/h"));
    // An entry for user 1000 was there to be found, so the empty list shows that the database was
    // not consulted.
    EXPECT_TRUE(source.home_lookups.empty());
}

TEST(FactsTest, NoHomeWithConfigDirLeavesEveryHomeFolderAbsent) {
    FakeFactsSource source;
    // Neither HOME nor a user entry is set, so no home folder can be found. The given config
    // folder is enough for success, and the paths that depend on a home stay absent instead of
    // being built from an empty one.
    auto facts = Facts::make(fs::path("relative/cfg/"), source);

    ASSERT_TRUE(facts) << facts.error().debug();
    EXPECT_EQ(facts->dirs.config.native(), "relative/cfg/");  // unchanged, still relative
    EXPECT_FALSE(facts->home);
    EXPECT_FALSE(facts->dirs.canonical);
    EXPECT_FALSE(facts->dirs.data);
    EXPECT_FALSE(facts->dirs.agents);
    EXPECT_FALSE(facts->dirs.owner);
    EXPECT_FALSE(facts->dirs.log);
}

TEST(FactsTest, NoHomeAndNoConfigDirIsNoConfigFolder) {
    FakeFactsSource source;
    // The source is set up as in the test above; leaving out the config folder is what turns
    // success into a fault.
    auto facts = Facts::make(std::nullopt, source);
    ASSERT_FALSE(facts);
    EXPECT_EQ(facts.error(), Fault::no_config_folder());
}

TEST(FactsTest, FoldersFollowTheSourcesSystem) {
    FakeFactsSource source;
    // The source's system decides the folder rules, not the one the test runs on. XDG_CONFIG_HOME
    // is set to show that the macOS rules ignore it.
    source.system = Os::macos;
    source.environment = {{"HOME", "/Users/ann"}, {"XDG_CONFIG_HOME", "/elsewhere"}};

    auto facts = Facts::make(std::nullopt, source);

    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->os, Os::macos);
    EXPECT_EQ(facts->dirs.config, "/Users/ann/Library/Application Support/norvo");
    EXPECT_EQ(facts->dirs.data, fs::path("/Users/ann/Library/Application Support/norvo"));
}

TEST(FactsTest, HostAndArchitectureComeFromTheSystem) {
    FakeFactsSource source;
    source.environment = {{"HOME", "/home/ann"}};
    // C3 opens a two-byte UTF-8 sequence, but `-` cannot continue it. Only the broken byte is
    // replaced by U+FFFD, and `-1` after it is kept.
    source.node = std::string(
        "box\xC3"
        "-1");  // a cut-off two-byte sequence
    source.machine = "aarch64";

    auto facts = Facts::make(std::nullopt, source);

    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->host, "box\xEF\xBF\xBD-1");
    EXPECT_EQ(facts->arch, "aarch64");
}

TEST(FactsTest, ExecutableStartedThroughALinkFindsItsBundle) {
    TempDir tmp;
    auto const real = tmp.write("Norvo.app/Contents/Helpers/norvo", "");
    fs::create_directories(tmp.path() / "bin");
    auto const link = tmp.path() / "bin" / "norvo";
    // The link's own path has no `.app` folder of its own making, so the expected bundle is found
    // only by following the link.
    fs::create_symlink(real, link);

    FakeFactsSource source;
    source.environment = {{"HOME", tmp.path().string()}};
    source.exe_path = link;
    // Link and target exist on disk, so the fake is given a real realpath call. A failure becomes
    // nullopt, which stands for a path that could not be resolved.
    source.resolve = [](fs::path const& p) -> std::optional<fs::path> {
        auto r = sys::realpath(p);
        return r ? std::optional<fs::path>(*r) : std::nullopt;
    };

    auto facts = Facts::make(std::nullopt, source);

    ASSERT_TRUE(facts);
    ASSERT_TRUE(facts->exe);
    // The temporary folder may itself be reached through a link, so the expected paths start from
    // its canonical form. `path` is compared with the link as reported, without resolving.
    auto const root = fs::canonical(tmp.path());
    EXPECT_EQ(facts->exe->path, link);
    EXPECT_EQ(facts->exe->resolved, root / "Norvo.app/Contents/Helpers/norvo");
    EXPECT_EQ(facts->exe->bundle, root / "Norvo.app");
}

TEST(FactsTest, UnresolvablePathKeepsTheReportedOne) {
    FakeFactsSource source;
    source.environment = {{"HOME", "/home/ann"}};
    // No resolver is given, so the reported path also serves as the resolved one, and the bundle
    // is still found from it.
    source.exe_path = "/gone/Tool.app/Contents/MacOS/tool";

    auto facts = Facts::make(std::nullopt, source);

    ASSERT_TRUE(facts);
    ASSERT_TRUE(facts->exe);
    EXPECT_EQ(facts->exe->resolved, "/gone/Tool.app/Contents/MacOS/tool");
    EXPECT_EQ(facts->exe->bundle, fs::path("/gone/Tool.app"));
}

TEST(FactsTest, UnknownExecutableIsAbsent) {
    FakeFactsSource source;
    source.environment = {{"HOME", "/home/ann"}};
    // The fake is given no executable path. That is not a fault: the facts are still made, with
    // `exe` absent.
    auto facts = Facts::make(std::nullopt, source);
    ASSERT_TRUE(facts);
    EXPECT_FALSE(facts->exe);
}

TEST(FactsTest, LiveFactsDescribeThisProcess) {
    // The config folder is given so that the test passes under sudo as well.
    auto facts = Facts::make(fs::path("cfg"));

    ASSERT_TRUE(facts) << facts.error().debug();
    EXPECT_EQ(facts->os, Os::linux_);
    EXPECT_EQ(facts->uid, static_cast<std::uint32_t>(::geteuid()));
    EXPECT_EQ(facts->dirs.config, "cfg");
    ASSERT_TRUE(facts->exe);
    // `path` must match the text of the /proc link, while `resolved` must match the path with its
    // links followed.
    EXPECT_EQ(facts->exe->path, fs::read_symlink("/proc/self/exe"));
    EXPECT_EQ(facts->exe->resolved, fs::canonical("/proc/self/exe"));
    // Linux host names have at most 64 bytes, so the name fits with its terminating NUL.
    char node[256] = {};
    ASSERT_EQ(::gethostname(node, sizeof node), 0);
    EXPECT_EQ(facts->host, node);
#if defined(__x86_64__)
    // On processors other than these two the architecture is not checked.
    EXPECT_EQ(facts->arch, "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(facts->arch, "aarch64");
#endif
}

}  // namespace
}  // namespace norvo_platform
