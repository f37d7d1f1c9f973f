// The two fixed filter sets of the hand model's joints, each with its own
// process-noise models: an orientation basis and a position for a root joint,
// four scalar coordinates for a joint relative to its parent. The filters point
// at the models of their own set, so a set is neither copied nor moved.
#pragma once

#include <Eigen/Core>
#include <array>

#include "viewer/filters/KalmanBasis3D.h"
#include "viewer/filters/KalmanPosition.h"
#include "viewer/filters/KalmanVelocity.h"

struct alignas(16) BasisPositionFilters {
  BasisPositionFilters();
  BasisPositionFilters(const BasisPositionFilters&) = delete;
  BasisPositionFilters& operator=(const BasisPositionFilters&) = delete;

  // The basis filter holds the start basis (one measurement, zero covariance,
  // not initialised); the position filter is empty.
  void Reset();
  // Columns (0, 0, -1), (0, -1, 0), (-1, 0, 0).
  static Eigen::Matrix3d StartBasis();

  D0_Unc2Cov<12> basisModel;
  D0_Unc2Cov<3> positionModel;
  KalmanBasis3D basisFilter;
  KalmanPosition<3> positionFilter;
};

struct alignas(16) CoordVelocityFilters {
  CoordVelocityFilters();
  CoordVelocityFilters(const CoordVelocityFilters&) = delete;
  CoordVelocityFilters& operator=(const CoordVelocityFilters&) = delete;

  D0_Unc2Cov<2> coordModel;
  // Bend, Twist, Flex and Dist, all on coordModel.
  std::array<KalmanVelocity<1>, 4> coordFilters;
};
