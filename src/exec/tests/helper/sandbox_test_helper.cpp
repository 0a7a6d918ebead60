// Runs the sandbox helper as the norvo executable would: sandbox_test_helper __norvo_sandbox ...
#include "exec/sandbox/command.hpp"

int main(int argc, char** argv) { return norvo_exec::sandbox::run_helper(argc - 1, argv + 1); }
