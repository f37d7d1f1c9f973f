/*
 * Pairs rows with columns one to one at the lowest total cost, using column prices v and shortest
 * augmenting paths. InitAssignment comes first, then the caller's Set calls, then SolveAssignment,
 * which clips the matrix in place. Cheap reductions assign what rows they can, path searches place
 * the rest, and pairs above the limit are dropped at the end.
 */
#include "tracking/hands/Assignment.h"

#include <algorithm>
#include <limits>

namespace {

constexpr int kReserve = 200;

// Grows only, so an array may be longer than n and hold values of an earlier problem; the solver
// goes by n, not by size().
template <typename T>
void Fit(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace

AssignmentProblem::AssignmentProblem() {
  pairs.reserve(kReserve);
  cost_.reserve(kReserve * kReserve);
  for (auto* v : {&rowsol_, &colsol_, &free_, &collist_, &matches_, &pred_}) v->reserve(kReserve);
  v_.reserve(kReserve);
  d_.reserve(kReserve);
}

void InitAssignment(AssignmentProblem& p, int candidates, int tracks) {
  p.n = std::max(std::max(candidates, tracks), 0);
  p.cost_.assign(static_cast<std::size_t>(p.n) * p.n, AssignmentProblem::kFill);
  // The solver then takes tracks as rows: 3 candidates and 2 tracks give n = 3, with row 2 as
  // padding left at kFill.
  p.transposed = tracks < candidates;
  p.limit = AssignmentProblem::kFill;
  p.pairs.clear();
}

double SolveAssignment(AssignmentProblem& p) {
  p.pairs.clear();
  const int n = p.n;
  if (n <= 0) return 0.0;
  const double fill = AssignmentProblem::kFill;
  std::vector<double>& cost = p.cost_;
  const std::size_t cells = static_cast<std::size_t>(n) * n;

  // The acceptance limit is the largest real cost; everything above it is clipped.
  double largest = -1.0;
  for (std::size_t k = 0; k < cells; ++k)
    if (cost[k] < fill) largest = std::max(largest, cost[k]);
  // Real costs 4 and 7 give limit 7 and clip 17, so a cell left at kFill becomes 17 and fails the
  // limit test at the end. If no cost exceeds zero, the limit stays as it was.
  if (largest > 0.0) p.limit = largest;
  const double clip = p.limit + 10.0;
  for (std::size_t k = 0; k < cells; ++k)
    if (!(cost[k] <= clip)) cost[k] = clip;  // also replaces anything that is not a number

  const bool tr = p.transposed;
  auto c = [&](int i, int j) { return tr ? cost[static_cast<std::size_t>(j) * n + i] : cost[static_cast<std::size_t>(i) * n + j]; };

  const std::size_t un = static_cast<std::size_t>(n);
  Fit(p.rowsol_, un);
  Fit(p.colsol_, un);
  Fit(p.free_, un);
  Fit(p.collist_, un);
  Fit(p.matches_, un);
  Fit(p.pred_, un);
  Fit(p.v_, un);
  Fit(p.d_, un);
  int* rowsol = p.rowsol_.data();
  int* colsol = p.colsol_.data();
  int* freeRows = p.free_.data();
  int* collist = p.collist_.data();
  int* matches = p.matches_.data();
  int* pred = p.pred_.data();
  double* v = p.v_.data();
  double* d = p.d_.data();
  // Minimum searches start from infinity, so they always find their minimum
  // and the column prices stay feasible: the result is an optimal assignment.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kTolerance = 1e-10;

  std::fill(matches, matches + n, 0);
  std::fill(rowsol, rowsol + n, -1);
  // Column reduction, last column first; the minimum at its first row.
  for (int j = n - 1; j >= 0; --j) {
    double min = c(0, j);
    int imin = 0;
    for (int i = 1; i < n; ++i) {
      if (c(i, j) < min) {
        min = c(i, j);
        imin = i;
      }
    }
    v[j] = min;
    // A row that is cheapest for several columns keeps the first one met, the highest-numbered;
    // the others stay unassigned.
    if (++matches[imin] == 1) {
      rowsol[imin] = j;
      colsol[j] = imin;
    } else {
      colsol[j] = -1;
    }
  }

  // Reduction transfer for rows assigned once.
  int numFree = 0;
  for (int i = 0; i < n; ++i) {
    if (matches[i] == 0) {
      freeRows[numFree++] = i;
    } else if (matches[i] == 1) {
      const int j1 = rowsol[i];
      double min = kInf;
      for (int j = 0; j < n; ++j)
        if (j != j1 && c(i, j) - v[j] < min) min = c(i, j) - v[j];
      // If the row's next best reduced cost is 3, its column's price falls by 3, which makes that
      // column dearer to other rows while this row still has no cheaper choice.
      if (min < kInf) v[j1] -= min;
    }
  }

  // Two passes of augmenting row reduction.
  for (int pass = 0; pass < 2 && numFree > 0; ++pass) {
    int k = 0;
    const int previousFree = numFree;
    numFree = 0;
    while (k < previousFree) {
      const int i = freeRows[k++];
      double umin = c(i, 0) - v[0];
      int j1 = 0, j2 = -1;
      double usubmin = kInf;
      for (int j = 1; j < n; ++j) {
        const double h = c(i, j) - v[j];
        if (h < usubmin) {
          if (h >= umin) {
            usubmin = h;
            j2 = j;
          } else {
            usubmin = umin;
            umin = h;
            j2 = j1;
            j1 = j;
          }
        }
      }
      int i0 = colsol[j1];
      // Gaps of rounding size count as ties; otherwise rows could keep displacing each other for
      // tiny price changes.
      const bool lower = usubmin < kInf && usubmin - umin > kTolerance;
      if (lower) {
        // With best 2 and second best 5 the price falls by 3, so both columns now cost this row 5.
        v[j1] -= usubmin - umin;
      } else if (i0 > -1 && j2 >= 0) {
        j1 = j2;
        i0 = colsol[j2];
      }
      rowsol[i] = j1;
      colsol[j1] = i;
      if (i0 > -1) {
        rowsol[i0] = -1;
        // After a price drop the displaced row takes the slot just read and is handled next; after
        // a tie it waits for the next pass. Slots below k are already read, so writing there loses
        // nothing.
        if (lower) freeRows[--k] = i0;
        else freeRows[numFree++] = i0;
      }
    }
  }

  // Shortest augmenting paths for the rows still free.
  for (int f = 0; f < numFree; ++f) {
    const int freeRow = freeRows[f];
    for (int j = 0; j < n; ++j) {
      d[j] = c(freeRow, j) - v[j];
      pred[j] = freeRow;
      collist[j] = j;
    }
    // collist holds scanned columns before low, columns at distance min from low to up, and
    // farther ones from up on.
    int low = 0, up = 0, last = 0, endOfPath = -1;
    double min = 0.0;
    bool found = false;
    while (!found) {
      if (up == low) {
        last = low - 1;
        min = d[collist[up++]];
        for (int k = up; k < n; ++k) {
          const int j = collist[k];
          const double h = d[j];
          if (h <= min) {
            if (h < min) {
              // A smaller distance empties the set gathered so far and starts it again with this
              // column.
              up = low;
              min = h;
            }
            collist[k] = collist[up];
            collist[up++] = j;
          }
        }
        for (int k = low; k < up; ++k) {
          if (colsol[collist[k]] < 0) {
            endOfPath = collist[k];
            found = true;
            break;
          }
        }
      }
      if (!found) {
        const int j1 = collist[low++];
        const int i = colsol[j1];
        // Makes v2 the path length to j through row i, with the step back over i's own column
        // taken off.
        const double h = c(i, j1) - v[j1] - min;
        for (int k = up; k < n; ++k) {
          const int j = collist[k];
          const double v2 = c(i, j) - v[j] - h;
          if (v2 < d[j]) {
            pred[j] = i;
            if (v2 == min) {
              if (colsol[j] < 0) {
                endOfPath = j;
                found = true;
                break;
              }
              collist[k] = collist[up];
              collist[up++] = j;
            }
            d[j] = v2;
          }
        }
      }
    }
    for (int k = 0; k <= last; ++k) {
      const int j1 = collist[k];
      // Only columns scanned before the last minimum was chosen change price, which keeps reduced
      // costs from going negative.
      v[j1] += d[j1] - min;
    }
    int i;
    // Walks back from the free column, giving each row on the path its new column and passing its
    // old one on, until the starting row is served.
    do {
      i = pred[endOfPath];
      colsol[endOfPath] = i;
      const int j1 = endOfPath;
      endOfPath = rowsol[i];
      rowsol[i] = j1;
    } while (i != freeRow);
  }

  double total = 0.0;
  for (int r = 0; r < n; ++r) {
    const int k = rowsol[r];
    if (k < 0) continue;
    const double value = c(r, k);
    // The square solution also pairs padding and clipped cells; these are left out here, so a
    // candidate or track may end unpaired.
    if (value < fill && value <= p.limit) {
      p.pairs.emplace_back(tr ? k : r, tr ? r : k);
      total += value;
    }
  }
  return total;
}
