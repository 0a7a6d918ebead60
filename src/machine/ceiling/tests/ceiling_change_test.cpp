/*
 * Checks the changes of ceiling.json at three depths. The Patched tests compare the text built
 * from a path and an input string, with no file on disk; CheckAllow runs the allow list rules from
 * a table; the Apply and Migrate tests work on a real file in a temporary folder and read it back.
 * RecordingReload and FailStep stand in for the Toolbox and for a failing disk, so a test sees
 * both what was put in force and what stayed in the file.
 */
#include "machine/ceiling/ceiling_change.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include "base/testing/temp_dir.hpp"

namespace norvo_machine::ceiling {
namespace {

using norvo_base::testing::TempDir;
using norvo_tools::Risk;

// A file that cannot be opened gives an empty string, so its absence has to be tested separately,
// as with std::filesystem::exists.
std::string read(std::filesystem::path const& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Records what the Toolbox's reload was handed.
class RecordingReload final : public CeilingReload {
public:
    // Both lists grow on each call, so equal positions belong to the same call, and an empty list
    // proves that no reload happened.
    bool reload_ceiling(norvo_tools::gate::Ceiling ceiling, AppsPolicy apps) override {
        ceilings.push_back(std::move(ceiling));
        policies.push_back(std::move(apps));
        return true;
    }

    std::vector<norvo_tools::gate::Ceiling> ceilings;
    std::vector<AppsPolicy> policies;
};

Patch risks_patch(norvo_tools::RiskSet risks) { return Patch{.risks = std::move(risks)}; }

Patch apps_patch(std::vector<std::string> allow) {
    return Patch{.apps = AppsPatch{std::move(allow)}};
}

// With no file there is nothing to carry over, so `off` is the single member. Its words stand in
// class order, `destructive` before `control`, because sorting by name applies to object members
// and not to arrays.
TEST(Patched, RisksPatchOnAMissingFileHoldsOnlyOff) {
    auto r = patched("/c/ceiling.json", std::nullopt, risks_patch({Risk::Read, Risk::Write}));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, R"({
  "off": [
    "destructive",
    "exec",
    "network",
    "screen",
    "control",
    "capability"
  ]
}
)");
    EXPECT_EQ(r->halves.ceiling.allowed, (norvo_tools::RiskSet{Risk::Read, Risk::Write}));
}

// Everything the patch does not manage comes through: other members of apps, unknown members,
// the unpaired half; the members come out sorted by name.
TEST(Patched, GoldenFileKeepsWhatItDoesNotManage) {
    // The input is out of order at both levels: `zeta` before `apps`, and `b` before `a` inside
    // it. `unpaired_off` keeps its two words but comes out in class order, `write` before `exec`.
    constexpr char before[] = R"({"roots":["~/src"],"zeta":{"b":1,"a":[]},
        "apps":{"deny":["Terminal"],"allow":["Old"],"note":"mine"},
        "http":{"expose":[]},"off":["screen"],"unpaired_off":["exec","write"]})";
    // " Safari " is trimmed first and then matches "Safari", so three entries become two and the
    // first place is kept. The three allowed classes replace the old `off` of `screen` with the
    // six classes listed below.
    Patch p{.risks = norvo_tools::RiskSet{Risk::Read, Risk::Write, Risk::Exec},
            .apps = AppsPatch{{" Safari ", "Mail", "Safari"}}};
    auto r = patched("/c/ceiling.json", before, p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, R"({
  "apps": {
    "allow": [
      "Safari",
      "Mail"
    ],
    "deny": [
      "Terminal"
    ],
    "note": "mine"
  },
  "http": {
    "expose": []
  },
  "off": [
    "destructive",
    "network",
    "screen",
    "control",
    "agent",
    "capability"
  ],
  "roots": [
    "~/src"
  ],
  "unpaired_off": [
    "write",
    "exec"
  ],
  "zeta": {
    "a": [],
    "b": 1
  }
}
)");
    EXPECT_EQ(r->halves.apps_policy.deny, std::vector<std::string>{"Terminal"});
}

TEST(Patched, RefusesFilesThatDoNotRead) {
    struct Row {
        char const* name;
        char const* text;
        std::string message;
    };

    for (auto const& row : std::vector<Row>{
             {"syntax", "{\"off\": [",
              "/c/ceiling.json: EOF while parsing a list at line 1 column 9; fix the file by hand, "
              "then apply again"},
             {"array", "[]",
              "/c/ceiling.json: not a JSON object; fix the file by hand, then apply again"},
             {"apps_string", R"({"apps":"all"})",
              "/c/ceiling.json: apps: invalid type: string \"all\", expected struct AppsPolicy; "
              "fix the file by hand, then apply again"},
             {"unknown_class", R"({"off":["teleport"]})", ""},
         }) {
        SCOPED_TRACE(row.name);
        auto r = patched("/c/ceiling.json", row.text, risks_patch({Risk::Read}));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ApplyErrorKind::bad_file);
        if (!row.message.empty()) {
            EXPECT_EQ(r.error().message(), row.message);
        }
    }
}

TEST(CheckAllow, Table) {
    struct Row {
        char const* name;
        std::vector<std::string> allow;
        std::vector<std::string> want;
        std::string error;
    };

    // 64 equal entries pass and shrink to one, while 65 equal ones fail, though they would shrink
    // too: the entries are counted before repeats are dropped.
    std::vector<std::string> many(64, "App");
    std::vector<std::string> too_many(65, "App");
    std::string const long_name(200, 'a');
    // 200 characters of two bytes each.
    std::string wide;
    // 400 bytes in all, which passes because the limit of 200 counts characters.
    for (int i = 0; i < 200; ++i) {
        wide += "\xc3\xa9";
    }
    // The literal of the last row is split so that `b` and `c`, being hexadecimal digits, are not
    // read as part of the escapes before them. The bytes c2 85 are the one control character
    // U+0085 and are quoted as such.
    for (auto const& row : std::vector<Row>{
             {"sixty_four", many, {"App"}, ""},
             {"sixty_five", too_many, {}, "apps.allow: 65 entries, at most 64"},
             {"two_hundred", {long_name}, {long_name}, ""},
             {"two_hundred_characters_not_bytes", {wide}, {wide}, ""},
             {"two_hundred_one",
              {long_name + "b"},
              {},
              "apps.allow: an entry is longer than 200 characters"},
             {"trimmed_and_once", {" Mail ", "Mail", "Notes"}, {"Mail", "Notes"}, ""},
             {"star_alone", {"Mail", "*", "Notes"}, {"*"}, ""},
             {"empty", {"Mail", "  "}, {}, "apps.allow: an entry is empty"},
             {"tab", {"Ma\til"}, {}, "apps.allow: \"Ma\\til\" has a control character"},
             {"other_control",
              {"a\x01"
               "b\xc2\x85"
               "c"},
              {},
              "apps.allow: \"a\\u{1}b\\u{85}c\" has a control character"},
         }) {
        SCOPED_TRACE(row.name);
        auto r = check_allow(row.allow);
        if (row.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, row.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), row.error);
        }
    }
}

TEST(Patched, AppsThatIsNotAnObjectCannotTakeAnAllowList) {
    // An apps member that is a string already fails the first check.
    auto r = patched("/c/ceiling.json", R"({"apps":[1]})", apps_patch({"Mail"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApplyErrorKind::bad_file);
    // Here the file reads and the patch is at fault, so the error is a rejection and not a bad
    // file.
    auto bad = patched("/c/ceiling.json", R"({})", apps_patch({""}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), ApplyError::rejected("apps.allow: an entry is empty"));
}

TEST(Apply, WritesPrivatelyAndHandsTheCeilingToTheReload) {
    TempDir dir;
    dir.write("ceiling.json", R"({"apps":{"deny":["Terminal"]},"secrets":true})");
    RecordingReload reload;
    auto r = apply(dir.path(), reload, apps_patch({"Mail"}));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(reload.policies.size(), 1u);
    EXPECT_EQ(reload.policies[0].allow, std::vector<std::string>{"Mail"});
    EXPECT_EQ(reload.policies[0].deny, std::vector<std::string>{"Terminal"});
    EXPECT_TRUE(reload.ceilings[0].secrets);
    EXPECT_EQ(read(dir / "ceiling.json"), R"({
  "apps": {
    "allow": [
      "Mail"
    ],
    "deny": [
      "Terminal"
    ]
  },
  "secrets": true
}
)");

    struct stat st {};

    ASSERT_EQ(::stat((dir / "ceiling.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Fails one step of the write with an errno.
struct FailStep final : config::Faults {
    config::Step step;
    int code;

    FailStep(config::Step s, int c) : step(s), code(c) {}

    int inject(config::Step s) override { return s == step ? code : 0; }
};

TEST(Apply, AFailedWriteNamesTheFileOnceAndLeavesIt) {
    TempDir dir;
    std::string const text = R"({"off":[]})";
    dir.write("ceiling.json", text);
    RecordingReload reload;
    FailStep faults{config::Step::write, ENOSPC};
    auto r = apply(dir.path(), reload, risks_patch({Risk::Read}), faults);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApplyErrorKind::access);
    auto const message = r.error().message();
    auto const path = (dir / "ceiling.json").string();
    EXPECT_TRUE(message.starts_with(path + ": ")) << message;
    // The search starts at 1 to step over the path at position 0, so a second mention anywhere
    // later would be found.
    EXPECT_EQ(message.find(path, 1), std::string::npos) << message;
    EXPECT_EQ(read(dir / "ceiling.json"), text);
    // A ceiling that did not reach the disk is not put in force either.
    EXPECT_TRUE(reload.ceilings.empty());
}

// The rename is done by the time the folder is flushed, so the change counts as made: the reload
// runs, the file holds the new list, and the failure is told in `not_durable`.
TEST(Apply, AFailedFolderFlushStillAppliesAndSaysSo) {
    TempDir dir;
    dir.write("ceiling.json", R"({"off":[]})");
    RecordingReload reload;
    FailStep faults{config::Step::flush_folder, EIO};
    auto r = apply(dir.path(), reload, apps_patch({"Mail"}), faults);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->not_durable.find("may not survive a power cut"), std::string::npos)
        << r->not_durable;
    ASSERT_EQ(reload.policies.size(), 1u);
    EXPECT_NE(read(dir / "ceiling.json").find("Mail"), std::string::npos);
}

TEST(Apply, NeverRewritesAFileThatDoesNotRead) {
    TempDir dir;
    // `off`, the member that the patch would replace, is fine here; the trouble is in `agents`,
    // which shows that the check goes beyond what the patch touches.
    std::string const broken = R"({"agents":{"colour":"blue"},"off":[]})";
    dir.write("ceiling.json", broken);
    RecordingReload reload;
    auto r = apply(dir.path(), reload, risks_patch({Risk::Read}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApplyErrorKind::bad_file);
    EXPECT_EQ(read(dir / "ceiling.json"), broken);
    EXPECT_TRUE(reload.ceilings.empty());
}

TEST(Apply, ARejectedPatchLeavesTheFile) {
    TempDir dir;
    std::string const text = R"({"off":[]})";
    dir.write("ceiling.json", text);
    RecordingReload reload;
    auto r = apply(dir.path(), reload, apps_patch(std::vector<std::string>(65, "x")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApplyErrorKind::rejected);
    EXPECT_EQ(read(dir / "ceiling.json"), text);
}

TEST(Migrate, OlderFormBecomesOff) {
    TempDir dir;
    dir.write("ceiling.json", R"({"risks":["read","write","exec"],"apps":{"deny":["X"]}})");
    auto r = migrate(dir.path());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(*r);
    // The same three classes given as a patch also turn off `agent` and `capability`, as the
    // golden test shows; the upgrade of the older form leaves both out of `off`.
    EXPECT_EQ(read(dir / "ceiling.json"), R"({
  "apps": {
    "deny": [
      "X"
    ]
  },
  "off": [
    "destructive",
    "network",
    "screen",
    "control"
  ]
}
)");
    EXPECT_FALSE(*migrate(dir.path()));
}

TEST(Migrate, MissingOrCurrentFileIsLeftAlone) {
    TempDir dir;
    EXPECT_FALSE(*migrate(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir / "ceiling.json"));
    // This is not the pretty form that a rewrite would give, so the equal bytes below show that
    // the text was not written anew.
    std::string const current = R"({"off": ["exec"]})";
    dir.write("ceiling.json", current);
    EXPECT_FALSE(*migrate(dir.path()));
    EXPECT_EQ(read(dir / "ceiling.json"), current);
}

TEST(Migrate, AFileThatDoesNotReadIsNotRewritten) {
    TempDir dir;
    // `risks` asks for the upgrade, but `teleport` is no risk class, and the check comes before
    // the write.
    std::string const broken = R"({"risks":["read"],"off":["teleport"]})";
    dir.write("ceiling.json", broken);
    auto r = migrate(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ApplyErrorKind::bad_file);
    EXPECT_EQ(read(dir / "ceiling.json"), broken);
}

}  // namespace
}  // namespace norvo_machine::ceiling
