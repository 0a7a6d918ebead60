#pragma once

namespace norvo_base {

/// Tells the processor that this thread spins, waiting on memory another thread writes: it
/// spends less power and yields the core's pipelines to its sibling meanwhile.
inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace norvo_base
