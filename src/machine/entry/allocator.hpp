#pragma once

#include <cstddef>

namespace norvo_machine::entry {

/// Allocations of at least this size are mapped on their own and unmapped when freed, so a
/// run of large messages leaves nothing behind. A fixed value also stops the allocator from
/// raising the threshold after the first large free, which would keep later large buffers on
/// the heap for good.
inline constexpr std::size_t mapped_allocation_bytes = std::size_t{1} << 20;

/// Free room above this at the top of a heap goes back to the system.
inline constexpr std::size_t heap_trim_bytes = 2 * mapped_allocation_bytes;

/// At most this many heaps: each thread's small allocations stay in its own cache, and a few
/// heaps keep the service's many threads from each holding free room of their own.
inline constexpr int heap_count = 2;

/// Sets the allocator so that large buffers go back to the system after use. Called first
/// thing in the program; does nothing where the allocator has no such settings.
void settle_allocator();

}  // namespace norvo_machine::entry
