// Fetching a cache line ahead of its use.
#pragma once

// Fetches the cache line that holds `p` into every cache level. A fetch never
// faults, so `p` may lie past the end of a buffer. The instruction is written
// out: GCC 12 dropped __builtin_prefetch from the loops that use this.
inline void PrefetchLine(const void* p) {
#if defined(__x86_64__) || defined(__i386__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
#endif
}
