/*
 * Turns a PEM file into DER certificates by pushing blocks of the file through a
 * CertificateReader. The inner function reports failures as plain text and lets an empty result
 * pass; load_pem adds the path to that text and turns an empty result into an error.
 */
#include "machine/tls/pem_file.hpp"

#include <array>
#include <cstddef>
#include <fcntl.h>
#include <system_error>

#include "base/utf8.hpp"
#include "machine/tls/pem_reader.hpp"
#include "platform/sys.hpp"

namespace norvo_machine::tls {

namespace sys = norvo_platform::sys;

namespace detail {

std::expected<std::vector<CertificateDer>, std::string> read_pem_file(
    std::filesystem::path const& path) {
    auto fd = sys::open(path, O_RDONLY);
    if (!fd) {
        return std::unexpected(std::system_category().message(fd.error().code));
    }
    pem::CertificateReader reader;
    std::array<std::byte, 64 * 1024> buffer;
    for (;;) {
        auto n = sys::read(fd->get(), buffer);
        if (!n) {
            return std::unexpected(std::system_category().message(n.error().code));
        }
        if (*n == 0) {
            break;
        }
        // A block may end in the middle of a line. The reader keeps the unfinished part itself, so
        // the buffer can be overwritten by the next read.
        auto fed = reader.feed({reinterpret_cast<char const*>(buffer.data()), *n});
        if (!fed) {
            return std::unexpected(fed.error());
        }
    }
    // Just the end of the file shows whether a section was left open, so this last step can still
    // fail.
    return reader.finish();
}

}  // namespace detail

std::expected<std::vector<CertificateDer>, TlsError> load_pem(std::filesystem::path const& path) {
    auto shown = norvo_base::utf8::lossy(path.native());
    auto certificates = detail::read_pem_file(path);
    if (!certificates) {
        return std::unexpected(TlsError::file(std::move(shown), std::move(certificates).error()));
    }
    if (certificates->empty()) {
        return std::unexpected(TlsError::no_certificates(std::move(shown)));
    }
    return std::move(*certificates);
}

}  // namespace norvo_machine::tls
