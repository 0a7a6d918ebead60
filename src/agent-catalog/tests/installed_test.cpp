/*
 * Checks the probe's script and reader, the version and marker tests, and the final choice between
 * an installed program and a problem. Several tests run against the real `PRESETS`, so editing a
 * preset's overrides, markers or minimum version can change their results. Candidates are built in
 * memory, and no shell is started.
 */
#include "agent-catalog/installed.hpp"

#include <gtest/gtest.h>

namespace {

using namespace norvo_agent_catalog;
using namespace norvo_agent_catalog::installed;

// The expected list comes from the real catalogue: a new override variable in any preset has to be
// added here in sorted position.
TEST(ProbeVars, AreTheTenSortedNames) {
    std::vector<std::string> want{"CLAUDE_CONFIG_DIR",      "CLINE_DATA_DIR",  "CLINE_DIR",
                                  "CLINE_SESSION_DATA_DIR", "CODEX_HOME",      "OPENCODE_DB",
                                  "QWEN_RUNTIME_DIR",       "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                  "XDG_STATE_HOME"};
    EXPECT_EQ(probe_vars(PRESETS), want);
}

TEST(ProbeLine, IsOneLineOfEchoesBetweenTheMarkers) {
    auto line = probe_line(PRESETS);
    EXPECT_TRUE(
        line.starts_with("echo __norvo_probe_begin; echo \"__norvo_path=$PATH\"; echo "
                         "\"__norvo_env_CLAUDE_CONFIG_DIR=$CLAUDE_CONFIG_DIR\"; "));
    EXPECT_TRUE(
        line.ends_with("echo \"__norvo_env_XDG_STATE_HOME=$XDG_STATE_HOME\"; echo "
                       "__norvo_probe_end"));
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Each odd line covers one rule: the empty CODEX_HOME and the entry without "=" are dropped,
// "/x=y" keeps its second "=", and the end marker is recognised despite trailing blanks and "\r".
// The path after the end marker must not replace "/a:/b".
TEST(ReadProbe, SkipsTheGreetingAndReadsValues) {
    auto probe = read_probe(
        "Welcome!\n__norvo_probe_begin\n__norvo_path=/a:/b\n__norvo_env_CODEX_HOME=\n"
        "__norvo_env_XDG_DATA_HOME=/x=y\r\n__norvo_env_NOEQUALS\n__norvo_probe_end  \r\n"
        "__norvo_path=/late\n");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->path, "/a:/b");
    EXPECT_EQ(probe->vars, (std::map<std::string, std::string>{{"XDG_DATA_HOME", "/x=y"}}));
}

TEST(ReadProbe, NeedsBothMarkers) {
    EXPECT_FALSE(read_probe("__norvo_probe_begin\n__norvo_path=/a\n"));
    EXPECT_FALSE(read_probe("__norvo_path=/a\n__norvo_probe_end\n"));
    // The leading space keeps the first line from equalling the begin marker, since only line ends
    // are trimmed.
    EXPECT_FALSE(read_probe(" __norvo_probe_begin\n__norvo_probe_end\n"));
    EXPECT_FALSE(read_probe(""));
}

TEST(ReadProbe, LaterPathWinsAndAnEmptyOneClears) {
    auto twice = read_probe(
        "__norvo_probe_begin\n__norvo_path=/a\n__norvo_path=/b\n"
        "__norvo_probe_end");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->path, "/b");
    // The indented end marker does not count, so reading goes on to the next line; the result then
    // shows that the empty path replaced "/a".
    auto cleared = read_probe(
        "__norvo_probe_begin\n__norvo_path=/a\n__norvo_path=\n"
        " __norvo_probe_end\n__norvo_probe_end\n");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(cleared->path, std::nullopt);
}

using Choice = std::optional<std::variant<Installed, Problem>>;

// `path` is the same for every candidate made here; tests that check which one was chosen
// overwrite it.
Candidate usable(std::string real, std::optional<std::string> version = {}) {
    return {
        .path = "/bin/x", .real = std::move(real), .version = std::move(version), .usable = true};
}

// Against "1.0.0", the shorter "1.0" is old because missing numbers are not filled in, while
// "-beta" and "+b" are ignored as they follow the third number. "x.y.z" and the number too large
// for 64 bits both read as 0 and so count as old.
TEST(IsOld, ComparesThreeNumbers) {
    struct Case {
        std::optional<std::string> version;
        bool old;
    } cases[] = {{"0.9", true},         {"0.9.9", true},
                 {"1.0", true},         {"1.0.0", false},
                 {"1.0.0-beta", false}, {"1.0.0+b", false},
                 {"2", false},          {"x.y.z", true},
                 {std::nullopt, false}, {"99999999999999999999999.0.0", true}};

    for (auto const& c : cases) {
        SCOPED_TRACE(c.version.value_or("none"));
        EXPECT_EQ(is_old("1.0.0", usable("/r", c.version)), c.old);
    }
    EXPECT_FALSE(is_old(std::nullopt, usable("/r", "0.1")));
}

// The second path shows that the program's file name alone is not enough for a match. The last
// check uses a preset that accepts every real path.
TEST(IsThis, NeedsAMarkerInTheRealPathUnlessThereAreNone) {
    auto const& claude = *Preset::find("claude-code");
    EXPECT_TRUE(is_this(claude, usable("/home/u/.local/share/claude/versions/1/claude")));
    EXPECT_FALSE(is_this(claude, usable("/usr/bin/claude")));
    EXPECT_TRUE(is_this(*Preset::find("aider"), usable("/anything")));
}

TEST(Resolve, ChoosesTheFirstFitAndReportsProblemsInOrder) {
    auto const& kilo = *Preset::find("kilo");
    Candidate old = usable("/n/@kilocode/cli/kilo", "0.9");
    old.path = "/p/kilo";
    Candidate foreign = usable("/usr/bin/kilo");
    foreign.path = "/q/kilo";
    // `usable` is left at its default of false, which is what makes this candidate broken.
    Candidate broken{.path = "/b/kilo", .real = "/b/kilo"};
    Candidate good = usable("/m/@kilocode/cli/kilo", "1.2.0");
    good.path = "/g/kilo";

    // The foreign file comes first but is passed over, and `others` then holds both it and the old
    // one. For this to pass, the preset's minimum must lie above 0.9 and no higher than 1.2.0.
    ProgramCandidates with_good[] = {{"kilo", {foreign, good, old}}};
    auto got = resolve(kilo, with_good);
    ASSERT_TRUE(got);
    auto const& inst = std::get<Installed>(*got);
    EXPECT_EQ(inst.path, "/g/kilo");
    EXPECT_EQ(inst.program, "kilo");
    EXPECT_EQ(inst.others.size(), 2u);

    // The candidates are listed in the reverse of their rank, so the result proves that the kind
    // of problem decides and not the position. The next cases remove the top kind one at a time.
    ProgramCandidates all_bad[] = {{"kilo", {broken, foreign, old}}};
    EXPECT_EQ(resolve(kilo, all_bad), (Choice{Problem{Problem::Old{"/p/kilo", "0.9"}}}));
    ProgramCandidates no_old[] = {{"kilo", {broken, foreign}}};
    EXPECT_EQ(resolve(kilo, no_old), (Choice{Problem{Problem::Foreign{"/q/kilo"}}}));
    ProgramCandidates only_broken[] = {{"kilo", {broken}}};
    EXPECT_EQ(resolve(kilo, only_broken), (Choice{Problem{Problem::Broken{"/b/kilo"}}}));
    // A program name without candidates is not a problem to report, so the answer is nothing.
    ProgramCandidates nothing[] = {{"kilo", {}}};
    EXPECT_EQ(resolve(kilo, nothing), std::nullopt);
}

// Both candidates would fit, so only the order of the program names decides between them.
TEST(Resolve, TriesCursorAgentBeforeAgent) {
    auto const& cursor = *Preset::find("cursor");
    Candidate agent = usable("/x/cursor-agent/agent");
    agent.path = "/a/agent";
    Candidate named = usable("/y/cursor-agent/cursor-agent");
    named.path = "/a/cursor-agent";
    ProgramCandidates programs[] = {{"cursor-agent", {named}}, {"agent", {agent}}};
    auto got = resolve(cursor, programs);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<Installed>(*got).program, "cursor-agent");
}

}  // namespace
