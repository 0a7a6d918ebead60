#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire/plan_view.hpp"
#include "wire/resource_sample.hpp"
#include "wire/session_file.hpp"
#include "wire/task_info.hpp"
#include "wire/usage_slice.hpp"

/// The messages that keep the server informed of what runs on the machine, and the server's
/// probe, pause and plan.
namespace norvo_wire {

/// A terminal task began.
struct TaskStarted {
    std::uint64_t task = 0;
    std::uint32_t pid = 0;

    bool operator==(TaskStarted const&) const = default;
};

/// A terminal task ended: `code` when it exited, `signal` when a signal ended it, neither when
/// waiting for it failed.
struct TaskEnded {
    std::uint64_t task = 0;
    std::optional<std::int32_t> code{};
    std::optional<std::int32_t> signal{};

    bool operator==(TaskEnded const&) const = default;
};

/// The tasks running when the link came up, by task number; an empty list is still written.
struct Inventory {
    std::vector<TaskInfo> tasks{};

    bool operator==(Inventory const&) const = default;
};

/// Session files that are new or changed, by path; at most 500 a message.
struct Sessions {
    std::vector<SessionFile> files{};

    bool operator==(Sessions const&) const = default;
};

/// Hourly token usage of coding agents; at most 200 slices a message.
struct Usage {
    std::vector<UsageSlice> slices{};

    bool operator==(Usage const&) const = default;
};

/// The server asks for one resource sample; 0 is never answered.
struct ResourceProbe {
    std::uint64_t ticket = 0;

    bool operator==(ResourceProbe const&) const = default;
};

/// The answer to a probe.
struct ResourceReport {
    std::uint64_t ticket = 0;
    Summary sample{};

    bool operator==(ResourceReport const&) const = default;
};

/// Defined only: nobody sends it, and the machine refuses it.
struct Attach {
    std::uint64_t task = 0;

    bool operator==(Attach const&) const = default;
};

/// Defined only: nobody sends it, and the machine refuses it.
struct Detach {
    std::uint64_t task = 0;

    bool operator==(Detach const&) const = default;
};

/// Whether the machine is paused; false is written too.
struct Paused {
    bool paused = false;

    bool operator==(Paused const&) const = default;
};

/// The server pauses the machine. No fields.
struct Pause {
    bool operator==(Pause const&) const = default;
};

/// The account plan of the machine's contour, nested under "plan".
struct Plan {
    PlanView plan{};

    bool operator==(Plan const&) const = default;
};

void describe(std::string& out, TaskStarted const& v);
void describe(std::string& out, TaskEnded const& v);
void describe(std::string& out, Inventory const& v);
void describe(std::string& out, Sessions const& v);
void describe(std::string& out, Usage const& v);
void describe(std::string& out, ResourceProbe const& v);
void describe(std::string& out, ResourceReport const& v);
void describe(std::string& out, Attach const& v);
void describe(std::string& out, Detach const& v);
void describe(std::string& out, Paused const& v);
void describe(std::string& out, Pause const& v);
void describe(std::string& out, Plan const& v);

}  // namespace norvo_wire
