#include "machine/selfupdate/install.hpp"

#include <gtest/gtest.h>

#include "base/testing/fault_plan.hpp"
#include "base/testing/files.hpp"
#include "base/testing/temp_dir.hpp"
#include "machine/selfupdate/state.hpp"
#include "support/release_fixture.hpp"
#include "support/run.hpp"
#include "update/tests/support/faulty_file_system.hpp"

namespace {

using namespace norvo_machine::selfupdate;
using fixture::ReleaseFixture;
using norvo_base::testing::read_bytes;
using norvo_base::testing::TempDir;

// Requirements as a table gives them; a program missing from it has none.
class TableSigner final : public Signer {
public:
    std::map<std::string, std::string> by_content;

    std::expected<std::string, std::string> requirement(
        std::filesystem::path const& program) const override {
        auto const it = by_content.find(read_bytes(program));
        if (it == by_content.end()) {
            return std::unexpected(program.string() + " has no designated requirement");
        }
        return it->second;
    }
};

struct Install : ::testing::Test {
    TempDir dir;
    ReleaseFixture f;
    std::filesystem::path config = dir.path() / "config";
    std::filesystem::path program = dir.path() / "bin/norvo";
    std::string const new_bytes = "new program";
    std::shared_ptr<TableSigner> signer = std::make_shared<TableSigner>();
    std::string answer = "norvo 0.1.26 (abc 2026-12-01)";

    void SetUp() override {
        dir.write("bin/norvo", "old program");
        dir.write("stage/norvo", new_bytes);
        fixture::ArtifactSpec spec;
        spec.bytes = new_bytes;
        dir.write("stage/release.json", f.document("0.1.26", 9, {spec}));
        signer->by_content = {{"old program", "cdhash H\"old\""}, {new_bytes, "cdhash H\"new\""}};
    }

    InstallDeps deps(norvo_update::FileSystem const* fs = nullptr) {
        InstallDeps d;
        d.signer = signer;
        d.version =
            [this](std::filesystem::path const&) -> std::expected<std::string, std::string> {
            return answer;
        };
        if (fs != nullptr) {
            d.fs = fs;
        }
        return d;
    }

    std::expected<std::string, std::string> install_staged(InstallDeps d) {
        auto accepted =
            accept_stage(config, dir.path() / "stage", false, "linux", "x86_64", f.context());
        EXPECT_TRUE(accepted) << accepted.error();
        return fixture::run(install(config, program, std::move(*accepted), std::move(d)));
    }

    // No staged program or temporary file is left beside the program or in updates/.
    void expect_no_leftovers(std::string const& what) {
        for (auto const& folder : {program.parent_path(), config / "updates"}) {
            if (!std::filesystem::exists(folder)) {
                continue;
            }
            for (auto const& name : norvo_base::testing::names_in(folder)) {
                EXPECT_FALSE(name.starts_with(".norvo-") || name.ends_with(".tmp"))
                    << what << ": " << name;
            }
        }
    }
};

TEST_F(Install, ReplacesTheProgramKeepsThePreviousAndOpensATrial) {
    auto installed = install_staged(deps());
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(*installed, "0.1.26");
    EXPECT_EQ(read_bytes(program), new_bytes);
    EXPECT_EQ(read_bytes(kept_path(program)), "old program");
    EXPECT_EQ(read_bytes(config / "updates/trial.json"), R"({"version":"0.1.26","starts":0})");
    EXPECT_EQ(last_accepted(config), 9u);
    EXPECT_EQ(norvo_base::testing::mode_of(program), 0755);
    expect_no_leftovers("success");
}

TEST_F(Install, RefusalsBeforeTheReplacementChangeNothing) {
    struct Case {
        std::string name;
        std::string answer;
        std::map<std::string, std::string> requirements;
        std::string error;
    };

    std::vector<Case> const cases = {
        {"version without a suffix",
         "norvo 0.1.26",
         {},
         R"(the downloaded program says "norvo 0.1.26", not 0.1.26)"},
        {"another version",
         "norvo 0.1.27 (x)",
         {},
         "the downloaded program says \"norvo 0.1.27 (x)\", not 0.1.26"},
        {"team pinned",
         "",
         {{"old program", "certificate leaf[subject.OU] = T1"},
          {"new program", "certificate leaf[subject.OU] = T2"}},
         "the downloaded program is not signed like the installed one: the installed program "
         "requires `certificate leaf[subject.OU] = T1`, the new one `certificate "
         "leaf[subject.OU] = T2`; replacing it would lose the keychain keys and the privacy "
         "grants"},
        {"new unsigned", "", {{"old program", "adhoc"}}, ""},
    };
    for (auto const& c : cases) {
        answer = c.answer.empty() ? "norvo 0.1.26 (abc)" : c.answer;
        if (!c.requirements.empty()) {
            signer->by_content = c.requirements;
        }
        auto installed = install_staged(deps());
        ASSERT_FALSE(installed) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(installed.error(), c.error) << c.name;
        } else {
            EXPECT_TRUE(installed.error().starts_with(
                "the downloaded program is not signed like the installed one: "))
                << installed.error();
            EXPECT_TRUE(installed.error().ends_with("has no designated requirement"))
                << installed.error();
        }
        EXPECT_EQ(read_bytes(program), "old program") << c.name;
        EXPECT_FALSE(std::filesystem::exists(kept_path(program))) << c.name;
        EXPECT_FALSE(std::filesystem::exists(config / "updates/trial.json")) << c.name;
        expect_no_leftovers(c.name);
    }
}

TEST_F(Install, AFailedStepKeepsTheProgramAndItsKeptCopyWhole) {
    dir.write("bin/norvo.prev", "older program");
    for (int step = 0;; ++step) {
        // Each attempt starts from the same files.
        dir.write("bin/norvo", "old program");
        dir.write("bin/norvo.prev", "older program");
        std::filesystem::remove(config / "updates/trial.json");
        std::filesystem::remove(config / "updates/release-accepted.json");
        norvo_base::testing::FaultPlan plan(step);
        norvo_update::testing::FaultyFileSystem fs(plan);
        auto installed = install_staged(deps(&fs));
        auto const what = "step " + std::to_string(step) + " " + plan.failed_step();
        if (!plan.fired()) {
            ASSERT_TRUE(installed) << installed.error();
            break;
        }
        auto const prev = read_bytes(kept_path(program));
        if (installed) {
            EXPECT_EQ(read_bytes(program), new_bytes) << what;
            EXPECT_EQ(prev, "old program") << what;
        } else {
            EXPECT_EQ(read_bytes(program), "old program") << what;
            EXPECT_TRUE(prev == "older program" || prev == "old program") << what << ": " << prev;
            auto trial = record::read_trial(config);
            EXPECT_TRUE(trial && !*trial) << what;
        }
        expect_no_leftovers(what);
    }
}

TEST(InstallPieces, UtcAndDigestSigner) {
    EXPECT_EQ(utc(0), "1970-01-01 00:00 UTC");
    EXPECT_EQ(utc(59), "1970-01-01 00:00 UTC");
    EXPECT_EQ(utc(1700000000), "2023-11-14 22:13 UTC");
    EXPECT_EQ(utc(UINT64_MAX), "18446744073709551615");
    EXPECT_FALSE(same_signer("adhoc", "anything"));
    EXPECT_FALSE(
        same_signer("certificate leaf[subject.OU] = T", "certificate leaf[subject.OU] = T"));

    TempDir dir;
    auto const path = dir.write("p", "abc");
    EXPECT_EQ(DigestSigner{}.requirement(path),
              "cdhash H\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"");
    EXPECT_FALSE(DigestSigner{}.requirement(dir.path() / "none"));
}

TEST(InstallPieces, RunVersionReadsTheAnswerAndExits) {
    TempDir dir;
    auto const good = dir.script("good", "echo '  norvo 0.1.26 x  '\n");
    EXPECT_EQ(run_version(good), "norvo 0.1.26 x");
    auto const bad = dir.script("bad", "exit 3\n");
    EXPECT_EQ(run_version(bad).error(), "exit exit status: 3");
    auto const killed = dir.script("killed", "kill -9 $$\n");
    EXPECT_EQ(run_version(killed).error(), "exit signal: 9 (SIGKILL)");
    EXPECT_FALSE(run_version(dir.path() / "missing"));
}

}  // namespace
