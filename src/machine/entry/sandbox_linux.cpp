#include "exec/sandbox/command.hpp"
#include "machine/entry/sandbox.hpp"

namespace norvo_machine::entry {

int run_sandbox_helper(int argc, char** argv) {
    return norvo_exec::sandbox::run_helper(argc, argv);
}

}  // namespace norvo_machine::entry
