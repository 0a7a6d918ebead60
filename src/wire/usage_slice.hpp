#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"
#include "wire/agent_id.hpp"
#include "wire/utc_hour.hpp"

/// The token usage of one coding agent in one UTC hour. Every reader here skips unknown keys;
/// the writers leave absent optional values out, never writing null.
namespace norvo_wire {

/// The unit of a reported cost; unrecognised words read as Other.
enum class CostUnit : std::uint8_t { MicroUsd, Credits, NanoAiu, Other };

/// How trustworthy token counts are; unrecognised words read as Unknown.
enum class TokenQuality : std::uint8_t { Absent, Estimated, Derived, Reported, Unknown };

std::string_view word(CostUnit unit);
std::string_view word(TokenQuality quality);

/// From weakest (Unknown, 0) to strongest (Reported, 4).
int rank(TokenQuality quality);

/// Five counts; each is 0 when its key is missing, all five always written.
struct Tokens {
    std::uint64_t input_uncached = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t output = 0;
    std::uint64_t reasoning = 0;

    bool operator==(Tokens const&) const = default;
};

/// The cost that the agent itself reported; a negative amount is kept.
struct ReportedCost {
    std::int64_t amount = 0;
    CostUnit unit = CostUnit::Other;

    bool operator==(ReportedCost const&) const = default;
};

/// The usage of one combination of agent version, model and project. Every key is optional
/// on reading, so `{}` is a bucket.
struct UsageBucket {
    std::optional<std::string> agent_version{};
    std::optional<std::string> model{};
    std::optional<std::string> project{};
    Tokens tokens{};
    std::uint64_t requests = 0;
    std::uint64_t sessions = 0;
    std::optional<ReportedCost> cost_reported{};
    TokenQuality token_quality = TokenQuality::Unknown;
    std::uint32_t reader_version = 0;

    bool operator==(UsageBucket const&) const = default;
};

/// One agent in one hour.
struct UsageSlice {
    AgentId agent;
    UtcHour hour;
    std::vector<UsageBucket> buckets{};

    bool operator==(UsageSlice const&) const = default;
};

void describe(std::string& out, CostUnit v);
void describe(std::string& out, TokenQuality v);
void describe(std::string& out, Tokens const& v);
void describe(std::string& out, ReportedCost const& v);
void describe(std::string& out, UsageBucket const& v);
void describe(std::string& out, UsageSlice const& v);

}  // namespace norvo_wire

template <>
struct norvo_json::Codec<norvo_wire::CostUnit> {
    static Result<norvo_wire::CostUnit> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::CostUnit u) { w.string(norvo_wire::word(u)); }
};

template <>
struct norvo_json::Codec<norvo_wire::TokenQuality> {
    static Result<norvo_wire::TokenQuality> read(boost::json::value const& v);

    static void write(Writer& w, norvo_wire::TokenQuality q) { w.string(norvo_wire::word(q)); }
};

/// Keys in order: input_uncached, cache_read, cache_write, output, reasoning.
template <>
struct norvo_json::Codec<norvo_wire::Tokens> {
    static Result<norvo_wire::Tokens> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::Tokens const& v);
};

/// Keys in order: amount, unit; both required.
template <>
struct norvo_json::Codec<norvo_wire::ReportedCost> {
    static Result<norvo_wire::ReportedCost> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::ReportedCost const& v);
};

/// Keys in order: agent_version, model, project, tokens, requests, sessions, cost_reported,
/// token_quality, reader_version.
template <>
struct norvo_json::Codec<norvo_wire::UsageBucket> {
    static Result<norvo_wire::UsageBucket> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::UsageBucket const& v);
};

/// Keys in order: agent, hour (both required), buckets (always written, missing reads empty).
template <>
struct norvo_json::Codec<norvo_wire::UsageSlice> {
    static Result<norvo_wire::UsageSlice> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::UsageSlice const& v);
};
