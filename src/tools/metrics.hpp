/*
 * Declares the plain data of one resource sample and the payload functions that carry it to and
 * from JSON. SysMetricsOut gathers up to four independent observations, each of which can be
 * absent without affecting the others.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "tools/payload.hpp"
#include "tools/tool_facts.hpp"

/// Records of the resource sample tool, sys_metrics.
namespace norvo_tools::metrics {

struct CpuObservation {
    std::uint8_t percent = 0;
    std::uint64_t interval_ms = 0;
};

// Times here are in microseconds, while CpuObservation gives its interval in milliseconds.
struct CgroupCpuObservation {
    std::uint64_t usage_usec_delta = 0;
    std::uint64_t interval_usec = 0;
    std::uint64_t quota_usec = 0;
    std::uint64_t period_usec = 0;
};

struct MemoryObservation {
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
};

struct CgroupMemoryObservation {
    std::uint64_t limit_bytes = 0;
    std::uint64_t headroom_bytes = 0;
};

struct SysMetricsOut {
    std::uint64_t observed_at_ms = 0;
    std::optional<CpuObservation> visible_system_cpu{};
    std::optional<CgroupCpuObservation> visible_cgroup_cpu{};
    std::optional<MemoryObservation> visible_system_memory{};
    std::optional<CgroupMemoryObservation> visible_cgroup_memory{};
};

/// No fields, and it refuses every key.
struct SysMetrics {
    static ToolFacts const tool;
    using Output = SysMetricsOut;
};

}  // namespace norvo_tools::metrics

// The macro ends without a semicolon, so each line supplies it. It specialises a template of
// norvo_tools, so it has to stand outside norvo_tools::metrics.
NORVO_TOOLS_RECORD(norvo_tools::metrics::CpuObservation);
NORVO_TOOLS_RECORD(norvo_tools::metrics::CgroupCpuObservation);
NORVO_TOOLS_RECORD(norvo_tools::metrics::MemoryObservation);
NORVO_TOOLS_RECORD(norvo_tools::metrics::CgroupMemoryObservation);
NORVO_TOOLS_RECORD(norvo_tools::metrics::SysMetrics);
NORVO_TOOLS_RECORD(norvo_tools::metrics::SysMetricsOut);
