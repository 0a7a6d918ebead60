/*
 * Judges a socket path by its length in bytes alone, without touching the file system; exactly 100
 * bytes still pass.
 */
#include "ipc/socket_path.hpp"

#include "base/utf8.hpp"

namespace norvo_ipc {

IoResult<void> check_socket_path(std::filesystem::path const& path) {
    auto const& bytes = path.native();
    if (bytes.size() <= max_socket_path_bytes) {
        return {};
    }
    return std::unexpected(
        IoError{IoErrorKind::invalid_input,
                "socket path is too long for a Unix socket: " + norvo_base::utf8::lossy(bytes)});
}

}  // namespace norvo_ipc
