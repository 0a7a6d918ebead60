#include "machine/service_lifecycle/service_command.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "lifecycle/instance_lock.hpp"
#include "machine/service_lifecycle/tests/service_fixture.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::service_lifecycle {
namespace {

using C = cli::ServiceCommand;
using Lines = std::vector<std::string>;

std::string golden(std::string const& name) {
    return *norvo_platform::sys::read_file(std::filesystem::path(NORVO_SERVICE_GOLDEN) / name);
}

class ReconcileSystemdTest : public ::testing::Test, protected test::ServiceFixture {
protected:
    ReconcileSystemdTest() {
        unit_ = fake_.dir().write("units/norvo-machine.service", "[Unit]\nDescription=one\n");
        fake_.put("unit-path.txt", unit_.string());
    }

    std::expected<int, std::string> reconcile(bool apply, std::vector<std::string> request = {}) {
        return service(C{C::ReconcileSystemd{.component = "daemon",
                                             .unit = "norvo-machine.service",
                                             .unit_file = unit_,
                                             .program = std::filesystem::canonical("/bin/sleep"),
                                             .apply = apply,
                                             .request = std::move(request)}});
    }

    Lines verbs() {
        Lines out;
        for (auto const& line : fake_.log("systemctl.log")) {
            auto const first = line.find(' ');
            auto const second = line.find(' ', first + 1);
            out.push_back(line.substr(first + 1, second - first - 1));
        }
        fake_.clear_log("systemctl.log");
        return out;
    }

    std::filesystem::path unit_;
};

TEST_F(ReconcileSystemdTest, PlanForAnUnknownUnitRunsOneShow) {
    auto status = reconcile(false);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(out.str(),
              "component=daemon unit=norvo-machine.service scope=User enabled=true action=Install\n"
              "  systemctl --user daemon-reload\n"
              "  systemctl --user enable norvo-machine.service\n"
              "  systemctl --user start norvo-machine.service\n");
    EXPECT_EQ(verbs(), (Lines{"show"}));
    EXPECT_FALSE(std::filesystem::exists(*facts_.dirs.canonical / "daemon.reconcile.lock"));
}

TEST_F(ReconcileSystemdTest, ApplyInstallsThenFindsNothingToDo) {
    auto status = reconcile(true);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(out.str(),
              "component=daemon unit=norvo-machine.service scope=User action=Install after=Noop\n");
    EXPECT_EQ(verbs(), (Lines{"show", "daemon-reload", "enable", "start", "show"}));

    ASSERT_TRUE(reconcile(true));
    EXPECT_EQ(out.str(),
              "component=daemon unit=norvo-machine.service scope=User action=Noop after=Noop\n");
    EXPECT_EQ(verbs(), (Lines{"show"}));
    EXPECT_TRUE(std::filesystem::exists(*facts_.dirs.canonical / "daemon.reconcile.lock"));
}

TEST_F(ReconcileSystemdTest, AUnitFileEditedInPlaceIsReplaced) {
    ASSERT_TRUE(reconcile(true));
    verbs();
    // The file changes, systemd still runs what it loaded: the declaration's digest is the new
    // file's, but NeedDaemonReload says it is stale.
    fake_.dir().write("units/norvo-machine.service", "[Unit]\nDescription=two\n");
    ASSERT_TRUE(reconcile(true));
    EXPECT_EQ(out.str(),
              "component=daemon unit=norvo-machine.service scope=User action=Replace after=Noop\n");
    EXPECT_EQ(verbs(), (Lines{"show", "daemon-reload", "enable", "restart", "show"}));
    ASSERT_TRUE(reconcile(true));
    EXPECT_EQ(out.str(),
              "component=daemon unit=norvo-machine.service scope=User action=Noop after=Noop\n");
}

TEST_F(ReconcileSystemdTest, AFailingCommandStopsWithThePostState) {
    fake_.put("fail-enable", "1");
    auto status = reconcile(true);
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().starts_with(
        "systemd command 2 failed: systemctl --user enable norvo-machine.service failed: Failed "
        "to enable unit: fake enable failure; post-state: Some(SystemdUnitEvidence { load_state: "
        "\"loaded\""))
        << status.error();
    EXPECT_EQ(verbs(), (Lines{"show", "daemon-reload", "enable", "show"}));
}

TEST_F(ReconcileSystemdTest, AUnitThatStaysStoppedIsNotConverged) {
    fake_.put("stay-stopped", "");
    auto status = reconcile(true);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "systemd postcondition was not converged: Enable");
    EXPECT_EQ(fake_.clock().pauses(), std::chrono::milliseconds{0});
    EXPECT_EQ(fake_.clock().slept(), std::chrono::milliseconds{2000});
    EXPECT_EQ(verbs().size(), 4u + 21u);
}

TEST_F(ReconcileSystemdTest, AHeldLockRunsNoSystemctl) {
    auto held = norvo_lifecycle::InstanceLock::try_acquire(
        *facts_.dirs.canonical / "daemon.reconcile.lock",
        norvo_lifecycle::LockMetadata{.component = "update:daemon", .pid = 4242});
    ASSERT_TRUE(held);
    auto status = reconcile(true);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "cannot acquire service reconciliation lock: another process owns " +
                                  (*facts_.dirs.canonical / "daemon.reconcile.lock").string() +
                                  " (update:daemon pid 4242)");
    EXPECT_TRUE(fake_.log("systemctl.log").empty());
}

TEST_F(ReconcileSystemdTest, RefusesBeforeRunningAnything) {
    struct Case {
        std::string name;
        std::function<void(C::ReconcileSystemd&, config::PlatformProfile&)> change;
        std::string error;
    };

    std::vector<Case> const cases = {
        {"OtherManager",
         [](C::ReconcileSystemd& o, config::PlatformProfile&) {
             o.request = {"service.manager=launchd"};
         },
         "service manager selection blocked: requested=Launchd selected=Launchd state=Mismatched "
         "platform=Systemd"},
        {"Component", [](C::ReconcileSystemd& o, config::PlatformProfile&) { o.component = "app"; },
         "unsupported systemd service component `app`; use `daemon` or `gui`"},
        {"GuiSystemScope",
         [](C::ReconcileSystemd& o, config::PlatformProfile&) {
             o.component = "gui";
             o.request = {"service.scope=system"};
         },
         "GUI service requires user scope"},
        {"LaunchdPlatform",
         [](C::ReconcileSystemd&, config::PlatformProfile& p) {
             p.service_manager = config::ServiceManagerKind::launchd;
         },
         "systemd reconciler cannot use selected backend Launchd"},
        {"BadRequest",
         [](C::ReconcileSystemd& o, config::PlatformProfile&) { o.request = {"nokey"}; },
         "request must be `key=value`, got `nokey`"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        C::ReconcileSystemd options{.component = "daemon",
                                    .unit = "norvo-machine.service",
                                    .unit_file = unit_,
                                    .program = "/bin/sleep",
                                    .apply = true};
        auto profile = context_.profile;
        c.change(options, context_.profile);
        auto status = service(C{options});
        context_.profile = profile;
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
    }
    EXPECT_TRUE(fake_.log("systemctl.log").empty());
}

class RenderTest : public ::testing::Test, protected test::ServiceFixture {};

TEST_F(RenderTest, RendersTheDaemonAndTheAppJobs) {
    auto output = fake_.path("out/example.norvo.machine.plist");
    auto status = service(C{C::RenderMacos{.component = "daemon",
                                           .label = "example.norvo.machine",
                                           .output = output,
                                           .program = "/usr/local/bin/norvo",
                                           .log = "/Users/u/Library/Logs/norvo.log"}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(out.str(),
              "rendered component=daemon label=example.norvo.machine enabled=true "
              "output=" +
                  output.string() + "\n");
    EXPECT_EQ(*norvo_platform::sys::read_file(output), golden("daemon.plist"));

    status = service(C{C::RenderMacos{.component = "gui",
                                      .label = "example.norvo.app",
                                      .output = fake_.path("app.plist"),
                                      .program = "/Applications/NORVO.app/Contents/MacOS/norvo-app",
                                      .log = "/Users/u/Library/Logs/norvo-app.log",
                                      .dry_run = true,
                                      .request = {"gui.launch=login"}}});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(out.str(), "# component=gui label=example.norvo.app enabled=true output=" +
                             fake_.path("app.plist").string() + "\n" +
                             golden("gui.plist")
                                 .replace(golden("gui.plist").find("@CONFIG@"), 8,
                                          facts_.dirs.config.string()) +
                             "\n");
    EXPECT_FALSE(std::filesystem::exists(fake_.path("app.plist")));
}

TEST_F(RenderTest, RequestPairsShapeThePolicy) {
    auto render = [&](std::vector<std::string> request, std::string const& component) {
        auto status = service(C{C::RenderMacos{.component = component,
                                               .label = "l",
                                               .output = fake_.path("x.plist"),
                                               .program = "/p",
                                               .log = "/log",
                                               .dry_run = true,
                                               .request = std::move(request)}});
        EXPECT_TRUE(status) << status.error();
        return out.str();
    };
    auto manual = render({"gui.launch=manual"}, "gui");
    EXPECT_NE(manual.find("<key>RunAtLoad</key><false/>\n  <key>KeepAlive</key>\n  <false/>\n"
                          "  <key>ThrottleInterval</key>\n  <integer>10</integer>"),
              std::string::npos);
    auto never = render({"daemon.restart=never"}, "daemon");
    EXPECT_NE(never.find("<key>RunAtLoad</key><true/>\n  <key>KeepAlive</key>\n  <false/>\n"),
              std::string::npos);

    auto blocked = service(C{C::RenderMacos{.component = "app",
                                            .label = "l",
                                            .output = fake_.path("x.plist"),
                                            .program = "/p",
                                            .log = "/log",
                                            .request = {"service.manager=systemd"}}});
    EXPECT_EQ(blocked.error(),
              "service manager selection blocked: requested=Systemd selected=Systemd "
              "state=Mismatched platform=Launchd");
    auto unknown = service(C{C::RenderMacos{.component = "app",
                                            .label = "l",
                                            .output = fake_.path("x.plist"),
                                            .program = "/p",
                                            .log = "/log"}});
    EXPECT_EQ(unknown.error(), "unsupported macOS service component `app`");
}

TEST_F(RenderTest, GenerationJobsForTheMachineAndTheApp) {
    auto output = fake_.path("gen/machine.plist");
    C::RenderMacosGeneration machine{.component = "machine",
                                     .label = "example.norvo.machine",
                                     .output = output,
                                     .launcher = "/opt/n/bin/launch",
                                     .root = "/opt/n",
                                     .executable = "bin/norvo",
                                     .target_args = {"run", "-v"},
                                     .log = "/opt/n/log/machine.log"};
    auto status = service(C{machine});
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(out.str(),
              "rendered generation component=machine label=example.norvo.machine "
              "enabled=true output=" +
                  output.string() + "\n");
    EXPECT_EQ(*norvo_platform::sys::read_file(output), golden("generation-machine.plist"));

    C::RenderMacosGeneration app{.component = "app",
                                 .label = "example.norvo.app",
                                 .output = fake_.path("gen/app.plist"),
                                 .launcher = "/opt/n/launch",
                                 .root = "/opt/n",
                                 .executable = "./app/norvo-app",
                                 .log = "/opt/n/log/app.log",
                                 .dry_run = true};
    ASSERT_TRUE(service(C{app}));
    EXPECT_EQ(out.str(), "# generation-component=app label=example.norvo.app enabled=true output=" +
                             fake_.path("gen/app.plist").string() + "\n" +
                             golden("generation-app.plist") + "\n");
    EXPECT_FALSE(std::filesystem::exists(fake_.path("gen/app.plist")));
}

TEST_F(RenderTest, GenerationRefusals) {
    struct Case {
        std::string name;
        std::function<void(C::RenderMacosGeneration&)> change;
        std::string error;
    };

    std::vector<Case> const cases = {
        {"CapitalComponent", [](auto& o) { o.component = "Machine"; },
         "unsupported generation component `Machine`; use `machine` or `app`"},
        {"RelativeRoot", [](auto& o) { o.root = "opt/n"; },
         "generation root and launcher must be absolute paths"},
        {"LauncherOutside", [](auto& o) { o.launcher = "/opt/nx/launch"; },
         "generation launcher must be inside the installation root"},
        {"Traversal", [](auto& o) { o.executable = "bin/../norvo"; },
         "generation executable must be a non-empty relative traversal-free path"},
        {"AbsoluteExecutable", [](auto& o) { o.executable = "/bin/norvo"; },
         "generation executable must be a non-empty relative traversal-free path"},
        {"ControlInTargetArg", [](auto& o) { o.target_args = {"a\nb"}; },
         "generation target arguments must be control-free"},
        {"EmptyTargetArg", [](auto& o) { o.target_args = {""}; },
         "launchd program argument must be non-empty and control-free"},
        {"BareOutput", [](auto& o) { o.output = "job.plist"; },
         "generated plist has no parent: job.plist"},
        {"LabelWithC1", [](auto& o) { o.label = "x\u0085"; },
         "launchd label must be non-empty, relative, and control-free"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        C::RenderMacosGeneration options{.component = "machine",
                                         .label = "l",
                                         .output = fake_.path("g.plist"),
                                         .launcher = "/opt/n/launch",
                                         .root = "/opt/n",
                                         .executable = "bin/norvo",
                                         .log = "/log"};
        c.change(options);
        auto status = service(C{options});
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error(), c.error);
    }
}

TEST_F(RenderTest, OnLinuxTheLaunchdReconcilerStopsAtTheBackendChoice) {
    auto plist = fake_.dir().write("p.plist", "x");
    auto status = service(C{C::ReconcileMacos{.component = "daemon",
                                              .label = "example.norvo.machine",
                                              .plist = plist,
                                              .program = "/usr/local/bin/norvo",
                                              .apply = true}});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "service manager Launchd does not match platform manager Systemd");
    EXPECT_TRUE(fake_.log("launchctl.log").empty());
    EXPECT_TRUE(fake_.log("codesign.log").empty());
}

TEST_F(RenderTest, OnAMacosProfileTheLaunchdReconcilerPlansAndApplies) {
    context_.profile.service_manager = config::ServiceManagerKind::launchd;
    auto plist = fake_.dir().write("p.plist", "<plist/>\n");
    fake_.put("requirement.txt", "cdhash 0a1b");
    fake_.put("after-bootstrap.txt", "state = running\npid = 77\npath = " + plist.string() +
                                         "\nprogram = /usr/local/bin/norvo\n");
    fake_.put("ps-77.txt", "/usr/local/bin/norvo\n");
    C::ReconcileMacos options{.component = "daemon",
                              .label = "example.norvo.machine",
                              .plist = plist,
                              .program = "/usr/local/bin/norvo"};
    ASSERT_TRUE(service(C{options}));
    EXPECT_EQ(out.str(),
              "component=daemon label=example.norvo.machine scope=Gui { uid: 501 } "
              "signature=ad_hoc enabled=true action=Install\n"
              "  launchctl enable gui/501/example.norvo.machine\n"
              "  launchctl bootstrap gui/501 " +
                  plist.string() + "\n");
    EXPECT_EQ(fake_.log("launchctl.log").size(), 1u);

    options.apply = true;
    {
        auto held = norvo_lifecycle::InstanceLock::try_acquire(
            *facts_.dirs.canonical / "daemon.reconcile.lock",
            norvo_lifecycle::LockMetadata{.component = "update:daemon", .pid = 5});
        ASSERT_TRUE(held);
        auto busy = service(C{options});
        ASSERT_FALSE(busy);
        EXPECT_TRUE(
            busy.error().starts_with("cannot acquire service reconciliation lock: "
                                     "another process owns "));
        EXPECT_EQ(fake_.log("launchctl.log").size(), 1u);
    }
    auto applied = service(C{options});
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(out.str(),
              "component=daemon label=example.norvo.machine scope=Gui { uid: 501 } "
              "signature=ad_hoc action=Install after=Noop\n");

    options.component = "gui";
    options.request = {"service.scope=system"};
    fake_.clear_log("codesign.log");
    EXPECT_EQ(service(C{options}).error(), "GUI service requires user scope");
    EXPECT_TRUE(fake_.log("codesign.log").empty());
    options.component = "app";
    EXPECT_EQ(service(C{options}).error(),
              "unsupported macOS service component `app`; use `daemon` or `gui`");
}

TEST_F(RenderTest, LinuxSingleFileUpdateIsNotAvailableAndWritesNothing) {
    auto status = service(C{C::UpdateLinuxSingleFile{.unit = "u", .apply = true}});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(),
              "service update-linux-single-file is not available in this build; use `norvo "
              "update`");
    EXPECT_TRUE(std::filesystem::is_empty(facts_.dirs.config));
    EXPECT_FALSE(std::filesystem::exists(*facts_.dirs.canonical));
}

}  // namespace
}  // namespace norvo_machine::service_lifecycle
