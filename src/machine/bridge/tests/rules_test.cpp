/*
 * Checks the rules applied before an agent is started: which agent is picked, whether the session
 * id and working folder are accepted, what command line is built, and which paths the run may read
 * and write. Tests that involve links or runtime folders build them under a temporary directory,
 * because those answers depend on what is on disk. Path and argument lists are compared whole and
 * in order, so an extra or misplaced entry fails.
 */
#include "machine/bridge/rules.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "base/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace norvo_machine::bridge;
using norvo_tools::ErrorCode;
using norvo_tools::gate::AgentsCeiling;

auto installed_only(std::vector<std::string> ids) {
    // The predicate owns its list through the move capture, so it stays valid after installed_only
    // has returned.
    return [ids = std::move(ids)](std::string_view id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    };
}

struct ChooseCase {
    std::string name;
    AgentsCeiling policy;
    std::optional<std::string> requested;
    std::vector<std::string> installed;
    // Set when a choice is expected, empty when a refusal is. A refusal row must also fill `code`,
    // because the test dereferences it, and `message`, which is compared in full.
    std::optional<std::string> chosen;
    std::optional<ErrorCode> code{};
    std::string message{};
};

// gtest finds this overload by argument lookup and prints the row's name in place of the raw bytes
// of the struct.
void PrintTo(ChooseCase const& c, std::ostream* os) { *os << c.name; }

class ChooseTest : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(ChooseTest, PicksOrRefuses) {
    auto const& c = GetParam();
    auto got = choose(c.policy, c.requested, installed_only(c.installed));
    if (c.chosen) {
        // ASSERT leaves the test here on a refusal, before the next line would dereference a
        // result that holds an error.
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(got->preset->id, *c.chosen);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().code, *c.code);
        EXPECT_EQ(got.error().message, c.message);
    }
}

// Ids match exactly, so neither another case nor the program name `claude` finds `claude-code`. A
// known agent outside the allow list is `denied`, while one that is merely not installed is
// `not_found`. With no agent requested, the default is taken; without a default, the first allowed
// and installed agent in catalog order, so `claude_first` picks `claude-code` although `codex` is
// listed first. An empty allow list differs from an absent one: it permits no agent, and the
// installed `codex` is passed over.
INSTANTIATE_TEST_SUITE_P(
    Agents, ChooseTest,
    ::testing::Values(
        ChooseCase{"other_case",
                   {},
                   "Claude-Code",
                   {"claude-code"},
                   {},
                   ErrorCode::not_found,
                   "no agent `Claude-Code` can be prompted; agent_list shows which can"},
        ChooseCase{"program_name",
                   {},
                   "claude",
                   {"claude-code"},
                   {},
                   ErrorCode::not_found,
                   "no agent `claude` can be prompted; agent_list shows which can"},
        ChooseCase{
            "default_used", {.default_agent = "codex"}, {}, {"claude-code", "codex"}, "codex"},
        ChooseCase{"allow_list_unnamed",
                   {.allow = std::vector<std::string>{"codex"}},
                   {},
                   {"claude-code", "codex"},
                   "codex"},
        ChooseCase{"allow_list_denies",
                   {.allow = std::vector<std::string>{"codex"}},
                   "claude-code",
                   {"claude-code", "codex"},
                   {},
                   ErrorCode::denied,
                   "this machine's owner does not let `claude-code` be prompted"},
        ChooseCase{"only_codex", {}, {}, {"codex"}, "codex"},
        ChooseCase{"claude_first", {}, {}, {"codex", "claude-code"}, "claude-code"},
        ChooseCase{"not_installed",
                   {},
                   "codex",
                   {"claude-code"},
                   {},
                   ErrorCode::not_found,
                   "Codex is not installed on this machine"},
        ChooseCase{"nothing",
                   {},
                   {},
                   {},
                   {},
                   ErrorCode::not_found,
                   "no agent that can be prompted is installed on this machine"},
        ChooseCase{"empty_allow_list",
                   {.allow = std::vector<std::string>{}},
                   {},
                   {"codex"},
                   {},
                   ErrorCode::not_found,
                   "no agent that can be prompted is installed on this machine"}),
    [](auto const& info) { return info.param.name; });

TEST(SessionOk, AcceptsOnlyShortAsciiIds) {
    EXPECT_TRUE(session_ok("abc-DEF_1.2:3"));
    // The length limit is inclusive: 128 characters pass and 129 do not.
    EXPECT_TRUE(session_ok(std::string(128, 'a')));
    EXPECT_FALSE(session_ok(std::string(129, 'a')));
    EXPECT_FALSE(session_ok(""));
    // A hyphen is fine inside an id but not at its start, where a command line could take it for
    // an option.
    EXPECT_FALSE(session_ok("-abc"));
    EXPECT_FALSE(session_ok("caf\xc3\xa9"));
    EXPECT_FALSE(session_ok("a b"));
}

std::vector<std::string> args_of(std::string_view agent, Tier tier,
                                 std::optional<std::string> session = {}) {
    auto got = argv(*norvo_agent_catalog::Preset::find(agent)->bridge, tier, session);
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // with a result. On a refusal the caller gets an empty list, so its own comparison fails as
    // well.
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    return got ? *got : std::vector<std::string>{};
}

TEST(Argv, BuildsEachAgentsCommandLine) {
    std::vector<std::string> base{"-p",
                                  "--output-format",
                                  "stream-json",
                                  "--verbose",
                                  "--strict-mcp-config",
                                  "--mcp-config",
                                  R"({"mcpServers":{}})",
                                  "--setting-sources",
                                  "project"};
    auto text_only = base;
    // The empty string is an argument of its own and has to reach the command line; dropping it
    // would leave `--tools` to take whatever follows as its value.
    text_only.insert(text_only.end(), {"--tools", ""});
    EXPECT_EQ(args_of("claude-code", Tier::text_only), text_only);
    auto resumed = text_only;
    resumed.insert(resumed.end(), {"--resume", "s-1"});
    EXPECT_EQ(args_of("claude-code", Tier::text_only, "s-1"), resumed);
    auto read_only = base;
    read_only.insert(read_only.end(),
                     {"--tools", "Read,Glob,Grep", "--allowedTools", "Read,Glob,Grep",
                      "--disallowedTools", "Read(~/Library/Keychains/**)"});
    EXPECT_EQ(args_of("claude-code", Tier::read_only), read_only);
    // For Codex the session goes in as a subcommand, `resume t1`, ahead of the closing `-`,
    // whereas Claude gets a flag at the end.
    EXPECT_EQ(args_of("codex", Tier::text_only, "t1"),
              (std::vector<std::string>{"exec", "--json", "--skip-git-repo-check", "-c",
                                        R"(approval_policy="never")", "-c", "mcp_servers={}",
                                        "resume", "t1", "-"}));
}

TEST(Argv, RefusesAMissingTierAndABadSession) {
    auto const& codex = *norvo_agent_catalog::Preset::find("codex")->bridge;
    auto no_tier = argv(codex, Tier::read_only, {});
    ASSERT_FALSE(no_tier);
    EXPECT_EQ(no_tier.error().message, "this agent has no `read_only` tier here");
    EXPECT_EQ(no_tier.error().code, ErrorCode::denied);
    auto bad = argv(codex, Tier::text_only, "-x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "`session` is not a session id");
    // The text-only tier is present and `abc` is a well-formed id, so the one thing left to refuse
    // is the missing way to resume.
    norvo_agent_catalog::BridgeSpec no_resume{.text_only = norvo_agent_catalog::Texts{}};
    auto cannot = argv(no_resume, Tier::text_only, "abc");
    ASSERT_FALSE(cannot);
    EXPECT_EQ(cannot.error().message, "this agent cannot continue a session");
}

TEST(CwdRefusal, RefusesProtectedPlacesAndWhatHoldsThem) {
    fs::path home = "/home/u";
    // A folder is refused in two directions: when it lies inside a protected place, and when it
    // contains one, as the home does with `.ssh`.
    EXPECT_EQ(cwd_refusal(home, home), "/home/u holds /home/u/.ssh");
    EXPECT_EQ(cwd_refusal(home / ".ssh/keys", home), "/home/u/.ssh/keys is inside .ssh");
    // `.git` is matched below a project too, not just directly under the home.
    EXPECT_EQ(cwd_refusal(home / "p/.git/hooks", home), "/home/u/p/.git/hooks is inside .git");
    EXPECT_EQ(cwd_refusal("/", home), "/ holds /home/u/.ssh");
    // `.config` itself is not protected, but `gh` and `gcloud` below it are; the message names one
    // of them, here `gh`.
    EXPECT_EQ(cwd_refusal(home / ".config", home), "/home/u/.config holds /home/u/.config/gh");
    EXPECT_EQ(cwd_refusal(home / ".local", home),
              "/home/u/.local holds /home/u/.local/share/keyrings");
    EXPECT_EQ(cwd_refusal(home / "bin", home), "/home/u/bin is inside bin");
    // Every secret place.
    EXPECT_EQ(cwd_refusal(home / ".aws/sso", home), "/home/u/.aws/sso is inside .aws");
    EXPECT_EQ(cwd_refusal(home / ".config/gcloud", home),
              "/home/u/.config/gcloud is inside .config/gcloud");
    EXPECT_EQ(cwd_refusal(home / ".docker", home), "/home/u/.docker is inside .docker");
    EXPECT_EQ(cwd_refusal(home / "projects/app", home), std::nullopt);
}

TEST(RuntimeDirs, PutsThePackageFolderFirstThenTheBinFolderThenNodeFolders) {
    norvo_base::testing::TempDir tmp;
    auto pkg = tmp / "lib/node_modules/@openai/codex";
    fs::create_directories(pkg / "bin/real");
    std::ofstream(pkg / "package.json") << "{}";
    std::ofstream(pkg / "bin/real/codex") << "";
    fs::create_directories(tmp / "bin");
    // The link leads to a binary two folders below `package.json`. The expected list has the
    // package folder, not `bin/real`, and also the folder that holds the link.
    fs::create_symlink(pkg / "bin/real/codex", tmp / "bin/codex");
    fs::create_directories(tmp / "home/.nvm/v1/bin");
    std::ofstream(tmp / "home/.nvm/v1/bin/node") << "";
    fs::create_directories(tmp / "home/nonode");
    // Of these four entries one survives: `nonode` has no `node` in it, `/usr/bin` lies outside
    // the given home, and the repeated folder is listed once.
    auto path = (tmp / "home/.nvm/v1/bin").native() + ":" + (tmp / "home/nonode").native() +
                ":/usr/bin:" + (tmp / "home/.nvm/v1/bin").native();
    auto got = runtime_dirs(tmp / "bin/codex", path, tmp / "home");
    EXPECT_EQ(got,
              (std::vector<fs::path>{fs::canonical(pkg), tmp / "bin", tmp / "home/.nvm/v1/bin"}));
}

TEST(Profile, WritesOnlyTheRunAndTheAgentsFilesAndReadsTheCredentials) {
    fs::path home = "/home/u";
    auto const& claude = *norvo_agent_catalog::Preset::find("claude-code");
    ProfileInputs in{.home = home,
                     .run_folder = "/tmp/norvo-1/norvo-agent-7",
                     .cwd = "/home/u/p",
                     .runtime_dirs = {"/opt/claude"},
                     .network = norvo_exec::sandbox::Network::localhost(4321)};
    auto p = profile(claude, *claude.bridge, Tier::text_only, in);
    // The working folder is absent here and from the read list below: a text-only run gets no
    // access to it.
    EXPECT_EQ(p.write,
              (std::vector<fs::path>{"/tmp/norvo-1/norvo-agent-7", home / ".claude/projects",
                                     home / ".claude/.oauth_refresh.lock",
                                     home / ".claude/.storage-write.lock"}));
    // The whole home is closed to reading, and the entries in `read` are the exceptions to that.
    EXPECT_EQ(p.deny_read, std::vector<fs::path>{home});
    EXPECT_EQ(p.read, (std::vector<fs::path>{"/opt/claude", home / "Library/Keychains",
                                             home / ".claude/.credentials.json"}));
    // The credentials file can be read and replaced, yet it is not in the write list.
    EXPECT_EQ(p.replace_file, home / ".claude/.credentials.json");
    EXPECT_EQ(p.network, norvo_exec::sandbox::Network::localhost(4321));

    // Codex writes its sessions and logs, reads its config and renews its sign-in; the rest of
    // its folder is not its run's to change.
    auto const& codex = *norvo_agent_catalog::Preset::find("codex");
    // With the read-only tier the working folder `/home/u/p` joins the read list but still not the
    // write list. This call builds a profile even though argv refuses that tier for Codex.
    auto q = profile(codex, *codex.bridge, Tier::read_only, in);
    EXPECT_EQ(q.write, (std::vector<fs::path>{"/tmp/norvo-1/norvo-agent-7",
                                              home / ".codex/sessions", home / ".codex/log"}));
    EXPECT_EQ(q.read, (std::vector<fs::path>{"/opt/claude", home / "Library/Keychains",
                                             home / ".codex/config.toml", "/home/u/p",
                                             home / ".codex/auth.json"}));
    EXPECT_EQ(q.replace_file, home / ".codex/auth.json");
}

TEST(Profile, AKeyFolderKeptAsALinkOutsideTheHomeClosesItsTargetToo) {
    struct Case {
        // A name in the home kept as a link, and the folder outside it points at.
        char const* link;
        char const* target;
        // The key place whose real folder the run may not read, below `target`.
        char const* closed;
    };

    Case const cases[] = {
        {".ssh", "keys/ssh", ""},
        {".aws", "keys/aws", ""},
        {".gnupg", "keys/gnupg", ""},
        {".kube", "keys/kube", ""},
        {".config/gh", "keys/gh", ""},
        {".config/norvo-dev", "keys/norvo-dev", ""},
        // A link further up: the keyrings are reached through it.
        {".local", "keys/local", "share/keyrings"},
    };
    for (auto const& c : cases) {
        // Names the link in any failure, since the same check runs for every row.
        SCOPED_TRACE(c.link);
        norvo_base::testing::TempDir tmp;
        auto const home = tmp / "home";
        fs::create_directories(home / "dotfiles/bash");
        // With an empty `closed` this is the target itself; for `.local` it is
        // `keys/local/share/keyrings`. It must exist, because canonical fails on a missing path.
        fs::create_directories(tmp / c.target / c.closed);
        // Links such as `.config/gh` need their parent folder in place before they can be created.
        fs::create_directories((home / c.link).parent_path());
        std::ofstream(home / "dotfiles/bash/.bashrc") << "# rc\n";
        fs::create_symlink(tmp / c.target, home / c.link);
        // A relative target is resolved from the folder of the link, so this one stays inside the
        // home.
        fs::create_symlink("dotfiles/bash/.bashrc", home / ".bashrc");
        auto const& claude = *norvo_agent_catalog::Preset::find("claude-code");
        auto p = profile(claude, *claude.bridge, Tier::text_only,
                         {.home = home, .run_folder = tmp / "run", .cwd = home / "p"});
        // The link inside the home needs nothing more: the home is closed.
        EXPECT_EQ(p.deny_read,
                  (std::vector<fs::path>{home, fs::canonical(tmp / c.target / c.closed)}));
    }
}

TEST(CwdRefusal, RefusesTheFolderASecretPlaceOfTheHomeLinksTo) {
    norvo_base::testing::TempDir tmp;
    // The expected messages contain resolved paths, so the temporary folder is resolved first in
    // case it is itself reached through a link.
    auto const home = fs::canonical(tmp.path()) / "home";
    auto const keys = fs::canonical(tmp.path()) / "keys";
    fs::create_directories(home / "p");
    fs::create_directories(keys / "aws/sso");
    fs::create_symlink(keys / "aws", home / ".aws");
    // Reached by its real path, the place is named by the full path of the link's target, not by
    // the short `.aws` used for a folder under the home.
    EXPECT_EQ(cwd_refusal(keys / "aws/sso", home),
              (keys / "aws/sso").native() + " is inside " + (keys / "aws").native());
    EXPECT_EQ(cwd_refusal(keys, home), keys.native() + " holds " + (keys / "aws").native());
    EXPECT_EQ(cwd_refusal(home / "p", home), std::nullopt);
}

TEST(Drivable, AreClaudeCodeAndCodex) {
    auto d = drivable();
    // The size is asserted first because the indexing below would be out of bounds on a shorter
    // list.
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].preset->id, "claude-code");
    EXPECT_EQ(d[1].preset->id, "codex");
}

}  // namespace
