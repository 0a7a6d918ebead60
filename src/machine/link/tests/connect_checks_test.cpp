#include "machine/link/connect_checks.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>

#include "machine/link/address.hpp"
#include "seal/primitives.hpp"

namespace norvo_machine::link {
namespace {

struct AddressCase {
    std::string url;
    std::string scheme;
    std::string host;
    std::string authority;
};

TEST(Address, ReadsSchemeHostAndAuthorityAsWritten) {
    std::vector<AddressCase> cases = {
        {"wss://user:secret@Example.com:8443/ws/machine?x=1", "wss", "Example.com",
         "Example.com:8443"},
        {"wss://user:secret@example.com/ws/machine", "wss", "example.com", "example.com"},
        {"ws://[::1]:9000/ws", "ws", "::1", "[::1]:9000"},
        {"HTTPS://h/", "https", "h", "h"},
        {"WSS://h:443", "WSS", "h", "h:443"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto a = address(c.url);
        ASSERT_TRUE(a.has_value()) << a.error().message();
        EXPECT_EQ(a->scheme, c.scheme);
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->authority, c.authority);
    }
}

TEST(Address, RefusesTextsWithoutAHost) {
    for (std::string_view url : {"mailto:someone", "wss:///path", "wss://"}) {
        SCOPED_TRACE(url);
        auto a = address(url);
        ASSERT_FALSE(a.has_value());
        EXPECT_EQ(a.error().message(), "protocol: no host");
    }
    auto relative = address("/ws/machine");
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().kind, CarrierErrorKind::protocol);
}

TEST(HeaderValue, AllowsTabAndHighBytesButNoControlsOrDel) {
    EXPECT_TRUE(header_value("a\tb \xc3\xa9").has_value());
    for (std::string_view bad :
         std::vector<std::string_view>{"a\nb", "a\x7f", "a\rb", std::string_view("a\0b", 3)}) {
        auto v = header_value(bad);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().message(), "protocol: failed to parse header value");
    }
}

struct UrlCase {
    std::string url;
    std::optional<bool> tls;  // none: refused
    std::string text{};
};

TEST(CheckUrl, AllowsPlainWebSocketsOnlyToThisMachine) {
    std::vector<UrlCase> cases = {
        {"wss://h/ws/machine", true},
        {"ws://localhost:8080/ws/machine", false},
        {"ws://127.0.0.5/ws", false},
        {"ws://[::1]:9000/ws", false},
        {"ws://10.0.0.1/ws", std::nullopt,
         "bad server address: plain ws:// only to this machine itself; use wss://10.0.0.1"},
        {"ws://LOCALHOST/ws", std::nullopt,
         "bad server address: plain ws:// only to this machine itself; use wss://LOCALHOST"},
        {"ws://127.0.0.1.example/ws", std::nullopt,
         "bad server address: protocol: invalid authority"},
        {"ws://127.0.0.1.example:80/ws", std::nullopt,
         "bad server address: protocol: invalid authority"},
        {"ws://[::2]/ws", std::nullopt,
         "bad server address: plain ws:// only to this machine itself; use wss://::2"},
        {"https://h/ws", std::nullopt, "bad server address: scheme \"https\", expected wss://"},
        {"wss:///ws", std::nullopt, "bad server address: protocol: no host"},
        // A port that cannot exist is refused, not redialled for ever.
        {"wss://h:65535/ws", true},
        {"wss://h:99999/ws", std::nullopt, "bad server address: port 99999 is not in 1 to 65535"},
        {"wss://h:0/ws", std::nullopt, "bad server address: port 0 is not in 1 to 65535"},
        {"ws://localhost:/ws", std::nullopt, "bad server address: no port after the colon"},
        {"", std::nullopt,
         "bad server address: it is empty; give the machine address, "
         "wss://<address>/ws/machine"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto r = check_url(c.url);
        if (c.tls) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, *c.tls);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, LinkErrorKind::bad_url);
            EXPECT_EQ(r.error().message(), c.text);
        }
    }
}

norvo_keystore::Material material(unsigned char fill) {
    std::array<std::byte, 32> bytes{};
    bytes.fill(std::byte{fill});
    return norvo_keystore::Material{bytes};
}

bool verifies(identity::PublicKey const& key, std::string_view text,
              std::span<unsigned char const> signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        EVP_PKEY_free};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<unsigned char const*>(text.data()), text.size()) == 1;
}

TEST(AuthHeaders, SignTheAuthorityAndTheSecondsWithTheIdentityKey) {
    EXPECT_EQ(auth_text("h:8443", 1'700'000'000), "norvo.v1 machine-auth\nh:8443\n1700000000");
    auto id = identity::Identity::from_keys(material(1), material(2), material(3));
    auto headers = auth_headers(id, "h:8443", 1'700'000'000);
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers[0].name, "x-norvo-key");
    EXPECT_EQ(headers[0].value, id.public_key_text());
    EXPECT_EQ(headers[0].value.size(), 43u);
    EXPECT_EQ(headers[1].name, "x-norvo-ts");
    EXPECT_EQ(headers[1].value, "1700000000");
    EXPECT_EQ(headers[2].name, "x-norvo-sig");
    EXPECT_EQ(headers[2].value.size(), 86u);
    auto signature = norvo_seal::unb64(headers[2].value);
    ASSERT_TRUE(signature.has_value());
    EXPECT_TRUE(verifies(id.public_key(), "norvo.v1 machine-auth\nh:8443\n1700000000", *signature));
    EXPECT_FALSE(verifies(id.public_key(), "norvo.v1 machine-auth\nh:443\n1700000000", *signature));
}

constexpr std::string_view quota_body =
    R"({"error":{"code":"quota_exceeded","message":"m","details":{"resource":"computers","plan":"pro","used":21,"allowed":20}}})";

TEST(OverPlan, ReadsOnlyAComputersQuotaRefusal) {
    auto plan = over_plan(quota_body);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->kind, LinkErrorKind::over_plan);
    EXPECT_EQ(plan->plan, "pro");
    EXPECT_EQ(plan->used, 21u);
    EXPECT_EQ(plan->allowed, 20u);
    for (
        std::string_view body : {
            R"({"error":{"code":"quota_exceeded","details":{"resource":"computers","plan":"pro","used":-1,"allowed":20}}})",
            R"({"error":{"code":"quota_exceeded","details":{"resource":"calls","plan":"pro","used":21,"allowed":20}}})",
            R"({"error":{"code":"quota_exceeded","details":{"resource":"computers","plan":"pro","used":4294967296,"allowed":20}}})",
            R"({"error":{"code":"quota_exceeded","details":{"resource":"computers","plan":1,"used":21,"allowed":20}}})",
            R"({"error":{"code":"forbidden","details":{"resource":"computers","plan":"pro","used":21,"allowed":20}}})",
            R"({"error":"quota_exceeded"})",
            "not json",
        }) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(over_plan(body).has_value());
    }
}

struct DialCase {
    std::string name;
    CarrierError error;
    std::string text;
};

TEST(DialFailure, RefusedUpgradesBecomeTheirLinkErrors) {
    std::vector<DialCase> cases = {
        {"403 with quota body", CarrierError::refused(403, std::nullopt, std::string(quota_body)),
         LinkError::over_plan("pro", 21, 20).message()},
        {"403 with another body", CarrierError::refused(403, std::nullopt, R"({"error":{}})"),
         LinkError::refused(403).message()},
        {"403 without body", CarrierError::refused(403, std::nullopt, std::nullopt),
         LinkError::refused(403).message()},
        {"308 with location", CarrierError::refused(308, "wss://eu.example/ws", std::nullopt),
         "this machine's contour lives at wss://eu.example/ws"},
        {"308 without location", CarrierError::refused(308, std::nullopt, std::nullopt),
         "protocol: 308 without a location"},
        {"500", CarrierError::refused(500, std::nullopt, std::nullopt),
         "link: refused at connect (HTTP 500)"},
        {"dropped", CarrierError::closed(), "link: closed without a goodbye"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dial_failure(c.error).message(), c.text);
    }
}

// A 401 may be a key the server does not know or a time stamp off its clock: the text names
// both, with this computer's time, and what the server's JSON body said, shown safely.
TEST(DialFailure, AnUnauthorizedUpgradeNamesTheClockAndWhatTheServerSaid) {
    struct SaidCase {
        std::optional<std::string> body;
        std::optional<std::string> said;
    };

    std::vector<SaidCase> cases = {
        {std::nullopt, std::nullopt},
        {"not json", std::nullopt},
        {R"({"error":{"code":"unauthorized"}})", std::nullopt},
        {R"({"error":{"message":"timestamp outside the window"}})", "timestamp outside the window"},
        {R"({"error":{"message":"a\nb\u001b[31m"}})", "a?b?[31m"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.body.value_or("no body"));
        auto before = std::chrono::system_clock::now();
        auto e = dial_failure(CarrierError::refused(401, std::nullopt, c.body));
        EXPECT_EQ(e.kind, LinkErrorKind::refused);
        EXPECT_EQ(e.status, 401);
        EXPECT_EQ(e.server_said, c.said);
        ASSERT_TRUE(e.clock.has_value());
        EXPECT_GE(*e.clock, before);
        EXPECT_TRUE(e.fatal() == LinkError::refused(401).fatal());
        EXPECT_NE(e.message().find("this computer's clock is wrong: it reads "), std::string::npos)
            << e.message();
    }
}

}  // namespace
}  // namespace norvo_machine::link
