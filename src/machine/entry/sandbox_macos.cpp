#include <cstdio>

#include "machine/entry/sandbox.hpp"

namespace norvo_machine::entry {

int run_sandbox_helper(int, char**) {
    std::fwrite(sandbox_refusal.data(), 1, sandbox_refusal.size(), stderr);
    return 125;
}

}  // namespace norvo_machine::entry
