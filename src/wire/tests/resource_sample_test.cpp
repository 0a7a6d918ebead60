/*
 * Pins the JSON text and the validity rules of the resource sample records, mostly by way of
 * Summary, whose parts can each be left out. Reading and judging are separate stages: decode
 * checks keys, types and integer ranges, while valid() applies the limits on the values, so a
 * sample can decode and still be invalid. The text tests go through the shared round-trip and
 * refusal helpers, and the validity test builds its values directly and never touches JSON. The
 * last test covers the feature names a peer has to list before work storage counts as supported.
 */
#include "wire/resource_sample.hpp"

#include <gtest/gtest.h>

#include "wire/tests/support/record_cases.hpp"

namespace {

using norvo_wire::Capacity;
using norvo_wire::QuotaCpu;
using norvo_wire::Storage;
using norvo_wire::Summary;
using norvo_wire::WorkStorage;
using norvo_wire::testing::expect_encodes;
using norvo_wire::testing::expect_refusals;
using norvo_wire::testing::expect_round_trip;

// The largest byte count or usage delta these tests expect to pass. Adding 1 gives 2^53, the first
// value refused; up to that point a double holds every integer exactly.
constexpr std::uint64_t below_2_53 = 9007199254740991;

// Sits on the lowest accepted interval, with quota and period at 1 and no usage, so it also shows
// that a zero delta is valid. The table below writes its variants by position: delta, interval,
// quota, period.
QuotaCpu good_quota() {
    return {.usage_usec_delta = 0, .interval_usec = 250000, .quota_usec = 1, .period_usec = 1};
}

TEST(ResourceSamples, GoldenTextsRoundTripExactly) {
    // Absent parts are left out of the written text, not written as null, or this would not come
    // back as an empty object.
    expect_round_trip<Summary>("{}");
    // 255 is the top of the u8 range and still decodes, although valid() stops at 100.
    expect_round_trip<Summary>(R"({"cpu_percent":255})");
    // The comparison is byte for byte, so the key order in this text is also the order the encoder
    // has to write.
    expect_round_trip<Summary>(
        R"({"cpu_percent":12,"memory":{"total":100,"available":40},)"
        R"("cgroup_cpu":{"usage_usec_delta":1,"interval_usec":2,"quota_usec":3,"period_usec":4},)"
        R"("cgroup_memory":{"total":8,"available":8},)"
        R"("storage":{"reported_volumes":2,"lowest_available":{"total":5,"available":1}},)"
        R"("work_storage":{"expected_anchors":2,"observed_anchors":1,)"
        R"("volumes":[{"total":9,"available":3}]}})");
    // Starts from a value instead of a text, with one part set and the others absent.
    expect_encodes(Summary{.storage = Storage{.reported_volumes = 1,
                                              .lowest_available = {.total = 2, .available = 1}}},
                   R"({"storage":{"reported_volumes":1,"lowest_available":{"total":2,)"
                   R"("available":1}}})");
}

TEST(ResourceSamples, NullPartsReadAsAbsent) {
    // Null reads the same as a missing key, so the result equals a default Summary. It decodes
    // without error but is not valid, since no part is present.
    auto s = norvo_json::decode<Summary>(R"({"cpu_percent":null,"memory":null})");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(*s == Summary{});
    EXPECT_FALSE(s->valid());
}

TEST(ResourceSamples, EveryRecordRefusesUnknownAndMissingKeys) {
    // Each expected sentence is matched as a prefix, so it may stop early, as the bare "invalid
    // value" does. The nested cases show that the inner records refuse unknown and missing keys
    // too, not just the outer one.
    expect_refusals<Summary>({
        {R"({"cpu":1})", "unknown field `cpu`, expected one of `cpu_percent`"},
        {R"({"memory":{"total":1,"available":1,"free":0}})", "unknown field `free`"},
        {R"({"memory":{"total":1}})", "missing field `available`"},
        {R"({"cgroup_cpu":{"usage_usec_delta":1,"interval_usec":2,"quota_usec":3}})",
         "missing field `period_usec`"},
        {R"({"cgroup_cpu":{"usage_usec_delta":1,"interval_usec":2,"quota_usec":3,)"
         R"("period_usec":4,"burst":0}})",
         "unknown field `burst`"},
        {R"({"storage":{"reported_volumes":1}})", "missing field `lowest_available`"},
        {R"({"storage":{"reported_volumes":1,"lowest_available":{"total":1,"available":1},)"
         R"("x":1}})",
         "unknown field `x`"},
        {R"({"work_storage":{"expected_anchors":1,"observed_anchors":0}})",
         "missing field `volumes`"},
        {R"({"work_storage":{"expected_anchors":1,"observed_anchors":0,"volumes":[],"y":2}})",
         "unknown field `y`"},
        {R"({"cpu_percent":256})", "invalid value: integer `256`, expected u8"},
        {R"({"cpu_percent":-1})", "invalid value: integer `-1`"},
        {R"({"memory":{"total":-1,"available":0}})", "invalid value: integer `-1`"},
        {R"({"work_storage":{"expected_anchors":256,"observed_anchors":0,"volumes":[]}})",
         "invalid value"},
        {R"({"cpu_percent":1,"cpu_percent":2})", "duplicate field `cpu_percent`"},
    });
}

TEST(ResourceSamples, ValidityFollowsEachPartsRule) {
    struct Case {
        std::string name;
        Summary sample;
        bool valid;
    };

    // Most rows step over one limit at a time. Available may equal total but not exceed it, so 5
    // and 6 fails. The quota interval runs from 250000 to 5000000 inclusive. Work storage expects
    // 1 or 2 anchors, and the number of volumes has to match the observed count: 2 expected with 0
    // observed and no volumes passes, 2 with 1 observed and no volumes fails. One bad part makes
    // the whole sample invalid, however good the others are.
    Case const cases[] = {
        {"empty", {}, false},
        {"cpu 0 alone", {.cpu_percent = 0}, true},
        {"cpu 100", {.cpu_percent = 100}, true},
        {"cpu 101", {.cpu_percent = 101}, false},
        {"memory total 0", {.memory = Capacity{0, 0}}, false},
        {"memory at 2^53-1", {.memory = Capacity{below_2_53, below_2_53}}, true},
        {"memory at 2^53", {.memory = Capacity{below_2_53 + 1, 1}}, false},
        {"available above total", {.memory = Capacity{5, 6}}, false},
        {"cgroup memory total 0", {.cgroup_memory = Capacity{0, 0}}, false},
        {"quota interval 250000", {.cgroup_cpu = good_quota()}, true},
        {"quota interval 249999", {.cgroup_cpu = QuotaCpu{0, 249999, 1, 1}}, false},
        {"quota interval 5000000", {.cgroup_cpu = QuotaCpu{0, 5000000, 1, 1}}, true},
        {"quota interval 5000001", {.cgroup_cpu = QuotaCpu{0, 5000001, 1, 1}}, false},
        {"quota 0", {.cgroup_cpu = QuotaCpu{0, 300000, 0, 1}}, false},
        {"period 0", {.cgroup_cpu = QuotaCpu{0, 300000, 1, 0}}, false},
        {"usage delta 2^53", {.cgroup_cpu = QuotaCpu{below_2_53 + 1, 300000, 1, 1}}, false},
        {"storage without volumes", {.storage = Storage{0, {10, 5}}}, false},
        {"storage", {.storage = Storage{1, {10, 5}}}, true},
        {"work expected 0", {.work_storage = WorkStorage{0, 0, {}}}, false},
        {"work expected 3", {.work_storage = WorkStorage{3, 0, {}}}, false},
        {"work 2 0 none", {.work_storage = WorkStorage{2, 0, {}}}, true},
        {"work 2 1 none", {.work_storage = WorkStorage{2, 1, {}}}, false},
        {"work 2 1 two", {.work_storage = WorkStorage{2, 1, {{1, 1}, {1, 1}}}}, false},
        {"work 1 2", {.work_storage = WorkStorage{1, 2, {{1, 1}}}}, false},
        {"work 2 2 one bad", {.work_storage = WorkStorage{2, 2, {{1, 1}, {0, 0}}}}, false},
        {"work 2 2 two", {.work_storage = WorkStorage{2, 2, {{1, 1}, {3, 2}}}}, true},
        {"good memory, bad storage",
         {.memory = Capacity{10, 5}, .storage = Storage{0, {10, 5}}},
         false},
        {"bad cpu beside good parts", {.cpu_percent = 101, .memory = Capacity{10, 5}}, false},
    };
    for (auto const& c : cases) {
        // Names the row in a failure message; EXPECT_EQ does not stop the loop, so the remaining
        // rows still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.sample.valid(), c.valid);
    }
}

TEST(ResourceSamples, WorkStorageNeedsBothFeatures) {
    using V = std::vector<std::string>;
    EXPECT_FALSE(norvo_wire::supports_work_storage(V{}));
    EXPECT_FALSE(norvo_wire::supports_work_storage(V{"resource_work_storage_v1"}));
    EXPECT_FALSE(norvo_wire::supports_work_storage(V{"resource_snapshot_v1"}));
    // Names are compared with their case: the capital R alone makes the first one count as absent.
    EXPECT_FALSE(
        norvo_wire::supports_work_storage(V{"Resource_snapshot_v1", "resource_work_storage_v1"}));
    // Order does not matter, and unrelated names such as "usage" are ignored.
    EXPECT_TRUE(norvo_wire::supports_work_storage(
        V{"resource_work_storage_v1", "usage", "resource_snapshot_v1"}));
    EXPECT_TRUE(
        norvo_wire::supports_work_storage(V{"resource_snapshot_v1", "resource_work_storage_v1"}));
}

}  // namespace
