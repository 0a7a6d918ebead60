#pragma once

// The server's side of a `norvo run` child's link, as the benchmarks play it, and the /proc
// figures they take of the child.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "machine/link/tests/support/fake_link_server.hpp"
#include "wire/envelope.hpp"

namespace norvo_bench {

/// A figure of `pid`'s /proc status ("VmRSS:", "Threads:"), 0 when absent.
inline double status_of(pid_t pid, std::string_view key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key)) {
            return std::stod(line.substr(key.size()));
        }
    }
    return 0;
}

/// The resident memory of `pid` in MiB.
inline double rss_mib(pid_t pid) { return status_of(pid, "VmRSS:") / 1024.0; }

/// How many descriptors `pid` holds open, -1 when its folder is gone.
inline int open_descriptors(pid_t pid) {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end;
         !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return ec ? -1 : n;
}

/// A call through a caller's token, as a server's calls come.
inline std::string call_text(std::uint64_t epoch, std::uint64_t id, std::string tool,
                             std::string grant, std::string payload) {
    norvo_wire::Envelope c{.epoch = epoch,
                           .id = id,
                           .body = norvo_wire::Call{.tool = std::move(tool),
                                                    .caller = {.token = 4711, .author = "bench"},
                                                    .grant = {std::move(grant)},
                                                    .payload = std::move(payload)}};
    return *c.to_json();
}

/// The next message of `kind` from the machine, its pings answered on the way (the service
/// ends a link whose pings go unanswered, which a long run outlasts); none once the link ends.
/// With `arrived`, the time the message came is put there, before it is read as JSON.
inline boost::asio::awaitable<std::optional<norvo_wire::Envelope>> next_of(
    norvo_machine::link::testing::Peer& peer, std::string_view kind,
    std::chrono::steady_clock::time_point* arrived = nullptr) {
    for (;;) {
        auto frame = co_await peer.read();
        auto const at = std::chrono::steady_clock::now();
        if (!frame) {
            co_return std::nullopt;
        }
        if (auto const* text = std::get_if<std::string>(&*frame)) {
            auto e = norvo_wire::Envelope::from_json(*text);
            if (e && norvo_wire::variant_name(e->body) == kind) {
                if (arrived != nullptr) {
                    *arrived = at;
                }
                co_return std::move(*e);
            }
            if (e && std::holds_alternative<norvo_wire::Ping>(e->body)) {
                norvo_wire::Envelope pong{.epoch = e->epoch, .body = norvo_wire::Pong{}};
                co_await peer.send(*pong.to_json());
            }
        }
    }
}

/// Takes the machine's hello and welcomes it in `epoch`.
inline boost::asio::awaitable<bool> welcome(norvo_machine::link::testing::Peer& peer,
                                            std::string const& url, std::uint64_t epoch = 1,
                                            std::vector<std::string> features = {}) {
    if (!co_await next_of(peer, "Hello")) {
        co_return false;
    }
    norvo_wire::Envelope w{
        .epoch = epoch,
        .body = norvo_wire::Welcome{.server = url, .features = std::move(features)}};
    co_return co_await peer.send(*w.to_json());
}

/// Stops the service while the server side still answers its close.
inline boost::asio::awaitable<void> stop_link(pid_t pid, norvo_machine::link::testing::Peer& peer) {
    ::kill(pid, SIGTERM);
    while (co_await peer.read()) {
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
}

/// A hostile message of as many small keys as fit in `bytes`: a ping with members `"kN":1`
/// besides its own, each a small block on the parser's heap.
inline std::string many_keys_ping(std::size_t bytes, std::uint64_t epoch = 1) {
    std::string out = fmt::format(R"({{"v":1,"epoch":{},"t":"ping")", epoch);
    for (std::size_t n = 0; out.size() + 24 < bytes; ++n) {
        out += fmt::format(R"(,"k{}":1)", n);
    }
    out += '}';
    return out;
}

/// One WebSocket frame as a server sends it (unmasked): `opcode` with FIN set or not.
inline std::string server_frame(std::uint8_t opcode, bool fin, std::string_view payload) {
    std::string out;
    out += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
    auto const n = payload.size();
    if (n < 126) {
        out += static_cast<char>(n);
    } else if (n <= 0xffff) {
        out += static_cast<char>(126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xff);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out += static_cast<char>((n >> shift) & 0xff);
        }
    }
    out += payload;
    return out;
}

}  // namespace norvo_bench
