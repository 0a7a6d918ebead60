/*
 * Follows the startup policy from its sources to the decisions made from it. The environment and
 * the request are each read into a layer of optional fields, effective_with_request lays both over
 * a LoadedConfig, and the result together with a platform profile decides how the GUI starts and
 * which service manager is used. Variables come from FixedEnvironment maps, so the tests don't
 * depend on the environment they run in. The metrics decision is separate and needs only the
 * file's value and the environment.
 */
#include "machine/config/startup.hpp"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

namespace norvo_machine::config {
namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

// The map sorts its variables by name, so the order in which a row lists them has no effect on the
// outcome.
struct EnvCase {
    std::string name;
    Vars vars;
    std::string error;  // empty: accepted
};

class EnvironmentLayerTest : public ::testing::TestWithParam<EnvCase> {};

TEST_P(EnvironmentLayerTest, RefusesTheFirstBadVariable) {
    auto const& c = GetParam();
    auto r = StartupOverrides::from_env(FixedEnvironment(c.vars));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
}

// Values are trimmed and then matched exactly, so "   " counts as empty and " always " is reported
// without its spaces. In not_utf8 the byte 0xc3 opens a two-byte sequence, but 0x28 can't continue
// one. In scope_before_manager both values are bad; the manager variable sorts first in the map,
// so the report about the scope shows that the reader keeps an order of its own.
INSTANTIATE_TEST_SUITE_P(
    Startup, EnvironmentLayerTest,
    ::testing::ValuesIn(std::vector<EnvCase>{
        {"capital_false",
         {{"NORVO_DAEMON_AUTOSTART", "False"}},
         "NORVO_DAEMON_AUTOSTART must be `true` or `false`, got `False`"},
        {"blank", {{"NORVO_DAEMON_AUTOSTART", "   "}}, "NORVO_DAEMON_AUTOSTART must not be empty"},
        {"not_utf8",
         {{"NORVO_GUI_LAUNCH", "log\xc3\x28in"}},
         "NORVO_GUI_LAUNCH is not valid UTF-8"},
        // The first failure in the fixed order is the one reported.
        {"scope_before_manager",
         {{"NORVO_SERVICE_SCOPE", "machine"}, {"NORVO_SERVICE_MANAGER", "rc"}},
         "NORVO_SERVICE_SCOPE has unsupported value `machine`"},
        {"restart_trimmed_value_shown",
         {{"NORVO_DAEMON_RESTART", " always "}},
         "NORVO_DAEMON_RESTART has unsupported value `always`"},
        {"manager_case",
         {{"NORVO_SERVICE_MANAGER", "Launchd"}},
         "NORVO_SERVICE_MANAGER has unsupported value `Launchd`"},
        {"bool_one",
         {{"NORVO_GUI_ENABLED", "1"}},
         "NORVO_GUI_ENABLED must be `true` or `false`, got `1`"},
    }),
    [](auto const& info) { return info.param.name; });

// Trimming covers tabs and newlines as well as spaces.
TEST(EnvironmentLayer, TrimsAndReadsEveryVariable) {
    auto r = StartupOverrides::from_env(FixedEnvironment(Vars{
        {"NORVO_DAEMON_AUTOSTART", "  false "},
        {"NORVO_DAEMON_RESTART", "never"},
        {"NORVO_GUI_ENABLED", "true"},
        {"NORVO_GUI_AUTOSTART", "\tfalse\n"},
        {"NORVO_GUI_LAUNCH", "login"},
        {"NORVO_SERVICE_SCOPE", "system"},
        {"NORVO_SERVICE_MANAGER", "systemd"},
    }));
    ASSERT_TRUE(r) << r.error();
    // Compared with EXPECT_EQ because the field is an optional: one that holds false is still true
    // in a condition, and an unset one is not equal to false.
    EXPECT_EQ(r->daemon_autostart, false);
    EXPECT_EQ(r->daemon_restart, RestartPolicy::never);
    EXPECT_EQ(r->gui_enabled, true);
    EXPECT_EQ(r->gui_autostart, false);
    EXPECT_EQ(r->gui_launch, GuiLaunchMode::login);
    EXPECT_EQ(r->service_scope, ServiceScope::system);
    EXPECT_EQ(r->service_manager, ServiceManager::systemd);
}

// An environment without these variables is valid and leaves each field of the layer unset, so it
// overrides nothing. The cast limits the comparison to the shared base.
TEST(EnvironmentLayer, NothingSetIsNeutral) {
    auto r = StartupOverrides::from_env(FixedEnvironment{});
    ASSERT_TRUE(r);
    EXPECT_EQ(static_cast<StartupLayer const&>(*r), StartupLayer{});
}

// Three outcomes have to stay distinct: an error, a value, and success with an empty optional for
// a variable that isn't set, as with E. A variable that is set but blank, such as C, is an error
// and not the same as unset.
TEST(EnvReaders, BoolAndValueTexts) {
    FixedEnvironment env(Vars{{"A", " true "}, {"B", "TRUE"}, {"C", "   "}, {"D", "\xff"}});
    EXPECT_EQ(env_bool(env, "A").value(), std::optional<bool>(true));
    EXPECT_EQ(env_bool(env, "B").error(), "B must be `true` or `false`, got `TRUE`");
    EXPECT_EQ(env_bool(env, "C").error(), "C must not be empty");
    EXPECT_EQ(env_value(env, "D").error(), "D is not valid UTF-8");
    EXPECT_EQ(env_value(env, "E").value(), std::optional<std::string>{});
}

struct PairsCase {
    std::string name;
    std::vector<std::string> pairs;
    std::string error;
};

class RequestLayerTest : public ::testing::TestWithParam<PairsCase> {};

// The pairs are read in order and the first bad one ends the reading with a plain message.
TEST_P(RequestLayerTest, RefusesTheFirstBadPair) {
    auto const& c = GetParam();
    auto r = StartupRequest::from_pairs(c.pairs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
}

// A pair is split at its first "=", so "gui.launch=login=1" has the value "login=1". Both sides
// are trimmed before keys are compared, which is why " gui.launch " counts as a repeat. Messages
// about the form of a pair quote it untouched, including the trailing space in empty_value. In
// duplicate_bad_value a check of the value first would have complained about "maybe" instead.
// update.mode is a key of the file but can't be requested.
INSTANTIATE_TEST_SUITE_P(
    Startup, RequestLayerTest,
    ::testing::ValuesIn(std::vector<PairsCase>{
        {"duplicate_with_spaces",
         {"gui.launch=login", " gui.launch = manual"},
         "duplicate policy request key `gui.launch`"},
        // A repeated key is refused before its value is looked at.
        {"duplicate_bad_value",
         {"gui.enabled=true", "gui.enabled=maybe"},
         "duplicate policy request key `gui.enabled`"},
        {"manager_case",
         {"service.manager=Launchd"},
         "service.manager must be `auto`, `launchd`, `systemd`, or `windows`, got `Launchd`"},
        {"no_equals", {"daemon.restart"}, "request must be `key=value`, got `daemon.restart`"},
        {"empty_key", {"=never"}, "request must have non-empty key and value, got `=never`"},
        {"empty_value",
         {"daemon.restart= "},
         "request must have non-empty key and value, got `daemon.restart= `"},
        {"unsupported_key", {"update.mode=off"}, "unsupported policy request key `update.mode`"},
        {"further_equals",
         {"gui.launch=login=1"},
         "gui.launch must be `when_daemon_ready`, `login`, or `manual`, got `login=1`"},
        {"bool_value",
         {"daemon.autostart=yes"},
         "daemon.autostart must be `true` or `false`, got `yes`"},
        {"restart_value",
         {"daemon.restart=always"},
         "daemon.restart must be `on_failure` or `never`, got `always`"},
        {"scope_value",
         {"service.scope=machine"},
         "service.scope must be `user` or `system`, got `machine`"},
    }),
    [](auto const& info) { return info.param.name; });

// The seven keys fill the same fields as the seven environment variables. Spaces around "=" are
// allowed, and an empty list of pairs is a valid request.
TEST(RequestLayer, ReadsEveryKey) {
    std::vector<std::string> pairs{"daemon.autostart=false", "daemon.restart=never",
                                   "gui.enabled=false",      "gui.autostart = true",
                                   "gui.launch=manual",      "service.scope=system",
                                   "service.manager=windows"};
    auto r = StartupRequest::from_pairs(pairs);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->daemon_autostart, false);
    EXPECT_EQ(r->daemon_restart, RestartPolicy::never);
    EXPECT_EQ(r->gui_enabled, false);
    EXPECT_EQ(r->gui_autostart, true);
    EXPECT_EQ(r->gui_launch, GuiLaunchMode::manual);
    EXPECT_EQ(r->service_scope, ServiceScope::system);
    EXPECT_EQ(r->service_manager, ServiceManager::windows);
    EXPECT_TRUE(StartupRequest::from_pairs({}));
}

// The settings are spread over the sources so that each level wins at least once. gui.enabled is
// set in all three: true in the file, false in the environment, true in the request. The final
// true could have come from the file, so only its origin proves that the request won.
TEST(Merge, RequestBeatsEnvironmentBeatsFile) {
    auto loaded = parse_loaded("machine.json", R"({"schema_version":1,
        "daemon":{"autostart":true},"gui":{"enabled":true,"launch":"login"},
        "service":{"manager":"auto"}})");
    ASSERT_TRUE(loaded);
    StartupOverrides env;
    env.daemon_autostart = true;  // equal to the file's value, still the environment's
    env.gui_enabled = false;
    env.service_scope = ServiceScope::system;
    StartupRequest request;
    request.gui_enabled = true;
    request.daemon_restart = RestartPolicy::never;

    // Returns a new configuration with its own provenance; the last check below relies on the
    // loaded one staying untouched.
    auto e = loaded->effective_with_request(env, request);
    auto const& p = e.provenance;
    EXPECT_EQ(p.file, ConfigOrigin::current);

    struct Row {
        char const* key;
        ValueOrigin origin;
        ValueOrigin want;
    };

    // An origin records who set a value, not whether it changed: service.manager is "auto" in the
    // file, the same as its default, and still counts as the file's. gui.autostart is set nowhere,
    // so it stays a default although the file has a gui section.
    for (auto const& row : std::vector<Row>{
             {"daemon.autostart", p.daemon.autostart, ValueOrigin::environment},
             {"daemon.restart", p.daemon.restart, ValueOrigin::request},
             {"gui.enabled", p.gui.enabled, ValueOrigin::request},
             {"gui.autostart", p.gui.autostart, ValueOrigin::default_},
             {"gui.launch", p.gui.launch, ValueOrigin::file},
             {"service.scope", p.service.scope, ValueOrigin::environment},
             {"service.manager", p.service.manager, ValueOrigin::file},
         }) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(row.origin, row.want);
    }
    EXPECT_TRUE(e.config.daemon.autostart);
    EXPECT_EQ(e.config.daemon.restart, RestartPolicy::never);
    EXPECT_TRUE(e.config.gui.enabled);
    EXPECT_EQ(e.config.gui.launch, GuiLaunchMode::login);
    EXPECT_EQ(e.config.service.scope, ServiceScope::system);
    // The loaded configuration is left as it was.
    EXPECT_EQ(loaded->config.daemon.restart, RestartPolicy::on_failure);
}

// Built by hand so that the macOS rules can be tested on any system. Only the session varies; a
// test that needs another capability changes the returned copy.
PlatformProfile macos(CapabilityState session) {
    return {.os = "macos",
            .architecture = "x86_64",
            .gui_supported = CapabilityState::available,
            .interactive_session = session,
            .service_manager = ServiceManagerKind::launchd};
}

// Unlike the macOS profile this one comes from PlatformProfile::current, so the tests that use it
// hold only where that reports linux and systemd.
PlatformProfile linux_profile(norvo_platform::WindowSession session) {
    return PlatformProfile::current(session);
}

struct GuiCase {
    std::string name;
    GuiPolicy gui;
    CapabilityState session;
    GuiLaunchDecision want;
};

class GuiDecisionTest : public ::testing::TestWithParam<GuiCase> {};

// Both sides are compared as text, so a failure shows the decision's word and not a raw enum
// value.
TEST_P(GuiDecisionTest, FirstRuleWins) {
    auto const& c = GetParam();
    EXPECT_EQ(to_string(gui_launch_decision(c.gui, macos(c.session))), to_string(c.want));
}

using enum GuiLaunchDecision;
// Short names for the session column of the rows below.
constexpr auto on = CapabilityState::available;
constexpr auto off = CapabilityState::unavailable;
constexpr auto unsure = CapabilityState::unknown;

// The policy is looked at before the session. disabled_first also has autostart off and a manual
// launch, yet being disabled is what gets reported. manual_even_when_locked has an unknown
// session, yet the answer is manual. Only when the policy asks for a launch does an unknown or
// missing session stop it, each with its own decision. The empty braces in when_ready are the
// default policy.
INSTANTIATE_TEST_SUITE_P(
    Startup, GuiDecisionTest,
    ::testing::ValuesIn(std::vector<GuiCase>{
        {"disabled_first", {false, false, GuiLaunchMode::manual}, on, disabled_by_policy},
        {"autostart_off", {true, false, GuiLaunchMode::login}, on, autostart_disabled},
        {"manual_even_when_locked", {true, true, GuiLaunchMode::manual}, unsure, manual},
        {"locked_screen", {true, true, GuiLaunchMode::login}, unsure, session_unknown},
        {"no_session", {true, true, GuiLaunchMode::when_daemon_ready}, off, no_interactive_session},
        {"at_login", {true, true, GuiLaunchMode::login}, on, launch_at_login},
        {"when_ready", {}, on, launch_when_daemon_ready},
    }),
    [](auto const& info) { return info.param.name; });

// An app known to be unsupported and one whose support is unknown get different answers.
TEST(GuiDecision, PlatformWithoutTheAppSaysSo) {
    auto p = macos(CapabilityState::available);
    p.gui_supported = CapabilityState::unavailable;
    EXPECT_EQ(gui_launch_decision({}, p), unsupported);
    p.gui_supported = CapabilityState::unknown;
    EXPECT_EQ(gui_launch_decision({}, p), gui_capability_unknown);
    // The user's choice still comes first: a disabled GUI is reported as such even when support
    // for it is unknown.
    EXPECT_EQ(gui_launch_decision({.enabled = false}, p), disabled_by_policy);
}

// Only an absent session counts as unavailable. A locked or background one maps to unknown, so it
// leads to session_unknown and not to no_interactive_session. GUI support is a matter of the
// platform and stays available whatever the session.
TEST(LinuxProfile, SessionsMapThroughTheTable) {
    using norvo_platform::WindowSession;

    struct Row {
        WindowSession session;
        CapabilityState want;
    };

    for (auto const& row : std::vector<Row>{{WindowSession::active, on},
                                            {WindowSession::locked, unsure},
                                            {WindowSession::background, unsure},
                                            {WindowSession::absent, off},
                                            {WindowSession::undetermined, unsure}}) {
        auto p = linux_profile(row.session);
        EXPECT_EQ(p.interactive_session, row.want);
        EXPECT_EQ(p.os, "linux");
        EXPECT_EQ(p.gui_supported, CapabilityState::available);
        EXPECT_EQ(p.service_manager, ServiceManagerKind::systemd);
    }
}

// selected is the manager expected in the result, which on a mismatch is not the platform's own.
struct ServiceCase {
    std::string name;
    bool on_macos;
    ServiceManager requested;
    ServiceManagerKind selected;
    ServiceManagerState state;
};

class ServiceResolutionTest : public ::testing::TestWithParam<ServiceCase> {};

// The requested manager is kept next to the selected one, so a caller can still see that auto_ was
// asked for after it has been resolved.
TEST_P(ServiceResolutionTest, SelectsOrReportsTheMismatch) {
    auto const& c = GetParam();
    auto profile = c.on_macos ? macos(on) : linux_profile(norvo_platform::WindowSession::active);
    auto r = resolve_service({.scope = ServiceScope::user, .manager = c.requested}, profile);
    EXPECT_EQ(r.requested_manager, c.requested);
    EXPECT_EQ(to_string(r.selected_manager), to_string(c.selected));
    EXPECT_EQ(to_string(r.state), to_string(c.state));
}

// auto_ takes the manager of the platform. A manager named outright is never swapped for one that
// fits: launchd on Linux stays selected, and the state mismatch is what tells the caller that it
// doesn't belong there.
INSTANTIATE_TEST_SUITE_P(Startup, ServiceResolutionTest,
                         ::testing::ValuesIn(std::vector<ServiceCase>{
                             {"linux_auto", false, ServiceManager::auto_,
                              ServiceManagerKind::systemd, ServiceManagerState::selected},
                             {"linux_systemd", false, ServiceManager::systemd,
                              ServiceManagerKind::systemd, ServiceManagerState::selected},
                             {"linux_launchd", false, ServiceManager::launchd,
                              ServiceManagerKind::launchd, ServiceManagerState::mismatch},
                             {"macos_auto", true, ServiceManager::auto_,
                              ServiceManagerKind::launchd, ServiceManagerState::selected},
                             {"macos_systemd", true, ServiceManager::systemd,
                              ServiceManagerKind::systemd, ServiceManagerState::mismatch},
                             {"macos_windows", true, ServiceManager::windows,
                              ServiceManagerKind::windows, ServiceManagerState::mismatch},
                         }),
                         [](auto const& info) { return info.param.name; });

// A default LoadedConfig with two empty layers is the case of no file, no variables and no
// request. The text is compared whole, so the order of the keys counts. The chosen manager appears
// twice, as selected_service_manager and inside service_resolution, and the two must agree.
TEST(StartupResolution, DefaultsOnMacos) {
    LoadedConfig none;
    auto e = none.effective_with_request({}, {});
    EXPECT_EQ(e.provenance, ConfigProvenance{});
    EXPECT_EQ(boost::json::serialize(startup_resolution(e, macos(on))),
              R"({"daemon":{"autostart":true,"restart":"on_failure"},)"
              R"("gui":{"enabled":true,"autostart":true,"launch":"when_daemon_ready"},)"
              R"("service":{"scope":"user","manager":"auto"},"selected_service_manager":"launchd",)"
              R"("service_resolution":{"scope":"user","requested_manager":"auto",)"
              R"("selected_manager":"launchd","state":"selected"},)"
              R"("gui_decision":"launch_when_daemon_ready"})");
}

TEST(Metrics, FirstRuleWins) {
    // An empty file value means that machine.json says nothing about metrics, which differs from
    // an explicit false.
    struct Row {
        char const* name;
        Vars vars;
        std::optional<bool> file;
        MetricsDecision want;
    };

    // In zero_then_one the "0" doesn't opt out, so DO_NOT_TRACK is looked at next and its "1"
    // overrides the true from the file. Values are not trimmed here, unlike the startup variables:
    // a single space counts as set and turns metrics off. An empty value is passed over, which
    // lets the file decide, and one that is not UTF-8 is passed over as well instead of being an
    // error.
    for (auto const& row : std::vector<Row>{
             {"zero_then_one",
              {{"NORVO_NO_METRICS", "0"}, {"DO_NOT_TRACK", "1"}},
              true,
              {false, "DO_NOT_TRACK"}},
             {"no_metrics_space", {{"NORVO_NO_METRICS", " "}}, true, {false, "NORVO_NO_METRICS"}},
             {"not_utf8_ignored", {{"DO_NOT_TRACK", "\xff"}}, std::nullopt, {true, "default"}},
             {"empty_ignored", {{"NORVO_NO_METRICS", ""}}, false, {false, "machine.json"}},
             {"nothing", {}, std::nullopt, {true, "default"}},
         }) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(metrics_origin(row.file, FixedEnvironment(row.vars)), row.want);
    }
}

}  // namespace
}  // namespace norvo_machine::config
