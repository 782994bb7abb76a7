#pragma once
// One turn of a spin-wait: tells the processor the thread is spinning, which
// saves power and lets a sibling hyperthread run. Nothing on other targets.

namespace quenlo::runtime::detail {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace quenlo::runtime::detail
