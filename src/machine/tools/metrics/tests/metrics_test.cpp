/*
 * Drives the measurement with scripted readings and times, so interval limits and rounding are
 * tested without waiting. FakeSource hands out its queues in call order, which ties each script to
 * the order in which begin and finish use the source: begin takes one reading and one time, finish
 * a time, a reading and another time. Further tests cover the memory limits, the error order of
 * conclude and the storage summary. The last one reads the live system.
 */
#include "machine/tools/metrics/metrics.hpp"

#include <deque>
#include <gtest/gtest.h>

namespace norvo_machine::tools::metrics {
namespace {

namespace proc = norvo_platform::proc;
using namespace std::chrono_literals;

/// Scripted readings and a clock that moves only when told.
class FakeSource final : public Source {
public:
    // Taken from the front, one per cpu() call; an empty queue acts as a failed reading.
    std::deque<std::optional<proc::CpuStat>> cpus;
    std::optional<proc::MemInfo> mem;
    std::deque<Clock::duration> times;  // returned by now() in turn, after the epoch
    // Counts failed reads too, so a test can prove that a reading was never attempted.
    int cpu_reads = 0;

    std::optional<proc::CpuStat> cpu() override {
        ++cpu_reads;
        if (cpus.empty()) {
            return std::nullopt;
        }
        auto s = cpus.front();
        cpus.pop_front();
        return s;
    }

    std::optional<proc::MemInfo> memory() override { return mem; }

    Clock::time_point now() override {
        // Once the script runs out, the clock falls back to the epoch, so a test must supply a
        // time for each call it depends on.
        auto t = times.empty() ? Clock::duration{} : times.front();
        if (!times.empty()) {
            times.pop_front();
        }
        return Clock::time_point{} + t;
    }
};

// Splits the totals evenly with integer division, so odd values lose a remainder: stat(299, 300)
// gives each of two processors idle 149 of 150. The overall figures stay exact.
proc::CpuStat stat(std::uint64_t idle, std::uint64_t total, int count = 2) {
    proc::CpuStat s;
    s.all = proc::CpuTimes{idle, total};
    for (int i = 0; i < count; ++i) {
        s.cpus.push_back(proc::CpuTimes{idle / count, total / count});
    }
    return s;
}

// Each case starts from stat(100, 100), so 200 ticks pass whenever the second total is 300. The
// two cases with a bad interval carry counters that would otherwise give 75 %, so only the timing
// can reject them.
TEST(MetricsFinishTest, IntervalBoundsAndBusyTime) {
    struct Case {
        std::chrono::milliseconds before, after;
        proc::CpuStat second;
        std::optional<std::uint8_t> percent;
    } cases[] = {
        {250ms, 250ms, stat(200, 300), 50},     // 100 of 200 ticks busy
        {250ms, 5000ms, stat(200, 300), 50},    // exactly 5 s counts
        {250ms, 5001ms, stat(150, 300), {}},    // stretched past 5 s
        {249ms, 300ms, stat(150, 300), {}},     // read too early
        {250ms, 260ms, stat(300, 300), {}},     // no busy time at all
        {250ms, 260ms, stat(100, 100), {}},     // nothing counted
        {250ms, 260ms, stat(150, 300, 3), {}},  // a processor came online
        {250ms, 260ms, stat(299, 300), 1},      // 0.5 % rounds half away from zero
    };

    for (auto const& c : cases) {
        FakeSource src;
        src.cpus = {stat(100, 100), c.second};
        // The order follows the calls: the baseline time, then the times before and after the
        // second reading.
        src.times = {0ms, c.before, c.after};
        src.mem = proc::MemInfo{1000, 400};
        auto base = linux_::begin(src);
        ASSERT_TRUE(base);
        auto [cpu, mem] = linux_::finish(base, src);
        ASSERT_EQ(cpu.has_value(), c.percent.has_value())
            << c.before.count() << "/" << c.after.count();
        if (cpu) {
            EXPECT_EQ(cpu->percent, *c.percent);
            // The interval reported is the one measured after the second reading, not before it.
            EXPECT_EQ(cpu->interval_ms, static_cast<std::uint64_t>(c.after.count()));
        }
        // Holds in every case, including those without a processor result, because the two parts
        // are independent.
        ASSERT_TRUE(mem);
        EXPECT_EQ(mem->total_bytes, 1000u);
    }
}

// At 100 ms the first check in finish fails, so the second scripted reading stays in the queue and
// no third time is needed.
TEST(MetricsFinishTest, EarlyCallNeverTakesTheSecondReading) {
    FakeSource src;
    src.cpus = {stat(100, 100), stat(150, 300)};
    src.times = {0ms, 100ms};
    auto base = linux_::begin(src);
    auto [cpu, mem] = linux_::finish(base, src);
    EXPECT_FALSE(cpu);
    EXPECT_EQ(src.cpu_reads, 1);
    EXPECT_FALSE(mem);
}

// A default CpuStat has no overall counters, so begin yields nothing. Memory with available equal
// to total is still a valid figure.
TEST(MetricsFinishTest, NoBaselineStillReadsMemory) {
    FakeSource src;
    src.cpus = {proc::CpuStat{}};
    src.mem = proc::MemInfo{1000, 1000};
    auto base = linux_::begin(src);
    EXPECT_FALSE(base);
    auto [cpu, mem] = linux_::finish(base, src);
    EXPECT_FALSE(cpu);
    EXPECT_TRUE(mem);
}

TEST(MemoryObservationTest, AvailableMustBeAboveZeroAndWithinTotal) {
    EXPECT_FALSE(memory_observation(proc::MemInfo{1000, 0}));
    EXPECT_FALSE(memory_observation(proc::MemInfo{1000, 1001}));
    EXPECT_FALSE(memory_observation(std::nullopt));
    EXPECT_TRUE(memory_observation(proc::MemInfo{1000, 1000}));
}

// Several conditions are set at once, then removed one by one, so each expected error also proves
// its rank over the next.
TEST(ConcludeTest, ClockCancelAndPauseInThatOrder) {
    auto parts = std::pair{std::optional<CpuObservation>{}, std::optional<MemoryObservation>{}};
    EXPECT_EQ(conclude(parts, 0, true, true).error(),
              (norvo_tools::ToolError{norvo_tools::ErrorCode::failed,
                                      "Resource observation time unavailable"}));
    EXPECT_EQ(conclude(parts, 5, true, true).error(),
              (norvo_tools::ToolError{norvo_tools::ErrorCode::cancelled,
                                      "Resource observation cancelled"}));
    EXPECT_EQ(conclude(parts, 5, false, true).error(),
              (norvo_tools::ToolError{norvo_tools::ErrorCode::paused,
                                      "Resource observation discarded after pause"}));
    auto ok = conclude(parts, 5, false, false);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->observed_at_ms, 5u);
    EXPECT_FALSE(ok->visible_cgroup_cpu);
    EXPECT_FALSE(ok->visible_cgroup_memory);
    // One second before the epoch must give 0, the value that conclude rejects.
    EXPECT_EQ(wall_ms(std::chrono::system_clock::time_point{} - 1s), 0u);
}

TEST(StorageTest, LowestAvailableAndPlausibility) {
    using norvo_tools::defs::Disk;
    // Only "/a" and "/b" count. "/c" has more available than its total, "/d" has a total of 2^53,
    // and "/e" is all zero. The tie at 100 available goes to the smaller total, 500.
    auto s = storage({Disk{"/a", 1000, 100}, Disk{"/b", 500, 100}, Disk{"/c", 10, 11},
                      Disk{"/d", std::uint64_t{1} << 53, 1}, Disk{"/e", 0, 0}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->reported_volumes, 2u);
    EXPECT_EQ(s->lowest_available, (norvo_wire::Capacity{500, 100}));
    EXPECT_FALSE(storage({Disk{"/c", 10, 11}}));
}

// Takes only the first processor reading, so it needs no pause and makes no claim about the load.
TEST(LinuxSourceTest, ReadsThisMachine) {
    LinuxSource live;
    auto base = linux_::begin(live);
    ASSERT_TRUE(base);
    EXPECT_FALSE(base->cpus.empty());
    EXPECT_TRUE(memory_observation(live.memory()));
}

}  // namespace
}  // namespace norvo_machine::tools::metrics
