/*
 * Runs the whole set-up command against a temporary home, a scripted entrance and a fake runner,
 * then compares what it printed, which files it wrote and which commands it asked for. The flow
 * under test is sign-in or a given server, then machine.json, then the systemd unit and the app's
 * autostart entry, then the closing text. Failures before the configuration is saved must leave no
 * service commands behind, while a failing service manager only changes the text. Several tests
 * run set-up twice, because the second run depends on the files the first one left.
 */
#include "machine/enrol/setup_command.hpp"

#include <sstream>
#include <unistd.h>

#include "buildinfo/build_values.hpp"
#include "machine/config/machine_config.hpp"
#include "machine/enrol/app_autostart.hpp"
#include "machine/enrol/linger.hpp"
#include "machine/enrol/tests/support/enrol_fixture.hpp"
#include "machine/enrol/tests/support/fake_runner.hpp"

namespace norvo_machine::enrol {
namespace {

namespace fs = std::filesystem;

// Places the config folder under a home inside the temporary folder, so units, autostart entries
// and machine.json all land there. The order of the fields matters: xdg_ is built from home_, and
// home_ from the base class's dir_.
class SetupCommand : public testing::EnrolFixture {
protected:
    testing::FakeRunner runner_;
    std::istringstream in_;
    std::ostringstream out_, err_;
    fs::path home_ = dir_.path() / "home";
    fs::path xdg_ = home_ / ".config";

    // Linux is set by hand so that the systemd route is the one taken. The executable is a fixed
    // path, which lets the unit text be compared whole, and the real user id is used because it
    // appears in the loginctl call and in the linger hint.
    void SetUp() override {
        config_ = xdg_ / "norvo";
        facts_.dirs.config = config_;
        facts_.dirs.canonical = config_;
        facts_.home = home_;
        facts_.uid = ::geteuid();
        facts_.os = norvo_platform::Os::linux_;
        facts_.exe =
            norvo_platform::Exe::from("/opt/norvo/bin/norvo", fs::path("/opt/norvo/bin/norvo"));
    }

    // Runs one set-up with the typed text as its input. The streams are shared between runs:
    // clear() drops the end-of-file state an earlier run may have left, without which new text
    // could not be read, and out_ is emptied so that a search sees the latest run alone. The
    // runner is not reset, so its calls add up over a test.
    std::expected<int, std::string> setup(SetupOptions const& options, bool interactive = false,
                                          std::string typed = "") {
        in_.str(typed);
        in_.clear();
        out_.str("");
        Terminal terminal{in_, out_, err_, interactive, false};
        return setup_command(facts_, identity_, options, product_, config::FixedEnvironment{},
                             runner_, terminal);
    }

    // A unit that was not written reads as an empty string, so its absence shows up as a failed
    // comparison and not as an error here.
    std::string unit_text() const {
        std::ifstream in(xdg_ / "systemd/user/norvo-machine.service", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(SetupCommand, ASelfHostedServerInstallsTheUnitAndShowsTheAdmitCommand) {
    auto r = setup(SetupOptions{.server = "wss://box.test/ws/machine"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(
        unit_text(),
        "[Unit]\nDescription=norvo v2 machine link\nAfter=network-online.target\n"
        "Wants=network-online.target\n\n[Service]\nExecStart=/opt/norvo/bin/norvo run "
        "--config-dir " +
            config_.string() +
            "\nRestart=on-failure\nRestartSec=5\nNoNewPrivileges=true\nDelegate=yes\n\n[Install]\n"
            "WantedBy=default.target\n");
    // The order is part of the check: systemd has to reload its units before it can enable a newly
    // written one, and the restart comes last so that the service runs from the new unit.
    EXPECT_EQ(runner_.calls(),
              (std::vector<std::string>{
                  "loginctl show-user " + std::to_string(::geteuid()) + " -p Linger",
                  "systemctl --user daemon-reload", "systemctl --user enable norvo-machine.service",
                  "systemctl --user restart norvo-machine.service"}));
    auto const text = out_.str();
    EXPECT_NE(text.find("\n  + Service     starts with the computer (norvo-machine.service)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("    norvo-server machine admit " + identity_.public_key_text() +
                        " --contour <address>\n"),
              std::string::npos);
    EXPECT_NE(text.find("    Server           wss://box.test/ws/machine\n"), std::string::npos);
    // The empty environment and the non-terminal output give a plain style: ASCII marks and no
    // escape codes at all.
    EXPECT_EQ(text.find("\x1b"), std::string::npos);
    EXPECT_TRUE(entrance_.requests().empty());

    // Without a server option the second run takes the server from the machine.json the first one
    // saved. The unit is already as it should be, so the last command is enable --now, which
    // starts a stopped service but leaves a running one alone.
    auto again = setup(SetupOptions{});
    ASSERT_TRUE(again);
    EXPECT_NE(out_.str().find("in place; starts with the computer\n"), std::string::npos);
    EXPECT_EQ(runner_.calls().back(), "systemctl --user enable --now norvo-machine.service");
}

// The running service reads machine.json when it starts: a set-up that changes it restarts
// the service, one that changes nothing leaves it running.
TEST_F(SetupCommand, ANewServerRestartsTheRunningServiceAndSaysSo) {
    ASSERT_TRUE(setup(SetupOptions{.server = "wss://one.test/ws/machine"}));
    // The test process plays the running service: its pid is alive and the commit is that of this
    // build, so set-up finds a live service that is not out of date.
    dir_.write("home/.config/norvo/status.json",
               R"({"pid":)" + std::to_string(::getpid()) + R"(,"commit":")" +
                   std::string(norvo_buildinfo::BUILD.commit) + R"("})");
    auto same = setup(SetupOptions{.server = "wss://one.test/ws/machine"});
    ASSERT_TRUE(same) << same.error();
    EXPECT_EQ(runner_.calls().back(), "systemctl --user enable --now norvo-machine.service");
    EXPECT_NE(out_.str().find("in place; starts with the computer\n"), std::string::npos);

    // Here the unit text stays the same and only machine.json changes, so enable --now alone would
    // leave the service on the old server; the restart after it is what makes it read the new one.
    auto moved = setup(SetupOptions{.server = "wss://two.test/ws/machine"});
    ASSERT_TRUE(moved) << moved.error();
    auto const calls = runner_.calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "systemctl --user enable --now norvo-machine.service");
    EXPECT_EQ(calls.back(), "systemctl --user restart norvo-machine.service");
    EXPECT_NE(out_.str().find("Service     restarted on the new configuration (server "
                              "wss://two.test/ws/machine); starts with the computer\n"),
              std::string::npos)
        << out_.str();
}

// A user unit starts with the computer only when the user's manager lingers; otherwise the
// line says when it does start, and one line says how to keep the machine online. Setup asks
// loginctl and never runs sudo itself.
TEST_F(SetupCommand, TheServiceLineSaysWhenTheUnitStartsAndHowToKeepItOnline) {
    struct Row {
        std::string linger;
        std::string service;
        bool hint;
    };

    for (auto const& row : {Row{"yes", "starts with the computer (norvo-machine.service)", false},
                            Row{"no", "starts when you log in (norvo-machine.service)", true}}) {
        SCOPED_TRACE(row.linger);
        // Each pass must be a first installation: with the unit still there, the second pass would
        // print the in place wording and not the line with the unit's name.
        fs::remove(xdg_ / "systemd/user/norvo-machine.service");
        runner_.linger = row.linger;
        auto r = setup(SetupOptions{.server = "wss://box.test/ws/machine"});
        ASSERT_TRUE(r) << r.error();
        auto const text = out_.str();
        EXPECT_NE(text.find("Service     " + row.service + "\n"), std::string::npos) << text;
        auto const hint =
            "  ! Logged out  the machine goes offline; to keep it online after "
            "logout and reboot: sudo loginctl enable-linger " +
            user_name_of(::geteuid()) + "\n";
        // Compares presence with the row's flag, so the hint is required when linger is no and
        // forbidden when it is yes.
        EXPECT_EQ(text.find(hint) != std::string::npos, row.hint) << text;
        // The word sudo may appear in the printed advice, but no command given to the runner may
        // start with it.
        for (auto const& call : runner_.calls()) {
            EXPECT_FALSE(call.starts_with("sudo")) << call;
        }
    }
}

// The desktop app is started by the desktop session through an autostart entry that setup
// writes as the startup policy says, and removes when the policy keeps the app from starting.
TEST_F(SetupCommand, TheAutostartEntryFollowsTheStartupPolicy) {
    // The app is looked for beside the running executable, so norvo-app is created in the folder
    // that facts_.exe points into. The norvo file itself is not needed.
    auto const bin = dir_.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "norvo-app") << "app";
    facts_.exe = norvo_platform::Exe::from(bin / "norvo", bin / "norvo");
    auto const entry = xdg_ / "autostart/norvo-app.desktop";

    auto r = setup(SetupOptions{.server = "wss://box.test/ws/machine"});
    ASSERT_TRUE(r) << r.error();
    std::ifstream in(entry, std::ios::binary);
    std::string const text{std::istreambuf_iterator<char>(in), {}};
    // Both paths are compared in canonical form, since the temporary folder may be reached through
    // a symbolic link and the entry holds the resolved paths.
    EXPECT_EQ(text,
              "[Desktop Entry]\nType=Application\nName=NORVO\n"
              "Comment=The desktop app of NORVO: tray, window, permissions\nExec=" +
                  fs::canonical(bin / "norvo-app").string() + " --background --config-dir " +
                  fs::canonical(config_).string() +
                  "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(fs::status(entry).permissions() & fs::perms::all, fs::perms(0644));
    EXPECT_NE(out_.str().find("  + App         starts with your desktop session (" +
                              entry.string() + "); start it now with norvo-app\n"),
              std::string::npos)
        << out_.str();

    struct Row {
        std::string gui, why;
    };

    for (auto const& row : {Row{R"({"autostart": false})", "gui.autostart is false"},
                            Row{R"({"enabled": false})", "gui.enabled is false"},
                            Row{R"({"launch": "manual"})", "gui.launch is manual"}}) {
        SCOPED_TRACE(row.gui);
        // Every pass first sets up with the default policy and checks that the entry exists.
        // Without that the later check for its absence would also pass if the entry had not been
        // written in the first place.
        write_machine_json(R"({"schema_version": 1, "server": "wss://box.test/ws/machine"})");
        ASSERT_TRUE(setup(SetupOptions{}));
        ASSERT_TRUE(fs::exists(entry));
        write_machine_json(R"({"schema_version": 1, "server": "wss://box.test/ws/machine", )"
                           R"("gui": )" +
                           row.gui + "}");
        auto off = setup(SetupOptions{});
        ASSERT_TRUE(off) << off.error();
        EXPECT_FALSE(fs::exists(entry));
        EXPECT_NE(out_.str().find("  + App         not started on its own (" + row.why +
                                  " in machine.json); start it with norvo-app\n"),
                  std::string::npos)
            << out_.str();
    }
}

// A path the entry's Exec line could not hold as one word is refused, and no entry is written.
TEST_F(SetupCommand, AnAppPathTheAutostartEntryCannotHoldWritesNoEntry) {
    // The space in the folder name is what the entry refuses; the app file itself exists.
    auto const bin = dir_.path() / "my bin";
    fs::create_directories(bin);
    std::ofstream(bin / "norvo-app") << "app";
    auto rendered = render_app_autostart(bin / "norvo-app", "/home/you/.config/norvo");
    ASSERT_FALSE(rendered);
    EXPECT_EQ(rendered.error(), "the app's path \"" + (bin / "norvo-app").string() +
                                    "\" cannot be written into an autostart entry (spaces, "
                                    "quotes, `\\`, `%`, `$` or control characters)");
    // The same refusal comes back as a warning with a line to print, not as an error, so a path
    // like this does not have to end the set-up.
    auto const start = apply_app_autostart({}, bin / "norvo-app", config_, config_);
    EXPECT_TRUE(start.warning);
    EXPECT_EQ(start.line, "not started on its own: " + rendered.error());
    EXPECT_FALSE(fs::exists(xdg_ / "autostart/norvo-app.desktop"));
}

// A sign-in service out of reach ends the set-up with what to do: the network, then setup
// again, or a self-hosted server.
TEST_F(SetupCommand, AnUnreachableSignInServiceSaysWhatToDo) {
    // Nothing is expected to listen on port 1 of the loopback address, so the request fails at
    // once and without leaving the machine.
    product_.entrance = "https://127.0.0.1:1";
    auto r = setup(SetupOptions{}, true, "a@b.c\n");
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().starts_with("sign-in did not finish: the entrance could not be "
                              "reached: https://127.0.0.1:1/api/setup/email: "))
        << r.error();
    // The middle of the message is the transport's own text and may differ between systems, so
    // only the beginning and the end are compared.
    EXPECT_TRUE(
        r.error().ends_with("; check the network or proxy and run norvo setup again "
                            "(for a self-hosted server: norvo setup --server "
                            "wss://<host>/ws/machine)"))
        << r.error();
    EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(SetupCommand, ARelativeConfigFolderGoesIntoTheUnitAsItsAbsolutePath) {
    fs::create_directories(home_ / "work");
    auto const before = fs::current_path();
    fs::current_path(home_ / "work");
    // With the working folder at home/work, the relative name m2 stands for home/work/m2. The
    // service does not start in that folder, so a relative path in the unit would lead it
    // elsewhere.
    facts_.dirs.config = "m2";
    auto r = setup(SetupOptions{.server = "wss://box.test/ws/machine"});
    // The working folder belongs to the whole process. It is put back before the first assertion,
    // because a failed ASSERT returns at once and would leave later tests in a temporary folder
    // that is gone.
    fs::current_path(before);
    ASSERT_TRUE(r) << r.error();
    auto const absolute = fs::canonical(home_ / "work/m2").string();
    EXPECT_NE(
        unit_text().find("\nExecStart=/opt/norvo/bin/norvo run --config-dir " + absolute + "\n"),
        std::string::npos)
        << unit_text();
}

TEST_F(SetupCommand, AConfigFolderThatIsNotUtf8IsRefusedBeforeAnythingIsSaved) {
    // The byte ff cannot occur in UTF-8. The message shows it as the replacement character, whose
    // UTF-8 bytes are ef bf bd, so the error text itself stays valid.
    facts_.dirs.config = home_ / "cfg\xff";
    auto r = setup(SetupOptions{.server = "wss://box.test/ws/machine"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the config folder \"" + (home_ / "cfg").string() +
                             "\xef\xbf\xbd\" cannot be written into a systemd unit (it is not "
                             "UTF-8); name a config folder whose path is UTF-8 with --config-dir");
    // The folder does not exist either, so the path was checked before set-up created or saved
    // anything.
    EXPECT_FALSE(fs::exists(home_ / "cfg\xff"));
    EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(SetupCommand, ASignedOutMachineWithoutATerminalAsksToBeSignedIn) {
    auto r = setup(SetupOptions{});
    ASSERT_TRUE(r) << r.error();
    // Missing sign-in is a result with its own exit code, not an error: the expected holds a value
    // and the advice goes to the normal output.
    EXPECT_EQ(*r, needs_signin);
    EXPECT_EQ(out_.str(),
              "Sign this machine in: run `norvo setup` in a terminal, or open the NORVO app.\n");
    EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(SetupCommand, SigningInAtTheTerminalSavesTheServerAndPointsAtThePage) {
    entrance_.answer("/api/setup/email", 200, "{}");
    entrance_.answer(
        "/api/setup/code", 200,
        R"({"state":"added","server":"wss://ab12cd34.machines.norvo.example/ws/machine",)"
        R"("base_url":"https://ab12cd34.norvo.example//","contour_name":"Home",)"
        R"("email":"a@b.c"})");
    // The typed lines are used in turn: the address for the first request, then the code for the
    // second.
    auto r = setup(SetupOptions{.name = "desk"}, true, "a@b.c\n123\n");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, 0);
    auto const text = out_.str();
    EXPECT_TRUE(text.starts_with("  + Signed in   as a@b.c, to Home\n")) << text;
    // The base_url in the answer ends in two slashes; the printed page has one, and the connect
    // link below is joined without a double slash.
    EXPECT_NE(text.find("    Your machines    https://ab12cd34.norvo.example/\n"),
              std::string::npos);
    EXPECT_NE(
        text.find("    Connect an agent https://ab12cd34.norvo.example/m/all/agents/connect\n"),
        std::string::npos);
    EXPECT_NE(text.find("NORVO counts how many calls"), std::string::npos);
    EXPECT_EQ(config::load_with_metadata(config_)->config.server,
              "wss://ab12cd34.machines.norvo.example/ws/machine");
    // The name given as an option is sent to the entrance with the last request, the one that
    // carries the code.
    EXPECT_NE(entrance_.requests().back().body.find(R"("name":"desk")"), std::string::npos);
}

// An admitted refusal can still lead to a page when it names one. This answer has no base_url, so
// there is nothing to derive a server from, and set-up ends with an error and saves none.
TEST_F(SetupCommand, AnAdmittedRefusalWithoutAPageStopsTheSetup) {
    entrance_.answer("/api/setup/email", 200, "{}");
    entrance_.answer("/api/setup/code", 409, R"({"error":"admitted","message":"Before."})");
    auto r = setup(SetupOptions{}, true, "a@b.c\n1\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the entrance named no page");
    EXPECT_FALSE(config::load_with_metadata(config_)->config.server);
}

TEST_F(SetupCommand, AFailingSystemctlIsAWarningAndTheServiceIsNotRunning) {
    // The first systemctl call that changes anything fails. Set-up still ends with 0; the service
    // line names the failed command with its error text, and the ending says how to start by hand.
    runner_.fail_on = "daemon-reload";
    runner_.failure = "no user bus";
    auto r = setup(SetupOptions{.server = "wss://box.test/ws/machine"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0);
    EXPECT_NE(
        out_.str().find("  ! Service     not started (systemctl --user daemon-reload: no user "
                        "bus); start it by hand: norvo run\n"),
        std::string::npos)
        << out_.str();
    EXPECT_NE(out_.str().find("NORVO service is not running. Start it with norvo run."),
              std::string::npos);
}

TEST_F(SetupCommand, TheInstallCodeOfTheEnvironmentIsUsedOnlyWhenValidAndNew) {
    struct Case {
        std::optional<std::string> option, env, existing, expected;
    };

    // A valid code from the environment is taken; one with a capital letter is dropped, and so is
    // one of 25 letters, for its length. The option wins over the environment, and a code already
    // in machine.json is kept. A dropped code does not make the set-up fail.
    for (auto const& c : std::vector<Case>{{{}, "camp-1", {}, "camp-1"},
                                           {{}, "Camp", {}, {}},
                                           {{}, std::string(25, 'a'), {}, {}},
                                           {"opt", "camp-1", {}, "opt"},
                                           {{}, "camp-1", "old", "old"}}) {
        // Clears what the previous case saved; otherwise its code would count as the existing one
        // and be kept.
        fs::remove_all(config_);
        if (c.existing) {
            write_machine_json(R"({"install_code":")" + *c.existing + R"("})");
        }
        std::map<std::string, std::string, std::less<>> vars;
        if (c.env) {
            vars["NORVO_INSTALL_CODE"] = *c.env;
        }
        Terminal terminal{in_, out_, err_, false, false};
        auto r = setup_command(
            facts_, identity_,
            SetupOptions{.server = "wss://box.test/ws/machine", .install_code = c.option}, product_,
            config::FixedEnvironment(vars), runner_, terminal);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(config::load_with_metadata(config_)->config.install_code, c.expected);
    }
}

// A service counts as stale when status.json names a living process and another commit than the
// one given. The test's own pid stands for the living process.
TEST(StaleService, OnlyALiveServiceOfAnotherBuildCounts) {
    norvo_machine::testing::TempDir tmp;
    auto status = [&](std::string text) { tmp.write("status.json", text); };
    auto const pid = std::to_string(::getpid());
    status(R"({"pid":)" + pid + R"(,"commit":"other"})");
    EXPECT_TRUE(stale_service(tmp.path(), "mine"));
    status(R"({"pid":)" + pid + R"(,"commit":"mine"})");
    EXPECT_FALSE(stale_service(tmp.path(), "mine"));
    // This is the largest 32-bit unsigned number. Narrowed to a signed pid it becomes -1, which
    // kill takes as a whole group of processes, so it must not pass for a living service.
    status(R"({"pid":4294967295,"commit":"other"})");
    EXPECT_FALSE(stale_service(tmp.path(), "mine"));
    // Without a pid, or with text that is not JSON, nothing shows that a service is alive, so the
    // answer is no and not an error.
    status(R"({"commit":"other"})");
    EXPECT_FALSE(stale_service(tmp.path(), "mine"));
    status("not json");
    EXPECT_FALSE(stale_service(tmp.path(), "mine"));
}

}  // namespace
}  // namespace norvo_machine::enrol
