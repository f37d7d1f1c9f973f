// The processing object: a BaseProcessing whose Process turns the two camera
// images of a frame into edge contours (EdgeExtractor) and the frame's curve
// cloud (CurveReconstructor).
//
// Clouds: the reconstruction fills a private cloud; PublishCloud copies it
// into the shared cloud (GetCurveCloud) under that cloud's lock once the
// pipeline has copied the previous frame's, so every announced cloud stays
// intact until the pipeline has taken it. Both clouds live as long as the
// object.
// Threading: as BaseProcessing; the destructor stops and joins the thread
// before anything it uses goes.
#pragma once

#include <memory>

#include "tracking/stereo/BaseProcessing.h"
#include "tracking/stereo/CurveCloud.h"
#include "tracking/stereo/CurveReconstructor.h"
#include "tracking/stereo/EdgeExtractor.h"

class MeanCut : public BaseProcessing {
 public:
  // Reads the normal row step settings; the triangulator is borrowed.
  MeanCut(DumpWriter* dump_writer, StereoTriangulator* triangulator);
  ~MeanCut() override;

  // Edge extraction of both images, then reconstruction.
  void Process() override;
  // "Image Processing" (section 0) and "Reconstruction" (section 1).
  void RegisterProfilerSections() override;
  // The row step settings of robust or normal mode.
  void SetRobust(bool robust) override;
  void PublishCloud() override;

  // The frame's threshold offset.
  int threshold() const { return extractor_.threshold(); }
  // The cloud of the frame processed last (processing thread only).
  const CurveCloud& WorkCloud() const { return *work_cloud_; }
  CurveReconstructor& Reconstructor() { return reconstructor_; }

 private:
  std::unique_ptr<CurveCloud> shared_cloud_ = std::make_unique<CurveCloud>();
  std::unique_ptr<CurveCloud> work_cloud_ = std::make_unique<CurveCloud>();
  EdgeExtractor extractor_;
  CurveReconstructor reconstructor_;
  int32_t image_section_ = 0;
  int32_t reconstruction_section_ = 1;
};
