// Minimum-cost assignment of candidates to tracks (hands and pointables).
// The problem keeps its matrix and work arrays from frame to frame, so a
// steady scene allocates nothing once the largest size has been seen.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct AssignmentProblem {
  static constexpr double kFill = 9999999.0;

  AssignmentProblem();

  // Cost of pairing candidate i with track j.
  void Set(int candidate, int track, double cost) { cost_[static_cast<std::size_t>(candidate) * n + track] = cost; }
  double Get(int candidate, int track) const { return cost_[static_cast<std::size_t>(candidate) * n + track]; }

  std::vector<std::pair<int32_t, int32_t>> pairs;  // accepted (candidate, track)
  int n = 0;
  bool transposed = false;
  double limit = kFill;

  // Storage, kept between calls.
  std::vector<double> cost_;
  std::vector<int> rowsol_, colsol_, free_, collist_, matches_, pred_;
  std::vector<double> v_, d_;
};

// Square n x n problem with n = max(candidates, tracks), every cell kFill.
void InitAssignment(AssignmentProblem& problem, int candidates, int tracks);
// Solves the problem; the accepted pairs go to problem.pairs and their summed cost is returned.
double SolveAssignment(AssignmentProblem& problem);
