#include <openssl/x509.h>
#include <string_view>

#include "machine/system_roots.hpp"

namespace norvo_machine::tls::detail {

// The store that OpenSSL was built to trust: its default bundle file and hashed folder (on
// Debian /usr/lib/ssl/cert.pem and /usr/lib/ssl/certs, both leading to /etc/ssl/certs).
RootLocations system_locations() {
    RootLocations where;
    where.file = std::filesystem::path(X509_get_default_cert_file());
    std::string_view rest = X509_get_default_cert_dir();
    while (!rest.empty()) {
        auto const colon = rest.find(':');
        auto const piece = rest.substr(0, colon);
        if (!piece.empty()) {
            where.folders.emplace_back(piece);
        }
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
    return where;
}

}  // namespace norvo_machine::tls::detail
