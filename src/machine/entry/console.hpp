#pragma once

#include <istream>
#include <ostream>

namespace norvo_machine::entry {

/// The standard streams of a command, and whether its input and error streams are terminals.
struct Console {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    bool in_terminal = false;
    bool err_terminal = false;
    bool out_terminal = false;

    /// A person can be asked: standard input and standard error are both terminals.
    bool can_ask() const { return in_terminal && err_terminal; }
};

/// The process's own streams, with their terminal checks made now.
Console process_console();

}  // namespace norvo_machine::entry
