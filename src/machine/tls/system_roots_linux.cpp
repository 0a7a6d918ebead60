#include <openssl/x509.h>
#include <string_view>

#include "machine/tls/system_roots.hpp"

namespace norvo_machine::tls::detail {

// The store that OpenSSL was built to trust: its default bundle file and hashed folder (on
// Debian /usr/lib/ssl/cert.pem and /usr/lib/ssl/certs, both leading to /etc/ssl/certs).
RootLocations system_locations() {
    RootLocations where;
    where.file = std::filesystem::path(X509_get_default_cert_file());
    add_folders(where, X509_get_default_cert_dir());
    return where;
}

}  // namespace norvo_machine::tls::detail
