/*
 * Runs the accepting side of the fake server. An accept call takes one TCP connection, completes a
 * TLS handshake if a context was given, and passes the stream with the stored answer to the
 * upgrade code, which yields a Peer or null. The signature check needs just the request kept in
 * the Peer, not the connection.
 */
#include "fake_link_server.hpp"

#include <openssl/evp.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "fake_link_upgrade.hpp"
#include "seal/primitives.hpp"

namespace norvo_machine::link::testing {
using namespace detail;

bool Peer::signature_verifies() const {
    auto key = norvo_seal::unb64(std::string(request["x-norvo-key"]));
    auto sig = norvo_seal::unb64(std::string(request["x-norvo-sig"]));
    // Raw Ed25519 keys are 32 bytes and signatures 64, so other lengths fail before OpenSSL sees
    // them.
    if (!key || !sig || key->size() != 32 || sig->size() != 64) {
        return false;
    }
    std::uint64_t ts = 0;
    try {
        // Throws for a missing header (read as empty), for text without a leading number and for a
        // value past 64 bits.
        ts = std::stoull(std::string(request["x-norvo-ts"]));
    } catch (...) {
        return false;
    }
    // The signed text, written out from the rule rather than taken from the machine's own code.
    std::string text = "norvo.v1 machine-auth\n" + std::string(request[http::field::host]) + "\n" +
                       std::to_string(ts);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()),
        EVP_PKEY_free};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
    // Ed25519 hashes internally, so the digest type has to be null and the text is verified in one
    // call.
    if (!pkey || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                            reinterpret_cast<unsigned char const*>(text.data()), text.size()) == 1;
}

FakeLinkServer::FakeLinkServer(net::io_context& io, std::shared_ptr<net::ssl::context> tls)
    : acceptor_(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)), tls_(std::move(tls)) {
    port_ = acceptor_.local_endpoint().port();
}

std::string FakeLinkServer::url(std::string_view host, std::string_view path) const {
    return std::string(tls_ ? "wss://" : "ws://") + std::string(host) + ":" +
           std::to_string(port_) + std::string(path);
}

net::awaitable<std::unique_ptr<Peer>> FakeLinkServer::accept() {
    auto [ec, socket] = co_await acceptor_.async_accept(tok);
    if (ec) {
        co_return nullptr;
    }
    if (no_delay_) {
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
    }
    // The answer goes by reference and is read after the request arrives, so this server has to
    // outlive the wait.
    if (!tls_) {
        co_return co_await answer_plain(std::move(socket), answer_);
    }
    beast::ssl_stream<tcp::socket> tls_stream(std::move(socket), *tls_);
    auto [hec] = co_await tls_stream.async_handshake(net::ssl::stream_base::server, tok);
    if (hec) {
        co_return nullptr;
    }
    co_return co_await answer_tls(std::move(tls_stream), answer_);
}

net::awaitable<tcp::socket> FakeLinkServer::accept_silently() {
    auto [ec, socket] = co_await acceptor_.async_accept(tok);
    // After a failed accept this socket is not open. The caller has to keep it, since destroying
    // it closes the connection.
    co_return std::move(socket);
}

std::shared_ptr<net::ssl::context> server_tls(std::string const& certificate_pem,
                                              std::string const& key_pem) {
    auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    ctx->use_certificate_chain(net::buffer(certificate_pem));
    // OpenSSL checks the key against the certificate loaded above, so a mismatched pair throws
    // here.
    ctx->use_private_key(net::buffer(key_pem), net::ssl::context::pem);
    return ctx;
}

}  // namespace norvo_machine::link::testing
