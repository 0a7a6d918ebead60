// Runs a copy of the built program on a home folder named in the ways that once emptied it.
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/testing/temp_dir.hpp"
#include "product/product.hpp"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string err;
};

std::string read_text(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class UninstallProgram : public ::testing::Test {
protected:
    norvo_base::testing::TempDir dir;
    fs::path home = dir / "home";
    fs::path program = dir / "bin/norvo";

    void SetUp() override {
        dir.write("home/Documents/thesis.txt", "years of work");
        dir.write("home/identity.key", std::string(32, 'k'));  // from `--config-dir ~ key`
        fs::create_directories(dir / "bin");
        // A second name (or a copy), because uninstall removes the program it runs as.
        std::error_code ec;
        fs::create_hard_link(NORVO_PROGRAM, program, ec);
        if (ec) {
            fs::copy_file(NORVO_PROGRAM, program);
        }
        fs::create_directory_symlink(home, dir / "HL");
        fs::create_directory_symlink(dir.path(), dir / "L");
    }

    // Runs the copy with `args` in `cwd`, standard input on /dev/null.
    Outcome run(std::vector<std::string> args, fs::path const& cwd) {
        args.insert(args.begin(), program.string());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env_texts = {
            "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
            "PATH=/usr/bin:/bin",
            "NORVO_ACCEPT_AGREEMENT=" + std::to_string(norvo_product::PRODUCT->agreement.version)};
        std::vector<char*> envp;
        for (auto& e : env_texts) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        auto const err_path = dir / "stderr";
        int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        pid_t const pid = ::fork();
        if (pid == 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(err_fd, 2);
            if (::chdir(cwd.c_str()) != 0) {
                ::_exit(126);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(err_fd);
        ::close(null_fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return Outcome{.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                       .err = read_text(err_path)};
    }
};

TEST_F(UninstallProgram, TheHomeFolderNamedRelativelyOrThroughLinksIsRefusedAndKept) {
    struct Spelling {
        std::string name;
        std::string config;
    };

    std::vector<Spelling> const spellings = {
        {"by a relative path from inside", "."},
        {"through a link with a trailing separator", (dir / "HL").string() + "/"},
        {"through a linked parent", (dir / "L/home").string()},
    };
    for (auto const& s : spellings) {
        SCOPED_TRACE(s.name);
        auto o = run({"--config-dir", s.config, "uninstall", "--yes"}, home);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find(" is the home folder " + home.string() + " or holds it"),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(read_text(home / "Documents/thesis.txt"), "years of work");
        EXPECT_TRUE(fs::exists(home / "identity.key"));
        EXPECT_TRUE(fs::exists(program));
    }
}

}  // namespace
