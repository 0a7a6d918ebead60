/*
 * Builds the WebSocket peer over a TLS stream whose handshake is already done; Beast's
 * websocket/ssl.hpp supplies the teardown that closing such a stream needs.
 */
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fake_link_upgrade.hpp"

namespace norvo_machine::link::testing::detail {

net::awaitable<std::unique_ptr<Peer>> answer_tls(beast::ssl_stream<tcp::socket> next,
                                                 UpgradeAnswer const& answer) {
    co_return co_await answer_upgrade<websocket::stream<beast::ssl_stream<tcp::socket>>>(
        std::move(next), answer);
}

}  // namespace norvo_machine::link::testing::detail
