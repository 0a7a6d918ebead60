#pragma once

#include <optional>
#include <utility>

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

/// "cannot start {program}: {error}", the text a failed start gives a tool call.
std::string cannot_start(std::string const& program, ExecError const& error);

}  // namespace norvo_exec
