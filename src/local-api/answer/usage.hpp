/*
 * Describes the usage answer as nested structs with the traits that read and write them: UsageGet
 * holds slices, a slice holds buckets, and a bucket holds token counts and possibly a cost. No
 * member is required, and both enums name a catch-all, so missing members and new words still give
 * a usable result. The price is that a missing counter and a real 0 look the same after reading;
 * only the optional members of UsageBucket keep the difference.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local-api/detail/record.hpp"

/// The `usage.get` answer, read leniently from the machine and written again.
namespace norvo_local_api::answer::usage {

// Value 0 is micro_usd, a real unit, so ReportedCost starts at other to keep an amount without a
// unit from passing as money.
enum class CostUnit : std::uint8_t { micro_usd, credits, nano_aiu, other };
// absent and unknown are separate: absent is a quality the answer states, unknown is the result of
// a missing or unlisted word.
enum class TokenQuality : std::uint8_t { absent, estimated, derived, reported, unknown };

// The amount means nothing without its unit, so amounts may be added only when their units match.
// An amount of 5 with an unlisted unit is kept as 5 in other.
struct ReportedCost {
    std::int64_t amount = 0;
    CostUnit unit = CostUnit::other;
};

// Input is split into uncached, cache read and cache write, so input_uncached alone isn't the
// whole input: 100, 40 and 10 make 150.
struct Tokens {
    std::uint64_t input_uncached = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t output = 0;
    std::uint64_t reasoning = 0;
};

// The version, model and project are optional, so a bucket whose model wasn't given stays distinct
// from one with an empty name.
struct UsageBucket {
    std::optional<std::string> agent_version;
    std::optional<std::string> model;
    std::optional<std::string> project;
    Tokens tokens;
    std::uint64_t requests = 0;
    std::uint64_t sessions = 0;
    // None means that no cost was reported; a reported cost of 0 is a value of its own and must
    // not be merged with it.
    std::optional<ReportedCost> cost_reported;
    TokenQuality token_quality = TokenQuality::unknown;
};

// Has one agent and one hour for its whole list of buckets; the buckets don't repeat them, so keep
// the slice at hand when passing a bucket on.
struct UsageSlice {
    std::string agent;
    std::int64_t hour = 0;
    std::vector<UsageBucket> buckets;
};

// Signed for the time, unsigned for the counters: subtracting a larger counter from a smaller one
// wraps around instead of going negative.
struct LastScan {
    std::int64_t at = 0;
    std::uint64_t files = 0;
    std::uint64_t read = 0;
    std::uint64_t events = 0;
    std::uint64_t rejected = 0;
    std::uint64_t restarted = 0;
    std::vector<std::string> skipped_sources;
};

// from and to are carried as given; nothing here checks that from comes before to or that the
// slices lie between them.
struct UsageGet {
    std::int64_t from = 0;
    std::int64_t to = 0;
    std::vector<UsageSlice> slices;
    std::uint64_t ledger_events = 0;
    std::uint64_t ledger_files = 0;
    std::uint64_t skipped_rows = 0;
    // Not an optional: an answer without it holds a LastScan of zeros and an empty list, the same
    // as a scan that found nothing.
    LastScan last_scan;
};

}  // namespace norvo_local_api::answer::usage

namespace norvo_local_api::detail {

template <>
struct Words<answer::usage::CostUnit> {
    static constexpr std::array<std::string_view, 4> words{"micro_usd", "credits", "nano_aiu",
                                                           "other"};
    // Keeps the amount readable when the machine reports in a unit that isn't listed, at the cost
    // of losing that unit's name when written again.
    static constexpr auto catch_all = answer::usage::CostUnit::other;
};

template <>
struct Words<answer::usage::TokenQuality> {
    static constexpr std::array<std::string_view, 5> words{"absent", "estimated", "derived",
                                                           "reported", "unknown"};
    // The same value as the default in UsageBucket, so no word and an unlisted word are treated
    // alike.
    static constexpr auto catch_all = answer::usage::TokenQuality::unknown;
};

template <>
struct Record<answer::usage::ReportedCost> {
    using T = answer::usage::ReportedCost;
    static constexpr std::string_view name = "ReportedCost";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(amount, defaulted), NORVO_LOCAL_API_F(unit, defaulted)};
};

template <>
struct Record<answer::usage::Tokens> {
    using T = answer::usage::Tokens;
    static constexpr std::string_view name = "Tokens";
    static constexpr auto fields = std::tuple{
        NORVO_LOCAL_API_F(input_uncached, defaulted), NORVO_LOCAL_API_F(cache_read, defaulted),
        NORVO_LOCAL_API_F(cache_write, defaulted), NORVO_LOCAL_API_F(output, defaulted),
        NORVO_LOCAL_API_F(reasoning, defaulted)};
};

// Presence follows the struct: the four std::optional members are optional and the rest are
// defaulted. Keep both in step when a member changes type.
template <>
struct Record<answer::usage::UsageBucket> {
    using T = answer::usage::UsageBucket;
    static constexpr std::string_view name = "UsageBucket";
    static constexpr auto fields = std::tuple{
        NORVO_LOCAL_API_F(agent_version, optional), NORVO_LOCAL_API_F(model, optional),
        NORVO_LOCAL_API_F(project, optional),       NORVO_LOCAL_API_F(tokens, defaulted),
        NORVO_LOCAL_API_F(requests, defaulted),     NORVO_LOCAL_API_F(sessions, defaulted),
        NORVO_LOCAL_API_F(cost_reported, optional), NORVO_LOCAL_API_F(token_quality, defaulted)};
};

template <>
struct Record<answer::usage::UsageSlice> {
    using T = answer::usage::UsageSlice;
    static constexpr std::string_view name = "UsageSlice";
    static constexpr auto fields =
        std::tuple{NORVO_LOCAL_API_F(agent, defaulted), NORVO_LOCAL_API_F(hour, defaulted),
                   NORVO_LOCAL_API_F(buckets, defaulted)};
};

// skipped_sources is defaulted like the counters, so a scan answer that leaves the list out reads
// as one with no skipped sources.
template <>
struct Record<answer::usage::LastScan> {
    using T = answer::usage::LastScan;
    static constexpr std::string_view name = "LastScan";
    static constexpr auto fields = std::tuple{NORVO_LOCAL_API_F(at, defaulted),
                                              NORVO_LOCAL_API_F(files, defaulted),
                                              NORVO_LOCAL_API_F(read, defaulted),
                                              NORVO_LOCAL_API_F(events, defaulted),
                                              NORVO_LOCAL_API_F(rejected, defaulted),
                                              NORVO_LOCAL_API_F(restarted, defaulted),
                                              NORVO_LOCAL_API_F(skipped_sources, defaulted)};
};

// With the seven members defaulted, an empty object gives a range of 0 to 0 and no slices.
template <>
struct Record<answer::usage::UsageGet> {
    using T = answer::usage::UsageGet;
    static constexpr std::string_view name = "UsageGet";
    static constexpr auto fields = std::tuple{
        NORVO_LOCAL_API_F(from, defaulted),         NORVO_LOCAL_API_F(to, defaulted),
        NORVO_LOCAL_API_F(slices, defaulted),       NORVO_LOCAL_API_F(ledger_events, defaulted),
        NORVO_LOCAL_API_F(ledger_files, defaulted), NORVO_LOCAL_API_F(skipped_rows, defaulted),
        NORVO_LOCAL_API_F(last_scan, defaulted)};
};

}  // namespace norvo_local_api::detail
