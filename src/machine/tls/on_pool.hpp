#pragma once

#include <expected>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "machine/tls/tls_config.hpp"

namespace norvo_machine::tls {

/// Runs `build` on the process's blocking pool, where reading the system's roots holds no I/O
/// thread; nullopt when the caller was cancelled meanwhile.
boost::asio::awaitable<std::optional<std::expected<ClientConfigPtr, TlsError>>>
client_config_on_pool(std::function<std::expected<ClientConfigPtr, TlsError>()> build);

}  // namespace norvo_machine::tls
