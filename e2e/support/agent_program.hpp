#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <string_view>
#include <unistd.h>

#include "e2e/support/owner.hpp"

namespace norvo_e2e {

/// Installs `script` as the owner's coding agent the way the agent's own installer leaves it:
/// a versioned program under ~/.local/share and its link in ~/.local/bin, both the owner's.
inline void install_agent_program(Owner& owner, std::string_view script) {
    auto const program = owner.write(".local/share/claude/versions/2.1.0", script,
                                     std::filesystem::perms::owner_all);
    auto const link_path = owner.folder(".local/bin") / "claude";
    std::filesystem::create_symlink(program, link_path);
    ASSERT_EQ(::lchown(link_path.c_str(), owner.uid(), owner.gid()), 0);
}

}  // namespace norvo_e2e
