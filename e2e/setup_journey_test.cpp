// Set-up and its undoing as a person runs them: the built `norvo` as an unprivileged user with
// a home of its own, signing in at a terminal against the fake sign-in entrance (reached by
// the product's own address in a private network) and driving a fake `systemctl` that runs
// the unit it was given, beside a fake `loginctl` that says whether the user's manager lingers
// (it does, unless a test says otherwise).
#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e/support/alive.hpp"
#include "e2e/support/journey.hpp"
#include "e2e/support/private_world.hpp"
#include "machine/signin/tests/support/fake_entrance.hpp"

namespace {

namespace fs = std::filesystem;
using norvo_e2e::Finished;
using norvo_e2e::program;
using norvo_e2e::read_text;

constexpr char const* unit = "norvo-machine.service";
constexpr char const* added =
    R"({"state":"added","server":"wss://a.machines.norvo.example/ws/machine",)"
    R"("base_url":"https://a.norvo.example/","contour_name":"Home","email":"a@b.c"})";

// Every path under `root`, links not followed.
std::set<fs::path> tree(fs::path const& root) {
    std::set<fs::path> paths;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        paths.insert(it->path());
    }
    return paths;
}

// The paths `norvo uninstall` printed under "will remove:".
std::vector<fs::path> listed(std::string const& out) {
    std::vector<fs::path> paths;
    auto at = out.find("will remove:\n");
    if (at == std::string::npos) {
        return paths;
    }
    std::string_view rest(out);
    rest.remove_prefix(at + 13);
    while (rest.starts_with("  ")) {
        auto const end = rest.find('\n');
        std::string line(rest.substr(2, end - 2));
        rest.remove_prefix(end + 1);
        if (line.starts_with("the service ")) {
            line = line.substr(line.find('(') + 1);
            line.pop_back();
        } else if (line.ends_with(" (this program)")) {
            line.resize(line.size() - 15);
        } else if (line.starts_with("the keychain item ")) {
            continue;
        }
        paths.emplace_back(line);
    }
    return paths;
}

// `path` with the links of its folders resolved; the path itself may be gone.
fs::path resolved(fs::path const& path) {
    return fs::weakly_canonical(path.parent_path()) / path.filename();
}

bool under(fs::path const& path, fs::path const& folder) {
    auto const [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return f == folder.end();
}

struct Layout {
    std::string name;
    bool linked_home = false;                 // the home is reached through a symbolic link
    std::optional<std::string> config_dir{};  // given with --config-dir, from the home
};

void PrintTo(Layout const& layout, std::ostream* out) { *out << layout.name; }

class SetupJourney : public norvo_e2e::Journey, public ::testing::WithParamInterface<Layout> {
protected:
    void SetUp() override {
        if (!norvo_e2e::is_root()) {
            GTEST_SKIP() << "the journey needs root for its private network and its user";
        }
        if (auto why = norvo_e2e::no_private_mounts()) {
            GTEST_SKIP() << *why;
        }
        auto entered = norvo_e2e::enter_private_network({"app.norvo.example"});
        ASSERT_TRUE(entered) << entered.error();
        entrance_.emplace(norvo_machine::signin::testing::FakeEntrance::Place{
            .names = "DNS:app.norvo.example", .port = 443});
        fs::create_directories(bin_);
        fs::create_symlink(fs::path(NORVO_E2E_SUPPORT) / "fake_systemctl", bin_ / "systemctl");
        fs::create_symlink(fs::path(NORVO_E2E_SUPPORT) / "fake_loginctl", bin_ / "loginctl");
        std::ofstream(bin_ / "linger").flush();
        owner.give(bin_);
        ca_ = dir() / "ca.pem";
        std::ofstream(ca_) << entrance_->ca_pem();
        fs::permissions(ca_, fs::perms(0644));
        watch_file(bin_ / "systemctl.log", "systemctl.log");
        watch_file(bin_ / "out" / (std::string(unit) + ".log"), unit);

        fs::create_directories(real_home_ / ".local/bin");
        norvo_e2e::install_copy(program("norvo"), installed());
        owner.write("Documents/keep.txt", "mine");
        owner.write(".bashrc", "# mine");
        owner.write(".config/other/settings", "mine");
        fs::create_directories(dir() / "outside");
        std::ofstream(dir() / "outside/keep.txt") << "not the home";
        owner.give(real_home_);
        if (GetParam().linked_home) {
            fs::create_directory_symlink(real_home_, dir() / "linked-home");
        }
    }

    void TearDown() override {
        Journey::TearDown();
        // The units the fake started outlive the command that started them.
        if (fs::exists(bin_ / "pid")) {
            for (auto const& entry : fs::directory_iterator(bin_ / "pid")) {
                if (auto pid = std::atoi(read_text(entry.path()).c_str()); pid > 0) {
                    ::kill(pid, SIGKILL);
                }
            }
        }
    }

    fs::path dir() const { return owner.root(); }

    fs::path home() const { return GetParam().linked_home ? dir() / "linked-home" : real_home_; }

    fs::path installed() const { return real_home_ / ".local/bin/norvo"; }

    // The --config-dir argument: "{dir}" stands for the test's folder.
    std::optional<std::string> config_arg() const {
        auto given = GetParam().config_dir;
        if (given) {
            if (auto at = given->find("{dir}"); at != std::string::npos) {
                given->replace(at, 5, dir().string());
            }
        }
        return given;
    }

    fs::path config() const {
        auto const given = config_arg();
        return given ? home() / *given : home() / ".config/norvo";
    }

    // `norvo` as installed, with the home as HOME names it, the fake systemctl first on PATH and
    // the entrance's authority trusted; typed answers put it on a terminal.
    Finished norvo(std::vector<std::string> args, std::optional<std::string> typed = {}) {
        if (auto const given = config_arg()) {
            args.insert(args.begin(), {"--config-dir", *given});
        }
        auto env = owner.environment();
        env["HOME"] = home().string();
        env["XDG_CONFIG_HOME"] = (home() / ".config").string();
        env["XDG_DATA_HOME"] = (home() / ".local/share").string();
        env["XDG_STATE_HOME"] = (home() / ".local/state").string();
        env["XDG_CACHE_HOME"] = (home() / ".cache").string();
        env["PATH"] = bin_.string() + ":/usr/bin:/bin";
        env["SSL_CERT_FILE"] = ca_.string();
        norvo_e2e::Launch launch{.program = home() / ".local/bin/norvo",
                                 .args = std::move(args),
                                 .environment = std::move(env),
                                 .cwd = home(),
                                 .label = "norvo",
                                 .terminal = typed.has_value()};
        if (!typed) {
            return run_program(std::move(launch));
        }
        auto& process = start(std::move(launch));
        process.type(*typed);
        Finished finished;
        finished.status = process.wait_exit().value_or(-1);
        finished.out = process.out();
        finished.err = process.err();
        return finished;
    }

    std::vector<std::string> systemctl_calls() const {
        std::vector<std::string> lines;
        std::istringstream in(read_text(bin_ / "systemctl.log"));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    pid_t unit_pid() const { return std::atoi(read_text(bin_ / "pid" / unit).c_str()); }

    std::optional<norvo_machine::signin::testing::FakeEntrance> entrance_;
    fs::path bin_ = owner.root() / "bin";
    fs::path real_home_ = owner.home();
    fs::path ca_;
};

TEST_P(SetupJourney, SetUpSignsInAndStartsTheUnitSignOutStopsItUninstallRemovesWhatItLists) {
    entrance_->answer("/api/setup/email", 200, R"({"expires_in":600,"resend_in":30})");
    entrance_->answer("/api/setup/code", 200, added);
    entrance_->answer("/api/setup/leave", 200, R"({"left":true})");

    // Set-up: the sign-in at the terminal, the unit written, loaded, enabled and started.
    auto setup = norvo({"setup"}, "a@b.c\n123456\n");
    ASSERT_EQ(setup.status, 0);
    EXPECT_NE(setup.out.find("Signed in"), std::string::npos);
    auto requests = entrance_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/setup/email");
    EXPECT_EQ(requests[1].path, "/api/setup/code");
    for (auto const& r : requests) {
        EXPECT_TRUE(r.signature_ok) << r.path;
    }
    EXPECT_NE(
        read_text(config() / "machine.json").find("wss://a.machines.norvo.example/ws/machine"),
        std::string::npos)
        << read_text(config() / "machine.json");

    auto const unit_file = real_home_ / ".config/systemd/user" / unit;
    auto const text = read_text(unit_file);
    auto const exec_at = text.find("\nExecStart=");
    ASSERT_NE(exec_at, std::string::npos) << text;
    std::istringstream exec(text.substr(exec_at + 11, text.find('\n', exec_at + 1) - exec_at - 11));
    std::string exe, run, flag, folder;
    exec >> exe >> run >> flag >> folder;
    EXPECT_TRUE(fs::path(exe).is_absolute()) << text;
    EXPECT_TRUE(fs::path(folder).is_absolute()) << text;
    EXPECT_TRUE(fs::exists(exe) && fs::equivalent(exe, installed())) << text;
    EXPECT_EQ(run, "run") << text;
    EXPECT_EQ(flag, "--config-dir") << text;
    EXPECT_TRUE(fs::exists(folder) && fs::equivalent(folder, config())) << text;
    auto calls = systemctl_calls();
    for (auto const* want : {"--user daemon-reload", "--user enable norvo-machine.service",
                             "--user restart norvo-machine.service"}) {
        EXPECT_NE(std::find(calls.begin(), calls.end(), want), calls.end()) << want << "\n";
    }
    auto const service = unit_pid();
    ASSERT_TRUE(norvo_e2e::alive(service));
    EXPECT_TRUE(
        fs::equivalent(fs::read_symlink(fmt::format("/proc/{}/exe", service)), installed()));

    // Sign-out: the entrance lets the machine go, the server is forgotten, and the restarted
    // service finds no server and ends.
    auto signout = norvo({"signout"});
    ASSERT_EQ(signout.status, 0);
    EXPECT_NE(signout.out.find(R"("left":true)"), std::string::npos);
    requests = entrance_->requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[2].path, "/api/setup/leave");
    EXPECT_TRUE(requests[2].signature_ok);
    EXPECT_EQ(read_text(config() / "machine.json").find("\"server\""), std::string::npos)
        << read_text(config() / "machine.json");
    EXPECT_FALSE(norvo_e2e::alive(service));
    EXPECT_TRUE(norvo_e2e::wait_until([&] { return !norvo_e2e::alive(unit_pid()); }));

    // Uninstall: what it lists goes, and nothing else of the home or beside it.
    auto before = tree(real_home_);
    before.merge(tree(dir() / "outside"));
    before.insert(home());
    auto uninstall = norvo({"uninstall", "--yes"});
    ASSERT_EQ(uninstall.status, 0);
    auto const plan = listed(uninstall.out);
    ASSERT_FALSE(plan.empty());
    std::vector<fs::path> plan_resolved;
    for (auto p : plan) {
        // A path the plan names relatively is read from the folder the command ran in.
        p = p.is_relative() ? home() / p : p;
        EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p << " was listed and is still there";
        plan_resolved.push_back(resolved(p));
    }
    EXPECT_NE(std::find(plan_resolved.begin(), plan_resolved.end(), resolved(installed())),
              plan_resolved.end());
    for (auto const& p : before) {
        if (fs::exists(fs::symlink_status(p))) {
            continue;
        }
        auto const gone = resolved(p);
        bool const planned = std::any_of(plan_resolved.begin(), plan_resolved.end(),
                                         [&](auto const& l) { return under(gone, l); });
        EXPECT_TRUE(planned) << p << " went without being listed\n";
    }
    for (auto const* kept : {"home/Documents/keep.txt", "home/.bashrc",
                             "home/.config/other/settings", "outside/keep.txt"}) {
        EXPECT_TRUE(fs::exists(dir() / kept)) << kept;
    }
    calls = systemctl_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "--user disable --now norvo-machine.service"),
              calls.end());
}

INSTANTIATE_TEST_SUITE_P(Layouts, SetupJourney,
                         ::testing::Values(Layout{"PlainHome"}, Layout{"LinkedHome", true},
                                           Layout{"RelativeConfigFolder", false, "settings/norvo"},
                                           Layout{"LinkedHomeAndRelativeConfigFolder", true,
                                                  "settings/norvo"}),
                         [](auto const& info) { return info.param.name; });

class Refusals : public SetupJourney {};

// Three wrong letter codes end the set-up: no unit is written, systemd is never asked, and no
// server is saved.
TEST_P(Refusals, ASignInThatDoesNotFinishInstallsNothing) {
    entrance_->answer("/api/setup/email", 200, "{}");
    entrance_->answer("/api/setup/code", 401,
                      R"({"error":"wrong_code","message":"That code is not right."})");

    auto setup = norvo({"setup"}, "a@b.c\n1\n2\n3\n");

    EXPECT_EQ(setup.status, 1);
    EXPECT_NE(setup.out.find("sign-in did not finish: That code is not right."), std::string::npos);
    EXPECT_EQ(entrance_->requests().size(), 4u);
    EXPECT_FALSE(fs::exists(real_home_ / ".config/systemd/user" / unit));
    EXPECT_TRUE(systemctl_calls().empty());
    EXPECT_EQ(read_text(config() / "machine.json").find("\"server\""), std::string::npos);
}

// An entrance that refuses the sign-out changes nothing here: the server stays saved and the
// service keeps running, unrestarted.
TEST_P(Refusals, ARefusedSignOutChangesNothing) {
    entrance_->answer("/api/setup/email", 200, "{}");
    entrance_->answer("/api/setup/code", 200, added);
    entrance_->answer("/api/setup/leave", 503,
                      R"({"error":"unavailable","message":"Try again in a minute."})");
    auto setup = norvo({"setup"}, "a@b.c\n123456\n");
    ASSERT_EQ(setup.status, 0);
    auto const service = unit_pid();
    auto const calls = systemctl_calls();
    auto const saved = read_text(config() / "machine.json");

    auto signout = norvo({"signout"});

    EXPECT_EQ(signout.status, 1);
    EXPECT_NE(signout.out.find(R"("message":"Try again in a minute.")"), std::string::npos);
    EXPECT_EQ(read_text(config() / "machine.json"), saved);
    EXPECT_EQ(systemctl_calls(), calls);
    EXPECT_TRUE(norvo_e2e::alive(service));
}

// A sign-in service out of reach (here: nothing answers at its address) ends the set-up with
// what to do, and nothing is installed.
TEST_P(Refusals, AnUnreachableSignInServiceSaysWhatToDo) {
    entrance_.reset();

    auto setup = norvo({"setup"}, "a@b.c\n");

    EXPECT_EQ(setup.status, 1);
    auto const said = setup.out + setup.err;
    EXPECT_NE(said.find("norvo: sign-in did not finish: the entrance could not be reached: "
                        "https://app.norvo.example/api/setup/email: "),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("; check the network or proxy and run norvo setup again (for a "
                        "self-hosted server: norvo setup --server wss://<host>/ws/machine)"),
              std::string::npos)
        << said;
    EXPECT_FALSE(fs::exists(real_home_ / ".config/systemd/user" / unit));
    EXPECT_TRUE(systemctl_calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Entrance, Refusals, ::testing::Values(Layout{"PlainHome"}),
                         [](auto const& info) { return info.param.name; });

class UninstallRefusal : public SetupJourney {};

// A config folder that names the home, however it is spelled, is not removed whole: the
// command refuses and everything stays.
TEST_P(UninstallRefusal, AConfigFolderThatNamesTheHomeRemovesNothing) {
    fs::create_directory_symlink(real_home_, dir() / "home-link");
    fs::create_directory_symlink(dir(), dir() / "parent-link");
    // As after an earlier `norvo --config-dir ... key`: the home then holds the machine's keys.
    auto key = norvo({"key"});
    ASSERT_EQ(key.status, 0);
    auto const before = tree(real_home_);

    auto uninstall = norvo({"uninstall", "--yes"});

    EXPECT_NE(uninstall.status, 0);
    EXPECT_EQ(tree(real_home_), before);
    EXPECT_TRUE(fs::exists(real_home_ / "Documents/keep.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, UninstallRefusal,
    ::testing::Values(Layout{"ADot", false, "."},
                      Layout{"ALinkWithATrailingSlash", false, "{dir}/home-link/"},
                      Layout{"ALinkedParent", false, "{dir}/parent-link/home"},
                      Layout{"TheRealFolderOfALinkedHome", true, "{dir}/home"}),
    [](auto const& info) { return info.param.name; });

class Service : public SetupJourney {
protected:
    // What the running service says of its link, through its control socket.
    std::string status() { return norvo({"control", "status.get"}).out; }
};

// The service reads machine.json when it starts: a set-up that names another server restarts
// it, and it then links to that server.
TEST_P(Service, ANewServerReachesTheRunningServiceAndTheLineSaysSo) {
    std::string const one = "ws://127.0.0.1:41101/ws/machine";
    std::string const two = "ws://127.0.0.1:41102/ws/machine";
    auto first = norvo({"setup", "--server", one});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_TRUE(norvo_e2e::wait_until([&] { return status().find(one) != std::string::npos; }));

    auto second = norvo({"setup", "--server", two});

    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(
        second.out.find("Service     restarted on the new configuration (server " + two + "); "),
        std::string::npos)
        << second.out;
    EXPECT_EQ(systemctl_calls().back(), "--user restart norvo-machine.service");
    EXPECT_TRUE(norvo_e2e::wait_until([&] { return status().find(two) != std::string::npos; }))
        << status();
}

// Whatever stands at the unit's name, the set-up ends: a FIFO is replaced without being read,
// and a folder is named with what to do, the status still 0 as for any service not started.
TEST_P(Service, AFifoOrAFolderAtTheUnitsNameNeitherHangsNorBreaksTheSetUp) {
    owner.folder(".config/systemd/user");
    auto const unit_file = real_home_ / ".config/systemd/user" / unit;
    ASSERT_EQ(::mkfifo(unit_file.c_str(), 0600), 0);
    owner.give(unit_file);
    auto fifo = norvo({"setup", "--server", "wss://box.test/ws/machine"});
    EXPECT_EQ(fifo.status, 0) << fifo.out << fifo.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(unit_file)));
    EXPECT_NE(read_text(unit_file).find("\nExecStart="), std::string::npos);

    fs::remove(unit_file);
    owner.folder(".config/systemd/user/" + std::string(unit));
    auto folder = norvo({"setup", "--server", "wss://box.test/ws/machine"});
    EXPECT_EQ(folder.status, 0) << folder.out << folder.err;
    EXPECT_NE(folder.out.find("Service     not started (" + unit_file.string() +
                              ": a folder is where the unit file belongs; move it away and run "
                              "norvo setup again)"),
              std::string::npos)
        << folder.out << folder.err;
    EXPECT_TRUE(fs::is_directory(unit_file));
}

// A FIFO with no writer would hold a plain reader for good; each command refuses it at once
// and names it.
TEST_P(Service, AFifoInPlaceOfAFileACommandReadsIsNamedAndRefused) {
    struct Row {
        fs::path file;
        std::vector<std::string> args;
        std::string said;  // on standard error
    };

    auto const c = real_home_ / ".config/norvo";
    owner.folder(".config/norvo");
    std::vector<Row> const rows = {
        {c / "clients.allow",
         {"pairs"},
         (c / "clients.allow").string() + ": is not a regular file"},
        {c / "clients.allow",
         {"unpair", "qN3tVw7r1Yl0d2m6Xb8sKc4fPz9hUj5aEoGiWnRyTqM"},
         (c / "clients.allow").string() + ": is not a regular file"},
        {c / "agreement.json",
         {"key"},
         (c / "agreement.json").string() +
             " is not a regular file; remove it, and the terms of use are asked for again"},
        {c / "machine.json",
         {"config", "show"},
         (c / "machine.json").string() + ": is not a regular file"},
        {c / "exposures.json", {"expose", "--list"}, "exposures.json: is not a regular file"},
        {c / "ceiling.json",
         {"run", "--server", "ws://127.0.0.1:41101/ws/machine"},
         (c / "ceiling.json").string() + ": is not a regular file"},
        {real_home_ / "cap.json",
         {"capability", "add", (real_home_ / "cap.json").string()},
         (real_home_ / "cap.json").string() + ": is not a regular file"},
        {real_home_ / "stage/release.json",
         {"update", "--from", (real_home_ / "stage").string()},
         (real_home_ / "stage/release.json").string() + ": is not a regular file"},
    };
    fs::create_directories(real_home_ / "stage");
    owner.give(real_home_ / "stage");
    for (auto const& row : rows) {
        SCOPED_TRACE(row.file.string() + " for " + row.args.front());
        fs::remove(row.file);  // the terms record an earlier row's gate wrote
        ASSERT_EQ(::mkfifo(row.file.c_str(), 0600), 0);
        owner.give(row.file);
        auto ran = norvo(row.args);
        EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
        EXPECT_NE(ran.err.find(row.said), std::string::npos) << ran.err;
        fs::remove(row.file);
    }
}

// Root run by the person through sudo, on the person's folder, leaves every file it makes
// there the person's, so that their own runs go on.
TEST_P(Service, FilesMadeUnderSudoInThePersonsFolderStayThePersons) {
    if (!owner.dropped()) {
        GTEST_SKIP() << "the person is root here";
    }
    auto const folder = owner.folder(".config/norvo");
    auto env = owner.environment();
    env["SUDO_USER"] = env["USER"];
    env["HOME"] = "/root";
    env["PATH"] = bin_.string() + ":/usr/bin:/bin";
    auto as_root = run_program(norvo_e2e::Launch{
        .program = installed(),
        .args = {"--config-dir", folder.string(), "config", "set", "name", "probe"},
        .environment = std::move(env),
        .cwd = dir(),
        .label = "sudo norvo",
        .as_root = true});
    ASSERT_EQ(as_root.status, 0) << as_root.out << as_root.err;
    for (auto const* name : {"agreement.json", "machine.json", "machine.json.lock"}) {
        struct stat st {};

        ASSERT_EQ(::stat((folder / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, owner.uid()) << name;
    }

    auto mine = norvo({"config", "set", "name", "mine"});
    EXPECT_EQ(mine.status, 0) << mine.out << mine.err;
    EXPECT_NE(read_text(folder / "machine.json").find("\"mine\""), std::string::npos);
}

// A machine.json kept with the person's dotfiles and linked into the config folder stays
// linked: the change reaches the file the link names.
TEST_P(Service, ConfigSetOnALinkedMachineJsonChangesTheFileItNamesAndKeepsTheLink) {
    owner.write("dotfiles/machine.json", "{\"schema_version\": 1}\n");
    owner.folder(".config/norvo");
    auto const link = real_home_ / ".config/norvo/machine.json";
    fs::create_symlink(real_home_ / "dotfiles/machine.json", link);
    ASSERT_EQ(::lchown(link.c_str(), owner.uid(), owner.gid()), 0);

    auto set = norvo({"config", "set", "name", "desk"});

    EXPECT_EQ(set.status, 0) << set.out << set.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(read_text(real_home_ / "dotfiles/machine.json").find("\"desk\""), std::string::npos)
        << read_text(real_home_ / "dotfiles/machine.json");
}

// A machine.json the person cannot read says so once and names the command that mends it.
TEST_P(Service, AMachineJsonThePersonCannotReadNamesWhatMendsIt) {
    if (!owner.dropped()) {
        GTEST_SKIP() << "root reads any file";
    }
    auto const file = owner.write(".config/norvo/machine.json", "{}\n", fs::perms::none);

    auto show = norvo({"config", "show"});

    EXPECT_EQ(show.status, 1);
    EXPECT_EQ(show.err, "norvo: " + file.string() +
                            ": Permission denied (os error 13); make it yours and run `chmod 600 " +
                            file.string() + "`\n");
}

// Without lingering the service starts at login, not with the computer: setup says so, prints
// the one command that keeps the machine online (and never runs sudo itself), and writes the
// autostart entry by which the desktop session starts the real app beside norvo; uninstall
// lists the entry and removes it.
TEST_P(Service, SetUpSaysHowToStayOnlineAndStartsTheAppWithTheSessionUninstallRemovesIt) {
    fs::remove(bin_ / "linger");
    auto const sudo = bin_ / "sudo";
    std::ofstream(sudo) << "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/sudo.log\"\n";
    fs::permissions(sudo, fs::perms(0755));
    norvo_e2e::install_copy(program("norvo-app"), real_home_ / ".local/bin/norvo-app");
    auto const entry = real_home_ / ".config/autostart/norvo-app.desktop";
    struct passwd const* who = ::getpwuid(owner.uid());
    ASSERT_NE(who, nullptr);

    auto setup = norvo({"setup", "--server", "ws://127.0.0.1:41101/ws/machine"});

    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    EXPECT_NE(setup.out.find("Service     starts when you log in (norvo-machine.service)\n"),
              std::string::npos)
        << setup.out;
    EXPECT_EQ(setup.out.find("starts with the computer"), std::string::npos) << setup.out;
    EXPECT_NE(setup.out.find(std::string("  ! Logged out  the machine goes offline; to keep it "
                                         "online after logout and reboot: sudo loginctl "
                                         "enable-linger ") +
                             who->pw_name + "\n"),
              std::string::npos)
        << setup.out;
    EXPECT_EQ(read_text(bin_ / "loginctl.log"),
              "show-user " + std::to_string(owner.uid()) + " -p Linger\n");
    EXPECT_FALSE(fs::exists(bin_ / "sudo.log")) << read_text(bin_ / "sudo.log");
    EXPECT_NE(setup.out.find("App         starts with your desktop session (" + entry.string() +
                             "); start it now with norvo-app\n"),
              std::string::npos)
        << setup.out;
    auto const text = read_text(entry);
    EXPECT_NE(text.find("\nExec=" + fs::canonical(real_home_ / ".local/bin/norvo-app").string() +
                        " --background --config-dir " + fs::canonical(config()).string() + "\n"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;

    // A lingering manager makes the same set-up start with the computer, with no hint.
    std::ofstream(bin_ / "linger").flush();
    auto again = norvo({"setup"});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("Service     in place; starts with the computer\n"), std::string::npos)
        << again.out;
    EXPECT_EQ(again.out.find("Logged out"), std::string::npos) << again.out;

    auto uninstall = norvo({"uninstall", "--yes"});
    ASSERT_EQ(uninstall.status, 0) << uninstall.out << uninstall.err;
    auto const plan = listed(uninstall.out);
    EXPECT_NE(std::find(plan.begin(), plan.end(), entry), plan.end()) << uninstall.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    EXPECT_FALSE(fs::exists(bin_ / "sudo.log"));
}

// A machine of a self-hosted server leaves it without the hosted sign-in service, which is
// never asked; the update report points at the journal, and a check with no release server in
// reach says what to do.
TEST_P(Service, ASelfHostedMachineSignsOutHereAndUpdatesSayWhereToLook) {
    auto setup = norvo({"setup", "--server", "ws://127.0.0.1:41101/ws/machine"});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    auto const service = unit_pid();
    ASSERT_TRUE(norvo_e2e::alive(service));

    auto signout = norvo({"signout"});

    EXPECT_EQ(signout.status, 0) << signout.out << signout.err;
    EXPECT_EQ(signout.out, "{\"left\":false,\"state\":\"signed_out\"}\n");
    EXPECT_NE(signout.err.find("norvo signout: this machine no longer links to the self-hosted "
                               "server ws://127.0.0.1:41101/ws/machine; the sign-in service was "
                               "not asked."),
              std::string::npos)
        << signout.err;
    EXPECT_TRUE(entrance_->requests().empty());
    EXPECT_EQ(read_text(config() / "machine.json").find("\"server\""), std::string::npos)
        << read_text(config() / "machine.json");
    EXPECT_EQ(systemctl_calls().back(), "--user restart norvo-machine.service");
    EXPECT_TRUE(norvo_e2e::wait_until([&] { return !norvo_e2e::alive(unit_pid()); }));

    auto status = norvo({"update", "--status"});
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_NE(
        status.out.find("\nlog            journalctl --user -u norvo-machine | grep update\n"),
        std::string::npos)
        << status.out;
    EXPECT_EQ(status.out.find(".local/state"), std::string::npos) << status.out;

    // The private network resolves no release server.
    auto check = norvo({"update", "--check"});
    EXPECT_EQ(check.status, 1) << check.out << check.err;
    EXPECT_TRUE(check.err.starts_with("norvo: could not check for updates (https://")) << check.err;
    EXPECT_TRUE(
        check.err.ends_with("); check the network or proxy and run norvo update --check "
                            "again\n"))
        << check.err;
}

// A second `norvo run` for the folder the service holds says one line and nothing else.
TEST_P(Service, ASecondRunSaysOnlyThatTheMachineRunsAlready) {
    auto setup = norvo({"setup", "--server", "ws://127.0.0.1:41101/ws/machine"});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    ASSERT_TRUE(norvo_e2e::wait_until([&] {
        return norvo({"control", "status.get"}).status == 0;
    }));

    auto second = norvo({"run"});

    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "norvo: machine already running\n");
    EXPECT_EQ(second.out, "");
    EXPECT_TRUE(norvo_e2e::alive(unit_pid()));
}

INSTANTIATE_TEST_SUITE_P(Service, Service, ::testing::Values(Layout{"PlainHome"}),
                         [](auto const& info) { return info.param.name; });

}  // namespace
