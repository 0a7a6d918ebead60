// The first byte picks a reader of what the disk tools take from git and from an agent's projects
// file; the rest is the text. No text may crash a reader, and what they give keeps its promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "machine/tools/disk/worktrees.hpp"

namespace worktrees = norvo_machine::tools::disk::worktrees;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view text(reinterpret_cast<char const*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            auto blocks = worktrees::read_porcelain(text);
            if (blocks.size() > text.size() / 9 + 1) {
                std::abort();  // each block needs its own "worktree " line
            }
            break;
        }
        case 1: {
            auto keep = worktrees::status_keep(text);
            if (text.empty() && keep) {
                std::abort();
            }
            break;
        }
        default: {
            auto keys = worktrees::project_keys(text, "projects");
            if (!std::is_sorted(keys.begin(), keys.end()) ||
                std::any_of(keys.begin(), keys.end(),
                            [](auto const& k) { return !k.starts_with('/'); })) {
                std::abort();
            }
            break;
        }
    }
    return 0;
}
