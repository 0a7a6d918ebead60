#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "machine/identity/identity.hpp"
#include "machine/signin/about.hpp"
#include "machine/signin/answer.hpp"
#include "machine/signin/signin_error.hpp"
#include "wire/signin_replies.hpp"

namespace norvo_machine::signin {

/// The wall clock the signed headers read.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
/// Fills the buffer from a random source in one request; false when the source fails.
using RandomFill = std::function<bool(std::span<std::byte>)>;

/// What one entrance request carries besides its body.
struct Exchange {
    std::chrono::nanoseconds timeout = std::chrono::seconds{30};
    std::size_t body_limit = 16384;
};

/// The signed client of the sign-in entrance. Every request is a JSON POST carrying the four
/// headers x-norvo-key, x-norvo-ts, x-norvo-nonce and x-norvo-sig; nothing is retried and no
/// state is kept between calls. Borrows the identity, which must outlive the door.
class Door {
public:
    /// A door on `entrance` (every trailing "/" removed) signing with `identity`. Tests pass
    /// their own clock and random source.
    Door(std::string_view entrance, identity::Identity const& identity, WallClock clock = {},
         RandomFill random = {});

    std::string const& base() const { return base_; }

    /// The four signed headers for a request to `authority` with `body`, in the order key, ts,
    /// nonce, sig; nothing when the clock reads before the Unix epoch or the random source
    /// fails.
    std::optional<std::vector<std::pair<std::string, std::string>>> signed_headers(
        std::string_view authority, std::span<std::uint8_t const> body) const;

    /// The e-mail step: the address trimmed of white space at both ends.
    boost::asio::awaitable<SignInResult<norvo_wire::setup::CodeSent>> send_code(
        std::string_view email) const;

    /// The code step: address and code trimmed, with the machine's description.
    boost::asio::awaitable<SignInResult<norvo_wire::setup::SignedIn>> verify(
        std::string_view email, std::string_view code, About const& about) const;

    /// The second factor: the attempt as given, the code trimmed. A further second factor in
    /// the answer is unreadable (200).
    boost::asio::awaitable<SignInResult<norvo_wire::setup::Added>> second_factor(
        std::string_view attempt, std::string_view code) const;

    /// Gives up this machine's place in its account: the `left` of the answer.
    boost::asio::awaitable<SignInResult<bool>> leave() const;

private:
    template <class Answer>
    boost::asio::awaitable<SignInResult<Answer>> post(std::string_view path,
                                                      std::string body) const;

    std::string base_;
    identity::Identity const* identity_;
    WallClock clock_;
    RandomFill random_;
};

/// The five-line text a request's signature covers.
std::string signed_text(std::string_view authority, std::string_view seconds,
                        std::string_view nonce, std::span<std::uint8_t const> body);

}  // namespace norvo_machine::signin
