#pragma once

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace norvo_bench {

// Starts `args[0]` (an absolute path) with HOME at `home`, errors-only logging, a plain PATH
// and its standard streams on /dev/null; the caller reaps it.
inline pid_t spawn_quiet(std::vector<std::string> args, std::filesystem::path const& home) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::string home_env = "HOME=" + home.string();
    std::string log_env = "NORVO_LOG=error";
    std::string path_env = "PATH=/usr/bin:/bin";
    char* envp[] = {home_env.data(), log_env.data(), path_env.data(), nullptr};
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    return pid;
}

}  // namespace norvo_bench
