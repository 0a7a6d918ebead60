#pragma once

#include <cstdint>

#include "link/report.hpp"
#include "machine/link/live.hpp"

/// Resource probes: which are answered, the sample taken beside the link, and the fence that
/// keeps a report from going out once the owner's ceiling or pause changed.
namespace norvo_machine::link::resources {

/// Whether hello offers resource snapshots: a control service is there and the ceiling lets
/// resource reports out.
bool offered(SessionServices const& services);

/// Decides on one probe and, when it is accepted, spawns its sampling into `joins`. A refused
/// probe gets no reply of any kind.
void start(Live& live, std::uint64_t ticket, JoinSet& joins);

}  // namespace norvo_machine::link::resources
