#pragma once

#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <string>
#include <string_view>

#include "machine/tls/certificate_der.hpp"

namespace norvo_machine::testing {

/// A certificate with its private key, in PEM, and the certificate's DER bytes.
struct Issued {
    std::string certificate_pem;
    std::string key_pem;
    tls::CertificateDer certificate_der;
};

/// A throwaway certificate authority made at test time (P-256 keys, valid from an hour ago for
/// a day), which issues server certificates for loopback names.
class TestCa {
public:
    explicit TestCa(std::string_view common_name = "Norvo Test CA");

    std::string const& certificate_pem() const { return self_.certificate_pem; }

    tls::CertificateDer const& certificate_der() const { return self_.certificate_der; }

    /// A server certificate signed by this authority, for the subject alternative names given
    /// in OpenSSL's notation ("DNS:localhost,IP:127.0.0.1,IP:::1").
    Issued issue(std::string_view alt_names = "DNS:localhost,IP:127.0.0.1,IP:::1") const;

private:
    std::shared_ptr<EVP_PKEY> key_;
    std::shared_ptr<X509> certificate_;
    Issued self_;
};

}  // namespace norvo_machine::testing
