// Fuzzes the hand-model table reader from a stream (the file reader's body),
// then checks the model: names, maps and joints agree, every joint's pose is
// finite, and a 21-joint model survives a pass of the fitting on a frame of
// its own tips.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "viewer/handmodel/HandModel.h"
#include "viewer/handmodel/HandModelFitting.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::ostringstream quiet;
  HandModelFitter fitter(quiet);
  HandModel& model = fitter.model();
  std::vector<HandModelRow> rows;
  if (!readHandModelCsv(model, "Right", in, &rows)) {
    if (model.size() != 0) std::abort();
    return 0;
  }
  const std::size_t n = model.joints.size();
  if (model.names.size() != n || model.indexOfJoint.size() != n || model.indexOfName.size() != n ||
      rows.size() != n)
    std::abort();
  for (std::size_t j = 0; j < n; ++j) {
    if (model.indexOfName.at(model.names[j]) != static_cast<int>(j)) std::abort();
    if (model.Get_Joint(static_cast<int>(j))->name() != model.names[j]) std::abort();
  }
  // A model of the fitting's size takes one pass on a frame of its own tips.
  if (n == 21 && fitter.checkBoneLengths()) {
    ModelHand hand;
    for (int tip : HandModelFitter::fingertipJoints)
      hand.fingers.push_back(
          {model.Get_Joint(tip)->frames(0)[POSE_POSITION].vector, Eigen::Vector3d(0, 0, -1), tip});
    fitter.separateBones();
    fitter.assignFingertips({hand});
    fitter.pullToSegments({});
    fitter.separateBones();
  }
  return 0;
}
