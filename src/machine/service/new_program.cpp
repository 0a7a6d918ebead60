#include "machine/service/new_program.hpp"

#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>

#include "machine/service/reconnect_loop.hpp"
#include "observe/log.hpp"

extern char** environ;

namespace norvo_machine::service {

namespace relaunch {

namespace {

// The pointer arrays posix_spawn takes, into strings this value owns.
struct Strings {
    std::vector<std::string> owned;
    std::vector<char*> pointers;

    char* const* finish() {
        for (auto& s : owned) {
            pointers.push_back(s.data());
        }
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

}  // namespace

std::expected<pid_t, std::string> start(std::filesystem::path const& plist, Launch const& launch) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    for (int fd = 0; fd <= 2; ++fd) {
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    }
    // Every descriptor of ours is opened close-on-exec, so the streams are all the script gets.

    Strings argv{{launch.shell.native(), "-c", std::string(script), "norvo-relaunch",
                  std::string(launchd_label), plist.native()},
                 {}};
    Strings envp;
    char* const* env = environ;
    if (launch.environment) {
        envp.owned = *launch.environment;
        env = envp.finish();
    }
    pid_t pid = 0;
    int const rc = ::posix_spawn(&pid, launch.shell.c_str(), &actions, &attr, argv.finish(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        return std::unexpected(
            fmt::format("start the relaunch script: {} (os error {})", std::strerror(rc), rc));
    }
    return pid;
}

std::expected<void, std::string> register_again(std::filesystem::path const& plist) {
    auto started = start(plist);
    if (!started) {
        return std::unexpected(std::move(started).error());
    }
    return {};
}

}  // namespace relaunch

void reregister_agent(norvo_platform::Facts const& facts, norvo_platform::EnvLookup const& env,
                      RegisterAgain const& register_again) {
    auto name = env("XPC_SERVICE_NAME");
    if (!name || *name != launchd_label) {
        return;
    }
    if (!facts.home) {
        NORVO_WARN(service_target, "no home folder; launchd retries the agent");
        return;
    }
    auto plist = *facts.home / "Library" / "LaunchAgents" / fmt::format("{}.plist", launchd_label);
    if (auto done = register_again(plist); !done) {
        NORVO_WARN(service_target, "the agent is not registered again; launchd retries it",
                   {"error", done.error()});
    }
}

}  // namespace norvo_machine::service
