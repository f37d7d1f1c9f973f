// The AVX2 partition step of NthValue's selection. Compiled on its own with
// AVX2 enabled; NthValue calls it only where the processor has AVX2 and it
// is allowed (UseAvx2Selection). Not part of the tracker's interface.
#pragma once

#include <cstddef>

namespace selection_avx2 {

// True when the processor and the operating system support AVX2.
bool Supported();

// Copies src[0..m) to dst[0..m) (distinct buffers), those below pivot (or,
// with orEqual, not above it) first; returns their count. Comparisons only:
// the values keep their bits, and each side holds the same values as the
// scalar partition's, in another order.
std::size_t Partition(const double* src, std::size_t m, double pivot, double* dst, bool orEqual);

}  // namespace selection_avx2
