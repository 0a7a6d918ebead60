/*
 * Exercises the update owner that stops a launchd job before an update, starts it afterwards and
 * waits until it is ready. One fake plays both the command transport and the inspector, and the
 * two share a single job record: a bootout clears it and a bootstrap fills it in. Tests call the
 * owner and then compare the recorded commands, the number of inspections and the exact error
 * text. The final test covers the argument builder and the mapping from launchd states to runtime
 * states.
 */
#include "update-macos/launchd_update_owner.hpp"

#include <gtest/gtest.h>

namespace {

using namespace norvo_update_macos;
using norvo_update::InstallationIdentity;
using norvo_update::InstallationScope;
using norvo_update::OwnerKind;

// Has to equal the owner_id in identity(), or the owner refuses before it looks at the job.
std::string const label = "example.norvo.machine";
std::filesystem::path const program = "/opt/norvo/bin/norvo";

/// launchd as the owner sees it: one job, loaded or not, with scripted evidence.
struct FakeLaunchd final : LaunchdTransport, LaunchdInspector {
    // An empty value means the job is not loaded. Commands change it and inspections read it,
    // which is how a test sees the effect of one owner call in the next.
    std::optional<LaunchdJobEvidence> job{};
    std::vector<std::vector<std::string>> executed{};
    int inspections = 0;
    // Set to false to model a job that stays loaded after a bootout, so that the wait runs out.
    bool bootout_unloads = true;
    std::optional<std::string> inspect_failure{};

    // Records the command before applying its effect. The first argument is read without a check,
    // so the list must not be empty. A default result counts as success for the owner.
    Text execute(std::vector<std::string> const& args) override {
        executed.push_back(args);
        if (args[0] == "bootout" && bootout_unloads) {
            job.reset();
        }
        if (args[0] == "bootstrap") {
            // Reports the expected program, so the job passes the ownership check when wait_ready
            // inspects it after a restart.
            job = LaunchdJobEvidence{.state = "running", .pid = 42, .program = program.string()};
        }
        return {};
    }

    std::expected<std::optional<LaunchdJobEvidence>, std::string> inspect(
        LaunchdScope const&, std::string_view) override {
        ++inspections;
        if (inspect_failure) {
            return std::unexpected(*inspect_failure);
        }
        return job;
    }
};

// An identity that agrees with Owner in label, scope and root: a user launch agent fits the gui
// domain, and the program lies under /opt/norvo. Tests copy it and spoil one field.
InstallationIdentity identity() {
    return InstallationIdentity{.installation_id = "i",
                                .product = "example.norvo",
                                .component = "machine",
                                .owner_id = label,
                                .root = "/opt/norvo",
                                .artifact_format = "single-file",
                                .channel = "stable",
                                .architecture = "x86_64",
                                .owner_kind = OwnerKind::launch_agent,
                                .owner_scope = InstallationScope::user};
}

struct Owner {
    // Declared before the owner, which is built with references to it and keeps using them. For
    // the same reason an Owner must stay where it was constructed.
    FakeLaunchd launchd;
    LaunchdUpdateOwner owner = make();

    LaunchdUpdateOwner make(std::filesystem::path exe = program) {
        auto o = LaunchdUpdateOwner::make(launchd, launchd, LaunchdScope::gui(501), label,
                                          "/Users/u/Library/LaunchAgents/x.plist", exe);
        auto owner = std::move(o).value();
        // Replaces the pause between attempts with nothing, so tests that use up all 20 attempts
        // finish at once.
        owner.set_sleep_for_test([](auto) {});
        return owner;
    }
};

using Args = std::vector<std::vector<std::string>>;

TEST(LaunchdUpdateOwner, AnUnloadedJobIsNotStoppedAndIsBootstrappedThenKickstarted) {
    Owner o;
    // With no job loaded there is nothing to stop, so quiesce succeeds without sending a command.
    EXPECT_TRUE(o.owner.quiesce(identity()));
    EXPECT_TRUE(o.launchd.executed.empty());
    EXPECT_TRUE(o.owner.restart(identity()));
    EXPECT_EQ(o.launchd.executed,
              (Args{{"bootstrap", "gui/501", "/Users/u/Library/LaunchAgents/x.plist"},
                    {"kickstart", "-k", "gui/501/example.norvo.machine"}}));
    // Succeeds because the bootstrap sent by restart left a running job in the fake.
    EXPECT_TRUE(o.owner.wait_ready(identity(), "0.1.25"));
}

TEST(LaunchdUpdateOwner, ARunningOwnJobIsBootedOutAndWaitedFor) {
    Owner o;
    // The doubled slash shows that programs are compared as paths and not as text.
    o.launchd.job =
        LaunchdJobEvidence{.state = "running", .pid = 7, .program = "/opt/norvo//bin/norvo"};
    EXPECT_TRUE(o.owner.quiesce(identity()));
    EXPECT_EQ(o.launchd.executed, (Args{{"bootout", "gui/501/example.norvo.machine"}}));
}

TEST(LaunchdUpdateOwner, AForeignOrUnprovenProgramIsNeverTouched) {
    // Missing evidence is treated like a different program: unless the job is shown to run the
    // expected file, no command is sent.
    for (std::optional<std::string> other :
         {std::optional<std::string>("/usr/bin/other"), std::optional<std::string>()}) {
        Owner o;
        o.launchd.job = LaunchdJobEvidence{.state = "running", .pid = 7, .program = other};
        auto text =
            "launchd job `example.norvo.machine` is not owned by the expected program "
            "/opt/norvo/bin/norvo";
        EXPECT_EQ(o.owner.quiesce(identity()).error(), text);
        EXPECT_EQ(o.owner.restart(identity()).error(), text);
        EXPECT_TRUE(o.launchd.executed.empty());
        // wait_ready keeps trying on an ownership mismatch and appends the reason once its
        // attempts are used up, while quiesce and restart fail directly.
        EXPECT_EQ(o.owner.wait_ready(identity(), "0.1.25").error(),
                  std::string("launchd readiness did not converge after 20 attempts: ") + text);
    }
}

TEST(LaunchdUpdateOwner, WaitsGiveUpAfterTwentyInspections) {
    Owner o;
    o.launchd.bootout_unloads = false;
    o.launchd.job = LaunchdJobEvidence{.state = "running", .pid = 7, .program = program.string()};
    EXPECT_EQ(o.owner.quiesce(identity()).error(),
              "launchd quiesce did not converge after 20 attempts");
    // One inspection checks ownership before the bootout, and 20 more wait for the job to
    // disappear.
    EXPECT_EQ(o.launchd.inspections, 21);
}

TEST(LaunchdUpdateOwner, IdentityRules) {
    Owner o;
    auto daemon_as_user = identity();
    daemon_as_user.owner_kind = OwnerKind::launch_daemon;
    auto systemd = identity();
    systemd.owner_kind = OwnerKind::systemd;
    auto other_label = identity();
    other_label.owner_id = "x";
    for (auto const& id : {daemon_as_user, systemd}) {
        EXPECT_EQ(o.owner.quiesce(id).error(),
                  "installation identity does not match launchd scope");
    }
    EXPECT_EQ(o.owner.restart(other_label).error(),
              "installation owner id `x` does not match launchd label `example.norvo.machine`");
    EXPECT_EQ(o.owner.wait_ready(identity(), "   ").error(),
              "expected update version must not be empty");
    // The refusals above come from the arguments alone, before launchd is asked anything.
    EXPECT_EQ(o.launchd.inspections, 0);
    // Construction accepts this program because the installation root is not known yet. The
    // mismatch appears when an identity is passed in.
    auto outside = o.make("/usr/bin/norvo");
    EXPECT_EQ(outside.quiesce(identity()).error(),
              "launchd program is outside the installation root");
    // These rules need no identity, so they already fail in make. A slash in the label would add a
    // level to a target such as gui/1/label.
    FakeLaunchd l;
    EXPECT_EQ(
        LaunchdUpdateOwner::make(l, l, LaunchdScope::gui(1), "a/b", "/x.plist", program).error(),
        "launchd label must be non-empty, relative, and control-free");
    EXPECT_EQ(
        LaunchdUpdateOwner::make(l, l, LaunchdScope::gui(1), label, "x.plist", program).error(),
        "launchd plist path must be absolute");
}

TEST(LaunchdUpdateOwner, TheVersionCheckRunsTheProgram) {
    std::filesystem::path probe = NORVO_UPDATE_PROBE;
    FakeLaunchd launchd;
    launchd.job = LaunchdJobEvidence{.state = "running", .pid = 9, .program = probe.string()};
    auto owner = *LaunchdUpdateOwner::make(launchd, launchd, LaunchdScope::gui(501), label,
                                           "/x.plist", probe);
    owner.set_sleep_for_test([](auto) {});
    owner.set_version_check(true);
    auto id = identity();
    // The probe lives in the build tree, so the root is moved to its folder to keep the program
    // inside the installation.
    id.root = probe.parent_path();
    EXPECT_TRUE(owner.wait_ready(id, "0.1.25"));
    // The probe reports 0.1.25, so asking for 9.9.9 fails, and the message quotes its output with
    // the newline escaped.
    auto r = owner.wait_ready(id, "9.9.9");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), probe.string() +
                             " --version did not report expected version `9.9.9`; stdout=\"norvo "
                             "0.1.25\\n\" stderr=\"\"");
}

TEST(LaunchdJob, MutationArgumentsAndStates) {
    // A bootout addresses the job by domain and label and needs no plist. For a bootstrap, an
    // absent path and an empty one are separate errors.
    EXPECT_EQ(*mutation_args(LaunchdScope::system(), LaunchdOperation::bootout, "l", std::nullopt),
              (std::vector<std::string>{"bootout", "system/l"}));
    EXPECT_EQ(mutation_args(LaunchdScope::system(), LaunchdOperation::bootstrap, "l", std::nullopt)
                  .error(),
              "launchd bootstrap requires a plist path");
    EXPECT_EQ(mutation_args(LaunchdScope::system(), LaunchdOperation::bootstrap, "l", "").error(),
              "launchd plist path must be non-empty and control-free");
    // A throttled job counts as running even without a pid. An exited job counts as stopped only
    // without one; exited with pid 3 contradicts itself and is reported as an error.
    LaunchdJobEvidence throttled{.state = "spawn throttle"};
    LaunchdJobEvidence exited{.state = "exited"};
    LaunchdJobEvidence exited_with_pid{.state = "exited", .pid = 3};
    EXPECT_TRUE(std::holds_alternative<norvo_lifecycle::reconcile::RuntimeRunning>(
        *throttled.runtime(norvo_lifecycle::reconcile::ProcessOwner::unknown)));
    EXPECT_TRUE(std::holds_alternative<norvo_lifecycle::reconcile::RuntimeStopped>(
        *exited.runtime(norvo_lifecycle::reconcile::ProcessOwner::unknown)));
    EXPECT_EQ(exited_with_pid.runtime(norvo_lifecycle::reconcile::ProcessOwner::unknown).error(),
              "unsupported launchd state exited");
}

}  // namespace
