#include "machine/entry/allocator.hpp"

namespace norvo_machine::entry {

// The system allocator returns large blocks by itself.
void settle_allocator() {}

}  // namespace norvo_machine::entry
