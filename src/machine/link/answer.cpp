#include "machine/link/answer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/json/serialize.hpp>

#include "base/base64.hpp"
#include "observe/log.hpp"
#include "seal/sealed_call.hpp"
#include "tools/outcome.hpp"

namespace norvo_machine::link {

namespace net = boost::asio;

namespace {

constexpr std::string_view target = "norvo_machine::link";

// Made for every call with a caller's token, so the digest is fetched once: the implicit fetch
// of EVP_sha256() costs more than hashing the few bytes.
std::string sha256_hex(std::string_view bytes) {
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len,
               sha256 != nullptr ? sha256 : EVP_sha256(), nullptr);
    return norvo_base::hex(std::span<unsigned char const>(digest.data(), len));
}

std::span<unsigned char const> bytes_of(std::string_view text) {
    return {reinterpret_cast<unsigned char const*>(text.data()), text.size()};
}

norvo_wire::Envelope message(std::uint64_t epoch, std::uint64_t id, norvo_wire::Body body) {
    return norvo_wire::Envelope{.epoch = epoch, .id = id, .body = std::move(body)};
}

// Where the next piece of `text` ends: at most `limit` bytes from `from`, moved back to the
// first byte of a character the cut would split.
std::size_t cut(std::string_view text, std::size_t from, std::size_t limit) {
    std::size_t end = std::min(text.size(), from + limit);
    if (end == text.size()) {
        return end;
    }
    std::size_t at = end;
    while (at > from && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
        --at;
    }
    return at == from ? end : at;
}

}  // namespace

namespace upload_owner {

std::string scope(std::string_view server, std::optional<norvo_wire::ContourInfo> const& contour) {
    std::string input{"norvo-upload-server-v1"};
    input.push_back('\0');
    input.append(server);
    input.push_back('\0');
    if (contour) {
        input.append(contour->address);
    }
    return sha256_hex(input);
}

std::optional<std::string> plain(std::string_view scope, std::int64_t token) {
    if (token == 0) {
        return std::nullopt;
    }
    std::string input{"norvo-upload-plain-v1"};
    input.push_back('\0');
    input.append(scope);
    auto u = static_cast<std::uint64_t>(token);
    for (int shift = 56; shift >= 0; shift -= 8) {
        input.push_back(static_cast<char>((u >> shift) & 0xFF));
    }
    return sha256_hex(input);
}

std::string sealed(norvo_seal::Key const& sender) {
    std::string input{"norvo-upload-sealed-v1"};
    input.push_back('\0');
    input.append(reinterpret_cast<char const*>(sender.data()), sender.size());
    return sha256_hex(input);
}

}  // namespace upload_owner

ToolAnswer refusal(norvo_tools::ToolError error) {
    std::string name{norvo_tools::text(error.code)};
    std::string bytes;
    try {
        bytes = norvo_tools::Outcome::error(std::move(error)).bytes();
    } catch (std::exception const&) {
        bytes.clear();
    }
    return ToolAnswer{std::move(bytes), std::move(name)};
}

ToolAnswer too_large(std::size_t bytes) {
    return refusal(norvo_tools::ToolError{
        .code = norvo_tools::ErrorCode::too_large,
        .message = fmt::format("the result is {} bytes; one result may be at most {}", bytes,
                               max_result_bytes)});
}

ChunkSink chunk_sink(norvo_link::Outbox outbox, std::uint64_t epoch, std::uint64_t id,
                     std::shared_ptr<norvo_seal::Replies const> replies,
                     std::shared_ptr<ChunkFlow> flow) {
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto fn = [outbox = std::move(outbox), epoch, id, replies = std::move(replies),
               flow = std::move(flow), counter](std::string text) mutable -> net::awaitable<void> {
        std::uint64_t seq = counter->fetch_add(1);
        std::string payload;
        if (replies) {
            auto sealed = replies->seal_chunk(seq, bytes_of(text));
            if (!sealed) {
                if (std::holds_alternative<CallFlow::Stream>(flow->flow.value)) {
                    outbox.ledger().retire();
                }
                co_return;
            }
            payload = std::move(*sealed);
        } else {
            payload = std::move(text);
        }
        std::uint64_t charge = std::clamp<std::uint64_t>(payload.size(), 1024, 262'144);
        auto envelope = message(epoch, id, norvo_wire::CallChunk{.seq = seq, .payload = payload});
        if (std::holds_alternative<CallFlow::Plain>(flow->flow.value)) {
            if (!outbox.try_bulk(std::move(envelope))) {
                NORVO_DEBUG(target, "chunk dropped: link queue full", {"id", id}, {"seq", seq});
            }
            co_return;
        }
        if (auto* credit = std::get_if<CallFlow::Credit>(&flow->flow.value)) {
            auto inner = credit->inner;
            bool taken = co_await inner->semaphore().take(charge, flow->cancel);
            if (!taken) {
                co_return;
            }
            bool queued = co_await outbox.bulk_unless(std::move(envelope), flow->cancel);
            if (!queued) {
                NORVO_DEBUG(target, "chunk not sent: the call stopped or the link ended",
                            {"id", id}, {"seq", seq});
            }
            co_return;
        }
        auto& stream = std::get<CallFlow::Stream>(flow->flow.value);
        (void)co_await outbox.reserved(std::move(envelope), stream.owner, flow->cancel);
    };
    return std::make_shared<std::function<net::awaitable<void>(std::string)>>(std::move(fn));
}

namespace {

// A sealed call: opened, gated and answered sealed. Its own coroutine, so that the plain call's
// frame holds none of this.
net::awaitable<ToolAnswer> answer_sealed(CallIn call, norvo_link::CancelToken cancel,
                                         AnswerContext const& ctx,
                                         std::shared_ptr<ChunkFlow> flow) {
    ToolCall run{
        .tool = call.tool,
        .author = call.caller.author,
        .grant = call.grant,
        .call = call.id,
        .task = call.task,
        .door = call.caller.door,
        .client = call.caller.client,
        .capability = call.capability,
        .cancel = cancel,
        .follow = &ctx.follow,
        .quiet = call.quiet,
    };
    run.sealed = true;
    auto refuse = [&](norvo_tools::ToolError error) {
        if (!run.quiet) {
            ctx.toolbox.journal_refusal(run, norvo_tools::text(error.code), error.message);
        }
        return refusal(std::move(error));
    };
    if (auto sender = norvo_seal::sender_of(call.payload)) {
        run.paired = ctx.toolbox.is_paired(*sender);
    }
    if (auto refused = ctx.toolbox.gate(call.tool, call.grant, run.paired, call.capability)) {
        co_return refuse(std::move(*refused));
    }
    auto opened = norvo_seal::open_call(
        *ctx.keys, norvo_seal::CallBinding{*ctx.machine_text, call.tool}, call.payload);
    if (!opened) {
        co_return refuse(norvo_tools::ToolError::bad_args(opened.error().message()));
    }
    auto fresh = ctx.toolbox.replay_guard().check(opened->ephemeral_key, opened->ts,
                                                  ctx.clock.unix_seconds());
    if (!fresh) {
        co_return refuse(norvo_tools::ToolError::bad_args(std::string(fresh.error())));
    }
    NORVO_INFO(target, "sealed call opened", {"tool", call.tool}, {"author", call.caller.author},
               {"paired", run.paired});
    auto replies = std::make_shared<norvo_seal::Replies const>(std::move(opened->replies));
    if (call.stream) {
        run.sink = chunk_sink(ctx.outbox, call.epoch, call.id, replies, flow);
    }
    run.upload_owner = upload_owner::sealed(opened->sender_key);
    run.args = boost::json::serialize(opened->args);
    auto ran = co_await ctx.toolbox.call(std::move(run));
    auto sealed_payload = replies->seal_result(bytes_of(ran.bytes));
    if (!sealed_payload) {
        co_return too_large(ran.bytes.size());
    }
    co_return ToolAnswer{std::move(*sealed_payload), std::move(ran.outcome)};
}

}  // namespace

net::awaitable<ToolAnswer> answer(CallIn&& call, norvo_link::CancelToken cancel,
                                  AnswerContext const& ctx,
                                  std::shared_ptr<ChunkFlow> const& flow) {
    // Not a coroutine itself: the awaitable handed back is the sealed call's or the toolbox's
    // own, so a call's chain holds no frame of this step.
    bool const sealed =
        call.payload.size() >= sealed_prefix.size() && call.payload.starts_with(sealed_prefix);
    if (sealed) {
        return answer_sealed(std::move(call), std::move(cancel), ctx, flow);
    }
    // A plain call's texts are needed only by the tool, so they move into its run.
    ToolCall run{
        .tool = std::move(call.tool),
        .author = std::move(call.caller.author),
        .grant = std::move(call.grant),
        .args = std::move(call.payload),
        .call = call.id,
        .task = call.task,
        .door = std::move(call.caller.door),
        .client = std::move(call.caller.client),
        .capability = std::move(call.capability),
        .upload_owner = std::move(call.upload_owner),
        .cancel = std::move(cancel),
        .follow = &ctx.follow,
        .quiet = call.quiet,
    };
    if (call.stream) {
        run.sink = chunk_sink(ctx.outbox, call.epoch, call.id, nullptr, flow);
    }
    return ctx.toolbox.call(std::move(run));
}

std::optional<norvo_wire::Envelope> whole_answer(std::uint64_t id, std::uint64_t epoch,
                                                 ToolAnswer& answer, bool result_pieces) {
    if (answer.bytes.size() > max_result_bytes) {
        answer = too_large(answer.bytes.size());
    }
    // A payload longer than a piece is cut into pieces at the first piece's end (`cut`).
    if (result_pieces && answer.bytes.size() > piece_bytes) {
        return std::nullopt;
    }
    // An answer in one message takes the payload itself rather than a copy, moved once, into
    // the message made in place.
    std::optional<norvo_wire::Envelope> out(std::in_place);
    out->epoch = epoch;
    out->id = id;
    auto& result = out->body.emplace<norvo_wire::CallResult>();
    result.payload = std::move(answer.bytes);
    result.outcome = std::move(answer.outcome);
    return out;
}

net::awaitable<bool> queue_answer(norvo_link::Outbox& outbox, std::uint64_t id, std::uint64_t epoch,
                                  ToolAnswer answer, bool result_pieces,
                                  norvo_link::CancelToken cancel,
                                  std::optional<norvo_link::Registration> owner) {
    if (auto whole = whole_answer(id, epoch, answer, result_pieces)) {
        // An answer without credit is written at once when the writer has nothing else to
        // write, else goes on the bulk queue; most find a free slot there and are queued
        // without the waiting send's coroutines.
        if (!owner) {
            auto now = co_await outbox.answer_at_once(*whole, cancel);
            if (now) {
                co_return *now;
            }
        }
        auto sending = outbox.result_part(std::move(*whole), cancel, std::move(owner));
        co_return co_await std::move(sending);
    }
    std::string_view payload = answer.bytes;
    std::uint32_t pieces = 0;
    std::size_t from = 0;
    for (;;) {
        std::size_t end = cut(payload, from, piece_bytes);
        if (end == payload.size()) {
            break;
        }
        // The piece moves into the send's own frame before the await (see `answer`).
        auto sending = outbox.result_part(
            message(epoch, id,
                    norvo_wire::CallResultPiece{
                        .seq = pieces, .payload = std::string(payload.substr(from, end - from))}),
            cancel, owner);
        bool queued = co_await std::move(sending);
        if (!queued) {
            co_return false;
        }
        ++pieces;
        from = end;
    }
    auto last = message(epoch, id,
                        norvo_wire::CallResult{.payload = std::string(payload.substr(from)),
                                               .outcome = std::move(answer.outcome),
                                               .pieces = pieces});
    if (!owner) {
        auto now = co_await outbox.answer_at_once(last, cancel);
        if (now) {
            co_return *now;
        }
    }
    auto sending = outbox.result_part(std::move(last), cancel, std::move(owner));
    co_return co_await std::move(sending);
}

}  // namespace norvo_machine::link
