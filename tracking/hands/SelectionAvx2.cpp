#include "tracking/hands/SelectionAvx2.h"

#include <immintrin.h>

#include <array>
#include <cstdint>

namespace {

// For each 4-bit mask of lanes that go low (bit j: lane j), the 32-bit lane
// indices that move a vector of four doubles so that those lanes come first
// and the others last, each group in lane order; and the number of low lanes.
struct Moves {
  alignas(32) int32_t index[16][8];
  int32_t lowCount[16];
};

constexpr Moves MakeMoves() {
  Moves t{};
  for (int mask = 0; mask < 16; ++mask) {
    int out = 0;
    for (int pass = 0; pass < 2; ++pass)
      for (int lane = 0; lane < 4; ++lane)
        if (((mask >> lane) & 1) == (pass == 0 ? 1 : 0)) {
          t.index[mask][2 * out] = 2 * lane;
          t.index[mask][2 * out + 1] = 2 * lane + 1;
          ++out;
        }
    t.lowCount[mask] = (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1) + ((mask >> 3) & 1);
  }
  return t;
}

constexpr Moves kMoves = MakeMoves();

template <bool orEqual>
std::size_t PartitionT(const double* src, std::size_t m, double pivot, double* dst) {
  std::size_t low = 0, high = m, i = 0;
  const __m256d p = _mm256_set1_pd(pivot);
  // Four values a step while at least eight slots are free (high - low =
  // m - i): the moved vector goes whole to dst + low and to dst + high - 4,
  // the two stores do not overlap, and the lanes that land on the wrong
  // side fall into slots still free, written again later.
  for (; m - i >= 8; i += 4) {
    const __m256d v = _mm256_loadu_pd(src + i);
    const __m256d isLow = _mm256_cmp_pd(v, p, orEqual ? _CMP_LE_OQ : _CMP_LT_OQ);
    const int mask = _mm256_movemask_pd(isLow);
    const __m256i index = _mm256_load_si256(reinterpret_cast<const __m256i*>(kMoves.index[mask]));
    const __m256d moved = _mm256_castsi256_pd(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(v), index));
    _mm256_storeu_pd(dst + low, moved);
    _mm256_storeu_pd(dst + high - 4, moved);
    const std::size_t count = static_cast<std::size_t>(kMoves.lowCount[mask]);
    low += count;
    high -= 4 - count;
  }
  // The last few one at a time, written to both free ends (see NthValue's
  // scalar partition).
  for (; i < m; ++i) {
    const double x = src[i];
    const bool isLow = orEqual ? x <= pivot : x < pivot;
    dst[low] = x;
    dst[high - 1] = x;
    low += isLow;
    high -= !isLow;
  }
  return low;
}

}  // namespace

std::size_t selection_avx2::Partition(const double* src, std::size_t m, double pivot, double* dst,
                                      bool orEqual) {
  return orEqual ? PartitionT<true>(src, m, pivot, dst) : PartitionT<false>(src, m, pivot, dst);
}
