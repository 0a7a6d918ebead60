#pragma once

#include <cstdint>
#include <string>

#include "json/codec.hpp"

namespace norvo_wire {

/// One running task of the task table.
struct TaskInfo {
    std::uint64_t task = 0;
    std::uint32_t pid = 0;

    bool operator==(TaskInfo const&) const = default;
};

void describe(std::string& out, TaskInfo const& v);

}  // namespace norvo_wire

/// Keys in order: task, pid; both required. Unknown keys are skipped.
template <>
struct norvo_json::Codec<norvo_wire::TaskInfo> {
    static Result<norvo_wire::TaskInfo> read(boost::json::value const& v);
    static void write(Writer& w, norvo_wire::TaskInfo const& v);
};
