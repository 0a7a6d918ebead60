/*
 * Checks the platform-neutral decisions behind reconciling a service unit. A grid pairs
 * declaration and runtime states and gives the action that classify must choose when the unit is
 * wanted and when it is not. Further tables cover the choice of a service backend from platform,
 * manager, scope and component, and the diagnostic text of actions, which the grid itself relies
 * on for its comparisons. The last test covers path comparison by components.
 */
#include "lifecycle/reconcile.hpp"

#include <gtest/gtest.h>

#include "lifecycle/service_kinds.hpp"

namespace norvo_lifecycle::reconcile {
namespace {

using platform::ServiceBackend;
using platform::ServiceManagerKind;
using platform::ServiceScope;
using Kind = ReconcileAction::Kind;
using B = ReconcileBlock::Kind;

// Lower case on purpose of the grid: a row with "AA11" shows that digests are compared exactly, so
// a difference in case alone leads to Replace.
constexpr auto wanted_digest = "aa11";

struct GridCase {
    std::string name;
    DeclarationState declaration;
    RuntimeState runtime;
    std::string wanted;      // the action's text when the unit is wanted
    std::string not_wanted;  // ... and when it is not
};

// The first four rows block whether or not the unit is wanted: unknown facts and processes that
// are not the declared one are never acted on. A declared process without a declaration blocks
// only when wanted, since disabling it needs no digest. When the unit is wanted and running,
// another digest gives Replace, the same digest gives Noop, or Start if there is no pid. When
// stopped, the declaration decides between Install, Replace and Enable.
std::vector<GridCase> const grid = {
    {"UnknownDeclaration", DeclarationUnknown{"not proven"}, RuntimeStopped{},
     R"(Blocked(DeclarationUnknown("not proven")))",
     R"(Blocked(DeclarationUnknown("not proven")))"},
    {"UnknownRuntime", DeclarationAbsent{}, RuntimeUnknown{"odd \"state\""},
     R"(Blocked(RuntimeUnknown("odd \"state\"")))", R"(Blocked(RuntimeUnknown("odd \"state\"")))"},
    {"Detached", DeclarationPresent{wanted_digest},
     RuntimeRunning{.pid = 412, .owner = ProcessOwner::detached},
     "Blocked(DetachedProcess { pid: Some(412) })", "Blocked(DetachedProcess { pid: Some(412) })"},
    {"UnknownOwnerWithoutPid", DeclarationAbsent{},
     RuntimeRunning{.pid = std::nullopt, .owner = ProcessOwner::unknown},
     "Blocked(UnknownOwner { pid: None })", "Blocked(UnknownOwner { pid: None })"},
    {"RunningWithoutDeclaration", DeclarationAbsent{},
     RuntimeRunning{.pid = 7, .owner = ProcessOwner::declared},
     "Blocked(LoadedWithoutDeclaration { pid: Some(7) })", "Disable"},
    {"RunningOtherDigest", DeclarationPresent{"bb22"},
     RuntimeRunning{.pid = 7, .owner = ProcessOwner::declared}, "Replace", "Disable"},
    {"RunningDigestDiffersInCase", DeclarationPresent{"AA11"},
     RuntimeRunning{.pid = 7, .owner = ProcessOwner::declared}, "Replace", "Disable"},
    {"RunningAsWanted", DeclarationPresent{wanted_digest},
     RuntimeRunning{.pid = 7, .owner = ProcessOwner::declared}, "Noop", "Disable"},
    {"ActiveWithoutProcess", DeclarationPresent{wanted_digest},
     RuntimeRunning{.pid = std::nullopt, .owner = ProcessOwner::declared}, "Start", "Disable"},
    {"StoppedAbsent", DeclarationAbsent{}, RuntimeStopped{}, "Install", "Noop"},
    {"StoppedOtherDigest", DeclarationPresent{"bb22"}, RuntimeStopped{}, "Replace", "Noop"},
    {"StoppedSameDigest", DeclarationPresent{wanted_digest}, RuntimeStopped{}, "Enable", "Noop"},
};

class ClassifyGridTest : public ::testing::TestWithParam<GridCase> {};

// Runs one observation through classify twice, with only the enabled flag changed, so a difference
// between the two texts comes from that flag.
TEST_P(ClassifyGridTest, GivesTheGridsActionWhetherWantedOrNot) {
    auto const& c = GetParam();
    UnitObservation observation{.declaration = c.declaration, .runtime = c.runtime};
    UnitSpec spec{.name = "u", .program = "/p", .digest = wanted_digest};
    spec.enabled = true;
    EXPECT_EQ(to_text(classify(spec, observation)), c.wanted);
    spec.enabled = false;
    EXPECT_EQ(to_text(classify(spec, observation)), c.not_wanted);
}

INSTANTIATE_TEST_SUITE_P(Grid, ClassifyGridTest, ::testing::ValuesIn(grid),
                         [](auto const& info) { return info.param.name; });

// The grid compares text only; this reads the kind and pid as fields, the way a caller would.
TEST(ClassifyTest, BlockedActionsCarryTheirPayload) {
    UnitSpec spec{.name = "u", .program = "/p", .digest = wanted_digest};
    auto action = classify(spec, UnitObservation{.declaration = DeclarationAbsent{},
                                                 .runtime = RuntimeRunning{
                                                     .pid = 9, .owner = ProcessOwner::detached}});
    // These two stop the test early, as the block is dereferenced below and is expected only on a
    // blocked action.
    ASSERT_EQ(action.kind, Kind::blocked);
    ASSERT_TRUE(action.block);
    EXPECT_EQ(action.block->kind, B::detached_process);
    EXPECT_EQ(action.block->pid, 9u);
}

struct SelectCase {
    std::string name;
    // What the machine runs, against the manager asked for in the next field; the two must agree.
    ServiceManagerKind platform;
    ServiceManagerKind manager;
    ServiceScope scope;
    platform::UnitComponent component;
    std::string outcome;  // the backend's name, or the refusal
};

class SelectBackendTest : public ::testing::TestWithParam<SelectCase> {};

// A success must also hand back the scope and component it was given, not just the right backend.
TEST_P(SelectBackendTest, RefusesInItsOrderOrNamesTheBackend) {
    auto const& c = GetParam();
    auto selected = platform::select_service_backend(c.platform, c.manager, c.scope, c.component);
    if (selected) {
        EXPECT_EQ(platform::display_name(selected->backend), c.outcome);
        EXPECT_EQ(selected->scope, c.scope);
        EXPECT_EQ(selected->component, c.component);
    } else {
        EXPECT_EQ(selected.error(), c.outcome);
    }
}

using platform::UnitComponent;
// The cases pin the order of refusals. Systemd asked for on launchd with a system-scope GUI breaks
// two rules, and the manager mismatch is the one reported. Two unknown managers are equal yet
// still refused. On Windows the backend varies: the system daemon gets WindowsScm and the user GUI
// gets WindowsTask.
INSTANTIATE_TEST_SUITE_P(
    Selection, SelectBackendTest,
    ::testing::Values(
        SelectCase{"LaunchdSystemDaemon", ServiceManagerKind::launchd, ServiceManagerKind::launchd,
                   ServiceScope::system, UnitComponent::daemon, "Launchd"},
        SelectCase{"LaunchdSystemGui", ServiceManagerKind::launchd, ServiceManagerKind::launchd,
                   ServiceScope::system, UnitComponent::gui, "GUI service requires user scope"},
        SelectCase{"SystemdOnLaunchdBeforeScope", ServiceManagerKind::launchd,
                   ServiceManagerKind::systemd, ServiceScope::system, UnitComponent::gui,
                   "service manager Systemd does not match platform manager Launchd"},
        SelectCase{"LaunchdOnSystemd", ServiceManagerKind::systemd, ServiceManagerKind::launchd,
                   ServiceScope::user, UnitComponent::daemon,
                   "service manager Launchd does not match platform manager Systemd"},
        SelectCase{"UnknownEvenOnUnknown", ServiceManagerKind::unknown, ServiceManagerKind::unknown,
                   ServiceScope::user, UnitComponent::daemon, "service backend is unknown"},
        SelectCase{"SystemdUserGui", ServiceManagerKind::systemd, ServiceManagerKind::systemd,
                   ServiceScope::user, UnitComponent::gui, "Systemd"},
        SelectCase{"WindowsSystemDaemon", ServiceManagerKind::windows, ServiceManagerKind::windows,
                   ServiceScope::system, UnitComponent::daemon, "WindowsScm"},
        SelectCase{"WindowsUserGui", ServiceManagerKind::windows, ServiceManagerKind::windows,
                   ServiceScope::user, UnitComponent::gui, "WindowsTask"}),
    [](auto const& info) { return info.param.name; });

TEST(TextFormTest, PrintsEveryVariantInItsDiagnosticForm) {
    struct Row {
        ReconcileAction action;
        std::string text;
    };

    // An absent pid prints as None and a present one as Some(n). In the last row the reason holds
    // a real backslash and line feed; the expected raw string shows both escaped, so the text
    // stays on one line.
    std::vector<Row> const rows = {
        {ReconcileAction::of(Kind::noop), "Noop"},
        {ReconcileAction::of(Kind::install), "Install"},
        {ReconcileAction::of(Kind::disable), "Disable"},
        {ReconcileAction::blocked({.kind = B::detached_process, .pid = 412}),
         "Blocked(DetachedProcess { pid: Some(412) })"},
        {ReconcileAction::blocked({.kind = B::unknown_owner}),
         "Blocked(UnknownOwner { pid: None })"},
        {ReconcileAction::blocked({.kind = B::loaded_without_declaration, .pid = 1}),
         "Blocked(LoadedWithoutDeclaration { pid: Some(1) })"},
        {ReconcileAction::blocked({.kind = B::declaration_unknown, .reason = "a\\b\nc"}),
         R"(Blocked(DeclarationUnknown("a\\b\nc")))"},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(to_text(row.action), row.text);
    }
    EXPECT_EQ(platform::display_name(ServiceScope::user), "User");
    EXPECT_EQ(platform::display_name(UnitComponent::gui), "Gui");
    EXPECT_EQ(platform::display_name(ServiceBackend::windows_task), "WindowsTask");
}

TEST(SamePathTest, ComparesByComponents) {
    // Doubled slashes, a trailing slash and "." parts vanish when a path is split into components.
    EXPECT_TRUE(same_path("/usr/local//bin/norvo/", "/usr/local/bin/norvo"));
    EXPECT_TRUE(same_path("/usr/./local/bin/norvo", "/usr/local/bin/norvo"));
    // ".." is kept as a component: the folder before it could be a symbolic link, so dropping both
    // could name another file.
    EXPECT_FALSE(same_path("/usr/local/bin/../bin/norvo", "/usr/local/bin/norvo"));
    // Case counts, even where the file system would treat both names as one file.
    EXPECT_FALSE(same_path("/usr/local/bin/Norvo", "/usr/local/bin/norvo"));
    // A relative path never equals an absolute one, though the remaining components are the same.
    EXPECT_FALSE(same_path("usr/local/bin/norvo", "/usr/local/bin/norvo"));
}

}  // namespace
}  // namespace norvo_lifecycle::reconcile
