#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/unique_fd.hpp"

/// The holding of one started tree, shared by its `Child` and `Tree`s through their ownership
/// record. Every function here takes the holder's lock itself; callers may hold a record's lock
/// (a record's lock comes first, never the other way round).
namespace norvo_exec::detail {

struct Held {
    Held() = default;
    Held(Held const&) = delete;
    Held& operator=(Held const&) = delete;
    /// Ends what is left of the tree, since nobody can see it any more, and removes its cgroup
    /// (later, when its last members are still on their way out).
    ~Held();

    pid_t leader = 0;
    bool leader_reaped = false;
    /// The tree's own cgroup and its name below the service's folder.
    norvo_platform::UniqueFd cgroup{};
    std::string name{};
    /// The cgroup's `cgroup.procs`, which the child writes itself into before its program runs;
    /// closed once the child was started.
    norvo_platform::UniqueFd procs{};
    /// The leader is made a subreaper: what it leaves at its exit comes to us and is claimed.
    bool subreaper = false;
    /// Orphans claimed for this tree: our children now, reaped by us.
    std::vector<pid_t> orphans{};
};

/// What the start of one child needs to be held: a cgroup of its own or the subreaper mark.
/// nullptr while trees are held as process groups only.
std::shared_ptr<Held> prepare_hold();

/// Held while a child is made and registered, so that no scan for orphans takes a child just
/// made for one.
std::unique_lock<std::mutex> start_lock();

/// Registers a started leader; under `start_lock`.
void started(Held* held, pid_t pid);

/// Forgets a reaped leader; for `held` (which may be null) it claims the orphans the leader
/// left to us.
void leader_reaped(Held* held, pid_t pid);

/// Sends `signal` to every process of the tree (the leader included while it is not reaped);
/// for SIGKILL, again to what a killed member left behind, until nothing new is found.
void signal_held(Held& held, int signal);

/// Whether nothing of the tree is left: its cgroup is empty, or its leader and every orphan
/// claimed for it were reaped. Reaps what ended.
bool held_gone(Held& held);

}  // namespace norvo_exec::detail
