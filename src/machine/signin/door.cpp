#include "machine/signin/door.hpp"

#include <openssl/sha.h>

#include "base/base64.hpp"
#include "base/white_space.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
#include "machine/https/https_client.hpp"
#include "machine/https/https_target.hpp"
#include "platform/sys_random.hpp"

namespace norvo_machine::signin {

namespace setup = norvo_wire::setup;

namespace {

std::string json_text(auto&& write) {
    std::string out;
    norvo_json::Writer w(out);
    w.begin_object();
    write(w);
    w.end_object();
    return out;
}

}  // namespace

Door::Door(std::string_view entrance, identity::Identity const& identity, WallClock clock,
           RandomFill random)
    : identity_(&identity), clock_(std::move(clock)), random_(std::move(random)) {
    while (!entrance.empty() && entrance.back() == '/') {
        entrance.remove_suffix(1);
    }
    base_ = std::string(entrance);
    if (!clock_) {
        clock_ = [] { return std::chrono::system_clock::now(); };
    }
    if (!random_) {
        random_ = [](std::span<std::byte> buf) {
            return norvo_platform::sys::getentropy(buf).has_value();
        };
    }
}

std::string signed_text(std::string_view authority, std::string_view seconds,
                        std::string_view nonce, std::span<std::uint8_t const> body) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(body.data(), body.size(), digest);
    std::string text = "norvo.v1 setup\n";
    text += authority;
    text += '\n';
    text += seconds;
    text += '\n';
    text += nonce;
    text += '\n';
    text += norvo_base::hex(std::span<unsigned char const>(digest, sizeof digest));
    return text;
}

std::optional<std::vector<std::pair<std::string, std::string>>> Door::signed_headers(
    std::string_view authority, std::span<std::uint8_t const> body) const {
    auto const since = clock_().time_since_epoch();
    if (since.count() < 0) {
        return std::nullopt;
    }
    auto const seconds =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count());
    std::array<std::byte, 18> nonce_bytes{};
    if (!random_(nonce_bytes)) {
        return std::nullopt;
    }
    auto const nonce = norvo_base::b64(nonce_bytes);
    auto const signature = identity_->sign(signed_text(authority, seconds, nonce, body));
    std::vector<std::pair<std::string, std::string>> headers;
    headers.emplace_back("x-norvo-key", identity_->public_key_text());
    headers.emplace_back("x-norvo-ts", seconds);
    headers.emplace_back("x-norvo-nonce", nonce);
    headers.emplace_back("x-norvo-sig", norvo_base::b64(signature));
    return headers;
}

template <class Answer>
boost::asio::awaitable<SignInResult<Answer>> Door::post(std::string_view path,
                                                        std::string body) const {
    std::string address = base_ + std::string(path);
    auto authority = https::authority(address);
    if (!authority) {
        co_return std::unexpected(SignInError::unreachable(authority.error().message()));
    }
    std::vector<std::uint8_t> bytes(body.begin(), body.end());
    auto headers = signed_headers(*authority, bytes);
    if (!headers) {
        co_return std::unexpected(SignInError::unreachable("no randomness for a nonce"));
    }
    Exchange const exchange;
    auto fetched = co_await https::post_json(std::move(bytes), exchange.timeout, address,
                                             std::move(*headers), exchange.body_limit);
    if (!fetched) {
        co_return std::unexpected(SignInError::unreachable(fetched.error().message()));
    }
    std::string_view text(reinterpret_cast<char const*>(fetched->body.data()),
                          fetched->body.size());
    co_return read_answer<Answer>(fetched->status, text);
}

boost::asio::awaitable<SignInResult<setup::CodeSent>> Door::send_code(
    std::string_view email) const {
    auto body =
        json_text([&](norvo_json::Writer& w) { w.field("email", norvo_base::trim_space(email)); });
    co_return co_await post<setup::CodeSent>("/api/setup/email", std::move(body));
}

boost::asio::awaitable<SignInResult<setup::SignedIn>> Door::verify(std::string_view email,
                                                                   std::string_view code,
                                                                   About const& about) const {
    auto body = json_text([&](norvo_json::Writer& w) {
        w.field("email", norvo_base::trim_space(email));
        w.field("code", norvo_base::trim_space(code));
        w.field("name", std::string_view(about.name));
        w.field("os", std::string_view(about.os));
        w.field("arch", std::string_view(about.arch));
        w.field("agreement_version", std::string_view(about.agreement_version));
        if (about.install_code) {
            w.field("install_code", std::string_view(*about.install_code));
        }
    });
    co_return co_await post<setup::SignedIn>("/api/setup/code", std::move(body));
}

boost::asio::awaitable<SignInResult<setup::Added>> Door::second_factor(
    std::string_view attempt, std::string_view code) const {
    auto body = json_text([&](norvo_json::Writer& w) {
        w.field("attempt", attempt);
        w.field("code", norvo_base::trim_space(code));
    });
    auto answer = co_await post<setup::SignedIn>("/api/setup/second-factor", std::move(body));
    if (!answer) {
        co_return std::unexpected(std::move(answer).error());
    }
    if (auto* added = std::get_if<setup::Added>(&*answer)) {
        co_return std::move(*added);
    }
    co_return std::unexpected(SignInError::unreadable(200));
}

boost::asio::awaitable<SignInResult<bool>> Door::leave() const {
    auto answer = co_await post<setup::Left>("/api/setup/leave", "{}");
    if (!answer) {
        co_return std::unexpected(std::move(answer).error());
    }
    co_return answer->left;
}

}  // namespace norvo_machine::signin
