#include "machine/tls/on_pool.hpp"

#include "base/blocking_pool.hpp"

namespace norvo_machine::tls {

// The one place that waits for a configuration: GCC 12 gives a coroutine's frame fields names
// of each translation unit's own, and a link-time optimised program would see one frame type
// for each that waited for it.
boost::asio::awaitable<std::optional<std::expected<ClientConfigPtr, TlsError>>>
client_config_on_pool(std::function<std::expected<ClientConfigPtr, TlsError>()> build) {
    return norvo_base::run_blocking(std::move(build));
}

}  // namespace norvo_machine::tls
