#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/proc_table.hpp"
#include "tools/defs.hpp"
#include "tools/metrics.hpp"
#include "tools/tool_error.hpp"
#include "wire/resource_sample.hpp"

/// Processor use over a short interval, memory, and the disks' summary for resource samples.
namespace norvo_machine::tools::metrics {

using norvo_tools::metrics::CpuObservation;
using norvo_tools::metrics::MemoryObservation;
using norvo_tools::metrics::SysMetricsOut;
using Clock = std::chrono::steady_clock;

/// The interval between the two processor readings of one sys_metrics call.
inline constexpr auto wait = std::chrono::milliseconds{250};
/// The longest interval whose reading still counts.
inline constexpr auto longest = std::chrono::milliseconds{5000};

/// Where the readings come from: /proc/stat, /proc/meminfo and the monotonic clock.
class Source {
public:
    virtual ~Source() = default;
    virtual std::optional<norvo_platform::proc::CpuStat> cpu() = 0;
    virtual std::optional<norvo_platform::proc::MemInfo> memory() = 0;
    virtual Clock::time_point now() = 0;
};

class LinuxSource final : public Source {
public:
    explicit LinuxSource(norvo_platform::proc::ProcFs proc = norvo_platform::proc::ProcFs())
        : proc_(std::move(proc)) {}

    std::optional<norvo_platform::proc::CpuStat> cpu() override;
    std::optional<norvo_platform::proc::MemInfo> memory() override;

    Clock::time_point now() override { return Clock::now(); }

private:
    norvo_platform::proc::ProcFs proc_;
};

/// The processors' cumulative counters and when they were read.
struct Baseline {
    norvo_platform::proc::CpuTimes all{};
    std::vector<norvo_platform::proc::CpuTimes> cpus{};
    Clock::time_point at{};
};

/// The processor part's checks: the interval before and after the second reading must both lie
/// within 250 ms to 5 s, the counters must have moved forward, the busy share must be above 0
/// and at most 100 and each processor's from 0 to 100, and the processor count unchanged.
std::optional<CpuObservation> cpu_observation(Baseline const& before,
                                              norvo_platform::proc::CpuStat const& after,
                                              Clock::duration before_reading,
                                              Clock::duration after_reading);

/// Present only when available is above 0 and not above total.
std::optional<MemoryObservation> memory_observation(
    std::optional<norvo_platform::proc::MemInfo> const& info);

namespace linux_ {

/// The first reading; none when it shows no processor.
std::optional<Baseline> begin(Source& source);

/// The second reading against the baseline, and memory.
std::pair<std::optional<CpuObservation>, std::optional<MemoryObservation>> finish(
    std::optional<Baseline> const& baseline, Source& source);

}  // namespace linux_

/// What a sys_metrics call reports once its measurement is done: the record, or cancelled,
/// paused or an unusable wall clock (`wall_ms` 0 stands for that).
std::expected<SysMetricsOut, norvo_tools::ToolError> conclude(
    std::pair<std::optional<CpuObservation>, std::optional<MemoryObservation>> parts,
    std::uint64_t wall_ms, bool cancelled, bool paused);

/// The text of a call cancelled in or after the measurement.
inline constexpr std::string_view cancelled_text = "Resource observation cancelled";

/// Wall-clock milliseconds since the Unix epoch; 0 when the clock is before it or overflows.
std::uint64_t wall_ms(std::chrono::system_clock::time_point now);

/// The storage summary of resource samples over the disks in resource mode.
std::optional<norvo_wire::Storage> storage(std::vector<norvo_tools::defs::Disk> const& disks);

}  // namespace norvo_machine::tools::metrics
