/*
 * Adapts the usage service to the interfaces of the control service and the link feed. `open_plug`
 * opens the service and hands it to a `UsagePlug`, whose methods pass calls on to it and turn its
 * store errors into plain text. `get` is a plain call that returns when the answer is there, while
 * the others are coroutines that the caller awaits.
 */
#include "machine/usage/plug/usage_plug.hpp"

#include <cstdlib>

#include <boost/json/parse.hpp>

#include "machine/usage/preset_catalog.hpp"

namespace norvo_machine::usage {

namespace net = boost::asio;

boost::asio::awaitable<void> UsagePlug::run(norvo_link::CancelToken stop) {
    co_await usage_->run(std::move(stop));
}

std::expected<boost::json::value, std::string> UsagePlug::get(std::int64_t from, std::int64_t to) {
    auto answer = usage_->get_blocking(from, to);
    if (!answer) {
        return std::unexpected(answer.error().message());
    }
    // Our own writer's text, read back as the value the control service answers with.
    return boost::json::parse(to_json(*answer));
}

net::awaitable<std::expected<std::uint64_t, std::string>> UsagePlug::resend_recent(std::int64_t) {
    auto r = co_await usage_->resend_recent();
    if (!r) {
        co_return std::unexpected(r.error().message());
    }
    co_return *r;
}

net::awaitable<std::expected<std::vector<norvo_wire::UsageSlice>, std::string>> UsagePlug::take(
    std::size_t n) {
    auto r = co_await usage_->take(n);
    if (!r) {
        co_return std::unexpected(r.error().message());
    }
    // `r` is a local that ends here, so its vector is moved out; `*r` is an lvalue and would be
    // copied without the move.
    co_return std::move(*r);
}

net::awaitable<std::expected<void, std::string>> UsagePlug::put_back(
    std::vector<norvo_wire::UsageSlice> slices) {
    auto r = co_await usage_->put_back(std::move(slices));
    if (!r) {
        co_return std::unexpected(r.error().message());
    }
    co_return std::expected<void, std::string>{};
}

std::expected<std::shared_ptr<UsagePlug>, std::string> open_plug(
    std::filesystem::path const& config, std::optional<std::filesystem::path> const& home,
    norvo_lifecycle::InstanceLock const& lock) {
    auto opened =
        Usage::open(config, lock,
                    Usage::Options{
                        .catalogue = preset_catalog(home),
                        .home = home,
                        .own_env = [](std::string_view name) -> std::optional<std::string> {
                            // `getenv` needs a terminated string, which a `string_view` does not
                            // promise, hence the copy. The value is copied too, as a later change
                            // of the environment may invalidate the pointer. An unset variable
                            // gives nothing, a variable set to nothing gives an empty string.
                            std::string key(name);
                            char const* v = std::getenv(key.c_str());
                            return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
                        },
                    });
    if (!opened) {
        return std::unexpected(opened.error().message());
    }
    return std::make_shared<UsagePlug>(std::move(*opened));
}

}  // namespace norvo_machine::usage
