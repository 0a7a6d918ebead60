/*
 * Holds the tool facts and field tables behind the sys_metrics payloads; no reading is taken here.
 * The Record specialisations pair JSON keys with member pointers and a presence rule, and the
 * macros at the end build from them the Payload functions declared in metrics.hpp. Each
 * specialisation has to come before the macro that uses it.
 */
#include "tools/metrics.hpp"

#include "tools/detail/record.hpp"

namespace norvo_tools::metrics {

// The facts are given by position, so their order has to follow ToolFacts. The promise that
// missing fields are unavailable rests on the optional members of SysMetricsOut: a reading without
// a value is different from a reading of 0.
ToolFacts const SysMetrics::tool{
    "sys_metrics",
    "Resource observation",
    "CPU and RAM sample on Linux/macOS. System values are not container limits; cgroup quota "
    "and memory headroom are separate. Missing fields are unavailable.",
    "0.1.18",
    10,
    true,
    norvo_wire::Risk::Read};

}  // namespace norvo_tools::metrics

namespace norvo_tools::detail {

using namespace norvo_tools::metrics;

template <>
struct Record<CpuObservation> {
    static constexpr std::string_view name = "CpuObservation";
    static constexpr std::string_view description = "";
    // Both keys are required since the members are plain integers, which cannot tell a missing
    // value from 0. The percentage describes only the span given by `interval_ms`.
    static inline auto const fields = std::tuple{
        field("percent", &CpuObservation::percent, Use::required,
              "Rounded 0–100 percentage spent executing, excluding idle, I/O wait and steal."),
        field("interval_ms", &CpuObservation::interval_ms, Use::required,
              "Monotonic elapsed time between the two successful reads, in milliseconds."),
    };
};

template <>
struct Record<CgroupCpuObservation> {
    static constexpr std::string_view name = "CgroupCpuObservation";
    static constexpr std::string_view description = "";
    // Usage and quota are each a ratio of microseconds, so they compare only after division. For
    // example, a usage delta of 500000 over an interval of 1000000 is half a CPU, and a quota of
    // 50000 per period of 100000 is also half a CPU, so that group ran at its full quota.
    static inline auto const fields = std::tuple{
        field("usage_usec_delta", &CgroupCpuObservation::usage_usec_delta, Use::required),
        field("interval_usec", &CgroupCpuObservation::interval_usec, Use::required),
        field("quota_usec", &CgroupCpuObservation::quota_usec, Use::required),
        field("period_usec", &CgroupCpuObservation::period_usec, Use::required),
    };
};

template <>
struct Record<MemoryObservation> {
    static constexpr std::string_view name = "MemoryObservation";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("total_bytes", &MemoryObservation::total_bytes, Use::required),
        field("available_bytes", &MemoryObservation::available_bytes, Use::required),
    };
};

template <>
struct Record<CgroupMemoryObservation> {
    static constexpr std::string_view name = "CgroupMemoryObservation";
    static constexpr std::string_view description = "";
    static inline auto const fields = std::tuple{
        field("limit_bytes", &CgroupMemoryObservation::limit_bytes, Use::required),
        field("headroom_bytes", &CgroupMemoryObservation::headroom_bytes, Use::required,
              "Remaining charge headroom under the observed limits, not free/reclaimable RAM."),
    };
};

template <>
struct Record<SysMetrics> {
    static constexpr std::string_view name = "SysMetrics";
    static constexpr std::string_view description =
        "One bounded read; no persistent sampling or caller-selected paths.";
    // With no fields listed, every key is unknown, so {} is the one object accepted and an object
    // such as {"path":"/"} is refused.
    static constexpr bool refuse_unknown = true;
    static inline auto const fields = std::tuple{};
};

template <>
struct Record<SysMetricsOut> {
    static constexpr std::string_view name = "SysMetricsOut";
    static constexpr std::string_view description = "";
    // A key is required where the member is a plain value and optional where it is a
    // std::optional; keep the two in step when a member changes. Adjacent string pieces are joined
    // with nothing between them, so each piece carries its own closing space or \n.
    static inline auto const fields = std::tuple{
        field("observed_at_ms", &SysMetricsOut::observed_at_ms, Use::required,
              "Unix milliseconds when the observation request completed."),
        field("visible_system_cpu", &SysMetricsOut::visible_system_cpu, Use::optional,
              "CPU execution percentage across the visible system, not the caller's cgroup "
              "quota.\nAbsent if a valid counter delta could not be established."),
        field("visible_cgroup_cpu", &SysMetricsOut::visible_cgroup_cpu, Use::optional,
              "Raw charged CPU-time delta and local quota, only for a qualified visible\n"
              "cgroup-v2 root. This is not a host percentage or effective ancestor entitlement."),
        field("visible_system_memory", &SysMetricsOut::visible_system_memory, Use::optional,
              "Visible system memory, as reported by the OS/library; not container entitlement."),
        field("visible_cgroup_memory", &SysMetricsOut::visible_cgroup_memory, Use::optional,
              "Current process's cgroup memory limits across the visible hierarchy, if known.\n"
              "Neither a host memory reading nor a guarantee of all hidden ancestor limits."),
    };
};

}  // namespace norvo_tools::detail

// One line for each record declared in metrics.hpp. A record declared there but left out here
// compiles, then fails to link once its payload functions are used.
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::metrics::CpuObservation)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::metrics::CgroupCpuObservation)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::metrics::MemoryObservation)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::metrics::CgroupMemoryObservation)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::metrics::SysMetrics)
NORVO_TOOLS_DEFINE_RECORD(norvo_tools::metrics::SysMetricsOut)
