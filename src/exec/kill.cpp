/*
 * Sends a signal with kill(2), or through the hook a test has set, and returns 0 or the errno
 * value.
 */
#include "exec/detail/kill.hpp"

#include <cerrno>
#include <mutex>
#include <signal.h>

namespace norvo_exec::detail {

namespace {

std::mutex hook_mutex;
std::function<int(pid_t, int)> hook;

}  // namespace

int send_kill(pid_t pid, int signal) {
    {
        // Held while the hook runs, so a hook must not call `set_kill_for_test`.
        std::lock_guard lock(hook_mutex);
        if (hook) {
            return hook(pid, signal);
        }
    }
    return ::kill(pid, signal) == 0 ? 0 : errno;
}

void set_kill_for_test(std::function<int(pid_t, int)> fn) {
    std::lock_guard lock(hook_mutex);
    hook = std::move(fn);
}

}  // namespace norvo_exec::detail
