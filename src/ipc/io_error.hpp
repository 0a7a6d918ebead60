#pragma once

#include <expected>
#include <string>

#include "platform/sys.hpp"

namespace norvo_ipc {

/// What went wrong while reading or writing a frame. Callers branch on it: `unexpected_eof`
/// means the peer went away inside a frame, `invalid_data` a frame that broke the rules.
enum class IoErrorKind {
    invalid_data,
    invalid_input,
    unexpected_eof,
    write_zero,
    other,
    os,  // a system call failed; `os_code` holds its errno
};

struct IoError {
    IoErrorKind kind = IoErrorKind::other;
    std::string text{};
    int os_code = 0;

    /// The error as one sentence: the text given when it was made.
    std::string message() const { return text; }

    static IoError from_sys(norvo_platform::sys::Error const& e);
    /// "unexpected end of file": the stream ended inside a frame's JSON length.
    static IoError eof();
    /// "failed to fill whole buffer": the stream ended inside a field of known size.
    static IoError short_read();
    /// "failed to write whole buffer": the stream took no bytes of a write.
    static IoError write_zero();
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace norvo_ipc
