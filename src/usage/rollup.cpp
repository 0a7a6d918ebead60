/*
 * Sums usage events into one slice per agent and hour. A first pass opens the slices and picks the
 * events that count: the first of each key for requests and turns, the latest for session totals.
 * A second pass adds the picked events to their buckets, and a third turns the buckets into wire
 * slices. The picks are pointers into the caller's span, so no event is copied, and the output
 * order comes from the ordered maps.
 */
#include "usage/rollup.hpp"

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/assert.hpp"

namespace norvo_usage::rollup {

namespace {

using norvo_wire::UsageBucket;
using norvo_wire::UsageSlice;

// Packs the first eight bytes, high byte first. A digest is evenly spread already, so no further
// mixing is needed, and set equality still compares all sixteen bytes.
struct DigestHash {
    std::size_t operator()(Digest16 const& d) const {
        std::size_t h = 0;
        for (int i = 0; i < 8; ++i) {
            h = (h << 8) | d[static_cast<std::size_t>(i)];
        }
        return h;
    }
};

using BucketKey =
    std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<std::string>>;

struct Bucket {
    Tokens tokens{};
    std::uint64_t requests = 0;
    std::set<std::string> sessions{};
    // `none` means no event was added yet, `cost` that each event so far had a cost in one unit,
    // and `mixed` is final: a cost covering only some of the events would read as the bucket's
    // whole cost.
    enum class CostState { none, cost, mixed } cost_state = CostState::none;
    ReportedCost cost{};
    TokenQuality quality = TokenQuality::Reported;
    // Starts at the limit so that the first event's version replaces it; the lowest version stays.
    std::uint32_t reader_version = std::numeric_limits<std::uint32_t>::max();
};

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
    // Comparing with max - b avoids the wrap that a + b would make: for b = 1 only a = max is
    // over.
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::int64_t add_sat(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) {
        // A signed sum overflows only when both terms have the same sign, so the sign of b tells
        // which limit was passed.
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

void add(Bucket& b, UsageEvent const& e) {
    b.tokens.input_uncached = add_sat(b.tokens.input_uncached, e.tokens.input_uncached);
    b.tokens.cache_read = add_sat(b.tokens.cache_read, e.tokens.cache_read);
    b.tokens.cache_write = add_sat(b.tokens.cache_write, e.tokens.cache_write);
    b.tokens.output = add_sat(b.tokens.output, e.tokens.output);
    b.tokens.reasoning = add_sat(b.tokens.reasoning, e.tokens.reasoning);
    // A session total adds tokens but says nothing of how many requests made them, so a bucket of
    // totals alone reports 0 requests.
    if (e.granularity != Granularity::session_total) {
        b.requests = add_sat(b.requests, std::uint64_t{1});
    }
    if (e.session) {
        b.sessions.insert(e.session->text());
    }
    switch (b.cost_state) {
        case Bucket::CostState::none:
            if (e.cost) {
                b.cost_state = Bucket::CostState::cost;
                b.cost = *e.cost;
            } else {
                b.cost_state = Bucket::CostState::mixed;
            }
            break;
        case Bucket::CostState::cost:
            if (e.cost && e.cost->unit == b.cost.unit) {
                b.cost.amount = add_sat(b.cost.amount, e.cost->amount);
            } else {
                b.cost_state = Bucket::CostState::mixed;
            }
            break;
        case Bucket::CostState::mixed:
            break;
    }
    if (norvo_wire::rank(e.token_quality) < norvo_wire::rank(b.quality)) {
        b.quality = e.token_quality;
    }
    b.reader_version = std::min(b.reader_version, e.provenance.reader_version);
}

}  // namespace

std::vector<UsageSlice> rollup(std::span<UsageEvent const> events) {
    std::map<std::pair<std::string, std::int64_t>, std::map<BucketKey, Bucket>> hours;
    std::unordered_set<Digest16, DigestHash> seen;
    // (agent, session text or the event's own key) to the chosen total.
    std::map<std::pair<std::string, std::string>, UsageEvent const*> totals;
    std::vector<UsageEvent const*> counted;
    counted.reserve(events.size());

    for (auto const& e : events) {
        // Done before any event is dropped, so an hour holding only repeats or replaced totals
        // still gives a slice, with no buckets.
        hours.try_emplace({e.agent.text(), hour_of(e.at)});
        if (e.granularity != Granularity::session_total) {
            if (seen.insert(e.key.bytes()).second) {
                counted.push_back(&e);
            }
            continue;
        }
        // The prefix keeps a session's text from matching the raw key bytes of a total without a
        // session.
        std::string total_key =
            e.session ? "s" + e.session->text()
                      : "k" + std::string(reinterpret_cast<char const*>(e.key.bytes().data()),
                                          e.key.bytes().size());
        auto [it, fresh] = totals.try_emplace({e.agent.text(), std::move(total_key)}, &e);
        // On equal times the later event in the span wins: totals at 10, 20 and 20 leave the
        // third.
        if (!fresh && it->second->at <= e.at) {
            it->second = &e;
        }
    }
    for (auto const& [_, e] : totals) {
        counted.push_back(e);
    }
    for (auto const* e : counted) {
        // The first pass made this entry, so the lookup adds no slice.
        auto& slice = hours[{e->agent.text(), hour_of(e->at)}];
        add(slice[BucketKey{e->agent_version, e->model, e->project}], *e);
    }

    std::vector<UsageSlice> out;
    out.reserve(hours.size());
    for (auto& [where, buckets] : hours) {
        auto agent = AgentId::make(where.first);
        auto hour = norvo_wire::UtcHour::make(where.second);
        // Events carry valid agents and times that are never negative.
        NORVO_ASSERT(agent.has_value() && hour.has_value());
        UsageSlice slice{.agent = std::move(*agent), .hour = *hour};
        for (auto& [key, b] : buckets) {
            slice.buckets.push_back(UsageBucket{
                .agent_version = std::get<0>(key),
                .model = std::get<1>(key),
                .project = std::get<2>(key),
                .tokens = b.tokens,
                .requests = b.requests,
                .sessions = b.sessions.size(),
                .cost_reported = b.cost_state == Bucket::CostState::cost
                                     ? std::optional<ReportedCost>(b.cost)
                                     : std::nullopt,
                .token_quality = b.quality,
                .reader_version = b.reader_version,
            });
        }
        out.push_back(std::move(slice));
    }
    return out;
}

}  // namespace norvo_usage::rollup
