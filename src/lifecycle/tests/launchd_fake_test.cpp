/*
 * Runs the launchd executor, inspection, planning and reconcile code against fake launchctl, ps
 * and codesign tools. A test first puts control files that script how the fakes answer, then calls
 * the code, then compares the returned value or error text with the argv lines the fakes logged
 * and the time the fake clock counted. A reconcile goes from print and ps to a plan, then its
 * commands, then further prints, so the log shows both what ran and where it stopped. The fixture
 * shares one fake tool set, one launchd object, one wanted plist and one spec.
 */
#include <gtest/gtest.h>

#include "lifecycle/launchd_proof.hpp"
#include "lifecycle/launchd_reconcile.hpp"
#include "lifecycle/semantic_digest.hpp"
#include "support/fake_tools.hpp"

namespace norvo_lifecycle::launchd {
namespace {

using namespace std::chrono_literals;
using reconcile::ReconcileAction;
using reconcile::UnitSpec;
using test_support::FakeTools;

constexpr auto label = "example.norvo.machine";
constexpr auto program = "/usr/local/bin/norvo";

class LaunchdFakeTest : public ::testing::Test {
protected:
    LaunchdFakeTest() : launchd_(fake_.tools()) {
        plist_ = fake_.dir().write("agent.plist", "<plist>wanted</plist>\n");
        // The digest comes from the file just written, so a job whose path is plist_ matches the
        // spec, while one whose path names a file with other content needs a replacement.
        spec_ = UnitSpec{.name = label, .program = program, .digest = *semantic_digest(plist_)};
    }

    // Builds print output in the form the evidence parser reads: a heading, then tab-indented "key
    // = value" lines. Without a pid the whole line is left out, which is how a job with no process
    // looks.
    std::string job(std::string const& state, std::optional<int> pid,
                    std::filesystem::path const& path) {
        std::string text = "gui/501/example.norvo.machine = {\n\tstate = " + state + "\n";
        if (pid) {
            text += "\tpid = " + std::to_string(*pid) + "\n";
        }
        text += "\tpath = " + path.string() + "\n\tprogram = " + program + "\n}\n";
        return text;
    }

    // The same launchd_ fills both of the first two arguments, and prints and changes land in one
    // launchctl.log, so tests can check their order relative to each other.
    std::expected<LaunchdReconcileResult, std::string> reconcile() {
        return reconcile_with_lock(launchd_, launchd_, fake_.clock(), LaunchdScope::gui(501), label,
                                   spec_, plist_.native(), program);
    }

    // Must stay declared before launchd_: members are initialised in declaration order, and
    // launchd_ is built from fake_.tools().
    FakeTools fake_;
    SystemLaunchd launchd_;
    std::filesystem::path plist_;
    UnitSpec spec_;
};

TEST_F(LaunchdFakeTest, BootstrapPassesOnTheFifthTryAfterSevenAndAHalfSeconds) {
    // The number is how many bootstraps fail. Four failures and one success make five log lines,
    // and the waits between those tries add up to 7.5 s on the fake clock.
    fake_.put("fail-bootstrap", "4\n");
    auto ran = launchd_.execute({"bootstrap", "gui/501", "/path/x.plist"});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(fake_.clock().pauses(), 7500ms);
    EXPECT_EQ(fake_.log("launchctl.log").size(), 5u);
}

TEST_F(LaunchdFakeTest, BootstrapFailingFiveTimesReturnsTheLastError) {
    // The second line is the text the fake fails with; the executor puts the subcommand's name in
    // front of it. Five failures use up the tries, so no sixth call is logged.
    fake_.put("fail-bootstrap", "5\nno such job\n");
    auto ran = launchd_.execute({"bootstrap", "gui/501", "/path/x.plist"});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "launchctl bootstrap failed: no such job");
    EXPECT_EQ(fake_.log("launchctl.log").size(), 5u);
}

TEST_F(LaunchdFakeTest, OtherCommandsRunOnceAndEmptyArgvRunsNothing) {
    // One failure is enough here because only bootstrap is retried; the zero pauses below confirm
    // it.
    fake_.put("fail-bootout", "1\n");
    EXPECT_EQ(launchd_.execute({"bootout", "gui/501/example.norvo.app"}).error(),
              "launchctl bootout failed: fake bootout failure");
    EXPECT_EQ(launchd_.execute({}).error(), "launchd executor received an empty argv");
    // The single line belongs to bootout: the empty argv is refused before launchctl is started.
    EXPECT_EQ(fake_.log("launchctl.log").size(), 1u);
    EXPECT_EQ(fake_.clock().pauses(), 0ms);
}

TEST_F(LaunchdFakeTest, AHungLaunchctlIsKilledAtTheBound) {
    fake_.put("hang-bootout", "");
    auto ran = launchd_.execute({"bootout", "gui/501/x"});
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "launchctl bootout did not answer in 20 s");
    // A lower bound rather than an exact value, so a last wait that runs past the 20 s limit still
    // passes.
    EXPECT_GE(fake_.clock().slept(), 20s);
}

TEST_F(LaunchdFakeTest, MissingLaunchctlCannotRun) {
    // A local copy is changed, so the fixture's own tools keep their search path.
    auto tools = fake_.tools();
    tools.search_path = fake_.path("nowhere").native();
    EXPECT_EQ(run_launchctl(tools, {"print", "x"}).error(),
              "launchctl could not run: No such file or directory (os error 2)");
}

TEST_F(LaunchdFakeTest, AConvergedJobRunsOnlyPrintAndPs) {
    // Path, program and live executable all agree with the spec, which is what a noop needs: the
    // printed path leads to the wanted digest, and ps confirms the program behind pid 412.
    fake_.put("job.txt", job("running", 412, plist_));
    fake_.put("ps-412.txt", std::string(program) + "\n");
    auto result = reconcile();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->action, ReconcileAction::of(ReconcileAction::Kind::noop));
    EXPECT_TRUE(result->plan.commands.empty());
    EXPECT_EQ(result->after, result->before);
    // One print only: with an empty plan there is nothing to watch for, and the first observation
    // also serves as the result's after state.
    EXPECT_EQ(fake_.log("launchctl.log"),
              (std::vector<std::string>{"print gui/501/example.norvo.machine"}));
    EXPECT_EQ(fake_.log("ps.log"), (std::vector<std::string>{"-p 412 -o comm="}));
}

TEST_F(LaunchdFakeTest, AnUnknownJobIsInstalledAndWatchedUntilItRuns) {
    // There is no job.txt, so the first print finds no job; this text is what print gives once
    // bootstrap has run.
    fake_.put("after-bootstrap.txt", job("running", 77, plist_));
    fake_.put("ps-77.txt", std::string(program) + "\n");
    auto result = reconcile();
    ASSERT_TRUE(result) << result.error();
    // plan.action keeps what was decided from the first look, while result->action is the verdict
    // after the commands, so a successful install ends as a noop.
    EXPECT_EQ(result->plan.action, ReconcileAction::of(ReconcileAction::Kind::install));
    EXPECT_EQ(result->action, ReconcileAction::of(ReconcileAction::Kind::noop));
    EXPECT_FALSE(result->before);
    ASSERT_TRUE(result->after);
    EXPECT_EQ(result->after->pid, 77u);
    // Enable has to come before bootstrap, because launchd refuses to bootstrap a disabled
    // service. The last print is the observation that proves the job runs.
    EXPECT_EQ(fake_.log("launchctl.log"),
              (std::vector<std::string>{
                  "print gui/501/example.norvo.machine", "enable gui/501/example.norvo.machine",
                  "bootstrap gui/501 " + plist_.string(), "print gui/501/example.norvo.machine"}));
}

TEST_F(LaunchdFakeTest, ASecondCommandFailingStopsTheThird) {
    // Other content means another digest, so the job is replaced even though its program is right.
    // The plan is bootout, enable, bootstrap, and the second of these is made to fail.
    auto old = fake_.dir().write("old.plist", "<plist>old</plist>\n");
    fake_.put("job.txt", job("running", 412, old));
    fake_.put("ps-412.txt", std::string(program) + "\n");
    fake_.put("fail-enable", "1\n");
    auto result = reconcile();
    ASSERT_FALSE(result);
    // Commands are counted from 1 and the print before them is not counted, so enable is number 2.
    // The post-state is None because bootout has already removed the job.
    EXPECT_EQ(result.error(),
              "launchd command 2 failed: launchctl enable failed: fake enable failure; "
              "post-state: None");
    auto log = fake_.log("launchctl.log");
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], "bootout gui/501/example.norvo.machine");
    EXPECT_EQ(log[2], "enable gui/501/example.norvo.machine");
    EXPECT_EQ(log[3], "print gui/501/example.norvo.machine");
}

TEST_F(LaunchdFakeTest, AJobThatStaysStoppedIsNotConverged) {
    // A waiting job without a pid counts as stopped. Its digest matches, so each look still asks
    // for Enable, and that action ends up in the error.
    fake_.put("after-bootstrap.txt", job("waiting", std::nullopt, plist_));
    auto result = reconcile();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "launchd postcondition was not converged: Enable");
    // One print before, enable and bootstrap, then twenty observations.
    EXPECT_EQ(fake_.log("launchctl.log").size(), 23u);
}

TEST_F(LaunchdFakeTest, ALiveProcessThatIsNotTheDeclaredProgramStopsBeforeAnyCommand) {
    // The printed declaration matches the spec in full; only the answer from ps differs.
    fake_.put("job.txt", job("running", 412, plist_));
    fake_.put("ps-412.txt", "/Applications/Other.app/Contents/MacOS/other\n");
    auto result = reconcile();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "launchd pid 412 executable mismatch: declaration reports /usr/local/bin/norvo, "
              "live process is /Applications/Other.app/Contents/MacOS/other");
    // Just the first print: the process proof comes before any change, so a foreign process is
    // never booted out.
    EXPECT_EQ(fake_.log("launchctl.log").size(), 1u);
}

TEST_F(LaunchdFakeTest, PsFailingStopsTheInspection) {
    // No ps-9.txt is put, so the fake ps fails for this pid.
    fake_.put("job.txt", job("running", 9, plist_));
    auto inspected =
        inspect_optional_with_process_proof(fake_.tools(), LaunchdScope::gui(501), label, true);
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error(), "ps could not inspect pid 9: ps: no process 9");
    // The last argument asks for the process proof. With false the printed evidence is returned as
    // it stands, and the ps failure no longer matters.
    auto unproven =
        inspect_optional_with_process_proof(fake_.tools(), LaunchdScope::gui(501), label, false);
    ASSERT_TRUE(unproven && *unproven);
    EXPECT_EQ((*unproven)->program, program);
}

TEST_F(LaunchdFakeTest, PlanningTablesForEachAction) {
    auto target = std::string("gui/501/example.norvo.machine");
    // Each call works on its own copy of the spec, so the enabled flag of one row does not reach
    // the next.
    auto plan = [&](std::optional<LaunchdJobEvidence> evidence, bool wanted) {
        auto spec = spec_;
        spec.enabled = wanted;
        return mutation_plan(spec, LaunchdScope::gui(501), label, "P", program, evidence);
    };
    auto old = fake_.dir().write("old.plist", "old");
    LaunchdJobEvidence replaced{
        .state = "running", .pid = 4, .path = old.string(), .program = program};
    LaunchdJobEvidence wanted{
        .state = "running", .pid = 4, .path = plist_.string(), .program = program};
    using Args = std::vector<std::vector<std::string>>;
    EXPECT_EQ(plan(std::nullopt, true)->commands,
              (Args{{"enable", target}, {"bootstrap", "gui/501", "P"}}));
    // A replacement is an install with a bootout in front, since the old job must leave the domain
    // before its label can be bootstrapped again.
    EXPECT_EQ(plan(replaced, true)->commands,
              (Args{{"bootout", target}, {"enable", target}, {"bootstrap", "gui/501", "P"}}));
    EXPECT_EQ(plan(wanted, false)->commands, (Args{{"bootout", target}, {"disable", target}}));
    EXPECT_TRUE(plan(std::nullopt, false)->commands.empty());
    // The path is still the wanted one, but a running program other than the declared one makes
    // the owner unknown, and the plan blocks instead of replacing it.
    LaunchdJobEvidence other = wanted;
    other.program = "/opt/other";
    EXPECT_EQ(reconcile::to_text(plan(other, true)->action),
              "Blocked(UnknownOwner { pid: Some(4) })");
    LaunchdJobEvidence no_path = wanted;
    no_path.path.reset();
    EXPECT_EQ(reconcile::to_text(plan(no_path, true)->action),
              R"(Blocked(DeclarationUnknown("launchd declaration identity was not proven")))");
    EXPECT_EQ(
        mutation_plan(spec_, LaunchdScope::gui(501), label, "a\nb", program, std::nullopt).error(),
        "launchd plist path must be non-empty and control-free");
    // Bootstrap names the domain and takes the plist path; the other operations name the job as
    // domain/label. Kickstart therefore passes no path, and its -k kills a running instance first.
    EXPECT_EQ(*mutation_args(LaunchdScope::system(), LaunchdOperation::bootstrap, label, "P"),
              (std::vector<std::string>{"bootstrap", "system", "P"}));
    EXPECT_EQ(*mutation_args(LaunchdScope::gui(1), LaunchdOperation::kickstart, "l", std::nullopt),
              (std::vector<std::string>{"kickstart", "-k", "gui/1/l"}));
}

TEST_F(LaunchdFakeTest, CodeSignatureIsVerifiedBeforeTheRequirementIsRead) {
    // A requirement that starts with cdhash pins one exact build rather than a signer, so it is
    // shown as ad_hoc.
    fake_.put("requirement.txt", "cdhash 0123");
    auto requirement = verify_code_signature(fake_.tools(), "/usr/local/bin/norvo");
    ASSERT_TRUE(requirement) << requirement.error();
    EXPECT_EQ(signature_display(*requirement), "ad_hoc");
    // Clearing the log leaves only the failing call in it. The single --verify line then shows
    // that the requirement is not read once verification fails.
    fake_.clear_log("codesign.log");
    fake_.put("codesign-fail.txt", " invalid signature \n");
    EXPECT_EQ(verify_code_signature(fake_.tools(), "/x").error(),
              "codesign verification failed for /x: invalid signature");
    EXPECT_EQ(fake_.log("codesign.log"), (std::vector<std::string>{"--verify --strict /x"}));
}

}  // namespace
}  // namespace norvo_lifecycle::launchd
