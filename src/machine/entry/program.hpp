#pragma once

namespace norvo_machine::entry {

/// The whole program: the sandbox word first, then the command line, then the command. Prints
/// what the parser or the command has to say and returns the process's exit status (a failure
/// is "norvo: {message}: {causes}" on standard error and status 1).
int program_main(int argc, char** argv);

}  // namespace norvo_machine::entry
