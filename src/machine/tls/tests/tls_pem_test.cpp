#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "machine/tls/pem_file.hpp"
#include "machine/tls/pem_reader.hpp"
#include "machine/tls/tests/support/tls_test_ca.hpp"
#include "machine/tls/tests/support/tls_test_env.hpp"

namespace norvo_machine::tls {
namespace {

using testing::TempDir;
using testing::TestCa;

constexpr std::string_view key_section =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n"
    "-----END PRIVATE KEY-----\n";

// A legacy encrypted key: its headers are not base64, which only matters in a certificate.
constexpr std::string_view legacy_key_section =
    "-----BEGIN RSA PRIVATE KEY-----\n"
    "Proc-Type: 4,ENCRYPTED\n"
    "DEK-Info: AES-128-CBC,0123456789ABCDEF\n"
    "\n"
    "AAAA\n"
    "-----END RSA PRIVATE KEY-----\n";

class TlsLoadPem : public ::testing::Test {
protected:
    TestCa ca_;
    testing::Issued server_ = ca_.issue();
    TempDir dir_;
};

TEST_F(TlsLoadPem, ReturnsTheCertificatesInFileOrderAndSkipsOtherSections) {
    std::string text = "roots for a self-hosted server\r\n" + ca_.certificate_pem();
    text += key_section;
    text += legacy_key_section;
    text += "between\n" + server_.certificate_pem;
    auto path = dir_.write("roots.pem", text);

    auto loaded = load_pem(path);

    ASSERT_TRUE(loaded) << loaded.error().message();
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0], ca_.certificate_der());
    EXPECT_EQ((*loaded)[1], server_.certificate_der);
}

TEST_F(TlsLoadPem, FileWithOnlyAKeyHasNoCertificates) {
    auto path = dir_.write("key.pem", key_section);

    auto loaded = load_pem(path);

    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, TlsErrorKind::empty);
    EXPECT_EQ(loaded.error().message(),
              "certificate file " + path.string() + " has no certificates");
}

TEST_F(TlsLoadPem, MissingFileGivesTheSystemText) {
    auto path = dir_.path() / "missing.pem";

    auto loaded = load_pem(path);

    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, TlsErrorKind::file);
    EXPECT_EQ(loaded.error().message(),
              "certificate file " + path.string() + ": No such file or directory");
}

TEST_F(TlsLoadPem, PathThatIsNotUtf8IsShownWithReplacementCharacters) {
    auto path = dir_.path() / "bad\xff.pem";

    auto loaded = load_pem(path);

    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().path, (dir_.path() / "bad\xef\xbf\xbd.pem").string());
}

// A fault anywhere drops the certificates read before it.
TEST_F(TlsLoadPem, BrokenSectionsFailTheWholeFile) {
    struct Case {
        char const* name;
        std::string text;
        std::string fault;
    };

    std::string const good = ca_.certificate_pem();
    std::vector<Case> const cases = {
        {"section without end", good + "-----BEGIN CERTIFICATE-----\nMIIB\n", "has no end line"},
        {"begin inside a section", "-----BEGIN CERTIFICATE-----\nMIIB\n" + good, "has no end line"},
        {"malformed start", good + "-----BEGIN CERTIFICATE\nMIIB\n", "malformed section start"},
        {"end for another label", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n",
         "does not match"},
        {"bad base64", good + "-----BEGIN CERTIFICATE-----\nMII*\n-----END CERTIFICATE-----\n",
         "not valid base64"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir_.write("broken.pem", c.text);

        auto loaded = load_pem(path);

        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, TlsErrorKind::file);
        EXPECT_TRUE(
            loaded.error().message().starts_with("certificate file " + path.string() + ": "))
            << loaded.error().message();
        EXPECT_NE(loaded.error().text.find(c.fault), std::string::npos) << loaded.error().text;
    }
}

TEST_F(TlsLoadPem, ReaderGivenOneByteAtATimeReadsTheSame) {
    std::string const text =
        ca_.certificate_pem() + std::string(key_section) + server_.certificate_pem;
    pem::CertificateReader reader;
    for (char c : text) {
        ASSERT_TRUE(reader.feed(std::string_view(&c, 1)));
    }
    auto bytewise = reader.finish();

    auto whole = pem::read_certificates(text);

    ASSERT_TRUE(bytewise);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*bytewise, *whole);
    EXPECT_EQ(whole->size(), 2u);
}

TEST(TlsBase64, DecodesPaddedTextAndRefusesTheRest) {
    struct Case {
        std::string_view text;
        std::optional<std::string> decoded;
    };

    Case const cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"TW\r\n Fu\t", "Man"},
        {"TWFuTQ==", "ManM"},
        {"TQ", std::nullopt},
        {"TQ=", std::nullopt},
        {"TQ==TWFu", std::nullopt},
        {"T===", std::nullopt},
        {"TW-u", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = pem::decode_base64(c.text);
        if (!c.decoded) {
            EXPECT_FALSE(decoded);
            continue;
        }
        ASSERT_TRUE(decoded);
        EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.decoded);
    }
}

TEST(TlsErrorText, EachKindHasItsSentenceAndDebugForm) {
    struct Case {
        TlsError error;
        std::string message;
        std::string debug;
    };

    Case const cases[] = {
        {TlsError::from_library("header too long (asn1 encoding routines)"),
         "tls: header too long (asn1 encoding routines)",
         "Library(\"header too long (asn1 encoding routines)\")"},
        {TlsError::file("/etc/ca.pem", "No such file or directory"),
         "certificate file /etc/ca.pem: No such file or directory",
         "File { path: \"/etc/ca.pem\", message: \"No such file or directory\" }"},
        {TlsError::no_certificates("ca \"x\".pem"),
         "certificate file ca \"x\".pem has no certificates", "Empty(\"ca \\\"x\\\".pem\")"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    EXPECT_EQ(cases[0].error.source(), "header too long (asn1 encoding routines)");
    EXPECT_EQ(cases[1].error.source(), std::nullopt);
}

}  // namespace
}  // namespace norvo_machine::tls
