#include "exec/sandbox/command.hpp"
#include "machine/entry/sandbox.hpp"

namespace norvo_machine::entry {

// The helper reads its own arguments from the sandbox word on: the program's path goes.
int run_sandbox_helper(int argc, char** argv) {
    return norvo_exec::sandbox::run_helper(argc - 1, argv + 1);
}

}  // namespace norvo_machine::entry
