/*
 * Derives processor use from two readings of cumulative counters, checks the memory figures and
 * condenses the disk list. A measurement starts with linux_::begin, which stores a Baseline, and
 * ends with linux_::finish, which reads again and passes both readings to cpu_observation. Nothing
 * here sleeps: the caller must let at least 250 ms pass between the two, or the processor part is
 * missing. conclude then turns the parts and the call's state into a record or an error.
 */
#include "machine/tools/metrics/metrics.hpp"

#include <cmath>

namespace norvo_machine::tools::metrics {

namespace proc = norvo_platform::proc;
using norvo_tools::ErrorCode;
using norvo_tools::ToolError;

namespace {

// Both ends count: exactly 250 ms and exactly 5 s are accepted.
bool inside(Clock::duration d) { return d >= wait && d <= longest; }

/// Busy share in percent between two readings; NaN when nothing was counted.
double busy_percent(proc::CpuTimes const& a, proc::CpuTimes const& b) {
    // The counters are unsigned, so a backward step must be caught before subtracting or it would
    // wrap to a huge difference.
    if (b.total < a.total || b.idle < a.idle) {
        return std::nan("");
    }
    auto total = b.total - a.total;
    auto idle = b.idle - a.idle;
    if (total == 0 || idle > total) {
        return std::nan("");
    }
    // From idle 100 of 100 to idle 200 of 300, 200 ticks passed and 100 of them were idle, which
    // gives 50.
    return 100.0 * static_cast<double>(total - idle) / static_cast<double>(total);
}

}  // namespace

std::optional<proc::CpuStat> LinuxSource::cpu() {
    auto stat = proc_.cpu_stat();
    return stat ? std::optional(std::move(*stat)) : std::nullopt;
}

std::optional<proc::MemInfo> LinuxSource::memory() {
    auto info = proc_.meminfo();
    return info ? *info : std::nullopt;
}

std::optional<CpuObservation> cpu_observation(Baseline const& before, proc::CpuStat const& after,
                                              Clock::duration before_reading,
                                              Clock::duration after_reading) {
    // The processor counts must agree because the loop below pairs both lists by index.
    if (!inside(before_reading) || !inside(after_reading) || !after.all ||
        after.cpus.size() != before.cpus.size() || before.cpus.empty()) {
        return std::nullopt;
    }
    double overall = busy_percent(before.all, *after.all);
    // A fully idle interval gives exactly 0 and is rejected here, though a single processor may
    // read 0 below.
    if (!std::isfinite(overall) || overall <= 0.0 || overall > 100.0) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < before.cpus.size(); ++i) {
        double one = busy_percent(before.cpus[i], after.cpus[i]);
        // A processor that counted nothing in the interval (it slept) reads 0.
        if (std::isnan(one) && after.cpus[i] == before.cpus[i]) {
            one = 0.0;
        }
        // Written as a negation because comparisons with NaN are false, so a remaining NaN lands
        // here too. One bad processor discards the whole observation.
        if (!(one >= 0.0 && one <= 100.0)) {
            return std::nullopt;
        }
    }
    // 0.5 becomes 1, while a share below that is reported as 0 even though some work was seen.
    auto rounded = std::lround(overall);  // half away from zero
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(after_reading).count();
    return CpuObservation{
        .percent = static_cast<std::uint8_t>(std::clamp<long>(rounded, 0, 255)),
        .interval_ms = static_cast<std::uint64_t>(ms),
    };
}

std::optional<MemoryObservation> memory_observation(std::optional<proc::MemInfo> const& info) {
    if (!info || info->available == 0 || info->available > info->total) {
        return std::nullopt;
    }
    return MemoryObservation{.total_bytes = info->total, .available_bytes = info->available};
}

namespace linux_ {

std::optional<Baseline> begin(Source& source) {
    auto stat = source.cpu();
    // The clock is read after the counters here, so the measured interval starts once the first
    // reading is complete.
    auto at = source.now();
    if (!stat || !stat->all || stat->cpus.empty()) {
        return std::nullopt;
    }
    return Baseline{.all = *stat->all, .cpus = std::move(stat->cpus), .at = at};
}

// The clock is read on both sides of the second reading, so a reading that stalls past 5 s is
// rejected even if it started in time. Memory is read in every case, with or without a baseline.
std::pair<std::optional<CpuObservation>, std::optional<MemoryObservation>> finish(
    std::optional<Baseline> const& baseline, Source& source) {
    std::optional<CpuObservation> cpu;
    if (baseline) {
        auto before_reading = source.now() - baseline->at;
        // Checked before reading, so a call that comes too early or too late doesn't touch the
        // processor counters.
        if (inside(before_reading)) {
            auto stat = source.cpu();
            auto after_reading = source.now() - baseline->at;
            if (stat) {
                cpu = cpu_observation(*baseline, *stat, before_reading, after_reading);
            }
        }
    }
    return {cpu, memory_observation(source.memory())};
}

}  // namespace linux_

std::uint64_t wall_ms(std::chrono::system_clock::time_point now) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // A time before the epoch gives a negative count, which would become huge as unsigned. The
    // epoch itself also gives 0, which conclude treats as no usable time.
    return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The order of the checks sets which error wins when several apply: clock, then cancel, then
// pause. A missing processor or memory part is not an error; the record simply lacks it.
std::expected<SysMetricsOut, ToolError> conclude(
    std::pair<std::optional<CpuObservation>, std::optional<MemoryObservation>> parts,
    std::uint64_t wall_ms, bool cancelled, bool paused) {
    if (wall_ms == 0) {
        return std::unexpected(
            ToolError{ErrorCode::failed, "Resource observation time unavailable"});
    }
    if (cancelled) {
        return std::unexpected(ToolError{ErrorCode::cancelled, std::string(cancelled_text)});
    }
    if (paused) {
        return std::unexpected(
            ToolError{ErrorCode::paused, "Resource observation discarded after pause"});
    }
    return SysMetricsOut{
        .observed_at_ms = wall_ms,
        .visible_system_cpu = parts.first,
        .visible_cgroup_cpu = std::nullopt,
        .visible_system_memory = parts.second,
        .visible_cgroup_memory = std::nullopt,
    };
}

// Returns nullopt when no disk is plausible, so a present summary counts at least one volume.
std::optional<norvo_wire::Storage> storage(std::vector<norvo_tools::defs::Disk> const& disks) {
    std::optional<norvo_wire::Storage> out;
    for (auto const& d : disks) {
        norvo_wire::Capacity c{d.total, d.available};
        if (!c.plausible()) {
            continue;
        }
        if (!out) {
            out = norvo_wire::Storage{1, c};
            continue;
        }
        // Stops at the maximum instead of wrapping to 0.
        if (out->reported_volumes < UINT32_MAX) {
            ++out->reported_volumes;
        }
        auto const& low = out->lowest_available;
        // Equal available space is decided by the smaller total, so the result doesn't depend on
        // disk order: 100 of 500 beats 100 of 1000.
        if (c.available < low.available || (c.available == low.available && c.total < low.total)) {
            out->lowest_available = c;
        }
    }
    return out;
}

}  // namespace norvo_machine::tools::metrics
