#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/caller.hpp"
#include "wire/capability_ref.hpp"
#include "wire/window_size.hpp"

/// The messages of one tool call. The call's envelope id is its identity: the machine's chunks,
/// pieces and result carry it as their envelope id, the server's credit and cancel name it in
/// `call`.
namespace norvo_wire {

/// The server starts a call.
struct Call {
    std::string tool{};
    Caller caller{};
    std::vector<std::string> grant{};  // risk words; an empty grant is still written
    std::string payload{};             // the input record's JSON text, or a sealed-call token
    std::optional<std::uint64_t> task{};
    bool stream = false;  // written only when true
    std::optional<WindowSize> receive_window{};
    bool quiet = false;  // written only when true
    std::optional<std::uint64_t> deadline_ms{};
    std::optional<CapabilityRef> capability{};

    bool operator==(Call const&) const = default;
};

/// The call's result, or its last part when pieces went before.
struct CallResult {
    std::string payload{};
    std::optional<std::string> outcome{};  // "ok", or the tool error code's name
    std::uint32_t pieces = 0;              // pieces sent before; written only when not 0

    bool operator==(CallResult const&) const = default;
};

/// One piece of a long result, numbered from 0.
struct CallResultPiece {
    std::uint32_t seq = 0;
    std::string payload{};

    bool operator==(CallResultPiece const&) const = default;
};

/// One chunk of a streamed call's output, numbered from 0.
struct CallChunk {
    std::uint64_t seq = 0;
    std::string payload{};

    bool operator==(CallChunk const&) const = default;
};

/// The server lets a call send `bytes` more of chunk payload (the older credit mode).
struct CallCredit {
    std::uint64_t call = 0;
    std::uint64_t bytes = 0;

    bool operator==(CallCredit const&) const = default;
};

/// The server stops a call.
struct CallCancel {
    std::uint64_t call = 0;

    bool operator==(CallCancel const&) const = default;
};

void describe(std::string& out, Call const& v);
void describe(std::string& out, CallResult const& v);
void describe(std::string& out, CallResultPiece const& v);
void describe(std::string& out, CallChunk const& v);
void describe(std::string& out, CallCredit const& v);
void describe(std::string& out, CallCancel const& v);

}  // namespace norvo_wire
