/*
 * Ties each joint filter to its own set's noise model and seeds the basis filter with a fixed
 * orientation.
 */
#include "viewer/filters/JointFilterSets.h"

BasisPositionFilters::BasisPositionFilters()
    : basisModel(0.0), positionModel(0.0), basisFilter(&basisModel), positionFilter(&positionModel) {
  basisModel.sigma = 10.0;
  positionModel.sigma = 0.01;
  Reset();
}

Eigen::Matrix3d BasisPositionFilters::StartBasis() {
  Eigen::Matrix3d basis;
  basis << 0.0, 0.0, -1.0,  //
      0.0, -1.0, 0.0,       //
      -1.0, 0.0, 0.0;
  return basis;
}

void BasisPositionFilters::Reset() {
  basisFilter.Reset();
  const Eigen::Matrix3d start = StartBasis();
  // Step 0 makes the start basis sample one with zero rate, so the next measurement with a
  // positive step already gives a rate.
  basisFilter.Update(0, Eigen::Map<const Eigen::Matrix<double, 9, 1>>(start.data()),
                     Eigen::Matrix<double, 9, 9>::Zero());
  positionFilter.Reset();
}

CoordVelocityFilters::CoordVelocityFilters() : coordModel(10.0) {
  for (KalmanVelocity<1>& filter : coordFilters) filter.SetProcessModel(&coordModel);
}
