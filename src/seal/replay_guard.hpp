#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/guarded.hpp"
#include "seal/primitives.hpp"

namespace norvo_seal {

/// Refuses sealed calls that are stale, replayed or flooding. The service keeps one for its
/// whole run (it outlives reconnects); an identity is remembered until it is more than
/// 240 seconds older or newer than the time of a later check. Safe to share between threads.
class ReplayGuard {
public:
    static constexpr std::uint64_t max_skew_s = 120;
    static constexpr std::uint64_t keep_s = 240;
    static constexpr std::size_t max_held = 100'000;

    /// Checks the call `id` made at `ts` against the clock `now` (both Unix seconds; the caller
    /// passes 0 for a clock before 1970) and records it when accepted. Refuses with one of:
    /// "the sealed call is too old or from the future (check the clocks)" (more than 120 s
    /// apart; nothing recorded), "too many sealed calls at once" (100,000 held after eviction;
    /// nothing recorded), "this sealed call was seen before (a replay)" (its time is renewed).
    std::expected<void, std::string_view> check(Key const& id, std::uint64_t ts, std::uint64_t now);

    /// How many identities are held now.
    std::size_t size();

private:
    struct KeyHash {
        std::size_t operator()(Key const& key) const noexcept;
    };

    // Each identity with its recorded time, and the same pairs ordered by time, so that the
    // eviction removes exactly the entries more than 240 s from `now` without walking the rest.
    struct Seen {
        std::unordered_map<Key, std::uint64_t, KeyHash> by_id;
        std::set<std::pair<std::uint64_t, Key>> by_time;
    };

    norvo_base::Guarded<Seen> seen_;
};

}  // namespace norvo_seal
