#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

#include "update/generation_layout.hpp"
#include "updater/commands.hpp"
#include "updater/tests/support/installation.hpp"

namespace norvo_updater {
namespace {

namespace fs = std::filesystem;
using norvo_update::ActiveGenerationPointer;
using norvo_update::GenerationHealthCheck;
using norvo_update::helper::HelperAction;
using norvo_update::helper::HelperOutcome;
using testing::Installation;
using S = norvo_update::TransactionState;

ActiveGenerationPointer const previous{
    .component = "machine", .version = "0.1.25", .generation_id = "g1", .digest = std::nullopt};
ActiveGenerationPointer const next{
    .component = "machine", .version = "0.1.26", .generation_id = "g2", .digest = std::nullopt};
ActiveGenerationPointer const stranger{
    .component = "machine", .version = "0.1.24", .generation_id = "g0", .digest = std::nullopt};

GenerationHealthCheck health() {
    return GenerationHealthCheck{.executable = "bin/health",
                                 .args = {"--version"},
                                 .expected_version = "0.1.26",
                                 .timeout_ms = 5000};
}

// A complete-generation installation beside the single-file one: its layout under the same
// root, the staged generation folder with a health program, the same unit.
class Generations {
public:
    Generations() : layout_(inst.root()) {
        write_health(staged(), "echo norvo 0.1.26");
        // The generation installed before this update.
        write_health(*layout_.generation_path("machine", "0.1.25", "g1"), "echo norvo 0.1.25");
    }

    fs::path staged() const { return inst.root() / "staging" / "gen-0.1.26"; }

    fs::path generation() const { return *layout_.generation_path("machine", "0.1.26", "g2"); }

    fs::path pointer_path() const { return *layout_.active_pointer_path("machine"); }

    norvo_update::GenerationLayout const& layout() const { return layout_; }

    static void write_health(fs::path const& folder, std::string const& body) {
        testing::write_text(folder / "bin" / "health", "#!/bin/sh\n" + body + "\n",
                            testing::program_perms);
    }

    void prepare(S state, HelperAction action, std::optional<ActiveGenerationPointer> recorded) {
        auto j = inst.journal(state);
        j.backup_path.reset();
        j.staging_path = staged();
        j.generation_path = generation();
        j.active_pointer_path = pointer_path();
        j.previous_active_pointer = recorded;
        j.generation_health_check = health();
        j.context->target_format = "directory";
        inst.save(j);
        auto r = inst.request(action);
        r.generation =
            norvo_update::helper::GenerationHelperActivation{.generation_path = generation(),
                                                             .active_pointer_path = pointer_path(),
                                                             .pointer = next,
                                                             .previous_pointer = recorded,
                                                             .health_check = health()};
        inst.publish(r);
    }

    Outcome run() {
        auto context = inst.context();
        return norvo_updater::run(context, norvo_updater::Run{inst.request_path()});
    }

    std::optional<ActiveGenerationPointer> current() const {
        return *layout_.read_active_pointer_if_present("machine");
    }

    Installation inst;

private:
    norvo_update::GenerationLayout layout_;
};

TEST(UpdaterGeneration, AppliesAGenerationAndSwitchesThePointer) {
    Generations g;
    g.prepare(S::staged_health_checked, HelperAction::apply, std::nullopt);
    g.inst.start_service();

    auto ran = g.run();

    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(g.inst.load().state, S::committed);
    EXPECT_EQ(g.current(), next);
    EXPECT_TRUE(fs::exists(g.generation() / "bin" / "health"));
    EXPECT_FALSE(fs::exists(g.staged()));
    EXPECT_EQ(g.inst.out(),
              "updated generation transaction=tx1 component=machine version=0.1.26 "
              "generation=" +
                  g.generation().string() + " pointer=" + g.pointer_path().string() +
                  " previous=none\n");
    EXPECT_EQ(g.inst.result()->outcome, HelperOutcome::succeeded);
}

// A link whose text stays inside leads to the same entry after the move; the health program
// is found through it.
TEST(UpdaterGeneration, ARelativeLinkInsideTheGenerationLeadsInsideItAfterTheMove) {
    Generations g;
    fs::rename(g.staged() / "bin", g.staged() / "real-bin");
    fs::create_symlink("real-bin", g.staged() / "bin");
    g.prepare(S::staged_health_checked, HelperAction::apply, std::nullopt);
    g.inst.start_service();

    auto ran = g.run();

    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(g.inst.load().state, S::committed);
    EXPECT_EQ(fs::read_symlink(g.generation() / "bin"), "real-bin");
    EXPECT_TRUE(fs::is_regular_file(g.generation() / "bin" / "health"));
}

TEST(UpdaterGeneration, AStagedFolderWithoutItsHealthProgramIsRefusedBeforeQuiesce) {
    Generations g;
    fs::remove(g.staged() / "bin" / "health");
    g.prepare(S::staged_health_checked, HelperAction::apply, std::nullopt);
    auto ran = g.run();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().rfind("staged generation health check: ", 0), 0u) << ran.error();
    EXPECT_EQ(g.inst.load().state, S::staged_health_checked);
    EXPECT_TRUE(g.inst.log("systemctl").empty());
}

TEST(UpdaterGeneration, AFailedHealthCheckAfterRestartRollsTheGenerationBack) {
    Generations g;
    // Healthy while staged, failing once published.
    Generations::write_health(
        g.staged(), "case \"$PWD\" in */staging/*) echo norvo 0.1.26 ;; *) exit 4 ;; esac");
    ASSERT_TRUE(g.layout().write_active_pointer(previous));
    g.prepare(S::staged_health_checked, HelperAction::apply, previous);
    g.inst.start_service();

    auto ran = g.run();

    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().rfind("apply generation update transaction: health check failed at ", 0),
              0u)
        << ran.error();
    EXPECT_EQ(g.inst.load().state, S::rolled_back);
    EXPECT_EQ(g.current(), previous);
    EXPECT_FALSE(fs::exists(g.generation()));
    EXPECT_TRUE(fs::exists(*g.layout().backup_path("machine", "0.1.26", "tx1")));
    EXPECT_TRUE(g.inst.service_pid());
}

struct Recovery {
    std::string name;
    S state;
    std::optional<ActiveGenerationPointer> published;  // what the pointer file names
    std::optional<ActiveGenerationPointer> recorded;   // the journal's previous pointer
    bool generation_folder;                            // the new generation exists
    std::string outcome;
    S final_state;
};

class UpdaterGenerationRecover : public ::testing::TestWithParam<Recovery> {};

TEST_P(UpdaterGenerationRecover, SettlesAnInterruptedActivation) {
    auto const& c = GetParam();
    Generations g;
    if (c.published) {
        ASSERT_TRUE(g.layout().write_active_pointer(*c.published));
    }
    if (c.generation_folder) {
        Generations::write_health(g.generation(), "echo norvo 0.1.26");
    }
    g.prepare(c.state, HelperAction::recover, c.recorded);

    auto ran = g.run();

    EXPECT_EQ(g.inst.out(),
              "recovered generation transaction=tx1 component=machine outcome=" + c.outcome + "\n");
    EXPECT_EQ(g.inst.load().state, c.final_state);
    auto result = g.inst.result();
    ASSERT_TRUE(result);
    if (c.outcome == "RequiresManualIntervention") {
        ASSERT_FALSE(ran);
        EXPECT_EQ(result->outcome, HelperOutcome::needs_manual_recovery);
        // A person decides: nothing was touched.
        EXPECT_EQ(g.current(), c.published);
        EXPECT_EQ(fs::exists(g.generation()), c.generation_folder);
        EXPECT_TRUE(g.inst.log("systemctl").empty());
    } else {
        ASSERT_TRUE(ran) << ran.error();
        EXPECT_EQ(result->outcome, HelperOutcome::succeeded);
        EXPECT_EQ(g.current(), c.recorded);
        EXPECT_FALSE(fs::exists(g.generation()));
        EXPECT_TRUE(g.inst.service_pid());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterGenerationRecover,
    ::testing::Values(Recovery{"PublishedNewRolledBack", S::activation_complete, next, previous,
                               true, "RolledBack", S::rolled_back},
                      Recovery{"PublishedStranger", S::activation_complete, stranger, previous,
                               true, "RequiresManualIntervention", S::activation_complete},
                      Recovery{"NothingPublishedNothingBefore", S::activation_started, std::nullopt,
                               std::nullopt, true, "RolledBack", S::rolled_back},
                      Recovery{"NothingPublishedButOneBefore", S::activation_started, std::nullopt,
                               previous, false, "RequiresManualIntervention",
                               S::activation_started},
                      Recovery{"PreviousStillPublished", S::owner_restart_requested, previous,
                               previous, true, "RolledBack", S::rolled_back}),
    [](auto const& info) { return info.param.name; });

// As root, a staged generation another user could change never runs: its health program is
// the first thing root would run from it.
TEST(UpdaterGenerationAsRoot, RefusesAGenerationAnotherUserCouldChange) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the owner checks apply only to a root updater";
    }

    struct Case {
        std::string name;
        std::function<void(Generations&)> spoil;
        std::string says;
    };

    auto chown_to_nobody = [](fs::path const& p) {
        ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0);
    };
    for (auto const& c : std::vector<Case>{
             {"ForeignBinFolder",
              [&](Generations& g) {
                  chown_to_nobody(g.staged() / "bin");
                  chown_to_nobody(g.staged() / "bin" / "health");
              },
              "staged artifact can be changed by another user: "},
             {"ForeignHealthProgram",
              [&](Generations& g) { chown_to_nobody(g.staged() / "bin" / "health"); },
              "staged artifact can be changed by another user: "},
             {"HealthProgramWritableByAll",
              [](Generations& g) {
                  fs::permissions(g.staged() / "bin" / "health", fs::perms(0777));
              },
              "staged artifact can be changed by another user: "},
             {"BinFolderWritableByAll",
              [](Generations& g) { fs::permissions(g.staged() / "bin", fs::perms(0777)); },
              "staged artifact can be changed by another user: "},
             {"HealthProgramLinkedOut",
              [&](Generations& g) {
                  auto evil = g.inst.dir() / "evil";
                  fs::rename(g.staged() / "bin" / "health", evil);
                  fs::create_symlink(evil, g.staged() / "bin" / "health");
              },
              "staged artifact holds a link that leads out of it: "},
             {"StagingPathThroughALinkAnotherUserOwns",
              [&](Generations& g) {
                  auto const folder = g.inst.dir() / "u";
                  fs::create_directories(folder);
                  fs::create_symlink(g.staged().parent_path(), folder / "st");
                  chown_to_nobody(folder / "st");
                  auto j = g.inst.load();
                  j.staging_path = folder / "st" / g.staged().filename();
                  g.inst.save(j);
              },
              "staged artifact can be changed by another user: "},
             // The generation moves before it runs again: a link naming the staging folder
             // would lead nowhere then.
             {"AbsoluteLinkInside",
              [](Generations& g) { fs::create_symlink(g.staged() / "bin", g.staged() / "b2"); },
              "staged artifact holds a link that leads out of it: "},
             {"DanglingLinkInside",
              [](Generations& g) { fs::create_symlink("nothing", g.staged() / "bin" / "gone"); },
              "staged artifact holds a link that leads nowhere: "}}) {
        SCOPED_TRACE(c.name);
        Generations g;
        auto const proof = g.inst.dir() / "proof";
        Generations::write_health(g.staged(),
                                  "echo ran >> " + proof.string() + "\necho norvo 0.1.26");
        g.prepare(S::staged_health_checked, HelperAction::apply, std::nullopt);
        c.spoil(g);

        auto ran = g.run();

        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().rfind("refuse helper files as root: " + c.says, 0), 0u)
            << ran.error();
        EXPECT_FALSE(fs::exists(proof));
        EXPECT_EQ(g.inst.load().state, S::staged_health_checked);
        EXPECT_TRUE(g.inst.log("systemctl").empty());
        EXPECT_FALSE(g.current());
        EXPECT_TRUE(fs::exists(g.inst.request_path()));
    }
}

}  // namespace
}  // namespace norvo_updater
