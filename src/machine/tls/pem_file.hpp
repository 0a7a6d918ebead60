#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/tls/certificate_der.hpp"
#include "machine/tls/tls_error.hpp"

namespace norvo_machine::tls {

/// Reads the extra roots of a PEM file: the DER bytes of its CERTIFICATE sections in file order,
/// at least one. The path is opened as given (a relative path counts from the current folder).
/// Fails with `File` (the system's text when the file cannot be opened or read, the PEM reader's
/// description of a broken section; certificates read before it are dropped) or with `Empty`
/// when the file holds no certificate. It only decodes: client_config finds whether each
/// certificate can serve as a trust anchor.
std::expected<std::vector<CertificateDer>, TlsError> load_pem(std::filesystem::path const& path);

namespace detail {

/// The certificates of one PEM file, read in pieces, or the text of the first failure (the
/// system's text, or the PEM reader's description). An empty list is no failure here.
std::expected<std::vector<CertificateDer>, std::string> read_pem_file(
    std::filesystem::path const& path);

}  // namespace detail

}  // namespace norvo_machine::tls
