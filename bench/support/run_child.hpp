/*
 * Spawns a program with extra environment entries, waits for it and returns its wall time, peak
 * memory and exit status together. A failed spawn or wait returns the defaults, so a status of -1
 * means that nothing was measured.
 */
#pragma once

#include <chrono>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace norvo_bench {

struct Measure {
    double seconds = 0;
    double peak_mib = 0;
    int status = -1;
};

// Runs a program to its end; its peak resident memory comes from the kernel's account of it.
inline Measure run_child(std::vector<std::string> const& argv,
                         std::vector<std::string> const& extra_env) {
    std::vector<char*> args;
    for (auto const& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    // The extra entries go ahead of the inherited ones, so a lookup that takes the first match, as
    // getenv does, finds the caller's value for a duplicate name.
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e; ++e) {
        env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    for (auto const& e : env_text) {
        env.push_back(const_cast<char*>(e.c_str()));
    }
    env.push_back(nullptr);

    Measure m;
    auto const start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data()) != 0) {
        return m;
    }
    int status = 0;

    struct rusage usage {};

    if (wait4(pid, &status, 0, &usage) != pid) {
        return m;
    }
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
    // A child ended by a signal is reported the shell's way: SIGKILL, 9, gives 137.
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m;
}

}  // namespace norvo_bench
