/*
 * Checks, describes and converts resource samples to and from JSON. Reading and checking are
 * separate steps: the Codec readers settle the shape, meaning the keys and number types, and
 * Summary::valid then judges ranges and how the values fit together. The readers do not call
 * valid(), so a caller that needs a plausible sample has to do so after reading. A Summary is made
 * of optional parts, and valid() passes each present part to its own rule, so one bad part refuses
 * the whole sample.
 */
#include "wire/resource_sample.hpp"

#include <algorithm>

#include "wire/debug.hpp"

namespace norvo_wire {

namespace {

// 2^53 - 1: the largest size or count that a plausible sample carries.
constexpr std::uint64_t max_exact = (std::uint64_t{1} << 53) - 1;

// Both interval bounds are inclusive: 250000 and 5000000 pass, 249999 does not. Quota and period
// must not be zero, but a usage delta of zero is fine. The interval needs no max_exact test
// because its upper bound is far lower. Quota and period are not compared, so a quota above its
// period passes.
bool quota_plausible(QuotaCpu const& q) {
    return q.interval_usec >= 250'000 && q.interval_usec <= 5'000'000 && q.quota_usec != 0 &&
           q.period_usec != 0 && q.usage_usec_delta <= max_exact && q.quota_usec <= max_exact &&
           q.period_usec <= max_exact;
}

// The counts must form a chain: volumes <= observed_anchors <= expected_anchors, with
// expected_anchors 1 or 2. Two observed anchors with one volume pass; one observed anchor with two
// volumes does not.
bool work_storage_plausible(WorkStorage const& w) {
    if (w.expected_anchors < 1 || w.expected_anchors > 2) {
        return false;
    }
    if (w.observed_anchors > w.expected_anchors || w.volumes.size() > w.observed_anchors) {
        return false;
    }
    // Some anchor was observed exactly when some volume is listed. Observed 1 with no volumes
    // gives true != false and is refused. Observed 0 with a volume was already refused above, by
    // the size test.
    if ((w.observed_anchors >= 1) != !w.volumes.empty()) {
        return false;
    }
    // For an empty list all_of is true, so expected 1, observed 0 and no volumes is a plausible
    // sample.
    return std::all_of(w.volumes.begin(), w.volumes.end(),
                       [](Capacity const& c) { return c.plausible(); });
}

}  // namespace

// A total of zero is refused, while an available amount of zero is allowed. Since available may
// not exceed total, it is held to max_exact as well. For example, total 100 passes with available
// 0 or 100 but not with 101.
bool Capacity::plausible() const { return total >= 1 && total <= max_exact && available <= total; }

// Absent parts are skipped and present ones must all pass. The sample must also carry something:
// at least one of the six parts has to be there.
bool Summary::valid() const {
    // A cpu_percent is enough by itself, even when it is 0, because the test is for presence and
    // not for value. The else branch therefore refuses only a summary in which all six parts are
    // absent.
    if (cpu_percent) {
        if (*cpu_percent > 100) {
            return false;
        }
    } else if (!memory && !cgroup_cpu && !cgroup_memory && !storage && !work_storage) {
        return false;
    }
    if (memory && !memory->plausible()) {
        return false;
    }
    if (cgroup_cpu && !quota_plausible(*cgroup_cpu)) {
        return false;
    }
    if (cgroup_memory && !cgroup_memory->plausible()) {
        return false;
    }
    // A storage part has to stand for at least one volume, otherwise lowest_available would
    // describe nothing.
    if (storage && (storage->reported_volumes < 1 || !storage->lowest_available.plausible())) {
        return false;
    }
    if (work_storage && !work_storage_plausible(*work_storage)) {
        return false;
    }
    return true;
}

// Both features have to be announced; either one alone gives false, as does an empty list. Names
// are compared whole, and their order in the list does not matter.
bool supports_work_storage(std::span<std::string const> features) {
    auto has = [&](std::string_view name) {
        return std::find(features.begin(), features.end(), name) != features.end();
    };
    return has("resource_snapshot_v1") && has("resource_work_storage_v1");
}

// The describe overloads append to `out` and make no plausibility check, so they also serve to
// show a sample that valid() refuses.
void describe(std::string& out, Capacity const& v) {
    debug::Fields(out, "Capacity").field("total", v.total).field("available", v.available);
}

void describe(std::string& out, QuotaCpu const& v) {
    debug::Fields(out, "QuotaCpu")
        .field("usage_usec_delta", v.usage_usec_delta)
        .field("interval_usec", v.interval_usec)
        .field("quota_usec", v.quota_usec)
        .field("period_usec", v.period_usec);
}

void describe(std::string& out, Storage const& v) {
    debug::Fields(out, "Storage")
        .field("reported_volumes", v.reported_volumes)
        .field("lowest_available", v.lowest_available);
}

void describe(std::string& out, WorkStorage const& v) {
    debug::Fields(out, "WorkStorage")
        .field("expected_anchors", v.expected_anchors)
        .field("observed_anchors", v.observed_anchors)
        .field("volumes", v.volumes);
}

void describe(std::string& out, Summary const& v) {
    debug::Fields(out, "Summary")
        .field("cpu_percent", v.cpu_percent)
        .field("memory", v.memory)
        .field("cgroup_cpu", v.cgroup_cpu)
        .field("cgroup_memory", v.cgroup_memory)
        .field("storage", v.storage)
        .field("work_storage", v.work_storage);
}

}  // namespace norvo_wire

namespace norvo_json {

namespace {

// Each list holds the full set of keys its reader accepts. As these readers open their object with
// Unknown::refuse, a key added to a writer must be added here and to the reader too, or this code
// could not read back its own output.
constexpr std::string_view capacity_fields[] = {"total", "available"};
constexpr std::string_view quota_fields[] = {"usage_usec_delta", "interval_usec", "quota_usec",
                                             "period_usec"};
constexpr std::string_view storage_fields[] = {"reported_volumes", "lowest_available"};
constexpr std::string_view work_fields[] = {"expected_anchors", "observed_anchors", "volumes"};
constexpr std::string_view summary_fields[] = {"cpu_percent",   "memory",  "cgroup_cpu",
                                               "cgroup_memory", "storage", "work_storage"};

}  // namespace

Result<norvo_wire::Capacity> Codec<norvo_wire::Capacity>::read(boost::json::value const& v) {
    // Stricter than the plan readers: an unexpected key is refused instead of skipped, and both
    // numbers are required. The relation between them is not looked at here; total 5 with
    // available 9 is read and left for plausible() to refuse.
    auto o = NORVO_TRY(ObjectReader::open(v, "struct Capacity", capacity_fields, Unknown::refuse));
    norvo_wire::Capacity c;
    c.total = NORVO_TRY(o.required<std::uint64_t>("total"));
    c.available = NORVO_TRY(o.required<std::uint64_t>("available"));
    return c;
}

void Codec<norvo_wire::Capacity>::write(Writer& w, norvo_wire::Capacity const& v) {
    w.begin_object();
    w.field("total", v.total);
    w.field("available", v.available);
    w.end_object();
}

Result<norvo_wire::QuotaCpu> Codec<norvo_wire::QuotaCpu>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct QuotaCpu", quota_fields, Unknown::refuse));
    norvo_wire::QuotaCpu q;
    q.usage_usec_delta = NORVO_TRY(o.required<std::uint64_t>("usage_usec_delta"));
    q.interval_usec = NORVO_TRY(o.required<std::uint64_t>("interval_usec"));
    q.quota_usec = NORVO_TRY(o.required<std::uint64_t>("quota_usec"));
    q.period_usec = NORVO_TRY(o.required<std::uint64_t>("period_usec"));
    return q;
}

void Codec<norvo_wire::QuotaCpu>::write(Writer& w, norvo_wire::QuotaCpu const& v) {
    w.begin_object();
    w.field("usage_usec_delta", v.usage_usec_delta);
    w.field("interval_usec", v.interval_usec);
    w.field("quota_usec", v.quota_usec);
    w.field("period_usec", v.period_usec);
    w.end_object();
}

Result<norvo_wire::Storage> Codec<norvo_wire::Storage>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct Storage", storage_fields, Unknown::refuse));
    norvo_wire::Storage s;
    // Zero fits the type and is read without complaint; valid() is what demands at least 1.
    s.reported_volumes = NORVO_TRY(o.required<std::uint32_t>("reported_volumes"));
    s.lowest_available = NORVO_TRY(o.required<norvo_wire::Capacity>("lowest_available"));
    return s;
}

void Codec<norvo_wire::Storage>::write(Writer& w, norvo_wire::Storage const& v) {
    w.begin_object();
    w.field("reported_volumes", v.reported_volumes);
    w.field("lowest_available", v.lowest_available);
    w.end_object();
}

Result<norvo_wire::WorkStorage> Codec<norvo_wire::WorkStorage>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct WorkStorage", work_fields, Unknown::refuse));
    norvo_wire::WorkStorage s;
    s.expected_anchors = NORVO_TRY(o.required<std::uint8_t>("expected_anchors"));
    s.observed_anchors = NORVO_TRY(o.required<std::uint8_t>("observed_anchors"));
    // An empty list can be read, but the key itself is required. Whether the list agrees with the
    // anchor counts is decided by work_storage_plausible.
    s.volumes = NORVO_TRY(o.required<std::vector<norvo_wire::Capacity>>("volumes"));
    return s;
}

void Codec<norvo_wire::WorkStorage>::write(Writer& w, norvo_wire::WorkStorage const& v) {
    w.begin_object();
    w.field("expected_anchors", v.expected_anchors);
    w.field("observed_anchors", v.observed_anchors);
    w.field("volumes", v.volumes);
    w.end_object();
}

Result<norvo_wire::Summary> Codec<norvo_wire::Summary>::read(boost::json::value const& v) {
    auto o = NORVO_TRY(ObjectReader::open(v, "struct Summary", summary_fields, Unknown::refuse));
    norvo_wire::Summary s;
    // Every part is optional here, so an empty object reads as an empty Summary, which valid()
    // then refuses. A cpu_percent of 150 fits in eight bits and is likewise left to valid().
    s.cpu_percent = NORVO_TRY(o.optional<std::uint8_t>("cpu_percent"));
    s.memory = NORVO_TRY(o.optional<norvo_wire::Capacity>("memory"));
    s.cgroup_cpu = NORVO_TRY(o.optional<norvo_wire::QuotaCpu>("cgroup_cpu"));
    s.cgroup_memory = NORVO_TRY(o.optional<norvo_wire::Capacity>("cgroup_memory"));
    s.storage = NORVO_TRY(o.optional<norvo_wire::Storage>("storage"));
    s.work_storage = NORVO_TRY(o.optional<norvo_wire::WorkStorage>("work_storage"));
    return s;
}

void Codec<norvo_wire::Summary>::write(Writer& w, norvo_wire::Summary const& v) {
    w.begin_object();
    w.field("cpu_percent", v.cpu_percent);
    w.field("memory", v.memory);
    w.field("cgroup_cpu", v.cgroup_cpu);
    w.field("cgroup_memory", v.cgroup_memory);
    w.field("storage", v.storage);
    w.field("work_storage", v.work_storage);
    w.end_object();
}

}  // namespace norvo_json
