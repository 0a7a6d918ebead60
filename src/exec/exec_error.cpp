/*
 * Words a failure for its reader: fixed text for the kinds that explain themselves, the stored
 * detail for the others.
 */
#include "exec/exec_error.hpp"

#include <fmt/format.h>

namespace norvo_exec {

// The code becomes text here and is not kept, so callers cannot branch on the errno afterwards.
ExecError ExecError::io(int code) { return ExecError{ExecErrorKind::io, os_error_text(code)}; }

std::string ExecError::message() const {
    switch (kind) {
        case ExecErrorKind::no_such_process:
            return "no such process";
        case ExecErrorKind::not_permitted:
            return "not allowed to signal that process";
        case ExecErrorKind::not_a_process_id:
            return "not a process id";
        case ExecErrorKind::id_reused:
            return "that id now names another process; nothing was sent";
        case ExecErrorKind::ownership_unknown:
            return "process tree ownership is unknown; nothing was sent";
        case ExecErrorKind::unsupported:
            return fmt::format("{} is not supported on this operating system", detail);
        case ExecErrorKind::pty:
        case ExecErrorKind::io:
            return detail;
    }
    // Reached only by a value that is no enumerator; without a default label, compilers can warn
    // when a new kind lacks a case.
    return detail;
}

}  // namespace norvo_exec
