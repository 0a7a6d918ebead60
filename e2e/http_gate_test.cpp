// Journey 3, the HTTP gate: the owner runs a web app on a loopback port, opens it with
// `norvo expose` at a terminal, and the server forwards a GET and a 16 MiB POST to it over the
// link; a request for a name that is not open is refused, and the server's acknowledgement of
// that refusal leaves the link up.
#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include "e2e/support/fake_server.hpp"
#include "e2e/support/journey.hpp"
#include "update/digest.hpp"
#include "wire/frame.hpp"

namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using norvo_e2e::FakeServer;
using norvo_e2e::Link;
using tcp = net::ip::tcp;

// A body whose bytes depend on their place, so a lost, doubled or reordered frame shows.
std::string patterned(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// The owner's own web app on 127.0.0.1: GET /page gives a known page of 200,000 bytes, POST
// /digest answers the length and SHA-256 of what it received. One request per connection.
class WebApp {
public:
    WebApp() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] { serve(); });
    }

    ~WebApp() {
        boost::system::error_code ignored;
        stopping_ = true;
        // Wakes the blocking accept.
        tcp::socket poke(io_);
        poke.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    static std::string const& page() {
        static std::string const bytes = patterned(200'000, 7);
        return bytes;
    }

private:
    void serve() {
        while (!stopping_) {
            boost::system::error_code ec;
            tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (ec || stopping_) {
                return;
            }
            beast::flat_buffer buffer;
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            http::read(socket, buffer, parser, ec);
            if (ec) {
                continue;
            }
            auto const& request = parser.get();
            http::response<http::string_body> response{http::status::ok, 11};
            response.set("x-app", "e2e");
            if (request.method() == http::verb::get && request.target() == "/page") {
                response.set(http::field::content_type, "application/octet-stream");
                response.body() = page();
            } else if (request.method() == http::verb::post && request.target() == "/digest") {
                response.set(http::field::content_type, "application/json");
                response.body() =
                    fmt::format(R"({{"bytes":{},"sha256":"{}"}})", request.body().size(),
                                norvo_update::sha256_hex(request.body()));
            } else {
                response.result(http::status::not_found);
            }
            response.prepare_payload();
            http::write(socket, response, ec);
            socket.shutdown(tcp::socket::shutdown_both, ec);
        }
    }

    net::io_context io_;
    tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// A request for `exposure`; its stream is set by `forward`.
norvo_wire::gate::GateOpen request(std::string exposure, std::string method, std::string target,
                                   std::vector<norvo_wire::gate::Header> headers = {
                                       {"host", "app.example"}}) {
    return {.stream = norvo_wire::StreamId{1},
            .exposure = std::move(exposure),
            .method = std::move(method),
            .path_and_query = std::move(target),
            .headers = std::move(headers)};
}

// What came back for one gate request.
struct Answer {
    std::optional<norvo_wire::gate::GateHead> head{};
    std::optional<norvo_wire::gate::GateRefusal> refused{};
    std::string body{};
    bool fin = false;
    std::optional<norvo_wire::ResetCode> reset{};
    bool acked = false;  // the server acknowledged the machine's reset
};

// The server's side of one gate request: offers stream `id`, sends the request and its body
// under the machine's credit, credits the answer's frames as it takes them, and acknowledges
// the machine's reset of the stream, which ends the exchange. Empty when the link failed first.
std::optional<Answer> forward(Link& link, std::uint64_t id, norvo_wire::gate::GateOpen open,
                              std::string_view body) {
    using namespace norvo_wire;
    namespace frame = norvo_wire::frame;
    StreamId const stream{id};
    open.stream = stream;
    if (!body.empty()) {
        open.body = gate::GateBody{.kind = gate::GateBody::Kind::Length, .bytes = body.size()};
    }
    if (!link.send(Envelope{.epoch = link.epoch,
                            .body = StreamOpen{.stream = stream,
                                               .purpose = Purpose::Http,
                                               .receive_window = *WindowSize::of(262'144)}}) ||
        !link.send(Envelope{.epoch = link.epoch, .body = std::move(open)})) {
        return std::nullopt;
    }
    Answer answer;
    std::optional<std::uint64_t> window;  // the machine's receive window, once accepted
    std::uint64_t charged = 0;
    std::uint64_t consumed = 0;
    std::uint64_t sent = 0;
    std::uint64_t seq = 0;
    bool fin_sent = false;
    std::uint64_t taken = 0;  // the charge of the answer's frames taken so far
    std::uint64_t expected_seq = 0;
    for (;;) {
        // Send what the credit allows; the FIN once the body is all out.
        while (window && !fin_sent && !answer.reset) {
            if (sent == body.size()) {
                std::vector<std::uint8_t> fin =
                    frame::Header{.kind = frame::KIND_FIN, .id = id, .seq = seq}.encode({});
                if (!link.send_binary(std::move(fin))) {
                    return std::nullopt;
                }
                fin_sent = true;
                break;
            }
            auto const n = std::min<std::uint64_t>(frame::MAX_DATA_BYTES, body.size() - sent);
            auto const charge = std::max<std::uint64_t>(n, 1024);
            if (consumed + *window < charged + charge) {
                break;
            }
            auto const* p = reinterpret_cast<std::uint8_t const*>(body.data() + sent);
            if (!link.send_binary(
                    frame::Header{.kind = frame::KIND_DATA, .id = id, .seq = seq}.encode(
                        std::span<std::uint8_t const>(p, n)))) {
                return std::nullopt;
            }
            ++seq;
            sent += n;
            charged += charge;
        }
        auto got = link.read();
        if (!got) {
            return std::nullopt;
        }
        if (auto const* bytes = std::get_if<std::vector<std::uint8_t>>(&got->frame)) {
            auto decoded = frame::decode(*bytes);
            EXPECT_TRUE(decoded) << "a binary message that is no stream frame";
            if (!decoded) {
                continue;
            }
            auto const* f = std::get_if<frame::StreamFrame>(&*decoded);
            if (f == nullptr || f->stream.value() != id) {
                continue;
            }
            EXPECT_EQ(f->seq, expected_seq) << "answer frames are numbered in order";
            ++expected_seq;
            if (!f->data) {
                answer.fin = true;
                continue;
            }
            answer.body.append(reinterpret_cast<char const*>(f->data->data()), f->data->size());
            taken += std::max<std::uint64_t>(f->data->size(), 1024);
            if (!link.send(Envelope{
                    .epoch = link.epoch,
                    .body = FlowCredit{.channel = Channel::stream(stream), .consumed = taken}})) {
                return std::nullopt;
            }
            continue;
        }
        auto message = Envelope::from_json(std::get<std::string>(got->frame));
        if (!message) {
            ADD_FAILURE() << "a text message that does not read: "
                          << std::get<std::string>(got->frame);
            continue;
        }
        auto& b = message->body;
        if (auto const* a = std::get_if<StreamAccept>(&b); a && a->stream.value() == id) {
            window = a->receive_window.bytes();
        } else if (auto const* c = std::get_if<FlowCredit>(&b);
                   c && c->channel == Channel::stream(stream)) {
            consumed = c->consumed;
        } else if (auto const* h = std::get_if<gate::GateHead>(&b); h && h->stream.value() == id) {
            answer.head = *h;
        } else if (auto const* r = std::get_if<gate::GateRefused>(&b);
                   r && r->stream.value() == id) {
            answer.refused = r->code;
        } else if (auto const* reset = std::get_if<StreamReset>(&b);
                   reset && reset->stream.value() == id) {
            answer.reset = reset->code;
            answer.acked =
                link.send(Envelope{.epoch = link.epoch, .body = StreamResetAck{.stream = stream}});
            return answer;
        }
    }
}

class HttpGate : public norvo_e2e::Journey {
protected:
    void SetUp() override {
        ca_file = owner.write("server-ca.pem", server.ca_pem());
        watch("messages of the first link", [this] { return first ? first->record() : ""; });
        watch("messages of the second link", [this] { return link ? link->record() : ""; });
    }

    FakeServer server;
    WebApp app;
    fs::path ca_file;
    std::unique_ptr<Link> first;
    std::unique_ptr<Link> link;
};

TEST_F(HttpGate, ForwardsAGetAndALargePostAndARefusalLeavesTheLinkUp) {
    auto set = norvo({"config", "set", "server", server.url()});
    ASSERT_EQ(set.status, 0) << set.err;
    auto& machine = start({.program = norvo_e2e::program("norvo"),
                           .args = {"run", "--ca-file", ca_file.string()},
                           .label = "norvo-run"});
    first = server.accept();
    ASSERT_TRUE(first);
    auto hello = first->welcome(server.url());
    ASSERT_TRUE(hello);
    EXPECT_TRUE(std::get<norvo_wire::Hello>(hello->body).exposures.empty());

    // The owner opens the app's port at a terminal and says yes.
    auto const port = std::to_string(app.port());
    auto& expose = start({.program = norvo_e2e::program("norvo"),
                          .args = {"expose", port},
                          .label = "norvo-expose",
                          .terminal = true});
    ASSERT_TRUE(expose.wait_for_output("[y/N] "));
    EXPECT_TRUE(expose.out().find(fmt::format("Open 127.0.0.1:{} through the HTTP gate", port)) !=
                std::string::npos)
        << expose.out();
    ASSERT_TRUE(expose.type("y\n"));
    ASSERT_EQ(expose.wait_exit(), 0);
    EXPECT_TRUE(expose.out().find(fmt::format("{}: 127.0.0.1:{} is open through the gate", port,
                                              port)) != std::string::npos)
        << expose.out();

    // The machine notices within seconds, ends the link and says hello again with the port.
    EXPECT_TRUE(first->wait_closed());
    link = server.accept();
    ASSERT_TRUE(link);
    auto again = link->next("Hello");
    ASSERT_TRUE(again);
    auto const& offered = std::get<norvo_wire::Hello>(again->body);
    ASSERT_EQ(offered.exposures.size(), 1u);
    EXPECT_EQ(offered.exposures[0].name, port);
    EXPECT_EQ(offered.exposures[0].port, app.port());
    EXPECT_FALSE(offered.exposures[0].public_);
    EXPECT_NE(std::find(offered.features.begin(), offered.features.end(), "link_streams_v1"),
              offered.features.end());
    link->epoch = 3;
    ASSERT_TRUE(link->send(norvo_wire::Envelope{
        .epoch = 3,
        .body = norvo_wire::Welcome{.server = server.url(), .features = {"link_streams_v1"}}}));

    // A GET: the app's head and its whole page come back, then the stream is finished.
    auto get = forward(*link, 2, request(port, "GET", "/page"), {});
    ASSERT_TRUE(get);
    ASSERT_TRUE(get->head) << "no gate_head";
    EXPECT_EQ(get->head->status, 200);
    auto const has = [](auto const& headers, std::string_view name, std::string_view value) {
        return std::any_of(headers.begin(), headers.end(),
                           [&](auto const& h) { return h.name == name && h.value == value; });
    };
    EXPECT_TRUE(has(get->head->headers, "x-app", "e2e"));
    EXPECT_TRUE(get->fin);
    EXPECT_EQ(get->body.size(), WebApp::page().size());
    EXPECT_TRUE(get->body == WebApp::page()) << "the page came back changed";
    EXPECT_EQ(get->reset, norvo_wire::ResetCode::Finished);

    // A 16 MiB POST, sent under the machine's credit: the app saw every byte.
    auto const upload = patterned(16 * 1024 * 1024, 11);
    auto post =
        forward(*link, 4,
                request(port, "POST", "/digest",
                        {{"host", "app.example"}, {"content-type", "application/octet-stream"}}),
                upload);
    ASSERT_TRUE(post);
    ASSERT_TRUE(post->head);
    EXPECT_EQ(post->head->status, 200);
    EXPECT_EQ(post->body, fmt::format(R"({{"bytes":{},"sha256":"{}"}})", upload.size(),
                                      norvo_update::sha256_hex(upload)));
    EXPECT_EQ(post->reset, norvo_wire::ResetCode::Finished);

    // A name that is not open is refused, its stream reset; the server acknowledges the reset
    // as it does every reset, and the link stays up for the next requests and calls.
    auto refused = forward(*link, 6, request("nothere", "GET", "/"), {});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->refused, norvo_wire::gate::GateRefusal::NotAllowed);
    EXPECT_EQ(refused->reset, norvo_wire::ResetCode::Refused);
    EXPECT_TRUE(refused->acked);
    ASSERT_TRUE(link->send(norvo_wire::Envelope{.epoch = 3, .body = norvo_wire::Ping{}}));
    EXPECT_TRUE(link->next("Pong")) << "the link ended after the acknowledgement";
    auto later = forward(*link, 8, request(port, "GET", "/page"), {});
    ASSERT_TRUE(later);
    ASSERT_TRUE(later->head);
    EXPECT_EQ(later->head->status, 200);
    EXPECT_TRUE(later->body == WebApp::page());
    EXPECT_FALSE(link->closed());

    machine.signal(SIGTERM);
    EXPECT_EQ(link->wait_closed(), 1000);
    EXPECT_EQ(machine.wait_exit(), 0);
}

}  // namespace
