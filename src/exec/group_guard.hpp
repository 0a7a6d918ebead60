#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "exec/child.hpp"

namespace norvo_exec {

/// Kills a child's whole tree when it goes, for callers that must leave nothing of it behind
/// (the local tools, the disk tools' git). The kill goes through `Tree::signal`, so a group
/// whose id may have passed to another process is left alone. The task table ends its trees
/// itself, a grace after their leaders' exits.
class GroupGuard {
public:
    explicit GroupGuard(std::optional<Tree> tree) : tree_(std::move(tree)) {}

    GroupGuard(GroupGuard&& o) noexcept : tree_(std::exchange(o.tree_, std::nullopt)) {}

    GroupGuard& operator=(GroupGuard&&) = delete;

    ~GroupGuard() {
        if (tree_) {
            (void)tree_->signal(Signal::Kill);
        }
    }

    /// Lets go of the group without signalling it.
    void release() { tree_.reset(); }

private:
    std::optional<Tree> tree_;
};

/// Ends `tree` whole on `executor` once `grace` passed after `child`'s leader exited, without
/// collecting the leader's status: what it left behind (a child of its own session, one that
/// holds its output open) goes, so that a reader of that output sees its end and the answer is
/// the leader's. Nothing is sent when the watch of the exit fails or `child` goes first.
void end_after_exit(boost::asio::any_io_executor executor, Child& child, Tree tree,
                    std::chrono::milliseconds grace);

/// "cannot start {program}: {error}", the text a failed start gives a tool call.
std::string cannot_start(std::string const& program, ExecError const& error);

}  // namespace norvo_exec
