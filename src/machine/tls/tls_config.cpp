#include "machine/tls/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <optional>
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

// Applies the settings of the configuration to a fresh context and gives its trust store the
// anchors.
std::expected<void, TlsError> configure(
    SSL_CTX* ctx, std::shared_ptr<std::vector<CertificateDer> const> anchors) {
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
    if (!detail::find_anchors_by_subject(SSL_CTX_get_cert_store(ctx), std::move(anchors))) {
        return std::unexpected(library_error("a trust anchor was refused"));
    }
    return {};
}

CertificateDer der_of(X509* cert) {
    int const length = i2d_X509(cert, nullptr);
    NORVO_ASSERT(length > 0);
    CertificateDer der(static_cast<std::size_t>(length));
    unsigned char* p = der.data();
    i2d_X509(cert, &p);
    return der;
}

// The anchors of a store and the hash of each one's subject (OpenSSL's, as in a hashed
// folder), which a lookup compares before it parses a certificate.
struct AnchorIndex {
    std::shared_ptr<std::vector<CertificateDer> const> anchors;
    std::vector<std::optional<unsigned long>> subject_hashes;
};

std::optional<unsigned long> subject_hash(X509_NAME const* name) {
    int ok = 0;
    unsigned long const hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (ok == 0) {
        ERR_clear_error();
        return std::nullopt;
    }
    return hash;
}

// The store asks by subject for the issuer of a certificate and for the anchors that match one
// it was given. Every anchor with that subject is added before the answer, so that what the
// store holds for the subject from then on is all of them, as with a store filled at once.
int anchors_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, X509_NAME const* name,
                       X509_OBJECT* ret) {
    auto const* index = static_cast<AnchorIndex const*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (type != X509_LU_X509 || name == nullptr || index == nullptr || store == nullptr) {
        return 0;
    }
    auto const hash = subject_hash(name);
    bool added = false;
    for (std::size_t i = 0; i < index->anchors->size(); ++i) {
        auto const& known = index->subject_hashes[i];
        if (hash && known && *known != *hash) {
            continue;
        }
        auto cert = detail::parse_der((*index->anchors)[i]);
        if (cert && X509_NAME_cmp(X509_get_subject_name(cert.get()), name) == 0 &&
            X509_STORE_add_cert(store, cert.get()) == 1) {
            added = true;
        }
    }
    if (!added || X509_STORE_lock(store) != 1) {
        return 0;
    }
    // As OpenSSL's own lookups do, the answer lends the store's certificate: the caller takes
    // its own reference.
    X509_OBJECT* held =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = held != nullptr ? X509_OBJECT_get0_X509(held) : nullptr;
    bool const set = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
    X509_STORE_unlock(store);
    if (set) {
        X509_free(cert);
    }
    return set ? 1 : 0;
}

void free_index(X509_LOOKUP* lookup) {
    delete static_cast<AnchorIndex*>(X509_LOOKUP_get_method_data(lookup));
    X509_LOOKUP_set_method_data(lookup, nullptr);
}

// Made once and kept for the life of the process, as OpenSSL's own methods are.
X509_LOOKUP_METHOD* anchor_lookup_method() {
    static X509_LOOKUP_METHOD* const method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("norvo trust anchors");
        if (m != nullptr && (X509_LOOKUP_meth_set_get_by_subject(m, anchors_by_subject) != 1 ||
                             X509_LOOKUP_meth_set_free(m, free_index) != 1)) {
            X509_LOOKUP_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

}  // namespace

ClientConfig::ClientConfig(boost::asio::ssl::context context,
                           std::shared_ptr<std::vector<CertificateDer> const> anchors,
                           RootOrigin origin)
    : context_(std::move(context)), anchors_(std::move(anchors)), origin_(origin) {}

namespace detail {

bool find_anchors_by_subject(X509_STORE* store,
                             std::shared_ptr<std::vector<CertificateDer> const> anchors) {
    auto index = std::make_unique<AnchorIndex>();
    index->subject_hashes.reserve(anchors->size());
    for (auto const& der : *anchors) {
        auto cert = parse_der(der);
        NORVO_ASSERT(cert != nullptr);  // the caller's promise
        index->subject_hashes.push_back(subject_hash(X509_get_subject_name(cert.get())));
    }
    index->anchors = std::move(anchors);
    X509_LOOKUP_METHOD* method = anchor_lookup_method();
    X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
    if (lookup == nullptr || X509_LOOKUP_get_method_data(lookup) != nullptr ||
        X509_LOOKUP_set_method_data(lookup, index.get()) != 1) {
        return false;
    }
    (void)index.release();  // the lookup frees it with the store
    return true;
}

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
    // Only the bytes are kept: a certificate is parsed again when a handshake needs it, so
    // that an idle program does not hold the whole store parsed.
    auto anchors = std::make_shared<std::vector<CertificateDer>>();
    std::size_t ignored = 0;
    for (auto& der : system.certificates) {
        if (detail::parse_der(der)) {
            anchors->push_back(std::move(der));
        } else {
            ++ignored;
        }
    }
    ERR_clear_error();
    NORVO_DEBUG(log_target, "system roots", {"added", anchors->size()}, {"ignored", ignored});
    auto origin = RootOrigin::system;
    if (anchors->empty()) {
        NORVO_DEBUG(log_target, "no system roots, using bundled roots");
        for (auto const& anchor : bundled_anchors()) {
            anchors->push_back(der_of(anchor.get()));
        }
        origin = RootOrigin::bundled;
    }
    for (auto const& der : extra) {
        ERR_clear_error();
        if (!detail::parse_der(der)) {
            return std::unexpected(library_error("invalid certificate"));
        }
        anchors->push_back(der);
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
