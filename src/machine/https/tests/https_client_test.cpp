/*
 * Runs the client against a local HTTPS or plain HTTP server and checks both the result the caller
 * gets and the requests the server saw. The HttpsClient tests share a fixture whose CA is handed
 * to the client through the environment, while the HttpsPlain tests start their own servers or use
 * none. Failure tests compare message texts, since these name the step that failed. Three tests
 * replace the process-wide seams to hold up name lookups or to observe the TLS set-up, and put
 * them back once the requests have ended.
 */
#include "machine/https/https_client.hpp"

#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <netdb.h>
#include <openssl/ssl.h>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "machine/https/tests/support/https_test_server.hpp"
#include "machine/tls/tests/support/tls_test_ca.hpp"
#include "machine/tls/tests/support/tls_test_env.hpp"

namespace norvo_machine::https {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::HeaderList;
using testing::HttpsTestServer;
using ::testing::Pair;
using testing::Reply;
using testing::run;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestCa;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string text(std::vector<std::uint8_t> const& body) { return {body.begin(), body.end()}; }

// The 30 seconds are a generous bound so that a broken request fails instead of hanging the test;
// tests about timeouts call get or post_json directly with a short one.
FetchResult get_now(std::string const& url, std::optional<std::string> if_none_match = {},
                    std::size_t limit = 16384) {
    return run(get(30s, url, std::move(if_none_match), limit));
}

// The TLS server trusts nothing but a CA made for the test, given through SSL_CERT_FILE.
class HttpsClient : public ::testing::Test {
protected:
    // The default host is an address, so such requests verify the certificate's IP entry. Passing
    // "localhost" takes the path through a DNS name instead.
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return fmt::format("https://{}:{}{}", host, server_.port(), path);
    }

    // Declaration order matters here: the certificate is issued by ca_, the root file needs dir_
    // and ca_, and the server holds a pointer to certificate_. Members are destroyed in reverse,
    // so the server goes before the certificate it points to.
    TestCa ca_;
    testing::Issued certificate_ = ca_.issue();
    TempDir dir_;
    ScopedEnv roots_{"SSL_CERT_FILE", dir_.write("ca.pem", ca_.certificate_pem()).string()};
    // OpenSSL can also take roots from a directory named by this variable, so it is overridden as
    // well, without a value.
    ScopedEnv no_dir_{"SSL_CERT_DIR", std::nullopt};
    HttpsTestServer server_{&certificate_};
};

TEST_F(HttpsClient, GetReturnsStatusEtagAndBodyAndSendsOnlyTheFixedHeaders) {
    // X-Other has no place in Fetched; it is there to show that an extra answer header does no
    // harm.
    server_.reply_with(Reply{.status = 200,
                             .headers = {{"ETag", "\"v1\""}, {"X-Other", "dropped"}},
                             .body = "release document"});
    auto const address = url("/releases/latest.json?channel=stable");

    auto fetched = get_now(address);

    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->etag, "\"v1\"");
    EXPECT_EQ(text(fetched->body), "release document");
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/releases/latest.json?channel=stable");
    // ElementsAre checks order and count too, so one additional header in the request would fail
    // the test.
    EXPECT_THAT(requests[0].headers,
                ElementsAre(Pair("host", fmt::format("127.0.0.1:{}", server_.port())),
                            Pair("user-agent", "norvo/0.1.25"), Pair("accept", "*/*")));
    EXPECT_EQ(requests[0].body, "");
}

TEST_F(HttpsClient, GetByHostNameVerifiesTheNameAndSendsIfNoneMatch) {
    server_.reply_with(Reply{.status = 304});

    // The quotes are part of the etag value and must reach the server unchanged.
    auto fetched = get_now(url("/doc", "localhost"), "\"v1\"");

    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->status, 304);
    // A 304 answer has no body by definition, so the client must finish without waiting for one.
    EXPECT_TRUE(fetched->body.empty());
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_THAT(requests[0].headers,
                ElementsAre(Pair("host", fmt::format("localhost:{}", server_.port())),
                            Pair("user-agent", "norvo/0.1.25"), Pair("accept", "*/*"),
                            Pair("if-none-match", "\"v1\"")));
}

TEST_F(HttpsClient, PostJsonSendsTheCallersHeadersThenTheContentType) {
    server_.reply_with(Reply{.status = 201, .body = "{\"ok\":true}"});
    // The second name is written in mixed case but expected in lower case below, so the comparison
    // says nothing about the letter case on the wire.
    std::vector<Header> const headers = {{"x-norvo-signature", "c2ln"}, {"X-Norvo-Key", "a2V5"}};

    auto fetched =
        run(post_json(bytes("{\"code\":\"123456\"}"), 30s, url("/v1/signin"), headers, 16384));

    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(fetched->status, 201);
    EXPECT_EQ(text(fetched->body), "{\"ok\":true}");
    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "{\"code\":\"123456\"}");
    // The caller's two headers stand between the fixed ones and the content type. The length is
    // that of the JSON text: 17 bytes for {"code":"123456"}.
    EXPECT_THAT(
        requests[0].headers,
        ElementsAre(Pair("host", fmt::format("127.0.0.1:{}", server_.port())),
                    Pair("user-agent", "norvo/0.1.25"), Pair("accept", "*/*"),
                    Pair("x-norvo-signature", "c2ln"), Pair("x-norvo-key", "a2V5"),
                    Pair("content-type", "application/json"), Pair("content-length", "17")));
}

TEST_F(HttpsClient, HeaderTheHttpLayerRefusesFailsTheRequest) {
    struct Case {
        Header header;
        char const* text;
    };

    // The last value holds a line break which, if it were sent as it stands, would begin a second
    // header line.
    Case const cases[] = {
        {{"bad name", "v"}, "invalid HTTP header name"},
        {{"", "v"}, "invalid HTTP header name"},
        {{"x-split", "a\r\nx-injected: 1"}, "failed to parse header value"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        auto fetched = run(post_json(bytes("{}"), 30s, url("/"), {c.header}, 16384));
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().message(), url("/") + ": " + c.text);
    }
    // The server has seen no request at all, so each header was refused before a request was sent.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsClient, EveryStatusIsReturnedAndRedirectsAreNotFollowed) {
    struct Case {
        unsigned status;
        HeaderList headers;
        std::string body;
    };

    // The two redirects would show up differently if they were followed: "/elsewhere" leads back
    // to this server and would add a second request, while the other leaves it and would change
    // the status.
    Case const cases[] = {
        {500, {}, "server fault"},
        {404, {}, ""},
        {301, {{"location", "/elsewhere"}}, "moved"},
        {302, {{"location", "https://example.com/"}}, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        server_.reply_with(Reply{.status = c.status, .headers = c.headers, .body = c.body});
        // The server's list of requests grows over the whole loop, so each case compares against
        // the count from before its own request.
        auto const before = server_.requests().size();

        auto fetched = get_now(url("/start"));

        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_EQ(fetched->status, c.status);
        EXPECT_EQ(text(fetched->body), c.body);
        EXPECT_EQ(server_.requests().size(), before + 1);
    }
}

TEST_F(HttpsClient, EtagIsKeptOnlyWhenItIsVisibleAsciiOrTabs) {
    struct Case {
        HeaderList headers;
        std::optional<std::string> etag;
    };

    // An empty etag is a value and stays distinct from a missing one. Bytes above ASCII drop the
    // etag but not the answer, and of two etag headers the first wins.
    Case const cases[] = {
        {{{"etag", "W/\"abc\""}}, "W/\"abc\""},
        {{{"etag", "\"a\tb\""}}, "\"a\tb\""},
        {{{"etag", ""}}, ""},
        {{{"etag", "\"caf\xc3\xa9\""}}, std::nullopt},
        {{{"etag", "\"\xff\""}}, std::nullopt},
        {{{"etag", "\"first\""}, {"etag", "\"second\""}}, "\"first\""},
        {{}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.etag.value_or("(none)"));
        server_.reply_with(Reply{.headers = c.headers, .body = "x"});

        auto fetched = get_now(url("/"));

        ASSERT_TRUE(fetched) << fetched.error().message();
        EXPECT_EQ(fetched->etag, c.etag);
    }
}

TEST_F(HttpsClient, BodyOfExactlyTheLimitPassesAndOneByteMoreFails) {
    constexpr std::size_t limit = 4096;
    // Both framings are needed: a content-length announces the size before the body, whereas a
    // chunked body reveals it only as it arrives.
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with content-length");
        server_.reply_with(Reply{.body = std::string(limit, 'a'), .chunked = chunked});
        auto fitting = get_now(url("/"), {}, limit);
        ASSERT_TRUE(fitting) << fitting.error().message();
        EXPECT_EQ(fitting->body.size(), limit);

        // 4097 bytes against a limit of 4096. The answer fails as a whole; no shortened body is
        // returned.
        server_.reply_with(Reply{.body = std::string(limit + 1, 'a'), .chunked = chunked});
        auto over = get_now(url("/"), {}, limit);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message(), url("/") + ": body: length limit exceeded");
    }
}

TEST_F(HttpsClient, BodyCutShortIsABodyError) {
    // The head promises 100 bytes but only 10 follow.
    server_.reply_with(Reply{.headers = {{"content-length", "100"}}, .body = "only ten b"});

    auto fetched = get_now(url("/"));

    ASSERT_FALSE(fetched);
    // Only the step is fixed here, not the text after it.
    EXPECT_TRUE(fetched.error().message().starts_with(url("/") + ": body: "))
        << fetched.error().message();
}

// Chunk lines and trailers count towards no body limit; what the client holds of them while it
// waits for their end must still be bounded.
TEST_F(HttpsClient, EndlessChunkLineOrTrailerFailsInsteadOfFillingMemory) {
    // The first head opens a chunk of size 1 and then an extension whose line does not end. The
    // second sends the final chunk of size 0 and then a trailer line that does not end.
    std::string const heads[] = {
        "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n1;",
        "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n0\r\nx-trailer: ",
    };
    for (auto const& head : heads) {
        SCOPED_TRACE(head);
        // 8u << 20 is 8388608 bytes, far beyond the 16384 of the body limit, so a client that kept
        // reading would have to hold megabytes.
        server_.reply_with(Reply{.generated_bytes = 8u << 20, .raw_head = head});

        auto fetched = get_now(url("/"));

        ASSERT_FALSE(fetched);
        // The text differs from "length limit exceeded": what ran out is the read buffer, not the
        // body limit.
        EXPECT_EQ(fetched.error().message(), url("/") + ": body: buffer overflow");
    }
}

TEST_F(HttpsClient, ServerThatNeverAnswersRunsIntoTheTimeout) {
    server_.go_silent();

    auto fetched = run(get(200ms, url("/slow"), {}, 16384));

    ASSERT_FALSE(fetched);
    // The kind is checked as well as the text, since callers can tell a timeout from other
    // failures by it.
    EXPECT_EQ(fetched.error().kind, FetchErrorKind::timeout);
    EXPECT_EQ(fetched.error().message(), url("/slow") + ": no answer within 0.2s");
}

TEST_F(HttpsClient, PostRunsIntoItsTimeoutToo) {
    server_.go_silent();

    auto fetched = run(post_json(bytes("{}"), 150ms, url("/v1/signin"), {}, 16384));

    ASSERT_FALSE(fetched);
    // 150ms is printed as 0.15s, so the text keeps the fraction of a second.
    EXPECT_EQ(fetched.error().message(), url("/v1/signin") + ": no answer within 0.15s");
}

TEST_F(HttpsClient, CertificateFromAnUntrustedCaIsRefused) {
    TestCa other("Other Test CA");
    // Covers the fixture's value for this test. The server still presents a certificate from ca_,
    // which the client now has no root for.
    ScopedEnv roots("SSL_CERT_FILE", dir_.write("other.pem", other.certificate_pem()).string());

    auto fetched = get_now(url("/"));

    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind, FetchErrorKind::failed);
    EXPECT_TRUE(fetched.error().message().starts_with(url("/") + ": tls: "))
        << fetched.error().message();
    // The handshake fails before the request is written, so the server never gets to see its path
    // or headers.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsClient, CertificateForAnotherNameIsRefused) {
    auto named = ca_.issue("DNS:localhost");  // no IP address
    HttpsTestServer server(&named);
    auto const address = fmt::format("https://127.0.0.1:{}/", server.port());

    auto by_address = get_now(address);
    // The counterpart shows that the certificate itself is good: the same server is accepted under
    // the name it was issued for, so the refusal above comes from the missing address.
    auto by_name = get_now(fmt::format("https://localhost:{}/", server.port()));

    ASSERT_FALSE(by_address);
    EXPECT_TRUE(by_address.error().message().starts_with(address + ": tls: "))
        << by_address.error().message();
    EXPECT_TRUE(by_name) << by_name.error().message();
}

TEST_F(HttpsClient, ServerOfferingOnlyAnOlderProtocolOrAnotherSuiteIsRefused) {
    struct Case {
        std::string name;
        std::function<void(SSL_CTX*)> tune;
    };

    Case const cases[] = {
        {"tls_1_1_only",
         [](SSL_CTX* ctx) {
             SSL_CTX_set_security_level(ctx, 0);  // OpenSSL itself would refuse TLS 1.1
             SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
             // With the lowest and highest version equal, the server has nothing newer to fall
             // back on.
             SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
         }},
        {"cbc_suite_only",
         [](SSL_CTX* ctx) {
             // The cipher list below governs TLS 1.2 and older only. Without this cap the two
             // sides could agree on TLS 1.3, whose suites are set separately, and the case would
             // test nothing.
             SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
             SSL_CTX_set_cipher_list(ctx, "ECDHE-ECDSA-AES128-SHA256");
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer server(&certificate_, "127.0.0.1", c.tune);
        // Had the handshake gone through, this answer would make the request succeed and the test
        // fail.
        server.reply_with(Reply{.status = 200, .body = "should not be read"});
        auto const address = fmt::format("https://127.0.0.1:{}/", server.port());
        auto fetched = get_now(address);
        ASSERT_FALSE(fetched);
        EXPECT_TRUE(fetched.error().message().starts_with(address + ": tls: "))
            << fetched.error().message();
        EXPECT_TRUE(server.requests().empty());
    }
}

// Stands in for the system's name lookup: "stalled.test" waits until the test lets it go, any
// other name is this computer.
struct StallingLookup {
    // The seam is a plain function pointer that can carry no captures, hence static state. The
    // mutex guards `released` and `stalled`, and both keep their values from one test to the next.
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool released = false;
    static inline int stalled = 0;

    static int getaddrinfo(char const* host, char const* service, addrinfo const* hints,
                           addrinfo** found) {
        if (std::string_view(host) == "stalled.test") {
            std::unique_lock lock(mutex);
            // Counts lookups that have arrived and is never lowered, so a test can wait until a
            // given number are held.
            ++stalled;
            changed.notify_all();
            // The wait gives up the mutex while it sleeps. Once `released` is true it returns at
            // once, so lookups that start after the release do not hang.
            changed.wait(lock, [] { return released; });
            return EAI_NONAME;
        }
        // Looking up a literal address needs no name server, and `service` still carries the port
        // of the URL.
        return ::getaddrinfo("127.0.0.1", service, hints, found);
    }
};

TEST_F(HttpsClient, ALookupThatHangsDelaysNoOtherRequest) {
    auto& seams = detail::seams_for_test();
    seams.getaddrinfo = &StallingLookup::getaddrinfo;
    server_.reply_with(Reply{.status = 200, .body = "quick"});
    boost::asio::io_context io;  // one I/O thread for both requests
    std::optional<FetchResult> stalled;
    std::optional<FetchResult> quick;
    // Spawned first on purpose: the second coroutine blocks the I/O thread until this one's lookup
    // has begun on another thread. In the opposite order neither could go on.
    boost::asio::co_spawn(io, get(60s, "https://stalled.test/", {}, 16384),
                          [&](std::exception_ptr, FetchResult r) { stalled = std::move(r); });
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            {
                // The first lookup is under way and hanging.
                std::unique_lock lock(StallingLookup::mutex);
                // The lock must be gone before the co_await below, hence the inner block; the hung
                // lookup needs the mutex to wake up.
                StallingLookup::changed.wait(lock, [] { return StallingLookup::stalled == 1; });
            }
            // With every lookup behind one thread this would wait for the hung one; its own
            // timeout would end it first.
            quick = co_await get(20s, url("/", "localhost"), {}, 16384);
            {
                std::lock_guard lock(StallingLookup::mutex);
                // Set under the mutex so that a lookup between its check and its sleep cannot miss
                // the notification.
                StallingLookup::released = true;
            }
            StallingLookup::changed.notify_all();
        },
        boost::asio::detached);
    // Returns when both requests have ended, so the results can be read without a lock and the
    // seams are no longer in use by them.
    io.run();
    seams = detail::Seams{};

    // Two layers are checked: the optional shows that the request ended, and the expected inside
    // it that it succeeded.
    ASSERT_TRUE(quick);
    ASSERT_TRUE(*quick) << quick->error().message();
    EXPECT_EQ(text((*quick)->body), "quick");
    ASSERT_TRUE(stalled);
    ASSERT_FALSE(*stalled);
    EXPECT_TRUE(stalled->error().message().starts_with("https://stalled.test/: connect: "))
        << stalled->error().message();
}

TEST_F(HttpsClient, LookupsThatHangOnEveryThreadOfTheirsLeaveTlsSetUpFree) {
    auto& seams = detail::seams_for_test();
    seams.getaddrinfo = &StallingLookup::getaddrinfo;
    {
        std::lock_guard lock(StallingLookup::mutex);
        // An earlier test may have left `released` true, which would let the lookups through, and
        // `stalled` at 1, which would end the wait for 4 with just three threads held.
        StallingLookup::released = false;
        StallingLookup::stalled = 0;
    }
    server_.reply_with(Reply{.status = 200, .body = "quick"});
    boost::asio::io_context io;
    // As many hung lookups as the shared pool has threads.
    constexpr int hung = 8;
    // A plain int is enough, as the completion handlers run on the one thread that calls io.run().
    int ended = 0;
    for (int i = 0; i < hung; ++i) {
        boost::asio::co_spawn(io, get(60s, "https://stalled.test/", {}, 16384),
                              [&](std::exception_ptr, FetchResult r) {
                                  EXPECT_FALSE(r);
                                  ++ended;
                              });
    }
    std::optional<FetchResult> quick;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            {
                // Every thread of the lookup pool hangs; the other lookups wait behind them.
                std::unique_lock lock(StallingLookup::mutex);
                // Asks for 4 rather than all 8, because a lookup that is still queued has not
                // entered the function and is not counted.
                StallingLookup::changed.wait(lock, [] { return StallingLookup::stalled >= 4; });
            }
            // A request by address still gets its TLS configuration built.
            quick = co_await get(60s, url("/"), {}, 16384);
            {
                std::lock_guard lock(StallingLookup::mutex);
                // Stays true, so the lookups queued behind the first ones return as soon as a
                // thread takes them up.
                StallingLookup::released = true;
            }
            StallingLookup::changed.notify_all();
        },
        boost::asio::detached);
    io.run();
    seams = detail::Seams{};

    ASSERT_TRUE(quick);
    ASSERT_TRUE(*quick) << quick->error().message();
    EXPECT_EQ(text((*quick)->body), "quick");
    // The hung requests must all have been answered too, each with a failure; none may be lost
    // behind the full pool.
    EXPECT_EQ(ended, hung);
}

TEST_F(HttpsClient, TheTlsConfigurationIsNeverBuiltOnTheIoThread) {
    auto& seams = detail::seams_for_test();
    std::thread::id built_on;
    // The replacement notes its thread and then builds the real configuration, so the request can
    // still succeed.
    seams.client_config = [&] {
        built_on = std::this_thread::get_id();
        return tls::client_config({});
    };
    server_.reply_with(Reply{.status = 200, .body = "ok"});

    auto fetched = get_now(url("/"));
    // Restored before the first ASSERT, which may leave the test early: the lambda refers to the
    // local `built_on` and must not outlive it.
    seams = detail::Seams{};

    ASSERT_TRUE(fetched) << fetched.error().message();
    // A default id stands for no thread, so this shows that the replacement was called at all;
    // without it the next check could pass for nothing.
    EXPECT_NE(built_on, std::thread::id{});
    EXPECT_NE(built_on, std::this_thread::get_id());  // run() drives the I/O on this thread
}

TEST(HttpsPlain, PlainHttpToLoopbackIsSpokenOverTcp) {
    // Without a certificate the server speaks plain HTTP.
    HttpsTestServer server(nullptr);
    server.reply_with(Reply{.status = 200, .body = "plain"});
    auto const address = fmt::format("http://127.0.0.1:{}/health", server.port());

    auto fetched = get_now(address);

    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(text(fetched->body), "plain");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/health");
}

TEST(HttpsPlain, PlainHttpToIpv6LoopbackCarriesTheBracketedHost) {
    std::unique_ptr<HttpsTestServer> server;
    // A machine may have IPv6 switched off, in which case the server cannot be set up on ::1 and
    // the test is skipped instead of failed.
    try {
        server = std::make_unique<HttpsTestServer>(nullptr, "::1");
    } catch (std::exception const&) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    auto const address = fmt::format("http://[::1]:{}/", server->port());

    auto fetched = get_now(address);

    ASSERT_TRUE(fetched) << fetched.error().message();
    ASSERT_EQ(server->requests().size(), 1u);
    // The brackets are taken off for connecting but must stay in the host header, where they keep
    // the address apart from the port.
    EXPECT_EQ(server->requests()[0].headers.front(),
              std::make_pair(std::string("host"), fmt::format("[::1]:{}", server->port())));
}

TEST(HttpsPlain, PlainHttpToAnyOtherHostIsRefusedBeforeConnecting) {
    HttpsTestServer server(nullptr);
    // Each of these names reaches the server's address, were it dialled.
    std::string const refused[] = {
        fmt::format("http://LOCALHOST:{}/", server.port()),
        fmt::format("http://localhost.:{}/", server.port()),
        fmt::format("ftp://127.0.0.1:{}/", server.port()),
    };
    for (auto const& address : refused) {
        SCOPED_TRACE(address);
        auto fetched = get_now(address);
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().message(), address + " is not an https address");
    }
    // One good request afterwards: had any refused one connected, it would have been accepted
    // before this one.
    ASSERT_TRUE(get_now(fmt::format("http://127.0.0.1:{}/", server.port())));
    // Connections are counted rather than requests, so a refused address that merely connected and
    // sent nothing would show as well.
    EXPECT_EQ(server.accepted(), 1u);
}

TEST(HttpsPlain, PlainServerThatNeverAnswersRunsIntoTheTimeout) {
    HttpsTestServer server(nullptr);
    server.go_silent();
    auto const address = fmt::format("http://127.0.0.1:{}/", server.port());

    // The timeout must also hold on the path without TLS.
    auto fetched = run(get(100ms, address, {}, 16384));

    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), address + ": no answer within 0.1s");
}

TEST(HttpsPlain, RefusedConnectionNamesTheConnectStep) {
    std::uint16_t port = 0;
    {
        boost::asio::io_context io;
        // Port 0 lets the system pick a free port, which the test reads back before the acceptor
        // closes.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }  // closed again: nothing listens there now
    auto const address = fmt::format("http://127.0.0.1:{}/", port);

    auto fetched = get_now(address);

    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), address + ": connect: Connection refused");
}

TEST(HttpsPlain, NameThatDoesNotResolveNamesTheConnectStep) {
    // The top-level name "invalid" is reserved and does not resolve. Only the start of the message
    // is compared, as the resolver's own text can differ between systems.
    auto const address = std::string("https://nothing-here.invalid/");

    auto fetched = get_now(address);

    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().message().starts_with(address + ": connect: "))
        << fetched.error().message();
}

}  // namespace
}  // namespace norvo_machine::https
