// Chain measures' AVX2 steps: the selection's partition and the ellipse
// measures of four cross-sections at a time. Compiled on their own with AVX2
// enabled; Chain.cpp calls them only where the processor has AVX2 and they
// are allowed (UseAvx2ChainSteps). They find a cross-section's fields by
// byte offsets, so that nothing of the rest of the tracker (Eigen included)
// is compiled with AVX2 here. Not part of the tracker's interface.
#pragma once

#include <cstddef>

struct CurvePoint;  // only its address is taken here

namespace chain_avx2 {

// True when the processor and the operating system support AVX2.
bool Supported();

// The partition of src[0..m) into dst[0..m) (distinct buffers), those below
// pivot (or, with orEqual, not above it) first, four values a step while at
// least eight slots are free: sets *done to the count of values it took
// (src[0..*done)) and returns how many of them went low. They lie in
// dst[0..low) and at the top of dst; the rest, src[*done..m), is the caller's
// to partition into the free slots between, dst[low..low + m - *done).
// Comparisons only: the values keep their bits.
std::size_t Partition(const double* src, std::size_t m, double pivot, double* dst, bool orEqual,
                      std::size_t* done);

// Where a cross-section's fields lie, in bytes from its start: the two axes
// (three doubles each) and the row (a float).
struct Layout {
  std::size_t axisA, axisB, row;
};

// SquaredElongations and RadiiAcross (Chain.h) for the first n - n % 4
// points, four at a time, each lane with the SSE2 lanes' operations in their
// order (no fused multiply-add): the same bits. Return how many they did.
std::size_t SquaredElongations(const CurvePoint* const* points, std::size_t n, const Layout& layout,
                               double* squared);
std::size_t RadiiAcross(const CurvePoint* const* points, std::size_t n, const Layout& layout,
                        const double* quadratic, const double* linear, double* major, double* minor,
                        double* squared);

}  // namespace chain_avx2
