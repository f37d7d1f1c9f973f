// Replays a recording (a dump file and its ground truth) through the
// processing steps (edge extraction with the inverse of the dump's
// calibration maps, reconstruction) and the hand tracker, frame by frame, as
// the service does with a dump camera.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture/calibration/CameraCalibration.h"
#include "capture/recording/DumpReader.h"
#include "tracking/stereo/EdgePointSet.h"
#include "tools/scenegen/GroundTruth.h"
#include "tracking/stereo/CurveReconstructor.h"
#include "tracking/stereo/EdgeExtractor.h"
#include "tracking/hands/HandTracker.h"
#include "tracking/stereo/StereoTriangulator.h"
#include "tracking/hands/TrackSettings.h"

namespace scenetest {

class Replay {
 public:
  // Opens the recording and its ground truth; Ok() tells whether both could be read.
  Replay(const std::string& dumpPath, const std::string& truthPath) : reader_(dumpPath) {
    std::string error;
    Value header;
    if (reader_.GetMode() != kDumpReaderFrames) {
      error_ = "cannot read " + dumpPath;
      return;
    }
    if (!scenegen::ReadTruthFile(truthPath, header, truth_, error)) {
      error_ = error;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!reader_.GetCalibration(i, calibrations_[i])) {
        error_ = "no calibration in " + dumpPath;
        return;
      }
    }
    calibrations_[0].Model().SplitBaseline(calibrations_[1].Model());
    triangulator_.SetCameras(&calibrations_[0].Model(), &calibrations_[1].Model());
    for (int i = 0; i < 2; ++i)
      InvertWarpMaps(calibrations_[i].MapX(), calibrations_[i].MapY(), inverse_[i][0], inverse_[i][1]);
    reconstructor_.SetTriangulator(&triangulator_);
    reconstructor_.SetCloud(cloud_.get());
    reconstructor_.SetGaps(0.1f, 0.8f);  // the normal row steps
    tracker_->OverrideSettings(&settings_);
    ok_ = true;
  }
  ~Replay() {
    for (auto& maps : inverse_)
      for (FastFloatImage& map : maps) map.Release();
  }
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  int FrameCount() const { return static_cast<int>(truth_.size()); }
  const scenegen::FrameTruth& Truth(int frame) const { return truth_[frame]; }
  HandTracker& Tracker() { return *tracker_; }
  TrackerSettings& Settings() { return settings_; }

  // Processes and tracks frame `frame`; false when the frame cannot be read
  // or processed. Flip requests are counted.
  bool Step(int frame) {
    if (!reader_.ReadFrame(frame)) return false;
    const int w = reader_.GetWidth(), h = reader_.GetHeight();
    FastImage left = FastImage::Wrap(const_cast<uint8_t*>(reader_.GetImageData(0)), w, h);
    FastImage right = FastImage::Wrap(const_cast<uint8_t*>(reader_.GetImageData(1)), w, h);
    const EdgeExtractor::InverseMaps l{&inverse_[0][0], &inverse_[0][1]}, r{&inverse_[1][0], &inverse_[1][1]};
    // Revision 4: the generator's device id.
    if (!extractor_.Run(left, right, 4, l, r, reader_.GetCalibWidth(), reader_.GetCalibHeight(), *sets_[0],
                        *sets_[1]))
      return false;
    reconstructor_.Reconstruct(*sets_[0], *sets_[1], true);
    cloud_->CopyTo(*copy_);
    if (!tracker_->ProcessFrame(*copy_, reader_.GetTimestamp())) return false;
    flips_ += tracker_->TakeFlipRequest();
    return true;
  }
  int Flips() const { return flips_; }

 private:
  DumpReader reader_;
  std::vector<scenegen::FrameTruth> truth_;
  CameraCalibration calibrations_[2];
  StereoTriangulator triangulator_;
  FastFloatImage inverse_[2][2];
  EdgeExtractor extractor_;
  std::unique_ptr<EdgePointSet> sets_[2] = {std::make_unique<EdgePointSet>(), std::make_unique<EdgePointSet>()};
  std::unique_ptr<CurveCloud> cloud_ = std::make_unique<CurveCloud>();
  std::unique_ptr<CurveCloud> copy_ = std::make_unique<CurveCloud>();
  CurveReconstructor reconstructor_;
  std::unique_ptr<HandTracker> tracker_ = std::make_unique<HandTracker>();
  TrackerSettings settings_;  // the defaults, independent of the process-wide values
  bool ok_ = false;
  std::string error_;
  int flips_ = 0;
};

}  // namespace scenetest
