/*
 * Binds the global streams by reference and asks `isatty` once per descriptor, so a later
 * redirection does not change the flags.
 */
#include "machine/entry/console.hpp"

#include <iostream>
#include <unistd.h>

namespace norvo_machine::entry {

Console process_console() {
    return Console{
        .in = std::cin,
        .out = std::cout,
        .err = std::cerr,
        .in_terminal = ::isatty(STDIN_FILENO) == 1,
        .err_terminal = ::isatty(STDERR_FILENO) == 1,
        .out_terminal = ::isatty(STDOUT_FILENO) == 1,
    };
}

}  // namespace norvo_machine::entry
