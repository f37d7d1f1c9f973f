// Heap allocation counting for benchmark programs. Linking
// vorn_bench_alloc replaces the global allocation functions with counting
// ones (malloc underneath); AllocationCount() reads the running total.
#pragma once

// Number of global operator new calls (all forms) since the program started.
long AllocationCount();
