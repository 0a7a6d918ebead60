#pragma once

#include <span>
#include <vector>

#include "usage/event.hpp"
#include "wire/usage_slice.hpp"

namespace norvo_usage::rollup {

/// One UsageSlice per agent and UTC hour that any event falls in (agents bytewise, then hours
/// ascending), each with one bucket per (agent version, model, project), absent values first.
/// Request and turn events are summed once per key (the first wins); of each session's
/// session totals only the latest counts. Sums stop at their limits. Never fails.
std::vector<norvo_wire::UsageSlice> rollup(std::span<UsageEvent const> events);

}  // namespace norvo_usage::rollup
