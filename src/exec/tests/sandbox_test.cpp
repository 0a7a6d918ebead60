/*
 * Checks the sandbox at three depths: the macOS profile as text, the command line built for a
 * profile, and real runs on Linux through the norvo program's own helper entry. The text and
 * command tests start no process and pass stub kernel versions where one matters, so they need no
 * Landlock. The real runs share a fixture that skips when the kernel lacks what the helper needs;
 * it turns a profile into a spawn spec, starts it and drains its output. Most of those runs hand a
 * shell script to the sandbox in which each step prints a word for its outcome, then compare the
 * whole output and look at the host's files afterwards.
 */
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/testing/temp_dir.hpp"
#include "exec/sandbox/command.hpp"
#include "exec/sandbox/macos_profile.hpp"
#include "exec/spawn.hpp"
#include "exec/tests/support/raw_exec.hpp"
#include "exec/tests/support/run_awaitable.hpp"

namespace norvo_exec::sandbox {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;

// The built norvo program: every run below goes through its own `__norvo_sandbox` entry.
std::string const norvo_program = NORVO_PROGRAM;
// A small program run inside the sandbox as the probe. The tests call it with connect,
// connect-unix, signal and tiocsti, and rely on the exact words it prints, such as "refused",
// "reached" and "reply:pong".
std::string const exec_helper = NORVO_EXEC_TEST_HELPER;

// A private folder outside /tmp, which the sandbox replaces with its own: what a test there
// expects refused is refused by the rules, not merely out of sight.
class FixtureDir {
public:
    // mkdtemp writes the chosen name over the six X's in place, so it needs a mutable buffer, and
    // path_ is taken from that buffer only after the call. It makes just the last folder:
    // NORVO_SANDBOX_FIXTURES has to exist already, otherwise the constructor throws.
    FixtureDir() {
        std::string pattern = std::string(NORVO_SANDBOX_FIXTURES) + "/sandbox-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }

    // The destructor deletes the tree, so a copy would remove the folder while the first object
    // still uses it.
    FixtureDir(FixtureDir const&) = delete;
    FixtureDir& operator=(FixtureDir const&) = delete;

    ~FixtureDir() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor, which would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }

    // Pass relative names: joining an absolute path would replace the fixture's folder instead of
    // extending it. Nothing is created here.
    fs::path operator/(fs::path const& name) const { return path_ / name; }

    // Makes the parent folders on the way, so "home/secret/key" needs no setup of its own. The
    // stream is a temporary that closes at the end of its statement, so the text is flushed before
    // the path is returned and a sandboxed process can read it at once.
    fs::path write(fs::path const& relative, std::string_view text) {
        auto file = path_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    fs::path path_;
};

// A file that cannot be opened gives an empty string, so comparing the result with non-empty text
// also checks that the file exists.
std::string slurp(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The rules every golden text below shares after its device rules. Network rules for localhost or
// an open network come after this block, while the rules for a replaced file come before it.
std::string const tail_rules =
    "(allow mach-lookup (global-name \"com.apple.bsd.dirhelper\") (global-name "
    "\"com.apple.system.opendirectoryd.membership\") (global-name \"com.apple.SecurityServer\") "
    "(global-name \"com.apple.securityd.xpc\") (global-name \"com.apple.trustd.agent\") "
    "(global-name \"com.apple.ocspd\") (global-name \"com.apple.system.notification_center\") "
    "(global-name \"com.apple.system.logger\"))\n"
    "(allow system-socket (require-all (socket-domain AF_SYSTEM) (socket-protocol 2)))\n"
    "(allow network* (local unix-socket) (remote unix-socket))\n";

// The base rules are taken from the code under test, so the golden texts pin what is added around
// them and not their content. Reads are open from the start here; a closed folder has to be denied
// by a later rule.
std::string const head = "(version 1)\n" + macos::base_rules() +
                         "\n; norvo_exec::sandbox\n(allow file-read* file-test-existence)\n";

// Kept apart from tail_rules because the rules for a replaced file are expected between the two.
std::string const devices = "(allow file-ioctl (regex #\"^/dev/fd/\"))\n";

// Compares whole texts because the order of rules carries meaning: where several rules match, the
// last one decides. A denied home therefore has to come before the rule that reopens a project
// inside it.
TEST(SandboxRender, WritesTheGoldenTextOfEachProfile) {
    struct Case {
        char const* name;
        Profile profile;
        std::string text;
    };

    // In the project case the home /Users/a is closed and /Users/a/code/proj is writable, so
    // metadata is opened for /Users/a and /Users/a/code, the folders from the closed one down to
    // the project's parent. In the replaced file case the dots of x.db are escaped in the regex,
    // which then accepts a sibling such as x.db.sb-1a-Xy but not xzdb.sb-1a-Xy.
    Case const cases[] = {
        {"an empty profile opens nothing more",
         {},
         head + "(allow file-write* (literal \"/dev/null\") (regex #\"^/dev/fd/\"))\n" + devices +
             tail_rules},
        {"a project under a closed home is readable, with the folders on the way",
         {.write = {"/Users/a/code/proj"}, .deny_read = {"/Users/a"}},
         head + "(deny file-read* (subpath \"/Users/a\"))\n" +
             "(allow file-read* file-test-existence (subpath \"/Users/a/code/proj\"))\n" +
             "(allow file-read-metadata (literal \"/Users/a\") (literal \"/Users/a/code\"))\n" +
             "(allow file-write* (subpath \"/Users/a/code/proj\") (literal \"/dev/null\") (regex "
             "#\"^/dev/fd/\"))\n" +
             devices + tail_rules},
        {"a closed folder alone adds only the deny rule",
         {.deny_read = {"/secret"}},
         head + "(deny file-read* (subpath \"/secret\"))\n" +
             "(allow file-write* (literal \"/dev/null\") (regex #\"^/dev/fd/\"))\n" + devices +
             tail_rules},
        {"a replaced file escapes its regex",
         {.replace_file = "/Users/a/x.db"},
         head + "(allow file-write* (literal \"/dev/null\") (regex #\"^/dev/fd/\"))\n" + devices +
             "(allow file-write* (literal \"/Users/a/x.db\") (regex "
             "#\"^/Users/a/x\\.db\\.sb-[0-9a-f]+-[A-Za-z0-9]+$\"))\n" +
             "(allow sysctl-read (sysctl-name \"security.mac.sandbox.sentinel\"))\n" + tail_rules},
        {"localhost names its port, even 0",
         {.network = Network::localhost(0)},
         head + "(allow file-write* (literal \"/dev/null\") (regex #\"^/dev/fd/\"))\n" + devices +
             tail_rules + "(allow network-outbound (remote ip \"localhost:0\"))\n"},
        {"an open network adds name resolution",
         {.network = Network::open()},
         head + "(allow file-write* (literal \"/dev/null\") (regex #\"^/dev/fd/\"))\n" + devices +
             tail_rules + "(allow network*)\n" +
             "(allow mach-lookup (global-name \"com.apple.SystemConfiguration.DNSConfiguration\") "
             "(global-name \"com.apple.SystemConfiguration.configd\") (global-name "
             "\"com.apple.networkd\"))\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = macos::render(c.profile);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_EQ(*text, c.text);
    }
    // The first 15 characters are the rule and its line feed. It is checked here because the
    // golden texts build on base_rules() and would follow it if it stopped denying by default.
    EXPECT_EQ(macos::base_rules().substr(0, 15), "(deny default)\n");
}

// A path ends up inside a quoted string of the profile, where a quote or a backslash could end or
// change that string. Rendering fails as a whole then, rather than leaving the path out.
TEST(SandboxRender, RefusesPathsTheTextCannotHold) {
    struct Case {
        char const* name;
        fs::path path;
        std::string message;
    };

    Case const cases[] = {
        {"a quote", "/a\"b",
         "bad sandbox profile: \"/a\\\"b\" has a character the profile cannot hold"},
        {"a backslash", "/a\\b",
         "bad sandbox profile: \"/a\\\\b\" has a character the profile cannot hold"},
        {"a line feed", "/a\nb",
         "bad sandbox profile: \"/a\\nb\" has a character the profile cannot hold"},
        {"a C1 control", "/a\xc2\x85",
         "bad sandbox profile: \"/a\\u{85}\" has a character the profile cannot hold"},
        {"bytes that are not UTF-8", "/a\xff", "bad sandbox profile: /a\xef\xbf\xbd is not UTF-8"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = macos::render({.write = {c.path}});
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message(), c.message);
    }
    // Each item brings its own leading space, so the result can be put straight after an
    // operation's name. An empty list gives an empty text, and a caller has to drop the rule then:
    // as "(allow network*)" shows, an operation without a filter covers everything.
    EXPECT_EQ(*macos::subpaths({"/a", "/b c"}), " (subpath \"/a\") (subpath \"/b c\")");
    EXPECT_EQ(*macos::subpaths({}), "");
    // Characters beyond ASCII are not refused as such: the two bytes of the accented letter pass
    // through unchanged, with only the quotes added.
    EXPECT_EQ(*macos::quoted("/caf\xc3\xa9"), "\"/caf\xc3\xa9\"");
}

TEST(SandboxCommand, RefusesARelativePathBeforeAnythingElse) {
    // The three profiles put the bad path into read, replace_file and write. In the last one a
    // good path stands before an empty one, which shows that the check goes past the first entry
    // and that an empty path counts as relative.
    for (auto profile : {Profile{.read = {"rel"}}, Profile{.replace_file = "x.db"},
                         Profile{.write = {"/ok", ""}}}) {
        // A Landlock version of 0 would by itself give the "unavailable" error. Getting BadProfile
        // instead proves that the paths are checked before the kernel is asked.
        auto spec = command(profile, "/bin/true", {}, {.landlock_abi = [] { return 0; }});
        ASSERT_FALSE(spec);
        EXPECT_EQ(spec.error().kind, SandboxErrorKind::BadProfile);
        EXPECT_TRUE(spec.error().message().ends_with("is not an absolute path"));
    }
}

TEST(SandboxCommand, MacosWrapsTheCommandInTheLauncher) {
    norvo_base::testing::TempDir tmp;
    auto missing = macos::command({}, "/bin/ls", {"-l"}, tmp / "sandbox-exec");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(),
              "sandbox_unavailable: " + (tmp / "sandbox-exec").native() + " is missing");
    auto launcher = tmp.script("sandbox-exec", "exit 0\n");
    auto spec = macos::command({}, "/bin/ls", {"-l"}, launcher);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->program, launcher.native());
    // The profile travels as one argument after -p, then the program and its arguments follow as
    // separate entries. No shell takes part, so nothing needs quoting.
    ASSERT_EQ(spec->args.size(), 4u);
    EXPECT_EQ(spec->args[0], "-p");
    EXPECT_EQ(spec->args[1], *macos::render({}));
    EXPECT_EQ(spec->args[2], "/bin/ls");
    EXPECT_EQ(spec->args[3], "-l");
}

TEST(ProfileCanonical, ResolvesLinksAndDropsRepeats) {
    norvo_base::testing::TempDir tmp;
    fs::create_directories(tmp / "real");
    fs::create_symlink(tmp / "real", tmp / "link");
    auto real = fs::canonical(tmp / "real");
    // The link and its target name the same folder, and the third path does not exist.
    Profile p{.write = {tmp / "link", tmp / "real", tmp / "missing"}, .replace_file = tmp / "link"};
    auto c = p.canonical();
    // Repeats are dropped after links are resolved: link and real both become the real folder, and
    // the first place is kept. A missing path stays in the list, since a profile may grant a
    // folder that the command is yet to make.
    EXPECT_EQ(c.write, (std::vector<fs::path>{real, tmp / "missing"}));
    EXPECT_EQ(c.replace_file, real);
    // The helper receives the profile as JSON on its command line, so a field lost on the way
    // there and back would change what the sandbox enforces.
    EXPECT_EQ(from_json(to_json(c)), c);
    Profile local{.network = Network::localhost(8080)};
    EXPECT_EQ(from_json(to_json(local)), local);
    // An empty hide list leaves no key in the JSON at all, and reading such JSON back still gives
    // an equal profile, as the line above shows.
    EXPECT_EQ(to_json(local).find("hide"), std::string::npos);
    Profile hiding{.hide = {tmp / "config"}};
    EXPECT_EQ(from_json(to_json(hiding)), hiding);
}

// GoogleTest builds a new fixture for each test, so the temporary folder and the event loop are
// not shared between tests. Both outlive the children and streams that a test body starts, because
// those are locals of the body.
class SandboxRun : public ::testing::Test {
protected:
    // A skip here also keeps the test body from running. Both conditions are asked of the running
    // kernel, so the same binary may skip in a container and run on the host.
    void SetUp() override {
        if (landlock_abi() < 1) {
            GTEST_SKIP() << "this kernel offers no Landlock";
        }
        // The helper's first step, tried in a throwaway child so that this process stays as
        // it is.
        pid_t probe = ::fork();
        // The child leaves through _exit so that it neither flushes the test program's buffered
        // output a second time nor runs its exit handlers.
        if (probe == 0) {
            ::_exit(::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
        }
        int status = 0;
        ::waitpid(probe, &status, 0);
        // A probe that ended by a signal counts as a refusal too, not only one that exited with 1.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            GTEST_SKIP() << "this kernel refuses new user, mount and network namespaces";
        }
    }

    norvo_base::testing::TempDir tmp;
    net::io_context io;

    // What a finished run left behind: both streams read to their end, and how the process ended.
    struct Ran {
        std::string out;
        std::string err;
        Exit exit;
    };

    // Runs the command through the helper as the service would, and collects what it printed.
    Ran run(Profile const& profile, std::string const& program, std::vector<std::string> args,
            Env extra = {}) {
        // Naming norvo_program makes the spec start the built program as the helper, instead of
        // the test binary.
        auto spec = command(profile, program, args, {.program = norvo_program});
        EXPECT_TRUE(spec) << spec.error().message();
        // The extra variables are added to the helper's own environment, after the command was
        // built. Whatever the helper withholds from the command it therefore has to remove itself,
        // which the test on socket variables depends on.
        spec->env.insert(spec->env.end(), extra.begin(), extra.end());
        return run_spec(std::move(*spec));
    }

    // Takes over the three standard streams whatever the spec said, starts it and returns once
    // both outputs have ended and the process has been waited for. Tests that need more than a
    // profile and variables can build their own spec and pass it in.
    Ran run_spec(SpawnSpec spec) {
        spec.stdout_mode = StdioMode::Piped;
        spec.stderr_mode = StdioMode::Piped;
        spec.stdin_mode = StdioMode::Null;
        auto started = spawn_tree(io.get_executor(), std::move(spec));
        EXPECT_TRUE(started);
        auto& child = started->first;
        auto out = child.take_stdout();
        auto err = child.take_stderr();
        // The coroutine reads its captures through the lambda object, which is a temporary. It
        // lives until the end of this full statement, and testing::run hands back the result
        // within it, so the references to out, err and child stay valid throughout.
        return testing::run(io, [&]() -> net::awaitable<Ran> {
            Ran r;
            char buf[4096];
            // Stdout is read to its end before stderr is touched; what the command writes to
            // stderr waits in its pipe until then. That suits the short messages of these scripts.
            for (auto* s : {&*out, &*err}) {
                auto& text = s == &*out ? r.out : r.err;
                for (;;) {
                    // as_tuple turns an error into a value instead of an exception, which is
                    // wanted because the end of the stream arrives as an error. The bytes are
                    // added before that check, so data that comes along with an error is kept.
                    auto [ec, n] = co_await s->async_read_some(net::buffer(buf),
                                                               net::as_tuple(net::use_awaitable));
                    text.append(buf, n);
                    if (ec) {
                        break;
                    }
                }
            }
            // Waiting comes last: a child blocked on a full pipe would not exit before somebody
            // reads it. A pipe also ends only when every process holding it has closed it, so a
            // leftover background process would delay this point.
            r.exit = *co_await child.wait();
            co_return r;
        }());
    }
};

TEST_F(SandboxRun, ClosesDeniedFoldersAndOpensOnlyTheWritableOnes) {
    // Shadows the fixture's tmp on purpose: that one lies under /tmp, which the sandbox replaces,
    // so a refused read there would prove nothing about the rules.
    FixtureDir tmp;
    auto home = tmp / "home";
    tmp.write("home/secret/key", "secret");
    tmp.write("home/docs/readme", "readable\n");
    tmp.write("home/proj/file", "project\n");
    tmp.write("outside/file", "outside");
    // The home is closed as a whole, with one folder inside it opened for reading and one for
    // writing. The folder "outside" is not named at all, so it is closed for writing only.
    Profile p{.write = {home / "proj"}, .deny_read = {home}, .read = {home / "docs"}};
    // The || and && after each step turn its success or failure into a word, so a step that goes
    // the wrong way changes the output even though the shell carries on. The last step succeeds,
    // which gives the script exit code 0.
    auto script = "cat " + (home / "secret/key").native() + " || echo no-secret; cat " +
                  (home / "docs/readme").native() + "; cat " + (home / "proj/file").native() +
                  "; echo made > " + (home / "proj/new").native() +
                  " && echo wrote-inside; echo x > " + (tmp / "outside/new").native() +
                  " || echo no-write-outside; echo d > /dev/null && echo null-ok";
    auto r = run(p, "/bin/sh", {"-c", script});
    EXPECT_EQ(r.exit, Exit{.code = 0}) << r.err;
    EXPECT_EQ(r.out, "no-secret\nreadable\nproject\nwrote-inside\nno-write-outside\nnull-ok\n");
    // Looking from the host shows that the write reached the real folder and not a private copy
    // that vanishes with the sandbox.
    EXPECT_TRUE(fs::exists(home / "proj/new"));
    EXPECT_FALSE(fs::exists(tmp / "outside/new"));
}

TEST_F(SandboxRun, ReachesOnlyTheProxyPortAndNoSessionBus) {
    // The address is zeroed, so it asks for port 0 and the kernel picks a free one; getsockname
    // then reads the choice back, and it is returned in host byte order. The socket is closed on
    // exec, so the sandboxed command cannot simply inherit it.
    auto listen_on = [](int& fd) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    };
    int proxy_fd, other_fd;
    auto proxy = listen_on(proxy_fd);
    auto other = listen_on(other_fd);
    // Answers exactly one connection, the one expected from the first connect in the script.
    std::thread server([&] {
        int c = ::accept(proxy_fd, nullptr, nullptr);
        char buf[16];
        ::read(c, buf, sizeof buf);
        ::write(c, "pong", 4);
        ::close(c);
    });
    // Stands for the folder where a session bus keeps its socket. A file named bus would show up
    // in the listing if the sandbox let the folder through.
    auto runtime = tmp / "runtime";
    tmp.write("runtime/bus", "a session bus would be here");
    Profile p{.network = Network::localhost(proxy)};
    // Both ports have a listener on the host, so the second "refused" is the sandbox's doing and
    // not that of an unused port. The listing has to add nothing to stdout, which is why "listed"
    // directly follows "refused" in the expected text.
    auto script = exec_helper + " connect " + std::to_string(proxy) + "; " + exec_helper +
                  " connect " + std::to_string(other) + "; ls -A " + runtime.native() +
                  "; echo listed";
    auto r = run(p, "/bin/sh", {"-c", script}, {{"XDG_RUNTIME_DIR", runtime.native()}});
    // The thread uses proxy_fd by reference, so the descriptor is closed only after the join.
    server.join();
    ::close(proxy_fd);
    ::close(other_fd);
    EXPECT_EQ(r.exit, Exit{.code = 0}) << r.err;
    EXPECT_EQ(r.out, "reply:pong\nrefused\nlisted\n");
}

TEST_F(SandboxRun, TheNetworkRelayEndsWithTheCommand) {
    // Nothing has to listen on this port: a localhost network alone makes the helper start its
    // relay, and /bin/true never connects.
    auto spec = command({.network = Network::localhost(47811)}, "/bin/true", {},
                        {.program = norvo_program});
    ASSERT_TRUE(spec);
    auto started = spawn_tree(io.get_executor(), std::move(*spec));
    ASSERT_TRUE(started);
    ASSERT_TRUE(started->second);
    // The group id is noted before the wait, because the group is what gets watched once the
    // command itself has been reaped.
    pid_t const group = started->second->pgid();
    EXPECT_EQ(*testing::run(io, started->first.wait()), Exit{.code = 0});
    // The relay was forked into the command's group; it goes once the command has gone.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Signal 0 is not delivered; it only asks whether the group still has a member. A relay that
    // has exited but is not yet reaped still counts, so the loop polls every 20 ms and leaves as
    // soon as the group is empty, with a minute as the upper bound.
    while (::kill(-group, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(::kill(-group, 0), 0) << "a process of the sandbox outlived its command";
    ::kill(-group, SIGKILL);
}

TEST_F(SandboxRun, OffLeavesOnlyLoopback) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // The empty profile has its network off. The host does listen on this port, and its backlog
    // would complete a connection without an accept, so "refused" shows that the sandbox's
    // loopback is not the host's.
    auto r = run({}, exec_helper, {"connect", std::to_string(ntohs(a.sin_port))});
    ::close(fd);
    EXPECT_EQ(r.out, "refused\n");
}

TEST_F(SandboxRun, AFailedStepRunsNothing) {
    auto marker = tmp / "ran";
    auto spec = SpawnSpec::make(norvo_program);
    // The arguments are put together by hand because command() would write valid JSON. The layout
    // is the helper's name, the profile, "--" and then the command.
    spec.args = {helper_name, "{not json", "--", "/bin/sh", "-c", "touch " + marker.native()};
    spec.stderr_mode = StdioMode::Piped;
    auto started = spawn_tree(io.get_executor(), std::move(spec));
    ASSERT_TRUE(started);
    auto& child = started->first;
    // Only stderr is piped, since the message is what this test needs. It is read to its end
    // before the wait, in the same order as in run_spec.
    auto err = child.take_stderr();
    auto text = testing::run(io, [&]() -> net::awaitable<std::string> {
        std::string t;
        char buf[512];
        for (;;) {
            auto [ec, n] =
                co_await err->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
            t.append(buf, n);
            if (ec) {
                co_return t;
            }
        }
    }());
    // 125 is the helper's own exit code for a failure before the command starts, and the next test
    // expects it for a missing command too. The marker's absence confirms that the shell after
    // "--" was not run.
    EXPECT_EQ(*testing::run(io, child.wait()), Exit{.code = 125});
    EXPECT_TRUE(text.starts_with("norvo: sandbox: the profile cannot be read: ")) << text;
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SandboxRun, TheProgramsHelperRunsTheCommandAndSaysWhatItIs) {
    // The empty profile is enough to run a system program, because reading is open unless a folder
    // is denied. The output comes through without additions from the helper.
    auto r = run({}, "/bin/echo", {"hi"});
    EXPECT_EQ(r.exit, Exit{.code = 0}) << r.err;
    EXPECT_EQ(r.out, "hi\n");
    // The profile only: no command to run is a usage error, and nothing runs.
    auto spec = SpawnSpec::make(norvo_program);
    spec.args = {helper_name, to_json({})};
    spec.stderr_mode = StdioMode::Null;
    auto started = spawn_tree(io.get_executor(), std::move(spec));
    ASSERT_TRUE(started);
    EXPECT_EQ(*testing::run(io, started->first.wait()), Exit{.code = 125});
}

TEST_F(SandboxRun, ALinkOnTheWayDownDoesNotReopenTheDeniedHome) {
    // A case with null pointers makes no link and serves as the baseline for the others.
    struct Case {
        char const* name;
        char const* link;    // made in the fixture's top folder
        char const* target;  // what it points at
    };

    // The links sit at different heights of the path: at the root, above the home, at the home's
    // parent and at the home itself. A denial tied to one spelling of the path would miss some of
    // them.
    Case const cases[] = {
        {"no link", nullptr, nullptr},
        {"home is a link to var/home", "home", "var/home"},
        {"a link to the root", "rootlink", "/"},
        {"a link to the folder holding the home", "up", "var"},
        {"a link to the home itself", "alias", "var/home/alice"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureDir top;
        auto alice = top / "var/home/alice";
        top.write("var/home/alice/secret", "TOPSECRET\n");
        top.write("var/home/bob/notes", "bob\n");
        fs::create_directories(top / "work");
        if (c.link != nullptr) {
            fs::create_symlink(c.target, top / c.link);
        }
        // The denied path is the real one without any link, so the sandbox is not told about the
        // other way in.
        Profile p{.write = {top / "work"}, .deny_read = {alice}};
        auto script = "cat " + (alice / "secret").native() + " 2>/dev/null || echo refused; cat " +
                      (top / "var/home/bob/notes").native();
        if (c.link != nullptr) {
            // Builds the path to the same home through the link. For "up", which points at "var",
            // the home relative to top/var is home/alice, giving top/up/home/alice. For "alias"
            // the relative part is ".", giving top/alias/. and still the same folder. For the root
            // link the whole absolute path, without its leading slash, is put after top/rootlink.
            auto through =
                fs::path(c.target).is_absolute()
                    ? (top / c.link / alice.relative_path())
                    : (top / c.link / fs::path(alice).lexically_relative(top / c.target));
            script += "; cat " + (through / "secret").native() + " 2>/dev/null || echo refused";
        }
        auto r = run(p, "/bin/sh", {"-c", script});
        EXPECT_EQ(r.exit, Exit{.code = 0}) << r.err;
        // Bob's notes stay readable, which shows that only the denied home is closed and not the
        // folder around it. With a link the secret is tried a second time, hence the extra
        // "refused".
        EXPECT_EQ(r.out, std::string("refused\nbob\n") + (c.link ? "refused\n" : ""));
    }
}

TEST_F(SandboxRun, SignalsAndAbstractSocketsStayInsideWhereTheKernelCanConfineThem) {
    // A process outside the sandbox that just sleeps, as the target of the first signal. It stays
    // until it is killed and reaped at the end.
    pid_t outside = ::fork();
    if (outside == 0) {
        ::pause();
        ::_exit(0);
    }
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "norvo-sandbox-test-" + std::to_string(::getpid());
    // An abstract socket has a zero byte first in sun_path and its name after it, without a file
    // on disk. The pid in the name keeps parallel runs of the tests apart.
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    // The length is part of an abstract name: passing the size of the whole structure would make
    // the trailing zeros belong to it. With pid 123 the name has 22 characters, so the length is 2
    // + 1 + 22 = 25.
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
    ::listen(listener, 4);
    // The last step signals the script's own shell, since $$ is its pid. It has to be reached, so
    // that a sandbox which blocks all signals would fail here too.
    auto script = exec_helper + " signal " + std::to_string(outside) + "; " + exec_helper +
                  " connect-unix @" + name + "; " + exec_helper + " signal $$";
    // Landlock can confine signals and abstract sockets from ABI 6 on. With that, both kinds of
    // network have to refuse both steps.
    bool const scoped = landlock_abi() >= 6;
    for (auto network : {Network::off(), Network::open()}) {
        SCOPED_TRACE(network == Network::off() ? "off" : "open");
        auto r = run({.network = network}, "/bin/sh", {"-c", script});
        EXPECT_EQ(r.exit, Exit{.code = 0}) << r.err;
        // Without scopes the signal's outcome is left open. With the network off the socket is
        // still out of reach, because abstract names belong to a network namespace; with it open
        // only the exit code is checked.
        if (scoped) {
            EXPECT_EQ(r.out, "refused\nrefused\nreached\n");
        } else if (network == Network::off()) {
            // Without scopes a closed network still has abstract sockets of its own.
            EXPECT_TRUE(r.out.ends_with("\nrefused\nreached\n")) << r.out;
        }
    }
    ::kill(outside, SIGKILL);
    ::waitpid(outside, nullptr, 0);
    ::close(listener);
    // unconfined() lists what a given Landlock version cannot confine, so the list shrinks as the
    // version grows: four entries at 4, one at 6, none at 9.
    EXPECT_EQ(unconfined(9), std::vector<std::string>{});
    EXPECT_EQ(unconfined(6).size(), 1u);
    EXPECT_EQ(unconfined(4).size(), 4u);
}

TEST_F(SandboxRun, TheCommandCannotTypeIntoTheTerminalItWasStartedFrom) {
    // A session whose controlling terminal is a new pseudo-terminal starts the helper in a group
    // of its own, as a service started in a terminal does; the command then types into it.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // ptsname returns a pointer to its own static buffer, so the name is copied at once.
    std::string slave = ::ptsname(master);
    auto spec = command({}, exec_helper, {"tiocsti", slave}, {.program = norvo_program});
    ASSERT_TRUE(spec);
    // The spec asks its spawner for a new session, but the execv below does not act on that flag.
    // The run therefore tests what the helper does about the terminal by itself.
    EXPECT_TRUE(spec->new_session);
    // Built before the fork, so that the children have nothing left to do but system calls.
    testing::RawArgv argv(spec->program, spec->args);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t session = ::fork();
    if (session == 0) {
        ::setsid();
        int tty = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
        // A second fork, because the session leader has to stay behind: it holds the terminal open
        // and looks at its input after the helper has ended.
        pid_t leader = ::fork();
        if (leader == 0) {
            ::setpgid(0, 0);
            ::dup2(out[1], 1);
            ::execv(argv.path(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(leader, &status, 0);
        // Whatever was typed waits in the terminal's input.
        ::fcntl(tty, F_SETFL, O_NONBLOCK);
        char byte;
        // One byte is enough to prove that something was typed, and the non-blocking read returns
        // at once when nothing was. The exit code then carries the result: 3 for typed input,
        // otherwise the helper's own code, or 4 if a signal ended it.
        bool typed = ::read(tty, &byte, 1) == 1;
        ::_exit(typed ? 3 : WIFEXITED(status) ? WEXITSTATUS(status) : 4);
    }
    ::close(out[1]);
    // This ends only when the last write end closes. The parent has closed its own before, and the
    // session process holds one until it exits, so the wait that follows is short.
    std::string said = testing::read_to_end(out[0]);
    ::close(out[0]);
    int status = 0;
    ::waitpid(session, &status, 0);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3 means the terminal received typed input";
    // No controlling terminal is left, and the terminal by its name is not in the sandbox's own
    // terminals: it cannot even be opened.
    EXPECT_EQ(said, "no-tty no-tty\n");
}

TEST_F(SandboxRun, SocketsInTmpAndTheDeniedHomeAreOutOfSightButGrantedFoldersStay) {
    // tmp is a TempDir under /tmp, where a bus started the dbus-launch way keeps its socket.
    auto bus = tmp / "bus";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, bus.c_str(), bus.native().size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listener, 4);
    // And an agent's socket in the denied home, which Landlock alone would let it connect to.
    FixtureDir top;
    // This folder is outside /tmp, so here the denied home has to hide the socket, not the
    // replacement of /tmp.
    auto agent = top / "home/.gnupg/S.agent";
    fs::create_directories(agent.parent_path());
    int home_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un h{};
    h.sun_family = AF_UNIX;
    // The copy leaves out the terminating zero, which the zeroed structure supplies. That needs
    // the path to be strictly shorter than the array.
    ASSERT_LT(agent.native().size(), sizeof h.sun_path);
    std::memcpy(h.sun_path, agent.c_str(), agent.native().size());
    ASSERT_EQ(::bind(home_listener, reinterpret_cast<sockaddr*>(&h), sizeof h), 0);
    ::listen(home_listener, 4);
    tmp.write("run/data", "run folder\n");
    tmp.write("other/file", "other\n");
    auto run_folder = tmp / "run";
    // The sandbox hides /tmp, where a build may stand: the helper runs from the granted folder.
    auto helper = (run_folder / "helper").native();
    fs::copy_file(exec_helper, helper);
    auto script = helper + " connect-unix " + bus.native() + "; " + helper + " connect-unix " +
                  agent.native() + "; cat " + (run_folder / "data").native() + "; echo made > " +
                  (run_folder / "new").native() + " && echo wrote; ls " + (tmp / "other").native() +
                  " 2>/dev/null || echo no-other; pwd";
    // The same script and the same expected output for every kind of network: hiding these sockets
    // must not depend on the network being closed.
    for (auto network : {Network::off(), Network::localhost(47811), Network::open()}) {
        SCOPED_TRACE(to_json({.network = network}));
        // Removes the file of the previous round, so that the check at the end of the loop sees
        // what this round wrote.
        fs::remove(run_folder / "new");
        auto spec =
            command({.write = {run_folder}, .deny_read = {top / "home"}, .network = network},
                    "/bin/sh", {"-c", script}, {.program = norvo_program});
        ASSERT_TRUE(spec);
        // The working folder lies under the /tmp that the sandbox replaces, and yet pwd has to
        // print its real path inside. run() takes no working folder, so the spec is built and
        // drained here.
        spec->cwd = run_folder;
        spec->stdout_mode = StdioMode::Piped;
        spec->stderr_mode = StdioMode::Piped;
        auto started = spawn_tree(io.get_executor(), std::move(*spec));
        ASSERT_TRUE(started);
        auto& child = started->first;
        auto o = child.take_stdout();
        auto e = child.take_stderr();
        auto [said, err] =
            testing::run(io, [&]() -> net::awaitable<std::pair<std::string, std::string>> {
                std::pair<std::string, std::string> got;
                char b[4096];
                for (auto* s : {&*o, &*e}) {
                    auto& text = s == &*o ? got.first : got.second;
                    for (;;) {
                        auto [ec, n] = co_await s->async_read_some(
                            net::buffer(b), net::as_tuple(net::use_awaitable));
                        text.append(b, n);
                        if (ec) {
                            break;
                        }
                    }
                }
                co_return got;
            }());
        EXPECT_EQ(*testing::run(io, child.wait()), Exit{.code = 0}) << err;
        // In order: the bus in /tmp, the agent in the denied home, the granted folder read and
        // written, its ungranted neighbour missing, and the working folder.
        EXPECT_EQ(said,
                  "refused\nrefused\nrun folder\nwrote\nno-other\n" + run_folder.native() + "\n");
        EXPECT_EQ(slurp(run_folder / "new"), "made\n");
    }
    ::close(listener);
    ::close(home_listener);
}

TEST_F(SandboxRun, AReplacedFileAndMissingWritePathsCanBeMadeAndNothingElseThere) {
    FixtureDir top;
    auto home = top / "alice";
    auto claude = home / ".claude";
    top.write("alice/.claude/settings.json", "{\"owner\":true}\n");
    top.write("alice/.claude/.cred", "old\n");
    top.write("alice/.claude/keys/key", "readable\n");
    top.write("alice/.claude/todos/t", "todo\n");
    top.write("alice/.bashrc", "rc\n");
    Profile p{.write = {claude / "projects", claude / ".lock", home / ".codex"},
              .deny_read = {home},
              .read = {claude / ".cred", claude / "keys"},
              .replace_file = claude / ".cred"};
    auto c = claude.native() + "/";
    // The temporary name .cred.sb-1a-Xy has the shape that the macOS regex accepts too. The lock
    // is made and removed once as a file and once as a folder. The script writes into .codex
    // without making it, so that folder has to be there when the command starts, whereas it makes
    // projects itself.
    auto script =
        // the atomic replace of the sign-in, read back after
        "echo new > " + c + ".cred.sb-1a-Xy && mv " + c + ".cred.sb-1a-Xy " + c + ".cred && cat " +
        c + ".cred; " +
        // the missing write paths: a folder used on first use, a lock made and removed
        "mkdir " + c + "projects && echo t > " + c + "projects/s && ls " + c + "projects; : > " +
        c + ".lock && rm " + c + ".lock && mkdir " + c + ".lock && rmdir " + c +
        ".lock && echo locked; echo x > " + home.native() + "/.codex/config && echo codex; " +
        "cat " + c + "keys/key; " +
        // nothing that was there before changes or opens
        "for f in settings.json keys/key; do echo x 2>/dev/null > " + c +
        "$f && echo wrote-$f; done; " + "rm -f " + c + "settings.json 2>/dev/null && echo rm; mv " +
        c + "todos " + c + "x 2>/dev/null && echo mv; mv " + c + "keys " + c +
        "y 2>/dev/null && echo mv-keys; cat " + c + "settings.json " + c +
        "todos/t 2>/dev/null; echo x 2>/dev/null > " + home.native() +
        "/.profile && echo home; echo end";
    auto r = run(p, "/bin/sh", {"-c", script});
    EXPECT_EQ(r.exit, Exit{.code = 0}) << r.err;
    // The loop over existing files, the rm, the moves and the write to .profile each print a word
    // only if they succeed, so a single wrongly allowed step shows up before "end". The cat of the
    // ungranted files must add nothing either.
    EXPECT_EQ(r.out, "new\ns\nlocked\ncodex\nreadable\nend\n");
    EXPECT_EQ(slurp(claude / ".cred"), "new\n");
    // The missing write paths come back as the run left them: the folder made, the lock gone.
    EXPECT_EQ(slurp(claude / "projects/s"), "t\n");
    EXPECT_FALSE(fs::exists(claude / ".lock"));
    // The output shows only what the command saw. These checks on the host catch a change that
    // went through without being printed.
    EXPECT_EQ(slurp(claude / "settings.json"), "{\"owner\":true}\n");
    EXPECT_EQ(slurp(claude / "todos/t"), "todo\n");
    EXPECT_EQ(slurp(claude / "keys/key"), "readable\n");
    EXPECT_FALSE(fs::exists(home / ".profile"));
    // The folder made for the missing write path is open to its owner alone. The mask limits the
    // comparison to the ordinary permission bits.
    EXPECT_EQ(fs::status(home / ".codex").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(SandboxRun, AMissingWritePathInAReadableFolderLeavesWhatIsThereReadableAndUnchanged) {
    FixtureDir top;
    auto proj = top / "proj";
    top.write("proj/main.c", "int main;\n");
    top.write("proj/src/a.c", "a\n");
    auto q = proj.native() + "/";
    // The missing folder is made by the command itself inside a project that is not writable.
    // Afterwards three changes beside it are tried: overwriting a file, deleting it, and making a
    // new one in a subfolder.
    auto script = "mkdir " + q + "build && echo o > " + q + "build/x && cat " + q + "main.c " + q +
                  "src/a.c; echo x 2>/dev/null > " + q + "main.c || echo kept; rm " + q +
                  "main.c 2>/dev/null || echo kept-rm; echo x 2>/dev/null > " + q +
                  "src/b.c || echo kept-src";
    // No folder is denied here, so the project is readable by default; the grant for build has to
    // leave that as it is.
    auto r = run({.write = {proj / "build"}}, "/bin/sh", {"-c", script});
    EXPECT_EQ(r.exit, Exit{.code = 0}) << r.err;
    EXPECT_EQ(r.out, "int main;\na\nkept\nkept-rm\nkept-src\n");
    EXPECT_EQ(slurp(proj / "build/x"), "o\n");
    EXPECT_EQ(slurp(proj / "main.c"), "int main;\n");
    EXPECT_FALSE(fs::exists(proj / "src/b.c"));
}

TEST_F(SandboxRun, AFolderHoldingALinkNeverHasNamesMadeInIt) {
    // A link cannot be pinned, so making names there could swap it for a file of the agent's.
    FixtureDir top;
    auto claude = top / "alice/.claude";
    top.write("alice/.claude/.cred", "old\n");
    top.write("alice/dotfiles/settings.json", "{\"owner\":true}\n");
    // The relative target is resolved from the link's own folder, so it leads to alice/dotfiles,
    // beside .claude.
    fs::create_symlink("../dotfiles/settings.json", claude / "settings.json");
    Profile p{
        .deny_read = {top / "alice"}, .read = {claude / ".cred"}, .replace_file = claude / ".cred"};
    auto c = claude.native() + "/";
    auto script = "echo in-place > " + c + ".cred && echo wrote; echo x 2>/dev/null > " + c +
                  ".cred.sb-1-a && echo made; rm " + c +
                  "settings.json 2>/dev/null && echo rm; echo end";
    auto r = run(p, "/bin/sh", {"-c", script});
    EXPECT_EQ(r.exit, Exit{.code = 0}) << r.err;
    // Writing into the existing file still works, so the grant is not lost, but the temporary
    // sibling cannot be made and the link cannot be removed. A program that replaces the file by a
    // rename gets no new name here.
    EXPECT_EQ(r.out, "wrote\nend\n");
    EXPECT_TRUE(fs::is_symlink(claude / "settings.json"));
    EXPECT_EQ(slurp(claude / ".cred"), "in-place\n");
}

TEST_F(SandboxRun, SeesOnlyItsOwnTerminalsAndSharedMemoryAndTheStandardDevices) {
    // A terminal of the owner's, open before the run, and a private file in the shared memory
    // folder, where a password store's editor keeps a decrypted entry.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    // Copied before the sandbox opens a terminal of its own; it is the name the script tries from
    // inside.
    std::string const owners = ::ptsname(master);
    auto const shm = fs::path("/dev/shm") / ("norvo-sandbox-test-" + std::to_string(::getpid()));
    fs::create_directories(shm);
    fs::permissions(shm, fs::perms::owner_all);
    std::ofstream(shm / "entry") << "hunter2\n";
    fs::permissions(shm / "entry", fs::perms::owner_read | fs::perms::owner_write);
    // The redirection stands in a subshell because ":" is a special builtin, and a failed
    // redirection on one may end the whole shell. The Python step opens a terminal pair inside the
    // sandbox and passes a line through it.
    auto script =
        "(: <" + owners + ") 2>/dev/null && echo owners-terminal || echo no-terminal; cat " +
        (shm / "entry").native() +
        " 2>/dev/null || echo no-entry; ls /dev; /usr/bin/python3 -c 'import os; m, s = "
        "os.openpty(); os.write(m, b\"typed\\n\"); print(os.ttyname(s), os.read(s, 16))'; "
        "echo own > /dev/shm/mine && cat /dev/shm/mine";
    auto r = run({}, "/bin/sh", {"-c", script});
    ::close(master);
    fs::remove_all(shm);
    EXPECT_EQ(r.exit, Exit{.code = 0}) << r.err;
    // Terminals it makes itself work, with their ioctls.
    EXPECT_EQ(
        r.out,
        "no-terminal\nno-entry\nfd\nfull\nmqueue\nnull\nptmx\npts\nrandom\nshm\nstderr\nstdin\n"
        "stdout\ntty\nurandom\nzero\n/dev/pts/0 b'typed\\n'\nown\n");
    // The file named mine was made and read inside, so its absence here shows that the sandbox's
    // shared memory folder is a separate one.
    EXPECT_FALSE(fs::exists("/dev/shm/mine"));
}

TEST_F(SandboxRun, ASocketByPathOutsideTheProfileIsUnreachableAndSocketVariablesAreLeftOut) {
    // A service listening in a plain folder, which no cover hides.
    FixtureDir top;
    fs::create_directories(top / "plain");
    fs::create_directories(top / "run");
    auto const path = top / "plain/service.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.native().size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.c_str(), path.native().size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listener, 4);
    auto const own = top / "run/own.sock";
    // The Python step binds a socket in the granted folder and connects to it, so that refusing
    // sockets by path does not cut the command off from its own. The grep looks for the variables
    // by name and falls through to the word when none is left.
    auto script = exec_helper + " connect-unix " + path.native() +
                  "; /usr/bin/python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); "
                  "s.bind(sys.argv[1]); s.listen(1); c = socket.socket(socket.AF_UNIX); "
                  "c.connect(sys.argv[1]); print(\"own-reached\")' " +
                  own.native() +
                  "; env | grep -E '^(DBUS_SESSION_BUS_ADDRESS|SSH_AUTH_SOCK|DISPLAY)=' || echo "
                  "no-socket-variables";
    // The folder with the service is neither granted nor denied: its files could be read, and only
    // connecting is in question. The three variables are set for the helper, which has to drop
    // them before the command starts.
    auto r = run({.write = {top / "run"}}, "/bin/sh", {"-c", script},
                 {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path.native()},
                  {"SSH_AUTH_SOCK", path.native()},
                  {"DISPLAY", ":0"}});
    ::close(listener);
    EXPECT_EQ(r.exit, Exit{.code = 0}) << r.err;
    // Landlock can refuse a connection by path only from ABI 9 on. Below that the test pins the
    // other outcome exactly, and asks that the list of unconfined things ends with this gap. The
    // variables are left out in both cases.
    if (landlock_abi() >= 9) {
        EXPECT_EQ(r.out, "refused\nown-reached\nno-socket-variables\n");
    } else {
        // Below ABI 9 only the hidden folders are out of reach, and the warning says so.
        EXPECT_EQ(r.out, "reached\nown-reached\nno-socket-variables\n");
        EXPECT_TRUE(unconfined(landlock_abi()).back().starts_with("Unix sockets by path"));
    }
}

TEST_F(SandboxRun, AMountOfAFolderInsideTheDeniedOneIsDeniedToo) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a bind mount needs root";
    }
    FixtureDir top;
    auto const home = top / "home";
    top.write("home/.ssh/id", "KEY-IN-SSH\n");
    top.write("public/notes", "public\n");
    fs::create_directories(top / "mnt/keys");
    fs::create_directories(top / "mnt/notes");
    // The key is tried through the mount and by its own path. The notes come through a mount as
    // well, but from a folder outside the home.
    auto script = "cat " + (top / "mnt/keys/id").native() + " 2>/dev/null || echo refused; cat " +
                  (home / ".ssh/id").native() + " 2>/dev/null || echo refused; cat " +
                  (top / "mnt/notes/notes").native();
    auto spec =
        command({.deny_read = {home}}, "/bin/sh", {"-c", script}, {.program = norvo_program});
    ASSERT_TRUE(spec);
    // In a mount namespace of its own, the folder with keys bound elsewhere as an fstab line or
    // a container's volume would, and a folder outside the home beside it.
    auto outer = SpawnSpec::make("/usr/bin/unshare");
    // The script's $0 is "sh", and $1 to $4 are the two pairs of source and target. After shift 4
    // only the sandbox's command is left in "$@", and exec puts it in the shell's place, so its
    // exit code comes through. Private propagation keeps the mounts from reaching the host.
    outer.args = {
        "-m",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "mount --bind \"$1\" \"$2\" && mount --bind \"$3\" \"$4\" && shift 4 && exec \"$@\"",
        "sh",
        (home / ".ssh").native(),
        (top / "mnt/keys").native(),
        (top / "public").native(),
        (top / "mnt/notes").native(),
        spec->program};
    outer.args.insert(outer.args.end(), spec->args.begin(), spec->args.end());
    // Set by hand, because only the program and arguments of the inner spec are carried over.
    outer.new_session = true;
    auto r = run_spec(std::move(outer));
    EXPECT_EQ(r.exit, Exit{.code = 0}) << r.err;
    // The last line shows that a mount is not refused for being one: it is closed only where its
    // source lies in the denied home.
    EXPECT_EQ(r.out, "refused\nrefused\npublic\n");
}

TEST_F(SandboxRun, NamesMadeInAKeptFolderOtherThanTheListedOnesStayInside) {
    FixtureDir top;
    auto const home = top / "alice";
    auto const agent = home / ".agent";
    top.write("alice/.agent/.cred", "old\n");
    top.write("alice/.agent/config", "owner's\n");
    // The folder .agent itself is not granted, only names in it. Making those names requires a
    // folder that accepts new entries, so the question is what becomes of entries that are not
    // listed.
    Profile p{.write = {agent / "sessions", agent / ".lock"},
              .deny_read = {home},
              .read = {agent / ".cred"},
              .replace_file = agent / ".cred"};
    auto a = agent.native() + "/";
    // Inside, making settings.json, hooks and x succeeds, and the command can read back what it
    // wrote. Moving x over .cred replaces the sign-in from a name of the command's own choice. The
    // existing config cannot be appended to.
    auto script = "mkdir " + a + "sessions && echo s > " + a + "sessions/one && echo i > " + a +
                  "settings.json && mkdir " + a + "hooks && echo h > " + a +
                  "hooks/h.sh && echo n > " + a + "x && mv " + a + "x " + a + ".cred && cat " + a +
                  "settings.json " + a + ".cred; echo x >> " + a +
                  "config 2>/dev/null || echo kept-config";
    auto r = run(p, "/bin/sh", {"-c", script});
    EXPECT_EQ(r.exit, Exit{.code = 0}) << r.err;
    EXPECT_EQ(r.out, "i\nn\nkept-config\n");
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(agent)) {
        names.push_back(e.path().filename());
    }
    // A directory iterator gives names in no set order, so they are sorted before the comparison.
    std::sort(names.begin(), names.end());
    // The exact list shows both sides: sessions and the new .cred arrived on the host, while
    // settings.json and hooks stayed behind. The .lock path was granted but not made, and it
    // leaves no empty entry.
    EXPECT_EQ(names, (std::vector<std::string>{".cred", "config", "sessions"}));
    EXPECT_EQ(slurp(agent / ".cred"), "n\n");
    EXPECT_EQ(slurp(agent / "config"), "owner's\n");
    EXPECT_EQ(slurp(agent / "sessions/one"), "s\n");
}

TEST(SandboxCommand, WithoutLandlockIsUnavailableAndNothingRuns) {
    // The stub reports version 0, so this runs on any kernel. The error comes instead of a spec,
    // so a caller is left with nothing it could start without the sandbox.
    auto spec =
        command({}, "/bin/true", {}, {.program = norvo_program, .landlock_abi = [] { return 0; }});
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().message(),
              "sandbox_unavailable: Landlock is not available on this kernel");
}

TEST(SandboxCommand, OnLinuxRunsTheHelperWithTheCanonicalProfile) {
    // The path is written with a detour and has to arrive as /tmp in the JSON, so the helper gets
    // the resolved form. The program is taken as given.
    auto spec = command({.write = {"/tmp/../tmp"}}, "/bin/ls", {"-a"},
                        {.program = "/opt/norvo", .landlock_abi = [] { return 3; }});
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->program, "/opt/norvo");
    EXPECT_EQ(spec->args, (std::vector<std::string>{helper_name, to_json({.write = {"/tmp"}}), "--",
                                                    "/bin/ls", "-a"}));
    // The spec leaves streams and lifetime at these values for the caller to change; run_spec, for
    // one, sets its own pipes.
    EXPECT_EQ(spec->stdout_mode, StdioMode::Inherit);
    EXPECT_FALSE(spec->kill_on_drop);
}

}  // namespace
}  // namespace norvo_exec::sandbox
