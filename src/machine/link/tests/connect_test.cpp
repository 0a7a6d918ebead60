#include "machine/link/connect.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "buildinfo/build_values.hpp"
#include "machine/link/tests/support/fake_link_server.hpp"

namespace norvo_machine::link {
namespace {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;
using namespace std::chrono_literals;
using norvo_link::Frame;
using testing::FakeLinkServer;
using testing::Peer;
using testing::UpgradeAnswer;

void run(net::io_context& io, net::awaitable<void> body) {
    auto done = net::co_spawn(io, std::move(body), net::use_future);
    io.run();
    io.restart();
    done.get();
}

norvo_keystore::Material material(unsigned char fill) {
    std::array<std::byte, 32> bytes{};
    bytes.fill(std::byte{fill});
    return norvo_keystore::Material{bytes};
}

class FakeToolbox final : public LinkToolbox {
public:
    std::vector<norvo_wire::ToolInfo> announce() const override { return tools; }

    std::vector<std::string> unpaired_risks() const override { return {"read"}; }

    std::vector<norvo_wire::Exposure> exposures() const override { return exposed; }

    void record_exposures_taken(std::vector<std::string> names) override { taken = names; }

    std::vector<norvo_wire::ToolInfo> tools{};
    std::vector<norvo_wire::Exposure> exposed{};
    std::vector<std::string> taken{};
};

class ConnectTest : public ::testing::Test {
protected:
    ConnectTest() { config_.welcome_timeout = 200ms; }

    ConnectContext context() {
        return ConnectContext{.identity = id_,
                              .machine = machine_,
                              .config = config_,
                              .toolbox = toolbox_,
                              .unix_now = [] { return std::uint64_t{1'700'000'000}; },
                              .build = &build_};
    }

    // Runs connect against `server`, whose side is `script`; gives the error text or "up".
    std::string connect_with(FakeLinkServer& server,
                             std::function<net::awaitable<void>(Peer&)> script,
                             std::optional<Connected>* out = nullptr) {
        std::string result;
        auto ctx = context();
        auto server_side = [&]() -> net::awaitable<void> {
            auto peer = co_await server.accept();
            if (peer) {
                co_await script(*peer);
            }
        };
        auto client_side = [&]() -> net::awaitable<void> {
            std::string url = server.url();
            auto c = co_await connect(url, ctx);
            result = c ? "up" : c.error().message();
            if (c && out != nullptr) {
                *out = std::move(*c);
                // Dropping both halves closes the connection, which ends the server's script.
                (*out)->send.reset();
                (*out)->recv.reset();
            }
        };
        run(io_, server_side() && client_side());
        return result;
    }

    static std::string welcome(std::string_view fields = "") {
        return fmt::format(R"({{"v":1,"epoch":7,"t":"welcome","server":"s"{}}})", fields);
    }

    net::io_context io_;
    identity::Identity id_ = identity::Identity::from_keys(material(1), material(2), material(3));
    MachineInfo machine_{.name = "box", .os = "linux", .arch = "x86_64", .program = "0.1.25"};
    LinkConfig config_{};
    FakeToolbox toolbox_{};
    norvo_buildinfo::BuildValues build_{.version = "0.1.25",
                                        .commit = "0a1b2c3d4e5f",
                                        .dirty = true,
                                        .date = "2026-12-01",
                                        .profile = "debug"};
};

TEST_F(ConnectTest, SendsTheSignedUpgradeAndAGoldenHelloThenOpensOnWelcome) {
    FakeLinkServer server{io_};
    toolbox_.taken = {};
    std::string hello;
    bool signed_ok = false;
    std::optional<Connected> up;
    auto text = connect_with(
        server,
        [&](Peer& peer) -> net::awaitable<void> {
            signed_ok = peer.signature_verifies();
            auto m = co_await peer.read();
            if (m) {
                hello = std::get<std::string>(*m);
            }
            Frame ping{R"({"v":1,"epoch":7,"t":"ping"})"};
            co_await peer.send(ping);
            Frame binary{std::vector<std::uint8_t>{1, 2}};
            co_await peer.send(binary);
            Frame w{welcome(
                R"(,"features":["result_pieces","link_streams_v1","call_credits"],"exposures_taken":["web"])")};
            co_await peer.send(w);
            co_await peer.read();
        },
        &up);
    ASSERT_EQ(text, "up");
    EXPECT_TRUE(signed_ok);
    EXPECT_EQ(
        hello,
        fmt::format(R"({{"v":1,"epoch":0,"t":"hello","machine":"{}","name":"box","os":"linux",)"
                    R"("arch":"x86_64","program":"0.1.25","box_key":"{}","box_sig":"{}",)"
                    R"("commit":"0a1b2c3d4e5f","dirty":true,"unpaired_risks":["read"],)"
                    R"("metrics":true}})",
                    id_.public_key_text(), id_.box_public(), id_.box_sig()));
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(up->epoch, 7u);
    EXPECT_TRUE(up->result_pieces);
    EXPECT_TRUE(up->call_credits);
    EXPECT_FALSE(up->usage);
    EXPECT_FALSE(up->streams);  // offered only with exposures
    EXPECT_EQ(toolbox_.taken, std::vector<std::string>{"web"});
}

TEST_F(ConnectTest, EachWayOfNotWelcomingEndsTheAttemptWithItsError) {
    struct Case {
        std::string name;
        std::function<net::awaitable<void>(Peer&)> script;
        std::string text;
    };

    std::vector<Case> cases = {
        {"error message",
         [](Peer& p) -> net::awaitable<void> {
             co_await p.read();
             Frame e{R"({"v":1,"epoch":7,"t":"error","code":"busy","message":"full"})"};
             co_await p.send(e);
             co_await p.read();
         },
         "protocol: Busy: full"},
        {"malformed",
         [](Peer& p) -> net::awaitable<void> {
             co_await p.read();
             Frame e{"{nope"};
             co_await p.send(e);
             co_await p.read();
         },
         ""},
        {"close",
         [](Peer& p) -> net::awaitable<void> {
             co_await p.read();
             std::string none;
             co_await p.close(1000, none);
         },
         "the server closed the link"},
        {"silence",
         [](Peer& p) -> net::awaitable<void> {
             co_await p.read();
             co_await p.read();
         },
         "no answer from the server for 200ms"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLinkServer server{io_};
        auto text = connect_with(server, c.script);
        if (c.text.empty()) {
            EXPECT_TRUE(text.starts_with("protocol: ")) << text;
        } else {
            EXPECT_EQ(text, c.text);
        }
    }
}

TEST_F(ConnectTest, RefusedUpgradesGiveTheirLinkErrors) {
    FakeLinkServer server{io_};
    server.answer_with(UpgradeAnswer{
        .status = 403,
        .headers = {{"Content-Type", "application/json"}},
        .body =
            R"({"error":{"code":"quota_exceeded","details":{"resource":"computers","plan":"pro","used":21,"allowed":20}}})"});
    EXPECT_EQ(connect_with(server, [](Peer&) -> net::awaitable<void> { co_return; }),
              LinkError::over_plan("pro", 21, 20).message());
    server.answer_with(UpgradeAnswer{.status = 401});
    auto const unauthorized =
        connect_with(server, [](Peer&) -> net::awaitable<void> { co_return; });
    EXPECT_EQ(unauthorized.rfind("the server refused this machine (HTTP 401); either its key is "
                                 "not admitted there",
                                 0),
              0u)
        << unauthorized;
}

TEST_F(ConnectTest, AServerThatAcceptsAndNeverAnswersTimesTheDialOut) {
    FakeLinkServer server{io_};
    std::string result;
    auto ctx = context();
    auto server_side = [&]() -> net::awaitable<void> {
        auto socket = co_await server.accept_silently();
        net::steady_timer hold{co_await net::this_coro::executor, 2s};
        co_await (hold.async_wait(net::use_awaitable) || [&]() -> net::awaitable<void> {
            while (result.empty()) {
                net::steady_timer tick{co_await net::this_coro::executor, 10ms};
                co_await tick.async_wait(net::use_awaitable);
            }
        }());
    };
    auto client_side = [&]() -> net::awaitable<void> {
        std::string url = server.url();
        auto c = co_await connect(url, ctx);
        result = c ? "up" : c.error().message();
    };
    run(io_, server_side() && client_side());
    EXPECT_EQ(result, "link: timed out");
}

TEST_F(ConnectTest, HelloNamesTheFullCommitOrNoneAtAll) {
    struct Case {
        std::string_view commit;
        std::optional<std::string> sent;
    };

    std::vector<Case> const cases{
        {"0a1b2c3d4e5f", "0a1b2c3d4e5f"},
        {"0A1B2C3D4E5F", "0A1B2C3D4E5F"},
        {norvo_buildinfo::no_commit, std::nullopt},
        {"0a1b2c3", std::nullopt},
        {"0a1b2c3d4e5g", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.commit);
        build_.commit = c.commit;
        auto hello = hello_envelope(context(), {});
        EXPECT_EQ(std::get<norvo_wire::Hello>(hello.body).commit, c.sent);
        auto text = hello.to_json();
        ASSERT_TRUE(text);
        EXPECT_EQ(text->find(R"("commit")") != std::string::npos, c.sent.has_value()) << *text;
    }
    // The program's own hello carries this build's commit in full.
    auto ctx = context();
    ctx.build = &norvo_buildinfo::BUILD;
    auto own = std::get<norvo_wire::Hello>(hello_envelope(ctx, {}).body).commit;
    if (norvo_buildinfo::BUILD.commit == norvo_buildinfo::no_commit) {
        EXPECT_FALSE(own);
    } else {
        EXPECT_EQ(own, std::string(norvo_buildinfo::BUILD.commit));
    }
}

TEST_F(ConnectTest, HelloSendsTheInstallCodeOnlyWithMetricsOn) {
    config_.install_code = "code-1";
    toolbox_.exposed = {norvo_wire::Exposure{.name = "web", .port = 8080}};
    auto ctx = context();
    auto with = hello_envelope(ctx, {}).to_json();
    ASSERT_TRUE(with.has_value());
    EXPECT_NE(with->find(R"("metrics":true,"install_code":"code-1")"), std::string::npos) << *with;
    EXPECT_NE(with->find(R"("exposures":[{"name":"web")"), std::string::npos) << *with;
    config_.metrics = false;
    auto without = hello_envelope(ctx, {}).to_json();
    ASSERT_TRUE(without.has_value());
    EXPECT_NE(without->find(R"("metrics":false)"), std::string::npos) << *without;
    EXPECT_EQ(without->find("install_code"), std::string::npos) << *without;
    EXPECT_EQ(hello_features(false, !toolbox_.exposures().empty()),
              std::vector<std::string>{"link_streams_v1"});
}

TEST_F(ConnectTest, UnusableExtraRootsEndTheAttemptAsATlsFailureBeforeDialling) {
    config_.roots = {tls::CertificateDer{1, 2, 3}};
    auto ctx = context();
    std::optional<LinkError> error;
    run(io_, [&]() -> net::awaitable<void> {
        std::string url = "wss://localhost:1/ws/machine";
        auto c = co_await connect(url, ctx);
        if (!c) {
            error = c.error();
        }
    }());
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind, LinkErrorKind::tls);
    EXPECT_TRUE(error->fatal());
}

TEST(HelloFeatures, NameOfferedFeaturesInOrderAndAgreeOnlyOnWhatBothName) {
    EXPECT_TRUE(hello_features(false, false).empty());
    EXPECT_EQ(hello_features(true, true),
              (std::vector<std::string>{"resource_snapshot_v1", "link_streams_v1"}));
    Connected c;
    agree_features({"resource_snapshot_v1", "link_streams_v1"},
                   {"resource_snapshot_v1", "resource_work_storage_v1", "usage", "Link_Streams_v1"},
                   c);
    EXPECT_TRUE(c.resource_snapshots);
    EXPECT_FALSE(c.work_storage);
    EXPECT_FALSE(c.streams);
    EXPECT_TRUE(c.usage);
    EXPECT_FALSE(c.result_pieces);
}

}  // namespace
}  // namespace norvo_machine::link
