/*
 * Makes a throwaway certificate authority for tests and server certificates signed by it, all in
 * memory through OpenSSL. The constructor builds and signs the CA's own certificate, and issue()
 * then uses its name, key and key identifier for a new server certificate. Both follow one order:
 * fill in the certificate, add the extensions, sign, then export as PEM and DER.
 */
#include "machine/tls/tests/support/tls_test_ca.hpp"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdexcept>

namespace norvo_machine::testing {

namespace {

void check(bool ok, char const* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test CA: ") + what);
    }
}

std::shared_ptr<EVP_PKEY> new_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    check(key != nullptr, "EVP_EC_gen");
    return {key, EVP_PKEY_free};
}

std::string key_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // No cipher is given, so the key is written unencrypted and can be loaded without a password.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "write key");
    char* data = nullptr;
    // `data` points into the BIO's own memory, without a closing null, so the text is copied by
    // length before the BIO is freed.
    long const n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

Issued describe(X509* cert, EVP_PKEY* key) {
    Issued out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "write certificate");
    char* data = nullptr;
    long const n = BIO_get_mem_data(bio.get(), &data);
    out.certificate_pem.assign(data, static_cast<std::size_t>(n));
    out.key_pem = key_pem(key);
    // The first call just measures. The second writes and moves its pointer past the end, so it
    // gets the copy `p`.
    int const length = i2d_X509(cert, nullptr);
    out.certificate_der.resize(static_cast<std::size_t>(length));
    unsigned char* p = out.certificate_der.data();
    i2d_X509(cert, &p);
    return out;
}

// `issuer` is the certificate itself for the CA. X509_add_ext stores a copy, so the extension made
// here is freed.
void add_extension(X509* cert, X509* issuer, int nid, char const* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

std::shared_ptr<X509> new_certificate(std::string_view common_name, EVP_PKEY* subject_key,
                                      X509_NAME const* issuer_name) {
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    check(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // With the top bit clear the serial number fits in 8 bytes of DER, without a leading zero
    // byte.
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr),
                                                   BN_free);
    BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
    // The start lies an hour back, so a clock that runs slightly behind still accepts the
    // certificate; it ends a day from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<unsigned char const*>(common_name.data()),
                               static_cast<int>(common_name.size()), -1, 0);
    // Without an issuer name the certificate names itself, as a root does. The subject must be
    // filled in by then, since the name is copied.
    X509_set_issuer_name(cert.get(), issuer_name ? issuer_name : name);
    X509_set_pubkey(cert.get(), subject_key);
    return cert;
}

}  // namespace

TestCa::TestCa(std::string_view common_name) : key_(new_key()) {
    certificate_ = new_certificate(common_name, key_.get(), nullptr);
    add_extension(certificate_.get(), certificate_.get(), NID_basic_constraints,
                  "critical,CA:TRUE");
    add_extension(certificate_.get(), certificate_.get(), NID_key_usage,
                  "critical,keyCertSign,cRLSign");
    // "hash" is computed from the public key, which new_certificate has already set.
    add_extension(certificate_.get(), certificate_.get(), NID_subject_key_identifier, "hash");
    // The signature covers the extensions, so it must come after the last of them. X509_sign
    // returns the signature's size, or 0 on failure.
    check(X509_sign(certificate_.get(), key_.get(), EVP_sha256()) > 0, "sign CA");
    self_ = describe(certificate_.get(), key_.get());
}

Issued TestCa::issue(std::string_view alt_names) const {
    auto key = new_key();
    auto cert =
        new_certificate("norvo test server", key.get(), X509_get_subject_name(certificate_.get()));
    add_extension(cert.get(), certificate_.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), certificate_.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), certificate_.get(), NID_ext_key_usage, "serverAuth");
    // "keyid" copies the CA's subject key identifier, so it depends on the one added in the
    // constructor.
    add_extension(cert.get(), certificate_.get(), NID_authority_key_identifier, "keyid");
    add_extension(cert.get(), certificate_.get(), NID_subject_alt_name,
                  std::string(alt_names).c_str());
    // Signed with the CA's key, while the certificate carries the new key's public half.
    check(X509_sign(cert.get(), key_.get(), EVP_sha256()) > 0, "sign server");
    return describe(cert.get(), key.get());
}

}  // namespace norvo_machine::testing
