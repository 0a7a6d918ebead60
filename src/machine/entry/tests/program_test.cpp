// Runs the built program as a child, with a private HOME and config folder, and checks its exit
// status and what it writes where.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "help/tests/support/program_output.hpp"
#include "product/product.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::string terminal;  // what the child wrote to its terminal
};

std::string read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string const terms_version = std::to_string(norvo_product::PRODUCT->agreement.version);

class Program : public ::testing::Test {
protected:
    norvo_base::testing::TempDir dir;
    fs::path home = dir.path() / "home";
    fs::path config = dir.path() / "config";
    std::map<std::string, std::string> env{};

    void SetUp() override {
        fs::create_directories(home);
        env["HOME"] = home.string();
        env["XDG_CONFIG_HOME"] = (home / ".config").string();
        env["PATH"] = "/usr/bin:/bin";
    }

    // Runs the program with `args`. Standard input is /dev/null, or with `answer` a terminal
    // that is also standard error and that answers the first "[y/N] " question.
    Outcome run(std::vector<std::string> args, std::optional<std::string> answer = std::nullopt) {
        args.insert(args.begin(), NORVO_PROGRAM);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env_texts;
        for (auto const& [k, v] : env) {
            env_texts.push_back(k + "=" + v);
        }
        std::vector<char*> envp;
        for (auto& e : env_texts) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);

        auto const out_path = dir.path() / "stdout";
        auto const err_path = dir.path() / "stderr";
        int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int master = -1;
        int slave = -1;
        if (answer) {
            EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
            ::fcntl(master, F_SETFD, FD_CLOEXEC);
            ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        }
        pid_t const pid = ::fork();
        if (pid == 0) {
            int const child_in = answer ? slave : in_fd;
            int const child_err = answer ? slave : err_fd;
            ::dup2(child_in, 0);
            ::dup2(out_fd, 1);
            ::dup2(child_err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out_fd);
        ::close(err_fd);
        ::close(in_fd);
        Outcome o;
        if (answer) {
            ::close(slave);
            bool answered = false;
            char buffer[512];
            for (;;) {
                pollfd p{.fd = master, .events = POLLIN};
                // A bound on a hung child, so that a fault fails the test instead of hanging it.
                if (::poll(&p, 1, 60'000) <= 0) {
                    ADD_FAILURE() << "the child wrote nothing more to its terminal";
                    ::kill(pid, SIGKILL);
                    break;
                }
                auto const n = ::read(master, buffer, sizeof buffer);
                if (n <= 0) {
                    break;  // EIO once the child closed its side
                }
                o.terminal.append(buffer, static_cast<std::size_t>(n));
                if (!answered && o.terminal.find("[y/N] ") != std::string::npos) {
                    auto const line = *answer + "\n";
                    EXPECT_EQ(::write(master, line.data(), line.size()),
                              static_cast<ssize_t>(line.size()));
                    answered = true;
                }
            }
            ::close(master);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.out = read_text(out_path);
        o.err = read_text(err_path);
        return o;
    }

    std::vector<std::string> in_config(std::vector<std::string> args) {
        args.insert(args.begin(), {"--config-dir", config.string()});
        return args;
    }
};

std::vector<std::string> linux_update(std::vector<std::string> extra) {
    std::vector<std::string> words{"service",          "update-linux-single-file",
                                   "--unit",           "U",
                                   "--program",        "P",
                                   "--root",           "R",
                                   "--manifest",       "M",
                                   "--artifact",       "A",
                                   "--transaction-id", "T"};
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
}

// Help is laid out at the width of the terminal it is printed on, at COLUMNS when that is set,
// and at 80 columns through a pipe.
TEST(ProgramHelp, FollowsTheTerminalsWidthAndColumnsAndIsEightyThroughAPipe) {
    auto widest = [](std::string const& text) {
        std::size_t widest = 0;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            widest = std::max(widest, line.size());
        }
        return widest;
    };
    auto const narrow =
        norvo_help::testing::output_on_terminal(NORVO_PROGRAM, {"setup", "--help"}, 50);
    EXPECT_NE(narrow.find("Usage: norvo setup"), std::string::npos) << narrow;
    EXPECT_LE(widest(narrow), 50u) << narrow;
    EXPECT_GT(widest(narrow), 40u) << "the room is used";

    auto const told =
        norvo_help::testing::output_through_pipe(NORVO_PROGRAM, {"setup", "--help"}, "100");
    EXPECT_LE(widest(told), 100u) << told;
    EXPECT_GT(widest(told), 80u) << told;

    auto const piped =
        norvo_help::testing::output_through_pipe(NORVO_PROGRAM, {"setup", "--help"}, std::nullopt);
    EXPECT_LE(widest(piped), 80u) << piped;
    EXPECT_GT(widest(piped), 70u) << piped;
    EXPECT_NE(piped.find("Example:\n  # "), std::string::npos) << piped;
}

TEST_F(Program, UsageErrorsExitTwoWithTheMessageOnStandardError) {
    std::vector<std::vector<std::string>> const lines = {
        {"expose", "0x50"},
        {"pairs", "run"},
        {"update", "--check", "--now"},
        {"update", "--now", "--check"},
        {"run", "--version"},
        {"--config-dir", "", "pairs"},
        {"pairs", "--config-dir", "/a", "--config-dir", "/b"},
        {"run", "--keep-sessions", "--no-sessions"},
        {"run", "--no-sessions", "--keep-sessions"},
        {"run", "--isolated=true"},
        linux_update({"--wait-helper", "--launch-helper", "--helper-request", "h", "--updater-path",
                      "u", "--wait-timeout-seconds=-1"}),
    };
    for (auto const& line : lines) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(line, " ")));
        auto o = run(line);
        EXPECT_EQ(o.status, 2);
        EXPECT_TRUE(o.out.empty()) << o.out;
        EXPECT_TRUE(o.err.starts_with("norvo: ")) << o.err;
        EXPECT_NE(o.err.find("Usage: norvo"), std::string::npos) << o.err;
    }
}

TEST_F(Program, ConfigDirWorksOnBothSidesOfTheCommandWord) {
    env["NORVO_ACCEPT_AGREEMENT"] = terms_version;
    auto before = run({"--config-dir", config.string(), "pairs"});
    EXPECT_EQ(before.status, 0) << before.err;
    auto after = run({"pairs", "--config-dir", (dir.path() / "second").string()});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_TRUE(fs::exists(config / "agreement.json"));
    EXPECT_TRUE(fs::exists(dir.path() / "second" / "agreement.json"));
}

TEST_F(Program, LinesTheParserAcceptsReachTheirBodies) {
    env["NORVO_ACCEPT_AGREEMENT"] = terms_version;

    // The update bodies run: a stage folder without its release document, and the status.
    auto from = run(in_config({"update", "--from", "/s", "--again"}));
    EXPECT_EQ(from.status, 1);
    EXPECT_TRUE(from.err.starts_with("norvo: read /s/release.json: ")) << from.err;
    EXPECT_EQ(run(in_config({"update", "--status"})).status, 0);
    // The service body reads the request pairs before anything else.
    auto service = run(in_config({"service", "reconcile-systemd", "--component", "gui", "--unit",
                                  "u", "--unit-file", "f", "--program", "p", "--request=a=b"}));
    EXPECT_EQ(service.status, 1);
    EXPECT_EQ(service.err, "norvo: unsupported policy request key `a`\n");
}

TEST_F(Program, CapabilityCommandsRunOnTheConfigFolder) {
    env["NORVO_ACCEPT_AGREEMENT"] = terms_version;

    auto listed = run(in_config({"capability", "list", "--json"}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "{\n  \"capabilities\": [],\n  \"refused\": []\n}\n");

    auto approved = run(in_config({"capability", "approve", "nothing"}));
    EXPECT_EQ(approved.status, 1);
    EXPECT_EQ(approved.err, "norvo: no capability nothing is declared here\n");
}

TEST_F(Program, ExposeOpensAPortOnlyForAPersonWhoSaysYes) {
    env["NORVO_ACCEPT_AGREEMENT"] = terms_version;
    auto declined = run(in_config({"expose", "3000"}), "n");
    EXPECT_EQ(declined.status, 1);
    EXPECT_NE(declined.terminal.find("nothing opened"), std::string::npos) << declined.terminal;
    EXPECT_FALSE(fs::exists(config / "exposures.json"));
    EXPECT_FALSE(fs::exists(config / "ceiling.json"));

    auto unasked = run(in_config({"expose", "3000"}));
    EXPECT_EQ(unasked.status, 1);
    EXPECT_EQ(unasked.err, "norvo: opening a port needs a person at a terminal: run it in one\n");

    auto opened = run(in_config({"expose", "3000"}), "y");
    EXPECT_EQ(opened.status, 0) << opened.terminal;
    EXPECT_NE(opened.terminal.find("Open 127.0.0.1:3000 through the HTTP gate to agents whose "
                                   "token is granted http? [y/N] "),
              std::string::npos)
        << opened.terminal;
    EXPECT_TRUE(
        opened.out.starts_with("3000: 127.0.0.1:3000 is open through the gate; the "
                               "machine announces it within seconds\n"))
        << opened.out;
    EXPECT_EQ(read_text(config / "ceiling.json"),
              "{\n  \"http\": {\n    \"expose\": [\n      3000\n    ]\n  }\n}\n");
    EXPECT_EQ(read_text(config / "exposures.json"),
              "{\n  \"exposures\": [\n    {\n      \"name\": \"3000\",\n      \"port\": "
              "3000\n    }\n  ]\n}\n");

    auto listed = run(in_config({"expose", "--list"}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "3000  127.0.0.1:3000  announced\n");
    EXPECT_EQ(run(in_config({"expose", "--stop", "3000"})).status, 0);
    auto again = run(in_config({"expose", "--stop", "3000"}));
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "3000: not open here\n");
}

TEST_F(Program, ExposeRefusesABadPortOrNameBeforeAskingAndListsNothingInWords) {
    env["NORVO_ACCEPT_AGREEMENT"] = terms_version;
    auto zero = run(in_config({"expose", "0"}));
    EXPECT_EQ(zero.status, 2);
    EXPECT_NE(zero.err.find("0 is not in 1 to 65535"), std::string::npos) << zero.err;

    // The answer "y" would open it; the name is refused first, and nothing is asked.
    auto bad_name = run(in_config({"expose", "3000", "--name", "Web"}), "y");
    EXPECT_EQ(bad_name.status, 1);
    EXPECT_EQ(bad_name.terminal.find("[y/N]"), std::string::npos) << bad_name.terminal;
    EXPECT_NE(bad_name.terminal.find("\"Web\": a name is 1 to 20 of a-z and 0-9"),
              std::string::npos)
        << bad_name.terminal;

    auto listed = run(in_config({"expose", "--list"}));
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "nothing is exposed\n");
}

TEST_F(Program, IsolatedRunWithoutItsOwnFolderIsRefusedByTheEntry) {
    auto o = run({"run", "--isolated"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "norvo: --isolated requires an explicit --config-dir\n");
}

TEST_F(Program, HelpListsTheVisibleCommandsInOrderOnStandardOutput) {
    auto o = run({"--help"});
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(o.err.empty());
    std::size_t at = 0;
    for (auto word : {"key", "pair", "unpair", "pairs", "config", "expose", "service", "control",
                      "update", "setup", "signin", "signout", "uninstall", "run"}) {
        auto const found = o.out.find(std::string("\n  ") + word + " ", at);
        ASSERT_NE(found, std::string::npos) << word << " in\n" << o.out;
        at = found + 1;
    }
    EXPECT_EQ(o.out.find("capability"), std::string::npos);
    EXPECT_EQ(o.out.find("Hidden until"), std::string::npos);
}

TEST_F(Program, AGroupGivenNothingShowsItsHelpOnStandardError) {
    auto o = run({"config"});
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(o.out.empty());
    EXPECT_NE(o.err.find("migrate"), std::string::npos) << o.err;
}

TEST_F(Program, TransitiveNeedsAreNamedTogether) {
    auto o = run(linux_update({"--wait-timeout-seconds", "10"}));
    EXPECT_EQ(o.status, 2);
    for (auto name : {"--wait-helper", "--launch-helper", "--helper-request", "--updater-path"}) {
        EXPECT_NE(o.err.find(name), std::string::npos) << name << " in " << o.err;
    }
}

TEST_F(Program, AClosedPipeOnStandardOutputDoesNotKillTheProgram) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads
    pid_t const pid = ::fork();
    if (pid == 0) {
        // The program must ignore the signal itself: give it the default action, unblocked.
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        ::sigprocmask(SIG_UNBLOCK, &pipe_only, nullptr);
        ::dup2(fds[1], 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        char const* argv[] = {NORVO_PROGRAM, "--help", nullptr};
        char const* envp[] = {nullptr};
        ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Program, TheSandboxWordComesFirst) {
    // The helper reads its profile from the next argument, which "--help" is not.
    auto o = run({"__norvo_sandbox", "--help"});
    EXPECT_EQ(o.status, 125);
    EXPECT_TRUE(o.out.empty());
    EXPECT_TRUE(o.err.starts_with("norvo: sandbox: ")) << o.err;
    auto later = run({"--help", "__norvo_sandbox"});
    EXPECT_EQ(later.status, 0) << "only the first argument is the sandbox word";
}

TEST_F(Program, TheVariableWithBlanksAcceptsAndWritesTheRecord) {
    env["NORVO_ACCEPT_AGREEMENT"] = " " + terms_version + " ";
    auto o = run(in_config({"pairs"}));
    EXPECT_EQ(o.status, 0) << o.err;
    auto const record = config / "agreement.json";
    ASSERT_TRUE(fs::exists(record));
    EXPECT_NE(read_text(record).find("\"version\": " + terms_version), std::string::npos);

    struct stat st {};

    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Program, AWrongVersionFailsEvenWithACurrentRecord) {
    env["NORVO_ACCEPT_AGREEMENT"] = terms_version;
    ASSERT_EQ(run(in_config({"pairs"})).status, 0);
    env["NORVO_ACCEPT_AGREEMENT"] = "0" + terms_version;
    auto o = run(in_config({"pairs"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(
        o.err.starts_with(fmt::format("norvo: NORVO_ACCEPT_AGREEMENT=0{} does not name "
                                      "this program's terms, which are version {}",
                                      terms_version, terms_version)))
        << o.err;
}

TEST_F(Program, ABlankVariableIsRefused) {
    env["NORVO_ACCEPT_AGREEMENT"] = "   ";
    auto o = run(in_config({"pairs"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "norvo: NORVO_ACCEPT_AGREEMENT must not be empty\n");
}

TEST_F(Program, WithoutATerminalTheGateNamesTheVariable) {
    auto o = run(in_config({"pairs"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(
        o.err.find(fmt::format("with no terminal, set NORVO_ACCEPT_AGREEMENT={}", terms_version)),
        std::string::npos)
        << o.err;
    EXPECT_FALSE(fs::exists(config / "agreement.json"));
}

TEST_F(Program, APersonAtTheTerminalAcceptsOrDeclines) {
    auto yes = run(in_config({"pairs"}), "Y");
    EXPECT_EQ(yes.status, 0) << yes.terminal;
    EXPECT_NE(yes.terminal.find("I agree [y/N] "), std::string::npos) << yes.terminal;
    EXPECT_TRUE(fs::exists(config / "agreement.json"));

    config = dir.path() / "declined";
    auto no = run(in_config({"pairs"}), "n");
    EXPECT_EQ(no.status, 1);
    EXPECT_NE(no.terminal.find("norvo: the terms of use were not accepted"), std::string::npos)
        << no.terminal;
    EXPECT_FALSE(fs::exists(config / "agreement.json"));
}

TEST_F(Program, RunAndServiceAreNotGated) {
    auto o = run(in_config({"run"}));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err,
              "norvo: signed out, nothing to connect to. Sign in: norvo setup, or the NORVO app\n");
    EXPECT_FALSE(fs::exists(config / "agreement.json"));
}

TEST_F(Program, KeyExportOnLinuxFailsWithTheUnavailableKeychainAndWritesNothing) {
    env["NORVO_ACCEPT_AGREEMENT"] = terms_version;
    auto o = run(in_config({"key", "export", "--yes"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with("norvo: the keychain key store is unavailable")) << o.err;
    EXPECT_FALSE(fs::exists(config / "keys-in-files"));
}

TEST_F(Program, PairsOnAFileOthersMayChangeSaysWhyItListsNobodyAndFails) {
    env["NORVO_ACCEPT_AGREEMENT"] = terms_version;
    auto const file = config / "clients.allow";
    fs::create_directories(config);
    std::ofstream(file) << std::string(43, 'A') << " phone\n";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
    auto o = run(in_config({"pairs"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "norvo: " + file.string() +
                         " can be changed by another user, so it pairs nobody; make it yours and "
                         "run `chmod 600 " +
                         file.string() + "`\n");
}

TEST_F(Program, ControlToASocketThatHangsUpFailsToGreetIt) {
    env["NORVO_ACCEPT_AGREEMENT"] = terms_version;
    fs::create_directories(config);
    auto const socket_path = (config / "control.sock").string();
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // The peer takes the connection and closes it before any greeting.
    std::thread peer([listener] {
        int const conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
            ::close(conn);
        }
    });
    auto o = run(in_config({"control", "status.get"}));
    peer.join();
    ::close(listener);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with("norvo: cannot establish local control: ")) << o.err;
}

TEST_F(Program, AMachineJsonThatCannotBeReadSaysWhatIsWrongAndWhatMendsIt) {
    env["NORVO_ACCEPT_AGREEMENT"] = terms_version;
    fs::create_directories(config);
    auto const file = (config / "machine.json").string();
    auto const write = [&](std::string_view text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };

    write("{\"schema_version\":1,\"name\":\"\xff\xfe\"}");
    auto not_text = run(in_config({"config", "show"}));
    EXPECT_EQ(not_text.status, 1);
    EXPECT_EQ(not_text.err, "norvo: " + file + ": stream did not contain valid UTF-8\n");

    write(R"({"schema_version":1,"extra":1})");
    auto unknown = run(in_config({"config", "set", "name", "x"}));
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(unknown.err.ends_with("(edit or remove `extra` in " + file + ")\n")) << unknown.err;

    // A FIFO would hold the reader until a writer came.
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto fifo = run(in_config({"config", "show"}));
    EXPECT_EQ(fifo.status, 1);
    EXPECT_EQ(fifo.err, "norvo: " + file + ": is not a regular file\n");
}

TEST_F(Program, ConfigSetRefusesAServerTheServiceCouldNeverReach) {
    env["NORVO_ACCEPT_AGREEMENT"] = terms_version;
    auto o = run(in_config({"config", "set", "server", "wss://h:99999/ws/machine"}));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "norvo: bad server address: port 99999 is not in 1 to 65535\n");
    EXPECT_FALSE(fs::exists(config / "machine.json"));
}

TEST_F(Program, ControlWithoutAServiceExitsTwo) {
    env["NORVO_ACCEPT_AGREEMENT"] = terms_version;
    auto o = run(in_config({"control", "status.get"}));
    EXPECT_EQ(o.status, 2);
    EXPECT_TRUE(
        o.err.starts_with("norvo: not running: no answer on " + (config / "control.sock").string()))
        << o.err;
}

}  // namespace
