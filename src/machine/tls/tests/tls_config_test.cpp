#include "machine/tls/tls_config.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "machine/tls/fallback_roots.hpp"
#include "machine/tls/pem_reader.hpp"
#include "machine/tls/tests/support/tls_test_ca.hpp"
#include "machine/tls/tests/support/tls_test_env.hpp"
#include "observe/log.hpp"
#include "observe/logger.hpp"

namespace norvo_machine::tls {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCa;

// Collects the lines of the logger the fixture installs.
class LinesSink final : public norvo_observe::Sink {
public:
    explicit LinesSink(std::shared_ptr<std::vector<std::string>> lines)
        : lines_(std::move(lines)) {}

    void write(std::string_view line) override { lines_->emplace_back(line); }

private:
    std::shared_ptr<std::vector<std::string>> lines_;
};

// A CERTIFICATE section whose content is no certificate.
constexpr std::string_view not_a_certificate =
    "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";

class TlsClientConfig : public ::testing::Test {
protected:
    void SetUp() override {
        norvo_observe::Config config;
        config.filter = *norvo_observe::Filter::parse("norvo_machine::tls=debug");
        config.format = norvo_observe::Format::json;
        config.sink = std::make_unique<LinesSink>(lines_);
        norvo_observe::install(std::make_unique<norvo_observe::Logger>(std::move(config)));
    }

    void TearDown() override { norvo_observe::detail::reset_for_test(); }

    // The logged events as (message, fields) of JSON objects.
    std::vector<boost::json::object> events() const {
        std::vector<boost::json::object> out;
        for (auto const& line : *lines_) {
            auto value = boost::json::parse(line);
            auto const& object = value.as_object();
            EXPECT_EQ(object.at("target").as_string(), "norvo_machine::tls");
            EXPECT_EQ(object.at("level").as_string(), "DEBUG");
            out.push_back(object.at("fields").as_object());
        }
        return out;
    }

    std::size_t count_events(std::string_view message) const {
        std::size_t n = 0;
        for (auto const& fields : events()) {
            n += fields.at("message").as_string() == message;
        }
        return n;
    }

    boost::json::object event(std::string_view message) const {
        for (auto const& fields : events()) {
            if (fields.at("message").as_string() == message) {
                return fields;
            }
        }
        ADD_FAILURE() << "no event " << message;
        return {};
    }

    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
    TempDir dir_;
    TestCa ca_;
    ScopedEnv no_dir_{"SSL_CERT_DIR", std::nullopt};
};

TEST_F(TlsClientConfig, CertFileWithOneCaIsTheWholeTrustStore) {
    ScopedEnv file("SSL_CERT_FILE", dir_.write("ca.pem", ca_.certificate_pem()).string());

    auto config = client_config({});

    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ((*config)->origin(), RootOrigin::system);
    EXPECT_EQ((*config)->anchors(), std::vector<CertificateDer>{ca_.certificate_der()});
    auto roots = event("system roots");
    EXPECT_EQ(roots.at("added").to_number<std::uint64_t>(), 1u);
    EXPECT_EQ(roots.at("ignored").to_number<std::uint64_t>(), 0u);
    EXPECT_EQ(count_events("no system roots, using bundled roots"), 0u);
    EXPECT_EQ(count_events("system certificate store"), 0u);
}

TEST_F(TlsClientConfig, StoreOfUnparsableCertificatesFallsBackToTheBundledRoots) {
    std::string const other_junk =
        "-----BEGIN CERTIFICATE-----\nYWxzbyBub3QgYSBjZXJ0aWZpY2F0ZQ==\n-----END "
        "CERTIFICATE-----\n";
    std::string text = std::string(not_a_certificate) + other_junk;
    ScopedEnv file("SSL_CERT_FILE", dir_.write("junk.pem", text).string());

    auto config = client_config({});

    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ((*config)->origin(), RootOrigin::bundled);
    EXPECT_EQ((*config)->anchor_count(), 112u);
    auto roots = event("system roots");
    EXPECT_EQ(roots.at("added").to_number<std::uint64_t>(), 0u);
    EXPECT_EQ(roots.at("ignored").to_number<std::uint64_t>(), 2u);
    EXPECT_EQ(count_events("no system roots, using bundled roots"), 1u);
}

TEST_F(TlsClientConfig, UnreadableStoreIsNoErrorAndLeadsToTheBundledRoots) {
    auto missing = dir_.path() / "missing.pem";
    ScopedEnv file("SSL_CERT_FILE", missing.string());

    auto config = client_config({});

    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ((*config)->origin(), RootOrigin::bundled);
    EXPECT_EQ(event("system certificate store").at("error").as_string(),
              missing.string() + ": No such file or directory");
}

TEST_F(TlsClientConfig, StoreErrorsBesideAnAnchorKeepOnlyTheSystemAnchors) {
    TempDir roots;
    roots.write("a-good.pem", ca_.certificate_pem());
    auto broken = roots.write("b-broken.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n");
    std::filesystem::create_directory(roots.path() / "c-folder");
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv folders("SSL_CERT_DIR", roots.path().string());

    auto config = client_config({});

    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ((*config)->origin(), RootOrigin::system);
    EXPECT_EQ((*config)->anchors(), std::vector<CertificateDer>{ca_.certificate_der()});
    ASSERT_EQ(count_events("system certificate store"), 1u);
    auto error = std::string(event("system certificate store").at("error").as_string());
    EXPECT_TRUE(error.starts_with(broken.string() + ": ")) << error;
    EXPECT_EQ(count_events("no system roots, using bundled roots"), 0u);
}

TEST_F(TlsClientConfig, CertFileAndEveryFolderOfCertDirAreRead) {
    TestCa second("Second Test CA");
    TestCa third("Third Test CA");
    TempDir one, two;
    one.write("second.pem", second.certificate_pem());
    two.write("third.pem", third.certificate_pem());
    // The same file reached through a link is read once.
    std::filesystem::create_symlink(two.path() / "third.pem", two.path() / "abcd1234.0");
    ScopedEnv file("SSL_CERT_FILE", dir_.write("ca.pem", ca_.certificate_pem()).string());
    ScopedEnv folders("SSL_CERT_DIR", one.path().string() + "::" + two.path().string());

    auto config = client_config({});

    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ((*config)->anchors(),
              (std::vector<CertificateDer>{ca_.certificate_der(), second.certificate_der(),
                                           third.certificate_der()}));
}

TEST_F(TlsClientConfig, ARootInTheBundleAndInTheHashedFolderIsOneAnchor) {
    // Distributions ship each root in the bundle file and again, as its own file, in the
    // hashed folder.
    TestCa second("Second Test CA");
    TempDir hashed;
    hashed.write("1a2b3c4d.0", ca_.certificate_pem());
    hashed.write("5e6f7a8b.0", second.certificate_pem());
    ScopedEnv file(
        "SSL_CERT_FILE",
        dir_.write("bundle.pem", ca_.certificate_pem() + second.certificate_pem()).string());
    ScopedEnv folders("SSL_CERT_DIR", hashed.path().string());

    auto config = client_config({});

    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ((*config)->anchors(),
              (std::vector<CertificateDer>{ca_.certificate_der(), second.certificate_der()}));
    EXPECT_EQ(event("system roots").at("added").to_number<std::uint64_t>(), 2u);
}

TEST_F(TlsClientConfig, ExtraRootsFollowTheSystemAnchorsInOrder) {
    TestCa extra_one("Extra One");
    TestCa extra_two("Extra Two");
    ScopedEnv file("SSL_CERT_FILE", dir_.write("ca.pem", ca_.certificate_pem()).string());
    std::vector<CertificateDer> const extra = {extra_one.certificate_der(),
                                               extra_two.certificate_der()};

    auto config = client_config(extra);

    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ((*config)->anchors(),
              (std::vector<CertificateDer>{ca_.certificate_der(), extra_one.certificate_der(),
                                           extra_two.certificate_der()}));
}

TEST_F(TlsClientConfig, ExtraRootThatRepeatsASystemAnchorIsKeptAndAccepted) {
    ScopedEnv file("SSL_CERT_FILE", dir_.write("ca.pem", ca_.certificate_pem()).string());
    std::vector<CertificateDer> const extra = {ca_.certificate_der()};

    auto config = client_config(extra);

    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ((*config)->anchors(),
              (std::vector<CertificateDer>{ca_.certificate_der(), ca_.certificate_der()}));
}

TEST_F(TlsClientConfig, ExtraRootThatIsNoCertificateFailsTheCall) {
    ScopedEnv file("SSL_CERT_FILE", dir_.write("ca.pem", ca_.certificate_pem()).string());
    auto junk = pem::read_certificates(not_a_certificate);
    ASSERT_TRUE(junk);
    std::vector<CertificateDer> const extra = {ca_.certificate_der(), junk->front()};

    auto config = client_config(extra);

    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().kind, TlsErrorKind::library);
    EXPECT_TRUE(config.error().message().starts_with("tls: ")) << config.error().message();
    EXPECT_GT(config.error().library.size(), 0u);
}

TEST_F(TlsClientConfig, WithoutVariablesTheOperatingSystemStoreIsUsed) {
    ScopedEnv file("SSL_CERT_FILE", std::nullopt);
    if (!std::filesystem::exists(X509_get_default_cert_file())) {
        GTEST_SKIP() << "this system has no default certificate file";
    }

    auto config = client_config({});

    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ((*config)->origin(), RootOrigin::system);
    EXPECT_GT((*config)->anchor_count(), 0u);
}

TEST(TlsFallbackRoots, HoldsTheBundledPublicRootsEachOneCertificate) {
    auto roots = fallback_roots();

    ASSERT_EQ(roots.size(), 112u);
    std::size_t constrained = 0;
    for (auto const& root : roots) {
        SCOPED_TRACE(root.name);
        auto certificates = pem::read_certificates(root.pem);
        ASSERT_TRUE(certificates) << certificates.error();
        ASSERT_EQ(certificates->size(), 1u);
        auto anchor = detail::parse_der(certificates->front());
        ASSERT_NE(anchor, nullptr);
        // Every built-in root is a self-issued certificate authority.
        EXPECT_EQ(X509_check_issued(anchor.get(), anchor.get()), X509_V_OK);
        if (!root.permitted_dns_suffix.empty()) {
            ++constrained;
            EXPECT_EQ(root.permitted_dns_suffix, ".tr");
            EXPECT_TRUE(root.name.starts_with("TUBITAK Kamu SM SSL")) << root.name;
        }
    }
    EXPECT_EQ(constrained, 1u);
}

// Verifies `leaf` against a store holding only `anchor`, as the client would.
int verify(X509* anchor, CertificateDer const& leaf_der) {
    auto leaf = detail::parse_der(leaf_der);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    X509_STORE_add_cert(store.get(), anchor);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), nullptr);
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    X509_verify_cert(ctx.get());
    return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TlsNameConstraint, ConstrainedAnchorVouchesOnlyForNamesUnderItsSuffix) {
    TestCa ca;
    auto anchor = detail::parse_der(ca.certificate_der());
    auto constrained = detail::with_dns_constraint(anchor.get(), ".tr");
    ASSERT_NE(constrained, nullptr);

    EXPECT_EQ(verify(constrained.get(), ca.issue("DNS:www.example.tr").certificate_der), X509_V_OK);
    EXPECT_EQ(verify(constrained.get(), ca.issue("DNS:example.com").certificate_der),
              X509_V_ERR_PERMITTED_VIOLATION);
    EXPECT_EQ(verify(constrained.get(), ca.issue("DNS:a.tr,DNS:b.com").certificate_der),
              X509_V_ERR_PERMITTED_VIOLATION);
    // The same certificate without the constraint vouches for both.
    EXPECT_EQ(verify(anchor.get(), ca.issue("DNS:example.com").certificate_der), X509_V_OK);
}

// A leaf verified the way the client's store does it (every anchor a trust anchor in its own
// right), against `store`.
int verify_in(X509_STORE* store, CertificateDer const& leaf_der) {
    auto leaf = detail::parse_der(leaf_der);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store, leaf.get(), nullptr);
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_verify_cert(ctx.get());
    return X509_STORE_CTX_get_error(ctx.get());
}

// The configuration's store parses an anchor only when a chain asks for its subject. Each
// sequence of verifications gets the same verdicts from it as from a store that was given every
// anchor at once, also where two anchors share a subject (the second one issued the leaf) and
// where the leaf is itself an anchor.
TEST_F(TlsClientConfig, AnchorsFoundBySubjectGiveTheVerdictsOfAStoreFilledAtOnce) {
    TestCa system_ca("Norvo System CA");
    TestCa first("Norvo Shared Name CA");
    TestCa second("Norvo Shared Name CA");
    TestCa stranger("Norvo Stranger CA");
    ScopedEnv file("SSL_CERT_FILE", dir_.write("system.pem", system_ca.certificate_pem()).string());
    auto const by_system = system_ca.issue().certificate_der;
    auto const by_first = first.issue().certificate_der;
    auto const by_second = second.issue().certificate_der;
    auto const by_stranger = stranger.issue().certificate_der;
    std::vector<CertificateDer> const extra{first.certificate_der(), second.certificate_der()};

    // Each leaf with the verdict it must get.
    struct Case {
        std::string name;
        std::vector<std::pair<CertificateDer, int>> leaves;
    };

    int const ok = X509_V_OK;
    int const unknown = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    // Found among the anchors, then refused as a server certificate for being an authority.
    int const anchor_leaf = X509_V_ERR_INVALID_PURPOSE;
    std::vector<Case> const cases{
        {"second of a shared name first", {{by_second, ok}, {by_first, ok}, {by_system, ok}}},
        {"first of a shared name first", {{by_first, ok}, {by_second, ok}}},
        {"a stranger first, then known ones",
         {{by_stranger, unknown}, {by_system, ok}, {by_second, ok}}},
        {"an anchor as the leaf", {{second.certificate_der(), anchor_leaf}, {by_first, ok}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = client_config(extra);
        ASSERT_TRUE(config);
        ASSERT_EQ((*config)->anchor_count(), 3u);
        std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> filled(X509_STORE_new(),
                                                                       X509_STORE_free);
        for (auto const& der : (*config)->anchors()) {
            auto anchor = detail::parse_der(der);
            ASSERT_EQ(X509_STORE_add_cert(filled.get(), anchor.get()), 1);
        }
        X509_STORE* lazy = SSL_CTX_get_cert_store((*config)->context().native_handle());
        for (auto const& [leaf, verdict] : c.leaves) {
            int const expected = verify_in(filled.get(), leaf);
            EXPECT_EQ(verify_in(lazy, leaf), expected) << X509_verify_cert_error_string(expected);
            EXPECT_EQ(expected, verdict) << X509_verify_cert_error_string(expected);
        }
    }
}

TEST_F(TlsClientConfig, BundledTubitakRootCarriesItsConstraint) {
    ScopedEnv file("SSL_CERT_FILE", dir_.write("junk.pem", not_a_certificate).string());

    auto config = client_config({});

    ASSERT_TRUE(config);
    ASSERT_EQ((*config)->origin(), RootOrigin::bundled);
    std::size_t with_constraint = 0;
    for (auto const& der : (*config)->anchors()) {
        auto anchor = detail::parse_der(der);
        ASSERT_NE(anchor, nullptr);
        with_constraint += X509_get_ext_by_NID(anchor.get(), NID_name_constraints, -1) >= 0;
    }
    EXPECT_EQ(with_constraint, 1u);
}

}  // namespace
}  // namespace norvo_machine::tls
