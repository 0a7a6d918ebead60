/*
 * Checks what the capability commands print, ask and leave on disk. Most tests call the command
 * in-process through `run`, with a canned answer in place of a person, and the tests of declined
 * or refused adds compare snapshots of the config folder taken before and after. The Terminal
 * tests start a helper program as a child process instead, under a pseudo-terminal or with its
 * input taken from a file, because there the command has to ask for itself. Each test builds its
 * own CapabilityFolder, so no state passes between tests.
 */
#include "machine/capabilities/cli.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/assert.hpp"
#include "support/capability_folder.hpp"

namespace norvo_machine::capabilities::cli {
namespace {

using testing::CapabilityFolder;
using testing::test_key;

// Every file below the folder, relative, with its bytes.
std::map<std::string, std::string> tree(std::filesystem::path const& dir) {
    // The map sorts by path, so two snapshots compare equal whatever order the directory iterator
    // happens to use.
    std::map<std::string, std::string> out;
    for (auto const& e : std::filesystem::recursive_directory_iterator(dir)) {
        std::string bytes;
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            bytes = s.str();
        }
        // Folders get an entry with empty bytes, so a leftover empty folder also makes two
        // snapshots differ. File modes are not compared.
        out[e.path().lexically_relative(dir).string()] = bytes;
    }
    return out;
}

// The closure keeps the pointer, not the string, so `seen` has to outlive every use of the
// returned Ask.
Ask answer(bool yes, std::string* seen = nullptr) {
    return [=](std::string const& text) -> std::expected<bool, std::string> {
        if (seen != nullptr) {
            *seen = text;
        }
        return yes;
    };
}

// Gives back all that the command printed, or only its error: text printed before a failure is
// dropped. The default answer is no, so a test that wants an approval has to pass `answer(true)`.
std::expected<std::string, std::string> run(CapabilityFolder& f, CapabilityCommand const& cmd,
                                            Ask const& ask = answer(false)) {
    std::ostringstream out;
    auto caps_home = f.home;
    auto r = command(f.config, test_key(), cmd, out, ask);
    if (!r) {
        return std::unexpected(r.error());
    }
    return out.str();
}

TEST(List, EmptyFolderSaysHowToAdd) {
    CapabilityFolder f;
    EXPECT_EQ(*run(f, List{}), "no capabilities: add one with `norvo capability add <file>`\n");
    auto json = boost::json::parse(*run(f, List{.json = true}));
    EXPECT_EQ(boost::json::serialize(json), R"({"capabilities":[],"refused":[]})");
}

TEST(List, RowsThenRefusals) {
    CapabilityFolder f;
    f.declare("a", "one");
    // `ls` is the name of a built-in tool, so b.json becomes a refusal line after the row for
    // a.json; it does not make the whole listing fail.
    f.dir.write("config/capabilities/b.json",
                testing::manifest("b", testing::tool("ls", R"(["/x"])")));
    EXPECT_EQ(*run(f, List{}),
              "one  changed  read  a.json  (not approved yet)\n"
              "refused b.json ls: \"ls\" is a built-in tool's name\n");
}

TEST(Add, NoTakesEverythingBack) {
    CapabilityFolder f;
    f.dir.write("src/w/run", "script");
    // A nested file makes the source folder two levels deep, so a subfolder left behind would show
    // in the comparison below.
    f.dir.write("src/w/lib/util", "u");
    f.dir.write("src/w.json", testing::manifest("w", testing::tool("weather", R"(["run"])")));
    auto before = tree(f.config);
    std::string shown_text;
    EXPECT_EQ(*run(f, Add{f.dir / "src/w.json"}, answer(false, &shown_text)), "not added\n");
    EXPECT_EQ(tree(f.config), before);
    // The question shows the script at its place in the config folder, not at `src/w/run` where
    // the test wrote it.
    auto const real = (f.config / "capabilities/w/run").string();
    EXPECT_TRUE(shown_text.starts_with(
        "weather (w.json, risk read)\n  says weather\n  runs: " + real + "\n"))
        << shown_text;
    EXPECT_NE(shown_text.find("  pins " + real + " sha256 "), std::string::npos);
}

TEST(Add, YesPlacesAndApproves) {
    CapabilityFolder f;
    f.dir.write("src/w/run", "script");
    f.dir.write("src/w.json", testing::manifest("w", testing::tool("weather", R"(["run"])")));
    EXPECT_EQ(*run(f, Add{f.dir / "src/w.json"}, answer(true)), "added and approved: weather\n");
    EXPECT_EQ(*run(f, List{}), "weather  ready  read  w.json\n");
    // Adding the same file again is an error even though the answer is yes: an existing folder is
    // never merged into or replaced.
    auto again = run(f, Add{f.dir / "src/w.json"}, answer(true));
    // ASSERT rather than EXPECT, since calling `error()` on a result that holds a value is
    // undefined.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              "capabilities/w is already here: edit it there and run `norvo capability approve`");
}

TEST(Add, RefusedFilesAndLinksLeaveNoTrace) {
    CapabilityFolder f;
    f.dir.write("src/bad.json", testing::manifest("bad", testing::tool("ls", R"(["/x"])")));
    f.dir.write("src/lnk/run", "x");
    // The link lies beside the script and argv does not name it, yet it still gets the add
    // refused.
    std::filesystem::create_symlink("/etc/hostname", f.dir / "src/lnk/other");
    f.dir.write("src/lnk.json", testing::manifest("lnk", testing::tool("linked", R"(["run"])")));
    // An array that is never closed does not parse, so this add fails before there is any manifest
    // to look at.
    f.dir.write("src/text.json", "[1");
    auto before = tree(f.config);
    auto r = run(f, Add{f.dir / "src/bad.json"}, answer(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "not added: ls: \"ls\" is a built-in tool's name");
    r = run(f, Add{f.dir / "src/lnk.json"}, answer(true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (f.dir / "src/lnk/other").string() +
                             ": is a link: copy what it points at into the folder instead");
    r = run(f, Add{f.dir / "src/text.json"}, answer(true));
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().starts_with((f.dir / "src/text.json").string() + " is not a capability file: "));
    // One comparison covers all three refusals, as none of them may change the config folder.
    EXPECT_EQ(tree(f.config), before);
}

TEST(Revoke, WithoutAnApprovalSaysSo) {
    CapabilityFolder f;
    f.declare("a", "one");
    // Revoking something that was never approved is a success with its own message, not an error.
    EXPECT_EQ(*run(f, Revoke{"one"}), "had no approval\n");
    EXPECT_EQ(*run(f, Approve{"one"}, answer(true)), "approved\n");
    EXPECT_EQ(*run(f, Revoke{"one"}), "revoked\n");
}

// Runs the command helper under a real terminal, typing `input` once the question is asked.
struct PtyRun {
    // Everything read from the terminal. forkpty joins the child's input, output and error to it,
    // so error text lands here too.
    std::string output;
    // The raw status from waitpid, to be read with WIFEXITED and WEXITSTATUS.
    int status = -1;
};

// Forks a child on a new pseudo-terminal, collects its output from the master side until it ends,
// and types the answer when the question shows up. `args` is taken by value because execve wants
// mutable char pointers.
PtyRun under_pty(CapabilityFolder& f, std::vector<std::string> args, std::string const& input) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    NORVO_ASSERT(pid >= 0);
    if (pid == 0) {
        std::vector<char*> argv;
        std::string helper = NORVO_CAPABILITY_CLI_HELPER;
        argv.push_back(helper.data());
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // HOME is the child's whole environment, so nothing from the environment of the test run
        // can influence it.
        std::string home = "HOME=" + f.home.string();
        char* env[] = {home.data(), nullptr};
        ::execve(helper.c_str(), argv.data(), env);
        ::_exit(127);
    }
    PtyRun run;
    bool typed = false;
    char buf[4096];
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Ten seconds of silence ends the loop. Closing the master afterwards hangs up the child's
        // terminal.
        if (::poll(&p, 1, 10000) <= 0) {
            break;
        }
        auto n = ::read(master, buf, sizeof buf);
        // On Linux, reading the master fails with EIO once the child's side is closed, so an error
        // is a normal end here, as zero is.
        if (n <= 0) {
            break;
        }
        run.output.append(buf, static_cast<std::size_t>(n));
        // The search goes over all output so far because the question may arrive split across two
        // reads. The text stays in `output`, so `typed` is what keeps the answer from being sent
        // again.
        if (!typed && run.output.find("Approve? [y/N] ") != std::string::npos) {
            (void)!::write(master, input.data(), input.size());
            typed = true;
        }
    }
    ::close(master);
    ::waitpid(pid, &run.status, 0);
    return run;
}

TEST(Terminal, YesUnderAPtyApproves) {
    CapabilityFolder f;
    f.declare("a", "one");
    // The spaces and capitals are deliberate input: they still have to count as a yes.
    auto r = under_pty(f, {f.config.string(), "approve", "one"}, " YES \n");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    EXPECT_NE(r.output.find("approved"), std::string::npos) << r.output;
    // This listing is made in the test's own process, so it also shows that the child's approval
    // was stored in the folder and is accepted with the shared test key.
    EXPECT_EQ(*run(f, List{}), "one  ready  read  a.json\n");
}

TEST(Terminal, NoUnderAPtyAddsNothing) {
    CapabilityFolder f;
    f.dir.write("src/w/run", "script");
    f.dir.write("src/w.json", testing::manifest("w", testing::tool("weather", R"(["run"])")));
    auto before = tree(f.config);
    auto r = under_pty(f, {f.config.string(), "add", (f.dir / "src/w.json").string()}, "n\n");
    // Saying no is an ordinary outcome, so the exit status is 0 and not 1.
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    EXPECT_NE(r.output.find("not added"), std::string::npos) << r.output;
    EXPECT_EQ(tree(f.config), before);
}

TEST(Terminal, StandardInputFromAFileIsRefused) {
    CapabilityFolder f;
    f.declare("a", "one");
    // The file holds a valid yes, so the refusal is about where the answer comes from and not
    // about what it says.
    auto input = f.dir.write("answer", "y\n");
    auto errors = f.dir / "errors";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int in = ::open(input.c_str(), O_RDONLY);
        // Standard error goes to a file that the parent reads after the child has ended.
        int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, STDIN_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::execl(NORVO_CAPABILITY_CLI_HELPER, NORVO_CAPABILITY_CLI_HELPER, f.config.c_str(),
                "approve", "one", nullptr);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Status 1 is the command's own failure; 127 would mean that the helper could not be started.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    std::ifstream in(errors);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "norvo: approving needs a person at a terminal: run it in one\n");
    // No lock file means that no approval was written before the refusal.
    EXPECT_FALSE(std::filesystem::exists(f.config / "capabilities.lock"));
}

}  // namespace
}  // namespace norvo_machine::capabilities::cli
