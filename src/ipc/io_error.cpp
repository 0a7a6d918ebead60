/*
 * Builds the I/O errors with fixed kinds and texts, and converts system errors.
 */
#include "ipc/io_error.hpp"

namespace norvo_ipc {

IoError IoError::from_sys(norvo_platform::sys::Error const& e) {
    // The errno is kept beside the text so that callers can still test for codes such as EINTR.
    return IoError{IoErrorKind::os, e.message(), e.code};
}

IoError IoError::eof() { return IoError{IoErrorKind::unexpected_eof, "unexpected end of file"}; }

IoError IoError::short_read() {
    return IoError{IoErrorKind::unexpected_eof, "failed to fill whole buffer"};
}

IoError IoError::write_zero() {
    return IoError{IoErrorKind::write_zero, "failed to write whole buffer"};
}

}  // namespace norvo_ipc
