#include "machine/https/https_target.hpp"

#include <gtest/gtest.h>
#include <string>

#include <boost/url/parse.hpp>

namespace norvo_machine::https {
namespace {

TEST(HttpsTarget, TakesTheUrlApartForTheConnectionAndTheRequest) {
    struct Case {
        std::string url;
        bool plain;
        std::string host;
        std::uint16_t port;
        std::string path;
        std::string authority;
    };

    Case const cases[] = {
        {"http://127.0.0.1:8080/status", true, "127.0.0.1", 8080, "/status", "127.0.0.1:8080"},
        {"http://localhost/", true, "localhost", 80, "/", "localhost"},
        {"https://localhost/", false, "localhost", 443, "/", "localhost"},
        {"http://[::1]:9000/x", true, "::1", 9000, "/x", "[::1]:9000"},
        {"https://example.com", false, "example.com", 443, "/", "example.com"},
        {"https://example.com?v=1", false, "example.com", 443, "/?v=1", "example.com"},
        {"https://example.com:8443/a/b%20c?d=e&f#frag", false, "example.com", 8443,
         "/a/b%20c?d=e&f", "example.com:8443"},
        {"HTTP://localhost:1/", true, "localhost", 1, "/", "localhost:1"},
        {"https://user:secret@example.com/", false, "example.com", 443, "/", "example.com"},
        {"https://[2001:db8::1]/", false, "2001:db8::1", 443, "/", "[2001:db8::1]"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto target = parse_target(c.url);
        ASSERT_TRUE(target) << target.error().message();
        EXPECT_EQ(target->plain, c.plain);
        EXPECT_EQ(target->host, c.host);
        EXPECT_EQ(target->port, c.port);
        EXPECT_EQ(target->path, c.path);
        EXPECT_EQ(target->authority, c.authority);
    }
}

TEST(HttpsTarget, RefusesWhatIsNotHttpsNorPlainHttpToThisComputer) {
    char const* const urls[] = {
        "http://example.com/",
        "http://LOCALHOST/",
        "http://localhost./",
        "http://127.0.0.2/",
        "http://[::2]/",
        "http://0.0.0.0/",
        "ftp://localhost/",
        "wss://example.com/",
        "not a url",
        "example.com/path",
        "https:/path",
        "https:///path",
        "https://example.com:99999/",
        "https://example.com:8x/",
        "",
        // Not a path behind the authority: these are not URLs, though they start like one.
        "http://127.0.0.1.evil.example/",
        "https://127.0.0.1.evil.example/",
        "http://[::1]x/",
        "http://localhost:80:90/",
        "http://127.0.0.1./",
    };
    for (auto const* url : urls) {
        SCOPED_TRACE(url);
        auto target = parse_target(url);
        ASSERT_FALSE(target);
        EXPECT_EQ(target.error().kind, FetchErrorKind::address);
        EXPECT_EQ(target.error().message(), std::string(url) + " is not an https address");
    }
}

TEST(HttpsTarget, PlainHttpIsAllowedOnlyForTheThreeLoopbackNames) {
    struct Case {
        char const* url;
        bool allowed;
    };

    Case const cases[] = {
        {"http://localhost:8080/", true}, {"http://127.0.0.1/", true},
        {"http://[::1]:1/", true},        {"Http://localhost/", true},
        {"https://localhost/", false},    {"http://LocalHost/", false},
        {"http://[0:0::1]/", false},      {"http://localhost.x/", false},
        {"http://127.1/", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        auto parsed = boost::urls::parse_uri(c.url);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(plain_allowed(*parsed), c.allowed);
    }
}

TEST(HttpsTarget, AuthorityIsTheHostAndPortAsWritten) {
    EXPECT_EQ(authority("https://[::1]:8080/x"), "[::1]:8080");
    EXPECT_EQ(authority("https://Example.COM/x"), "Example.COM");
    EXPECT_EQ(authority("https://me@example.com:443"), "example.com:443");
    auto missing = authority("mailto:someone@example.com");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "mailto:someone@example.com is not an https address");
    EXPECT_FALSE(authority("::not a url"));
}

TEST(HttpsTarget, ServerNameIsAnAddressOrAValidDnsName) {
    using detail::DnsName;

    struct Case {
        char const* host;
        char kind;  // 'd' DNS name, 'i' IP address, '-' refused
    };

    Case const cases[] = {
        {"example.com", 'd'},
        {"localhost", 'd'},
        {"example.com.", 'd'},
        {"a_b.example", 'd'},
        {"127.0.0.1", 'i'},
        {"::1", 'i'},
        {"2001:db8::1", 'i'},
        {"bad name", '-'},
        {"a..b", '-'},
        {"-a.example", '-'},
        {"a-.example", '-'},
        {"1.2.3", '-'},
        {"", '-'},
        {"é.example", '-'},
        {"a%41.example", '-'},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.host);
        auto name = detail::server_name(c.host);
        if (c.kind == '-') {
            EXPECT_FALSE(name);
            continue;
        }
        ASSERT_TRUE(name);
        EXPECT_EQ(std::holds_alternative<DnsName>(*name), c.kind == 'd');
    }
    EXPECT_FALSE(detail::server_name(std::string(64, 'a') + ".example"));
    EXPECT_TRUE(detail::server_name(std::string(63, 'a') + ".example"));
}

TEST(HttpsFetchError, EachKindHasItsSentenceAndDebugForm) {
    using namespace std::chrono_literals;

    struct Case {
        FetchError error;
        std::string message;
        std::string debug;
    };

    Case const cases[] = {
        {FetchError::address("ftp://x/"), "ftp://x/ is not an https address",
         "Address(\"ftp://x/\")"},
        {FetchError::timed_out("https://x/r", 30s), "https://x/r: no answer within 30s",
         "Timeout(\"https://x/r\", 30s)"},
        {FetchError::timed_out("https://x/a", 600s), "https://x/a: no answer within 600s",
         "Timeout(\"https://x/a\", 600s)"},
        {FetchError::timed_out("https://x/", 250ms), "https://x/: no answer within 0.25s",
         "Timeout(\"https://x/\", 0.25s)"},
        {FetchError::failed("https://x/", "body: length limit exceeded"),
         "https://x/: body: length limit exceeded",
         "Failed { url: \"https://x/\", message: \"body: length limit exceeded\" }"},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

}  // namespace
}  // namespace norvo_machine::https
