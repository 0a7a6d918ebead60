#include <malloc.h>

#include "machine/entry/allocator.hpp"

namespace norvo_machine::entry {

void settle_allocator() {
    // A refused setting leaves the allocator's default, which only costs memory.
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mapped_allocation_bytes));
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(heap_trim_bytes));
    (void)::mallopt(M_ARENA_MAX, heap_count);
}

}  // namespace norvo_machine::entry
