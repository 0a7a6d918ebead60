#pragma once

#include <functional>
#include <sys/types.h>

/// The one road by which the process layer sends signals, so that tests can script what the
/// system answers (EPERM, a reused id) without being able to provoke it for real.
namespace norvo_exec::detail {

/// kill(2): 0 on success, else the errno value.
int send_kill(pid_t pid, int signal);

/// Replaces kill(2) for the whole process until reset with an empty function. Tests only.
void set_kill_for_test(std::function<int(pid_t, int)> fn);

}  // namespace norvo_exec::detail
