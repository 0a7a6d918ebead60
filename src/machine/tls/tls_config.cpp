#include "machine/tls/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string>

#include <boost/system/system_error.hpp>

#include "base/assert.hpp"
#include "machine/tls/fallback_roots.hpp"
#include "machine/tls/system_roots.hpp"
#include "observe/log.hpp"

namespace norvo_machine::tls {

namespace {

constexpr char const* log_target = "norvo_machine::tls";

// In preference order; OpenSSL names the TLS 1.2 suites by their key exchange and cipher.
constexpr char const* tls13_suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr char const* tls12_suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr char const* groups = "X25519:P-256:P-384";

ClientConfig::Anchor own(X509* x) { return ClientConfig::Anchor(x, X509_free); }

ClientConfig::Anchor parse_pem(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) {
        return nullptr;
    }
    return own(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::vector<ClientConfig::Anchor> bundled_anchors() {
    std::vector<ClientConfig::Anchor> anchors;
    for (auto const& root : fallback_roots()) {
        auto anchor = parse_pem(root.pem);
        NORVO_ASSERT(anchor != nullptr);  // the built-in set is checked by its tests
        if (!root.permitted_dns_suffix.empty()) {
            anchor = detail::with_dns_constraint(anchor.get(), root.permitted_dns_suffix);
            NORVO_ASSERT(anchor != nullptr);
        }
        anchors.push_back(std::move(anchor));
    }
    return anchors;
}

// Applies the settings of the configuration to a fresh context and fills its trust store.
std::expected<void, TlsError> configure(SSL_CTX* ctx,
                                        std::vector<ClientConfig::Anchor> const& anchors) {
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, tls13_suites) != 1 ||
        SSL_CTX_set_cipher_list(ctx, tls12_suites) != 1 ||
        SSL_CTX_set1_groups_list(ctx, groups) != 1) {
        return std::unexpected(library_error("the TLS settings were refused"));
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Every certificate of the store is an anchor in its own right, whether or not it is
    // self-signed; names are matched only against the subject alternative names, and a
    // wildcard only as a whole left-most label.
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (auto const& anchor : anchors) {
        if (X509_STORE_add_cert(store, anchor.get()) != 1) {
            return std::unexpected(library_error("a trust anchor was refused"));
        }
    }
    return {};
}

}  // namespace

ClientConfig::ClientConfig(boost::asio::ssl::context context, std::vector<Anchor> anchors,
                           RootOrigin origin)
    : context_(std::move(context)), anchors_(std::move(anchors)), origin_(origin) {}

std::vector<CertificateDer> ClientConfig::anchors() const {
    std::vector<CertificateDer> out;
    out.reserve(anchors_.size());
    for (auto const& anchor : anchors_) {
        int const length = i2d_X509(anchor.get(), nullptr);
        NORVO_ASSERT(length > 0);
        CertificateDer der(static_cast<std::size_t>(length));
        unsigned char* p = der.data();
        i2d_X509(anchor.get(), &p);
        out.push_back(std::move(der));
    }
    return out;
}

namespace detail {

ClientConfig::Anchor parse_der(std::span<std::uint8_t const> der) {
    unsigned char const* p = der.data();
    auto cert = own(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) {
        cert.reset();  // trailing bytes: not one certificate
    }
    return cert;
}

ClientConfig::Anchor with_dns_constraint(X509* anchor, std::string_view suffix) {
    std::unique_ptr<X509, decltype(&X509_free)> copy(X509_dup(anchor), X509_free);
    std::unique_ptr<NAME_CONSTRAINTS, decltype(&NAME_CONSTRAINTS_free)> constraints(
        NAME_CONSTRAINTS_new(), NAME_CONSTRAINTS_free);
    if (!copy || !constraints) {
        return nullptr;
    }
    constraints->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
    GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
    ASN1_IA5STRING* name = ASN1_IA5STRING_new();
    if (!constraints->permittedSubtrees || !subtree || !name ||
        ASN1_STRING_set(name, suffix.data(), static_cast<int>(suffix.size())) != 1) {
        GENERAL_SUBTREE_free(subtree);
        ASN1_IA5STRING_free(name);
        return nullptr;
    }
    GENERAL_NAME_set0_value(subtree->base, GEN_DNS, name);
    if (sk_GENERAL_SUBTREE_push(constraints->permittedSubtrees, subtree) == 0) {
        GENERAL_SUBTREE_free(subtree);
        return nullptr;
    }
    if (X509_add1_ext_i2d(copy.get(), NID_name_constraints, constraints.get(), 1,
                          X509V3_ADD_REPLACE) != 1) {
        return nullptr;
    }
    // Encode the changed body anew, then read the whole certificate back so that OpenSSL's
    // cached view of its extensions includes the constraint.
    if (i2d_re_X509_tbs(copy.get(), nullptr) <= 0) {
        return nullptr;
    }
    int const length = i2d_X509(copy.get(), nullptr);
    if (length <= 0) {
        return nullptr;
    }
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    i2d_X509(copy.get(), &p);
    return parse_der(der);
}

}  // namespace detail

std::expected<ClientConfigPtr, TlsError> client_config(std::span<CertificateDer const> extra) {
    auto system = load_system_roots();
    for (auto const& error : system.errors) {
        NORVO_DEBUG(log_target, "system certificate store", {"error", error});
    }
    std::vector<ClientConfig::Anchor> anchors;
    std::size_t ignored = 0;
    for (auto const& der : system.certificates) {
        if (auto anchor = detail::parse_der(der)) {
            anchors.push_back(std::move(anchor));
        } else {
            ++ignored;
        }
    }
    ERR_clear_error();
    NORVO_DEBUG(log_target, "system roots", {"added", anchors.size()}, {"ignored", ignored});
    auto origin = RootOrigin::system;
    if (anchors.empty()) {
        NORVO_DEBUG(log_target, "no system roots, using bundled roots");
        anchors = bundled_anchors();
        origin = RootOrigin::bundled;
    }
    for (auto const& der : extra) {
        ERR_clear_error();
        auto anchor = detail::parse_der(der);
        if (!anchor) {
            return std::unexpected(library_error("invalid certificate"));
        }
        anchors.push_back(std::move(anchor));
    }
    try {
        boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
        if (auto done = configure(context.native_handle(), anchors); !done) {
            return std::unexpected(done.error());
        }
        return std::make_shared<ClientConfig const>(std::move(context), std::move(anchors), origin);
    } catch (boost::system::system_error const& e) {
        return std::unexpected(TlsError::from_library(e.code().message()));
    }
}

}  // namespace norvo_machine::tls
