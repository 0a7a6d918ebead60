#include "wire/body.hpp"

#include <array>

#include "wire/debug.hpp"
#include "wire/detail/body_codec.hpp"

namespace norvo_wire {

namespace {

constexpr std::array<std::string_view, kind_count + 1> variant_names = {
    "Hello",      "Welcome",         "TaskStarted",   "TaskEnded",      "Inventory",
    "Sessions",   "Usage",           "ResourceProbe", "ResourceReport", "Attach",
    "Detach",     "Paused",          "Pause",         "Plan",           "Call",
    "CallResult", "CallResultPiece", "CallChunk",     "CallCredit",     "CallCancel",
    "StreamOpen", "StreamAccept",    "FlowCredit",    "StreamReset",    "StreamResetAck",
    "GateOpen",   "GateHead",        "GateRefused",   "Ping",           "Pong",
    "Error",      "Unknown",
};

}  // namespace

std::string_view variant_name(Body const& body) { return variant_names[body.index()]; }

void describe(std::string& out, Body const& body) {
    std::visit(
        [&out, &body](auto const& kind) {
            using K = std::remove_cvref_t<decltype(kind)>;
            if constexpr (detail::FlatRecord<K>) {
                out += variant_name(body);
                out += '(';
                describe(out, kind);
                out += ')';
            } else {
                describe(out, kind);
            }
        },
        body);
}

std::string debug_text(Body const& body) {
    std::string out;
    describe(out, body);
    return out;
}

}  // namespace norvo_wire

namespace norvo_wire::detail {

std::size_t escaped_size_bound(std::string_view s) {
    // Quote and backslash take one byte more, a control byte at most five more ("\u00XX").
    // Kept branch-free so that the compiler vectorises the count.
    std::size_t extra = 0;
    for (char c : s) {
        auto b = static_cast<unsigned char>(c);
        extra += static_cast<std::size_t>(b == '"') + static_cast<std::size_t>(b == '\\') +
                 5 * static_cast<std::size_t>(b < 0x20);
    }
    return s.size() + extra + 2;
}

namespace {

// A payload up to this size is guessed at its own length: a small text that outgrows its
// reservation is copied once at little cost, less than counting its escapes every time.
constexpr std::size_t guessed_payload_bytes = 4096;

std::size_t payload_hint(std::string_view s) {
    return s.size() <= guessed_payload_bytes ? s.size() + 2 : escaped_size_bound(s);
}

}  // namespace

std::size_t encoded_size_hint(Body const& body) {
    // Small messages fit the base; lists get a rough size per entry, and the payloads that
    // make messages large are counted exactly.
    constexpr std::size_t base = 192;
    return std::visit(
        [](auto const& kind) -> std::size_t {
            using K = std::remove_cvref_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, Call>) {
                return base + payload_hint(kind.payload) + kind.tool.size() +
                       kind.caller.author.size() + 16 * kind.grant.size();
            } else if constexpr (requires { kind.payload; }) {
                return base + payload_hint(kind.payload);
            } else if constexpr (std::is_same_v<K, Hello>) {
                return base + 512 * kind.tools.size() + 64 * kind.exposures.size();
            } else if constexpr (std::is_same_v<K, Inventory>) {
                return base + 40 * kind.tasks.size();
            } else if constexpr (std::is_same_v<K, Sessions>) {
                return base + 320 * kind.files.size();
            } else if constexpr (std::is_same_v<K, Usage>) {
                return base + 512 * kind.slices.size();
            } else {
                return base;
            }
        },
        body);
}

}  // namespace norvo_wire::detail
