#pragma once

#include <string>

#include "platform/os_error.hpp"

namespace norvo_exec {

enum class ExecErrorKind {
    no_such_process,
    not_permitted,
    not_a_process_id,
    id_reused,
    ownership_unknown,
    unsupported,
    pty,
    io,
};

/// A failure to start, signal or probe a child.
struct ExecError {
    ExecErrorKind kind;
    std::string detail{};  // unsupported: what is missing; pty and io: the text

    /// "no such process", "that id now names another process; nothing was sent", ...
    std::string message() const;

    static ExecError of(ExecErrorKind kind) { return ExecError{kind}; }

    /// An operating-system error: "{strerror} (os error N)".
    static ExecError io(int code);

    static ExecError io_text(std::string text) {
        return ExecError{ExecErrorKind::io, std::move(text)};
    }

    static ExecError pty(std::string text) {
        return ExecError{ExecErrorKind::pty, std::move(text)};
    }
};

using norvo_platform::os_error_text;

}  // namespace norvo_exec
