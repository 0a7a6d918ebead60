// Runs a copy of the built program on a home folder named in the ways that once emptied it.
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "product/product.hpp"

namespace {

namespace fs = std::filesystem;

// What one run of the program left behind. The status stays -1 when the child was ended by a
// signal, so such a run cannot pass for an exit code of 0 or 1.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A file that cannot be opened reads as an empty string, so comparing with "years of work" also
// fails when the file is gone.
std::string read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class UninstallProgram : public ::testing::Test {
protected:
    // Declared first because the two paths below are built from it, and members are initialised in
    // the order they are declared.
    norvo_base::testing::TempDir dir;
    fs::path home = dir / "home";
    fs::path program = dir / "bin/norvo";

    void SetUp() override {
        dir.write("home/Documents/thesis.txt", "years of work");
        // A key file directly in the home folder gives it something a config folder holds, so the
        // refusal has to come from its being the home folder.
        dir.write("home/identity.key", std::string(32, 'k'));  // from `--config-dir ~ key`
        fs::create_directories(dir / "bin");
        // A second name (or a copy), because uninstall removes the program it runs as.
        std::error_code ec;
        // The error code form does not throw, so a link that cannot be made, for instance across
        // file systems, falls through to the copy. Removing a second name leaves the built program
        // in place.
        fs::create_hard_link(NORVO_PROGRAM, program, ec);
        if (ec) {
            fs::copy_file(NORVO_PROGRAM, program);
        }
        fs::create_directory_symlink(home, dir / "HL");
        fs::create_directory_symlink(dir.path(), dir / "L");
    }

    // Runs `exe` (the copy unless named) with `args` in `cwd`, standard input on /dev/null,
    // as `uid` when one is given.
    Outcome run(std::vector<std::string> args, fs::path const& cwd,
                std::optional<uid_t> uid = std::nullopt, fs::path exe = {},
                std::optional<std::vector<std::string>> environment = std::nullopt) {
        // The program goes in before the pointers are taken: inserting later would move the
        // strings and leave argv pointing at old storage.
        args.insert(args.begin(), exe.empty() ? program.string() : exe.string());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        // execve finds the end of the arguments by this null pointer, and the end of the
        // environment by the one below.
        argv.push_back(nullptr);
        // A given environment replaces this list whole and is not merged with it, so a caller that
        // passes one must name HOME and the rest itself.
        std::vector<std::string> env_texts = environment.value_or(std::vector<std::string>{
            "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "PATH=/usr/bin:/bin",
            "NORVO_ACCEPT_AGREEMENT=" + std::to_string(norvo_product::PRODUCT->agreement.version)});
        std::vector<char*> envp;
        for (auto& e : env_texts) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        auto const err_path = dir / "stderr";
        auto const out_path = dir / "stdout";
        // Opened before the fork with the test's own rights, so a child that changes user needs no
        // right to create them. O_TRUNC drops the previous run's text. O_CLOEXEC closes these
        // descriptors at exec, while the dup2 copies on 1 and 2 stay open.
        int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_t const pid = ::fork();
        if (pid == 0) {
            ::dup2(null_fd, 0);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            // Groups go first and the user id last, because after setuid gives up root the process
            // may no longer change its groups. Exit codes 125, 126 and 127 tell a failed change of
            // user, a failed chdir and a failed exec apart.
            if (uid &&
                (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
                ::_exit(125);
            }
            if (::chdir(cwd.c_str()) != 0) {
                ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(err_fd);
        ::close(out_fd);
        ::close(null_fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // The files are read after waitpid, when the child has ended and its output is complete.
        return Outcome{.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                       .out = read_text(out_path),
                       .err = read_text(err_path)};
    }
};

TEST_F(UninstallProgram, TheHomeFolderNamedRelativelyOrThroughLinksIsRefusedAndKept) {
    struct Spelling {
        std::string name;
        std::string config;
    };

    // "." leads home because run starts the child there. The separator after HL makes the system
    // follow the link, and in L/home the link is the parent, so the last part is an ordinary
    // folder name.
    std::vector<Spelling> const spellings = {
        {"by a relative path from inside", "."},
        {"through a link with a trailing separator", (dir / "HL").string() + "/"},
        {"through a linked parent", (dir / "L/home").string()},
    };
    for (auto const& s : spellings) {
        SCOPED_TRACE(s.name);
        auto o = run({"--config-dir", s.config, "uninstall", "--yes"}, home);
        EXPECT_EQ(o.status, 1) << o.err;
        // The message names home as HOME spells it, whichever spelling the config folder was given
        // in.
        EXPECT_NE(o.err.find(" is the home folder " + home.string() + " or holds it"),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(read_text(home / "Documents/thesis.txt"), "years of work");
        EXPECT_TRUE(fs::exists(home / "identity.key"));
        EXPECT_TRUE(fs::exists(program));
    }
}

// An administrator's install (a root-owned folder such as /usr/local/bin) cannot be removed
// by the person: the plan names it as kept, with the way to remove it, and the rest goes.
TEST_F(UninstallProgram, AProgramInAFolderThePersonCannotWriteIsKeptAndTheRestGoes) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the program as another user";
    }
    constexpr uid_t nobody = 65534;
    // The other user has to pass through the temp folder to reach both the home and the program.
    fs::permissions(dir.path(), fs::perms(0755));
    auto const admin = dir / "sys/bin/norvo";
    // This folder stays root's. Deleting a file takes write permission on its folder, so the other
    // user can run the program but not remove it.
    fs::create_directories(admin.parent_path());
    fs::copy_file(NORVO_PROGRAM, admin);
    fs::permissions(admin, fs::perms(0755));
    fs::remove(home / "identity.key");
    // lchown changes a link itself and not what it points to. The iteration does not yield home
    // itself, which is why it gets its own chown below.
    for (auto const& entry : fs::recursive_directory_iterator(home)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chown(home.c_str(), nobody, nobody), 0);
    // Creates the config folder as the other user, so that the uninstall has something that user
    // is able to remove.
    auto key = run({"key"}, home, nobody, admin);
    ASSERT_EQ(key.status, 0) << key.err;
    ASSERT_TRUE(fs::exists(home / ".config/norvo/identity.key"));

    auto o = run({"uninstall", "--yes"}, home, nobody, admin);

    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("It leaves:\n  " + admin.string() +
                         " (installed by the administrator: remove it with sudo rm " +
                         admin.string() + ")\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find(admin.string() + " (this program)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  removed " + (home / ".config/norvo").string() + "\n"),
              std::string::npos)
        << o.out;
    EXPECT_FALSE(fs::exists(home / ".config/norvo"));
    EXPECT_TRUE(fs::exists(admin));
    EXPECT_EQ(read_text(home / "Documents/thesis.txt"), "years of work");
}

// A dedicated account named norvo with XDG_DATA_HOME set to the home's parent makes the data
// folder the home itself: it stays, with the reason, and what is NORVO's goes.
TEST_F(UninstallProgram, ADataFolderThatIsTheHomeStays) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run the program as another user";
    }
    constexpr uid_t nobody = 65534;
    // The data folder is XDG_DATA_HOME plus norvo, here dir/norvo, which is this home. The
    // fixture's own home is not used.
    auto const norvo_home = dir / "norvo";
    dir.write("norvo/Documents/thesis.txt", "years of work");
    fs::permissions(dir.path(), fs::perms(0755));
    for (auto const& entry : fs::recursive_directory_iterator(norvo_home)) {
        ASSERT_EQ(::lchown(entry.path().c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(::chown(norvo_home.c_str(), nobody, nobody), 0);
    std::vector<std::string> const env = {
        "HOME=" + norvo_home.string(), "XDG_CONFIG_HOME=" + (norvo_home / ".config").string(),
        "XDG_DATA_HOME=" + dir.path().string(), "PATH=/usr/bin:/bin",
        "NORVO_ACCEPT_AGREEMENT=" + std::to_string(norvo_product::PRODUCT->agreement.version)};
    ASSERT_EQ(run({"key"}, norvo_home, nobody, {}, env).status, 0);

    auto o = run({"uninstall", "--yes"}, norvo_home, nobody, {}, env);

    EXPECT_EQ(o.status, 0) << o.out << o.err;
    // The heading and the home line are looked for separately because the list may hold other
    // lines too: the program also sits in a folder that root made.
    EXPECT_NE(o.out.find("It leaves:\n"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("  " + norvo_home.string() +
                         " (it is the home folder or holds it, and uninstall never removes the "
                         "home folder)\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(read_text(norvo_home / "Documents/thesis.txt"), "years of work");
    // The config folder goes although it lies inside a folder that the plan keeps.
    EXPECT_FALSE(fs::exists(norvo_home / ".config/norvo"));
}

}  // namespace
