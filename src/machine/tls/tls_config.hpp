#pragma once

#include <expected>
#include <memory>
#include <openssl/x509.h>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "machine/tls/certificate_der.hpp"
#include "machine/tls/tls_error.hpp"

namespace norvo_machine::tls {

/// Where the anchors in front of the extra roots came from.
enum class RootOrigin {
    system,   // the system's store, or the files of SSL_CERT_FILE / SSL_CERT_DIR
    bundled,  // the built-in public roots, because the system yielded no anchor
};

/// The TLS client configuration of every TLS connection the program opens: TLS 1.3 and 1.2
/// with a fixed list of suites and groups, server certificates verified against the trust
/// store with host-name or IP-address matching, no client certificate and no ALPN. Immutable
/// once built; each connection holds it through ClientConfigPtr.
class ClientConfig {
public:
    using Anchor = std::shared_ptr<X509>;

    /// `anchors` are kept as they are and must each read as one certificate; the store of
    /// `context` must already find them (see detail::find_anchors_by_subject).
    ClientConfig(boost::asio::ssl::context context,
                 std::shared_ptr<std::vector<CertificateDer> const> anchors, RootOrigin origin);

    /// The context a stream is made with. Asio's streams take the context by non-const
    /// reference, but only read it: nothing changes a configuration once it is built.
    boost::asio::ssl::context& context() const { return context_; }

    /// The trust store in order: the system's (or the built-in) anchors, then the extra roots.
    std::vector<CertificateDer> anchors() const { return *anchors_; }

    std::size_t anchor_count() const { return anchors_->size(); }

    RootOrigin origin() const { return origin_; }

private:
    mutable boost::asio::ssl::context context_;
    std::shared_ptr<std::vector<CertificateDer> const> anchors_;
    RootOrigin origin_;
};

using ClientConfigPtr = std::shared_ptr<ClientConfig const>;

/// Builds a fresh configuration whose trust store is the system's roots (read anew on every
/// call; the built-in public roots when the system yields none) followed by `extra`, copied.
/// Fails with `Library` when an extra root cannot serve as a trust anchor or the TLS library
/// refuses a setting; nothing is returned then. Blocking. Logs debug events with the target
/// `norvo_machine::tls`: "system certificate store" for each load error, "system roots" with
/// `added` and `ignored`, and "no system roots, using bundled roots".
std::expected<ClientConfigPtr, TlsError> client_config(std::span<CertificateDer const> extra);

namespace detail {

/// The certificate parsed from DER that must be read whole, or null.
ClientConfig::Anchor parse_der(std::span<std::uint8_t const> der);

/// Makes `store` find the `anchors`, each of which reads as one certificate, by subject when
/// a chain is verified: the certificates with the subject asked for are parsed and added to the
/// store then, all of them at once, so the store answers as if it had held every anchor from the
/// start, and the anchors that no connection needs are never parsed. Keeps `anchors` for as
/// long as the store lives. False when the TLS library refuses.
bool find_anchors_by_subject(X509_STORE* store,
                             std::shared_ptr<std::vector<CertificateDer> const> anchors);

/// A copy of `anchor` that carries a name constraint permitting only DNS names under `suffix`
/// (".tr"). The anchor's own signature is no longer valid then, which does not matter: the
/// signature of a trust anchor is never checked.
ClientConfig::Anchor with_dns_constraint(X509* anchor, std::string_view suffix);

}  // namespace detail

}  // namespace norvo_machine::tls
