#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "link/cancel_token.hpp"
#include "link/outbox.hpp"
#include "machine/link/link_services.hpp"
#include "machine/link/live.hpp"
#include "seal/keys.hpp"
#include "seal/primitives.hpp"
#include "seal/replies.hpp"
#include "tools/tool_error.hpp"
#include "wire/contour_info.hpp"

/// What a call task does between receiving a call and handing back its answer.
namespace norvo_machine::link {

/// One result may be at most this long; with result pieces agreed, longer than a piece goes
/// out in pieces.
inline constexpr std::size_t max_result_bytes = 16'777'216;
inline constexpr std::size_t piece_bytes = 65'536;

/// The prefix that marks a sealed payload.
inline constexpr std::string_view sealed_prefix = "norvo-sealed.v1.";

/// The upload owners: 64 lowercase hex digits of SHA-256 over a label, a zero byte and what
/// the owner is bound to.
namespace upload_owner {

/// One per link: the server address as dialled, and the contour's address when welcome named
/// one.
std::string scope(std::string_view server, std::optional<norvo_wire::ContourInfo> const& contour);

/// One per unsealed call: the link's scope and the caller's token; none for token 0.
std::optional<std::string> plain(std::string_view scope, std::int64_t token);

/// One per opened sealed call: the sender's key.
std::string sealed(norvo_seal::Key const& sender);

}  // namespace upload_owner

/// A refusal as an answer: the outcome's JSON ({"error": ...}) and its name (the code).
ToolAnswer refusal(norvo_tools::ToolError error);

/// The too_large refusal of a result of `bytes` bytes.
ToolAnswer too_large(std::size_t bytes);

/// What a call's chunk sink holds of its call.
struct ChunkFlow {
    CallFlow flow;
    norvo_link::CancelToken cancel;
};

/// The sink through which a streaming tool sends `call_chunk` messages, numbered from 0 (a
/// dropped chunk leaves a gap), sealed with `replies` for a sealed call, paced by the flow.
ChunkSink chunk_sink(norvo_link::Outbox outbox, std::uint64_t epoch, std::uint64_t id,
                     std::shared_ptr<norvo_seal::Replies const> replies,
                     std::shared_ptr<ChunkFlow> flow);

/// What `answer` borrows for one call.
struct AnswerContext {
    norvo_link::Outbox outbox;
    SessionToolbox& toolbox;
    norvo_seal::KeysPtr keys;
    std::shared_ptr<std::string const> machine_text;
    LinkClock const& clock;
    // The toolbox's hook on the call token (`ToolCall::follow`), kept here for the call's life
    // so that the toolbox's answer needs no frame of its own to keep it.
    mutable std::optional<norvo_link::CancelToken::Hook> follow{};
};

/// Gates, opens and runs one call and gives its answer; never fails: every refusal becomes an
/// answer. A sealed call is gated before it is opened and replay-checked after, and its answer
/// is sealed again. `call`, whose texts move to the tool, `ctx` and `flow` are the caller's,
/// and must outlive the answer; `flow` is needed only by a call that streams.
boost::asio::awaitable<ToolAnswer> answer(CallIn&& call, norvo_link::CancelToken cancel,
                                          AnswerContext const& ctx,
                                          std::shared_ptr<ChunkFlow> const& flow);

/// The answer as one `call_result` message, when it goes out whole: a payload over 16 MiB is
/// replaced by the too_large refusal first, and the payload and outcome move into the message.
/// None, with `answer` left as it was, when `result_pieces` sends it in pieces.
std::optional<norvo_wire::Envelope> whole_answer(std::uint64_t id, std::uint64_t epoch,
                                                 ToolAnswer& answer, bool result_pieces);

/// Queues the answer: a payload over 16 MiB is replaced by the too_large refusal; with
/// `result_pieces` one over 64 KiB goes out as pieces cut on character boundaries, then the
/// final `call_result`. True only when every message was queued.
boost::asio::awaitable<bool> queue_answer(norvo_link::Outbox& outbox, std::uint64_t id,
                                          std::uint64_t epoch, ToolAnswer answer,
                                          bool result_pieces, norvo_link::CancelToken cancel,
                                          std::optional<norvo_link::Registration> owner);

}  // namespace norvo_machine::link
