#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "json/codec.hpp"

/// A bounded resource sample: CPU use, memory, the control group's limits and disk space.
/// Unlike the other records of the link, all five records here refuse keys they do not know.
/// The writers leave absent parts out, never writing null.
namespace norvo_wire {

/// A size and what of it is free, in bytes.
struct Capacity {
    std::uint64_t total = 0;
    std::uint64_t available = 0;

    /// 1 <= total < 2^53 and available <= total.
    bool plausible() const;

    bool operator==(Capacity const&) const = default;
};

/// The control group's CPU accounting over one measuring interval, in microseconds.
struct QuotaCpu {
    std::uint64_t usage_usec_delta = 0;
    std::uint64_t interval_usec = 0;
    std::uint64_t quota_usec = 0;
    std::uint64_t period_usec = 0;

    bool operator==(QuotaCpu const&) const = default;
};

/// The machine's disks.
struct Storage {
    std::uint32_t reported_volumes = 0;
    Capacity lowest_available{};

    bool operator==(Storage const&) const = default;
};

/// The storage under the machine's work folders.
struct WorkStorage {
    std::uint8_t expected_anchors = 0;
    std::uint8_t observed_anchors = 0;
    std::vector<Capacity> volumes{};

    bool operator==(WorkStorage const&) const = default;
};

/// One resource sample; every part is optional.
struct Summary {
    std::optional<std::uint8_t> cpu_percent{};
    std::optional<Capacity> memory{};
    std::optional<QuotaCpu> cgroup_cpu{};
    std::optional<Capacity> cgroup_memory{};
    std::optional<Storage> storage{};
    std::optional<WorkStorage> work_storage{};

    /// Whether the sample may be sent: at least one part, each part plausible. Not applied
    /// while reading.
    bool valid() const;

    bool operator==(Summary const&) const = default;
};

/// Whether `features` holds both "resource_snapshot_v1" and "resource_work_storage_v1".
bool supports_work_storage(std::span<std::string const> features);

void describe(std::string& out, Capacity const& v);
void describe(std::string& out, QuotaCpu const& v);
void describe(std::string& out, Storage const& v);
void describe(std::string& out, WorkStorage const& v);
void describe(std::string& out, Summary const& v);

}  // namespace norvo_wire

/// Keys in order: total, available; both required.
template <>
struct norvo_json::Codec<norvo_wire::Capacity> {
    static Result<norvo_wire::Capacity> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::Capacity const& v);
};

/// Keys in order: usage_usec_delta, interval_usec, quota_usec, period_usec; all required.
template <>
struct norvo_json::Codec<norvo_wire::QuotaCpu> {
    static Result<norvo_wire::QuotaCpu> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::QuotaCpu const& v);
};

/// Keys in order: reported_volumes, lowest_available; both required.
template <>
struct norvo_json::Codec<norvo_wire::Storage> {
    static Result<norvo_wire::Storage> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::Storage const& v);
};

/// Keys in order: expected_anchors, observed_anchors, volumes; all required.
template <>
struct norvo_json::Codec<norvo_wire::WorkStorage> {
    static Result<norvo_wire::WorkStorage> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::WorkStorage const& v);
};

/// Keys in order: cpu_percent, memory, cgroup_cpu, cgroup_memory, storage, work_storage; each
/// optional (missing or null: absent), written only when present; `{}` when none is.
template <>
struct norvo_json::Codec<norvo_wire::Summary> {
    static Result<norvo_wire::Summary> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::Summary const& v);
};
