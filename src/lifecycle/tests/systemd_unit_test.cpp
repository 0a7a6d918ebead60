/*
 * Checks how systemctl's text becomes a decision and how that decision becomes systemctl calls.
 * Argument vectors, property parsing, declaration and runtime states, classification and the
 * command plan are tested on hand-built values. The last two tests run a fake systemctl from a
 * temporary folder, and the final one inspects a process that was really started.
 */
#include "lifecycle/systemd_unit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lifecycle/semantic_digest.hpp"
#include "support/fake_tools.hpp"

namespace norvo_lifecycle::systemd {
namespace {

using reconcile::DeclarationState;
using reconcile::ProcessOwner;
using reconcile::RuntimeState;
using Args = std::vector<std::string>;

SystemdUnitEvidence not_found() {
    return SystemdUnitEvidence{
        .load_state = "not-found", .active_state = "inactive", .sub_state = "dead"};
}

TEST(SystemdArgsTest, UnitNamesAndVectors) {
    EXPECT_TRUE(validate_unit("norvo-machine.service"));
    // An empty name, a leading dash that systemctl would take as an option, a slash and a line
    // feed all give the same error.
    for (std::string bad : {"", "-x.service", "a/b", "a\nb"}) {
        EXPECT_EQ(validate_unit(bad).error(),
                  "systemd unit name must be non-empty, relative, and control-free");
    }
    // The user scope adds "--user" to the four arguments the system scope yields below, which
    // makes five.
    EXPECT_EQ(show_args(ServiceScope::user, "u")->size(), 5u);
    EXPECT_EQ(*show_args(ServiceScope::system, "u"),
              (Args{"show", "--no-pager",
                    std::string("--property=") + std::string(shown_properties), "u"}));
    EXPECT_EQ(mutation_args(ServiceScope::user, SystemdOperation::daemon_reload, "u").error(),
              "systemd daemon-reload does not accept a unit name");
    EXPECT_EQ(mutation_args(ServiceScope::user, SystemdOperation::enable, std::nullopt).error(),
              "systemd enable requires a unit name");
    EXPECT_EQ(*mutation_args(ServiceScope::system, SystemdOperation::restart, "u"),
              (Args{"restart", "u"}));
    EXPECT_EQ(*mutation_args(ServiceScope::user, SystemdOperation::daemon_reload, std::nullopt),
              (Args{"--user", "daemon-reload"}));
}

TEST(SystemdEvidenceTest, DeclarationAndRuntimeFromTheProperties) {
    SystemdUnitEvidence loaded{.load_state = "loaded",
                               .active_state = "active",
                               .sub_state = "running",
                               .main_pid = 5,
                               .fragment_path = "/u.service"};
    EXPECT_EQ(loaded.declaration(std::string("d")),
              DeclarationState(reconcile::DeclarationPresent{"d"}));
    EXPECT_EQ(loaded.declaration(std::nullopt),
              DeclarationState(
                  reconcile::DeclarationUnknown{"systemd declaration identity was not proven"}));
    // Evidence with a pending reload still counts as a present declaration, but its identity no
    // longer equals the file's digest "d", since systemd may hold an older reading of the file.
    // That difference is what leads to Replace further down.
    auto stale = loaded;
    stale.need_daemon_reload = true;
    EXPECT_NE(stale.declaration(std::string("d")),
              DeclarationState(reconcile::DeclarationPresent{"d"}));
    EXPECT_TRUE(
        std::holds_alternative<reconcile::DeclarationPresent>(stale.declaration(std::string("d"))));

    auto absent = not_found();
    // LoadState not-found alone does not prove absence: with UnitFileState "disabled" the unit is
    // absent, but "static" contradicts it and gives an unknown declaration.
    absent.unit_file_state = "disabled";
    EXPECT_EQ(absent.declaration(std::nullopt), DeclarationState(reconcile::DeclarationAbsent{}));
    absent.unit_file_state = "static";
    EXPECT_EQ(
        absent.declaration(std::nullopt),
        DeclarationState(reconcile::DeclarationUnknown{"unsupported systemd LoadState not-found"}));

    // A main pid of 9 does not turn a failed unit into a running one: the active state decides,
    // and failed and deactivating both give an unknown runtime.
    SystemdUnitEvidence failed{.active_state = "failed", .sub_state = "failed", .main_pid = 9};
    EXPECT_EQ(failed.runtime(ProcessOwner::declared),
              RuntimeState(reconcile::RuntimeUnknown{
                  "unsupported systemd ActiveState failed (SubState=failed)"}));
    SystemdUnitEvidence deactivating{.active_state = "deactivating", .sub_state = "stop"};
    EXPECT_TRUE(std::holds_alternative<reconcile::RuntimeUnknown>(
        deactivating.runtime(ProcessOwner::declared)));

    // A running unit whose program is not known is owned by nobody known: blocked.
    reconcile::UnitSpec spec{.name = "u", .program = "/bin/norvo", .digest = "d"};
    EXPECT_EQ(reconcile::to_text(classify_unit(spec, loaded, "/bin/norvo", std::string("d"))),
              "Blocked(UnknownOwner { pid: Some(5) })");
    // The doubled slash shows that the programs are compared as paths, not as text. With owner,
    // digest and running state all matching, nothing is left to do.
    loaded.program = "/bin//norvo";
    EXPECT_EQ(reconcile::to_text(classify_unit(spec, loaded, "/bin/norvo", std::string("d"))),
              "Noop");
    // stale was copied before loaded got its program, so it still has none. The unknown owner wins
    // over the pending reload: Blocked, not Replace, until the program is known.
    EXPECT_EQ(reconcile::to_text(classify_unit(spec, stale, "/bin/norvo", std::string("d"))),
              "Blocked(UnknownOwner { pid: Some(5) })");
    stale.program = "/bin/norvo";
    EXPECT_EQ(reconcile::to_text(classify_unit(spec, stale, "/bin/norvo", std::string("d"))),
              "Replace");
}

TEST(SystemdShowTest, ParsesThePropertiesAndRefusesABadPid) {
    auto evidence = parse_show(
        "LoadState=loaded\nActiveState=active\nSubState=running\nMainPID=42\n"
        "FragmentPath=/home/u/.config/systemd/user/norvo-machine.service\nUnitFileState=enabled\n"
        "NeedDaemonReload=no\nOther=1\n");
    ASSERT_TRUE(evidence) << evidence.error();
    EXPECT_EQ(evidence->main_pid, 42u);
    EXPECT_EQ(evidence->unit_file_state, "enabled");
    EXPECT_FALSE(evidence->need_daemon_reload);
    // systemd reports a unit without a main process as MainPID=0, so zero becomes no pid; an empty
    // FragmentPath likewise becomes no path. Properties that are left out are not an error.
    auto empty = parse_show("MainPID=0\nFragmentPath=\n");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->main_pid);
    EXPECT_FALSE(empty->fragment_path);
    EXPECT_EQ(parse_show("MainPID=x1\n").error(), "invalid systemd MainPID x1");
    EXPECT_EQ(debug_text(std::nullopt), "None");
    EXPECT_EQ(not_found().debug_text(),
              "SystemdUnitEvidence { load_state: \"not-found\", active_state: \"inactive\", "
              "sub_state: \"dead\", main_pid: None, fragment_path: None, unit_file_state: \"\", "
              "program: None, need_daemon_reload: false }");
}

TEST(SystemdPlanTest, RefusesAMismatchedSelectionAndPlansTheInstall) {
    reconcile::UnitSpec spec{.name = "norvo-machine.service", .program = "/p", .digest = "d"};
    BackendSelection gui{.component = platform::UnitComponent::gui,
                         .scope = ServiceScope::user,
                         .backend = platform::ServiceBackend::systemd};
    EXPECT_EQ(mutation_plan(spec, gui, spec.name, "/p", std::nullopt).error(),
              "systemd selection component Gui does not match unit component Daemon");
    // The component keeps its default, which fits the daemon unit as the successful plan below
    // shows, so the backend is the only mismatch here.
    BackendSelection launchd{.backend = platform::ServiceBackend::launchd};
    EXPECT_EQ(mutation_plan(spec, launchd, spec.name, "/p", std::nullopt).error(),
              "systemd planner cannot consume Launchd backend selection");
    BackendSelection user{.scope = ServiceScope::user,
                          .backend = platform::ServiceBackend::systemd};
    auto plan = mutation_plan(spec, user, spec.name, "/p", not_found());
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(reconcile::to_text(plan->action), "Install");
    // The reload comes first so that systemd knows the new unit file before it is asked to enable
    // and start it.
    EXPECT_EQ(plan->commands, (std::vector<Args>{{"--user", "daemon-reload"},
                                                 {"--user", "enable", "norvo-machine.service"},
                                                 {"--user", "start", "norvo-machine.service"}}));
}

TEST(SemanticDigestTest, IsTheSha256OfTheBytesOrNamesTheFile) {
    norvo_base::testing::TempDir tmp;
    EXPECT_EQ(*semantic_digest(tmp.write("empty", "")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(semantic_digest(tmp / "none").error(),
              (tmp / "none").string() + ": No such file or directory (os error 2)");
    // A FIFO with no writer would hold a plain reader.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(semantic_digest(tmp / "fifo").error(),
              (tmp / "fifo").string() + ": is not a regular file");
}

TEST(SystemctlTest, RunsFromTheSearchPathAndReportsFailures) {
    test_support::FakeTools fake;
    // This state file makes the enable call fail; the error then joins the argument vector and the
    // fake's error output.
    fake.put("fail-enable", "1");
    auto tools = fake.tools();
    EXPECT_EQ(run_systemctl(tools, {"--user", "enable", "u"}).error(),
              "systemctl --user enable u failed: Failed to enable unit: fake enable failure");
    // With a search path that holds no systemctl the call must fail, even on a host with a real
    // one installed elsewhere.
    tools.search_path = fake.path("nowhere").native();
    EXPECT_EQ(run_systemctl(tools, {"show"}).error(),
              "systemctl could not run: No such file or directory (os error 2)");
}

TEST(SystemctlTest, InspectionNamesTheRealMainProcessProgram) {
    test_support::FakeTools fake;
    auto unit = fake.dir().write("norvo-machine.service", "[Unit]\n");
    fake.put("unit-path.txt", unit.string());
    auto systemd = *SystemSystemd::make(
        fake.tools(), BackendSelection{.backend = platform::ServiceBackend::systemd},
        "norvo-machine.service");
    ASSERT_TRUE(systemd.execute({"--user", "daemon-reload"}));
    ASSERT_TRUE(systemd.execute({"--user", "start", "norvo-machine.service"}));
    auto evidence = systemd.inspect();
    ASSERT_TRUE(evidence && *evidence) << evidence.error();
    // The program is reported with links resolved, so the expected path is made canonical too: on
    // a host where /bin links to /usr/bin, plain /bin/sleep would not match.
    EXPECT_EQ((*evidence)->program, std::filesystem::canonical("/bin/sleep"));
    EXPECT_EQ((*evidence)->fragment_path, unit);
    EXPECT_EQ(systemd.execute({}).error(), "systemd executor received an empty argv");
}

}  // namespace
}  // namespace norvo_lifecycle::systemd
