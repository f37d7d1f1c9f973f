#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "tracking/hands/Assignment.h"

namespace {

// Smallest total over all one-to-one pairings of the rows with distinct columns.
double BruteForce(const std::vector<double>& cost, int n) {
  std::vector<int> perm(n);
  std::iota(perm.begin(), perm.end(), 0);
  double best = 1e300;
  do {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += cost[i * n + perm[i]];
    best = std::min(best, sum);
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

TEST(AssignmentTest, AgreesWithBruteForceOnRandomMatrices) {
  std::mt19937 rng(99);
  AssignmentProblem p;
  for (int trial = 0; trial < 3000; ++trial) {
    const int candidates = 1 + static_cast<int>(rng() % 6);
    const int tracks = 1 + static_cast<int>(rng() % 6);
    InitAssignment(p, candidates, tracks);
    const int kind = trial % 3;  // continuous costs, small integers (ties), sparse
    for (int i = 0; i < candidates; ++i) {
      for (int j = 0; j < tracks; ++j) {
        if (kind == 2 && rng() % 3 == 0) continue;  // keeps the fill value
        p.Set(i, j, kind == 1 ? static_cast<double>(rng() % 4) : std::uniform_real_distribution<double>(0, 500)(rng));
      }
    }
    const std::vector<double> original = p.cost_;
    const double total = SolveAssignment(p);
    // The solver works on the clipped matrix; compare its optimum there.
    const std::vector<double> clipped = p.cost_;
    double solved = 0.0;
    std::vector<int> usedRow(p.n, 0), usedCol(p.n, 0);
    double accepted = 0.0;
    for (auto [i, j] : p.pairs) {
      ASSERT_LT(i, candidates);
      ASSERT_LT(j, tracks);
      ASSERT_EQ(usedRow[i]++, 0);
      ASSERT_EQ(usedCol[j]++, 0);
      ASSERT_LT(original[i * p.n + j], AssignmentProblem::kFill);  // never on a fill cell
      accepted += original[i * p.n + j];
    }
    EXPECT_NEAR(total, accepted, 1e-9);
    // The solver's complete assignment (accepted or not) is a permutation of
    // least total cost on the clipped matrix.
    std::vector<int> seen(p.n, 0);
    for (int r = 0; r < p.n; ++r) {
      const int k = p.rowsol_[r];
      ASSERT_TRUE(k >= 0 && k < p.n);
      ASSERT_EQ(seen[k]++, 0);
      solved += p.transposed ? clipped[k * p.n + r] : clipped[r * p.n + k];
    }
    EXPECT_NEAR(solved, BruteForce(clipped, p.n), 1e-6) << "trial " << trial;
  }
}

TEST(AssignmentTest, FillCellsAreNeverAccepted) {
  AssignmentProblem p;
  // Three tracks and two candidates: square 3 x 3, not transposed.
  InitAssignment(p, 2, 3);
  EXPECT_EQ(p.n, 3);
  EXPECT_FALSE(p.transposed);
  p.Set(0, 1, 4.0);
  SolveAssignment(p);
  ASSERT_EQ(p.pairs.size(), 1u);
  EXPECT_EQ(p.pairs[0], std::make_pair(0, 1));
  // Two tracks and three candidates: transposed.
  InitAssignment(p, 3, 2);
  EXPECT_TRUE(p.transposed);
  p.Set(2, 0, 1.0);
  p.Set(1, 1, 2.0);
  p.Set(0, 1, 5.0);
  EXPECT_DOUBLE_EQ(SolveAssignment(p), 3.0);
  ASSERT_EQ(p.pairs.size(), 2u);
  std::sort(p.pairs.begin(), p.pairs.end());
  EXPECT_EQ(p.pairs[0], std::make_pair(1, 1));
  EXPECT_EQ(p.pairs[1], std::make_pair(2, 0));
  // Nothing but fill: nothing accepted.
  InitAssignment(p, 4, 4);
  EXPECT_EQ(SolveAssignment(p), 0.0);
  EXPECT_TRUE(p.pairs.empty());
  InitAssignment(p, 0, 0);
  EXPECT_EQ(SolveAssignment(p), 0.0);
}

}  // namespace
