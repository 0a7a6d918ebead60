/*
 * Decides whether a sealed call may run, judging its timestamp against the clock and its identity
 * against those already recorded. A check tests the skew first, then under the lock evicts entries
 * far from the current time, tests the capacity and finally inserts the identity. The hash map
 * answers whether an identity is known and the ordered set finds what to evict, so an insertion,
 * renewal or removal has to change both.
 */
#include "seal/replay_guard.hpp"

#include <functional>
#include <iterator>
#include <string_view>

namespace norvo_seal {
namespace {

// Unsigned subtraction wraps below zero, so the smaller is taken from the larger: 1000 and 1120
// give 120 in either order.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::size_t ReplayGuard::KeyHash::operator()(Key const& key) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<char const*>(key.data()), key.size()));
}

std::expected<void, std::string_view> ReplayGuard::check(Key const& id, std::uint64_t ts,
                                                         std::uint64_t now) {
    if (distance(now, ts) > max_skew_s) {
        return std::unexpected("the sealed call is too old or from the future (check the clocks)");
    }
    // The handle lives until return, so two threads bringing the same id cannot both find it new.
    auto seen = seen_.lock();
    auto& by_time = seen->by_time;
    // Entries more than 240 s before now sit at the front, those more than 240 s after it at
    // the back.
    while (!by_time.empty() && by_time.begin()->first < now &&
           distance(by_time.begin()->first, now) > keep_s) {
        seen->by_id.erase(by_time.begin()->second);
        by_time.erase(by_time.begin());
    }
    while (!by_time.empty() && std::prev(by_time.end())->first > now &&
           distance(std::prev(by_time.end())->first, now) > keep_s) {
        seen->by_id.erase(std::prev(by_time.end())->second);
        by_time.erase(std::prev(by_time.end()));
    }
    // Tested before the insertion, so a refusal here leaves both containers unchanged.
    if (seen->by_id.size() >= max_held) {
        return std::unexpected("too many sealed calls at once");
    }
    auto [it, inserted] = seen->by_id.try_emplace(id, ts);
    if (!inserted) {
        // A replay renews the recorded time.
        by_time.erase({it->second, id});
        // The set entry is keyed by the old time, so it has to be erased before this overwrites
        // it.
        it->second = ts;
        by_time.emplace(ts, id);
        return std::unexpected("this sealed call was seen before (a replay)");
    }
    by_time.emplace(ts, id);
    return {};
}

std::size_t ReplayGuard::size() { return seen_.lock()->by_id.size(); }

}  // namespace norvo_seal
