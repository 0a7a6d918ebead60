#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "wire/machine_kind.hpp"

/// What kind of computer this is, worked out once per process for the hello and the status
/// answer.
namespace norvo_machine::kind {

using norvo_wire::machine_kind::MachineKind;

/// This computer's kind. The first caller runs the detection; every later caller gets the same
/// value, also when it is none, and concurrent first callers wait for that one detection.
std::optional<MachineKind> detect();

/// Runs a probe at most once and keeps its answer.
class OnceKind {
public:
    using Probe = std::function<std::optional<MachineKind>()>;

    explicit OnceKind(Probe probe) : probe_(std::move(probe)) {}

    std::optional<MachineKind> get();

private:
    std::once_flag once_;
    Probe probe_;
    std::optional<MachineKind> kind_;
};

namespace detail {

/// Reads what the system tells of its kind and classifies it; none when nothing tells. Linux
/// reads DMI and container and hypervisor markers, macOS the hardware model.
std::optional<MachineKind> probe();

}  // namespace detail

}  // namespace norvo_machine::kind
