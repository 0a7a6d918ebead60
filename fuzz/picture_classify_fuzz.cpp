// The input is a process table: each 6-byte record gives a pid, a parent, a name and flags.
// Classification must end (parent cycles included) and give at most 200 rows, newest first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "machine/tools/picture/picture.hpp"

using namespace norvo_machine::picture;

namespace {
char const* const names[] = {"zsh", "-bash", "claude", "codex", "node", "make", "vim", "sh"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::vector<Node> nodes;
    std::set<std::uint32_t> tasks;
    for (std::size_t i = 0; i + 6 <= size; i += 6) {
        Node n;
        n.pid = data[i] % 64 + (data[i + 1] % 8) * 64;
        n.ppid = data[i + 2] % 64 + (data[i + 3] % 8) * 64;
        n.name = names[data[i + 4] % 8];
        if (data[i + 4] & 0x80) {
            n.args = {"/usr/bin/node",
                      "/usr/local/bin/" + std::string(names[(data[i + 4] >> 3) % 8])};
        }
        n.same_user = (data[i + 5] & 1) != 0;
        n.started = data[i + 5] >> 2;
        if (data[i + 5] & 2) {
            tasks.insert(n.pid);
        }
        nodes.push_back(std::move(n));
    }
    auto got = classify(nodes, tasks, 7);
    if (got.procs.size() > 200) {
        std::abort();
    }
    for (std::size_t i = 1; i < got.procs.size(); ++i) {
        auto const& a = got.procs[i - 1];
        auto const& b = got.procs[i];
        if (a.started < b.started || (a.started == b.started && a.pid < b.pid)) {
            std::abort();
        }
    }
    return 0;
}
