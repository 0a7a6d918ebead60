/*
 * Turns ledger rows into usage events, one at most per row, gathered until `finish` moves them
 * out. Rows without usable counts or time are dropped without a diagnostic. The agent and
 * provenance are fixed at construction and copied into each event.
 */
#include "usage/goose.hpp"

#include <limits>
#include <string>

#include "usage/detail/fields.hpp"

namespace norvo_usage::goose {

DbReader::DbReader(AgentId agent, SourceId source)
    : agent_(std::move(agent))
    , provenance_{.source = std::move(source),
                  .reader = reader_id(READER),
                  .reader_version = reader_version} {}

void DbReader::row(Row const& r) {
    // Missing, zero and negative counts all become 0, so the cast never sees a negative number.
    auto count = [](std::optional<std::int64_t> v) {
        return v && *v > 0 ? static_cast<std::uint64_t>(*v) : std::uint64_t{0};
    };
    std::uint64_t const input = count(r.input_tokens);
    std::uint64_t const output = count(r.output_tokens);
    std::uint64_t const cache_read = count(r.cache_read_tokens);
    std::uint64_t const cache_write = count(r.cache_write_tokens);
    if (input == 0 && output == 0 && cache_read == 0 && cache_write == 0) {
        return;
    }
    std::int64_t at = 0;
    // The timestamp is in seconds and events use milliseconds. The builtin reports overflow
    // instead of invoking undefined behaviour, and `at` is tested only when the product fits.
    if (__builtin_mul_overflow(r.created_timestamp, std::int64_t{1000}, &at) || at < 0) {
        return;
    }
    // Each count is below 2^63, so the sum fits.
    std::uint64_t const cached = cache_read + cache_write;
    std::string const id = std::to_string(r.id);
    auto provenance = provenance_;
    // The cached tokens are taken as part of `input`, and an event where they exceed it is marked
    // degraded. With input 100, cache read 80 and cache write 30, cached is 110, so uncached input
    // is floored to 0. The flag goes on a copy, leaving later rows unaffected.
    provenance.degraded = cached > input;
    out_.events.push_back(UsageEvent{
        .key = EventKey::make(agent_, KeyBasis{KeyBasis::Message{r.session_id, id}}),
        .agent = agent_,
        .granularity = Granularity::request,
        .at = at,
        .at_quality = AtQuality::exact,
        .session = SessionRef::if_valid(r.session_id),
        .parent_session =
            r.parent_session_id ? SessionRef::if_valid(*r.parent_session_id) : std::nullopt,
        .project = detail::owned(r.working_dir),
        .model = detail::owned(r.model),
        .provider = detail::owned(r.provider_name),
        .tokens = Tokens{.input_uncached = minus_floor(input, cached),
                         .cache_read = cache_read,
                         .cache_write = cache_write,
                         .output = output},
        .token_quality = TokenQuality::Reported,
        .provenance = std::move(provenance),
    });
}

Reading DbReader::finish() && { return std::move(out_); }

}  // namespace norvo_usage::goose
