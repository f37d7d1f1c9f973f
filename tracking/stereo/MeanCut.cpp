/*
 * Runs a frame through edge extraction and then reconstruction, timing both stages. Process fills
 * the two edge sets and from them the private work cloud. PublishCloud is a separate, later step
 * that copies the result into the shared cloud, which the base class reaches through curve_cloud_.
 */
#include "tracking/stereo/MeanCut.h"

#include <mutex>

#include "capture/CameraFactory.h"
#include "tracking/stereo/ImageViewer.h"
#include "runtime/Profiling.h"

MeanCut::MeanCut(DumpWriter* dump_writer, StereoTriangulator* triangulator)
    : BaseProcessing(dump_writer, triangulator) {
  curve_cloud_ = shared_cloud_.get();
  reconstructor_.LoadGapSettings(false);
  reconstructor_.SetTriangulator(triangulator);
  reconstructor_.SetCloud(work_cloud_.get());
}

MeanCut::~MeanCut() {
  // The thread uses the extractor, the reconstructor and the clouds.
  StopAndJoin();
}

// The subsections follow the order of the laps in Process, three for the images and one for the
// reconstruction, so a lap added or moved there needs the same change here.
void MeanCut::RegisterProfilerSections() {
  DefineProfileSection(image_section_, "Image Processing");
  AddProfileSubsection(image_section_, "Preprocess Images");
  AddProfileSubsection(image_section_, "Process Images");
  AddProfileSubsection(image_section_, "Extract Edges");
  DefineProfileSection(reconstruction_section_, "Reconstruction");
  AddProfileSubsection(reconstruction_section_, "Resample and extract curve cloud");
}

void MeanCut::SetRobust(bool robust) { reconstructor_.LoadGapSettings(robust); }

void MeanCut::Process() {
  const int32_t counter = frame_counter_;
  ProfileStart(log_client_, counter, image_section_);
  const int revision = GetDeviceRevision();
  const EdgeExtractor::InverseMaps left_maps{&inverse_x_[0], &inverse_y_[0], &inverse_pairs_[0]};
  const EdgeExtractor::InverseMaps right_maps{&inverse_x_[1], &inverse_y_[1], &inverse_pairs_[1]};
  const bool ready =
      extractor_.Preprocess(left_image_, right_image_, revision, map_x_[0].width, map_x_[0].height);
  ProfileLap(log_client_);
  // Both images must succeed: if either fails, both edge sets are emptied, so Reconstruct never
  // works on edges left from an earlier frame.
  if (ready && extractor_.ProcessImage(0) && extractor_.ProcessImage(1)) {
    ProfileLap(log_client_);
    extractor_.ExtractEdges(0, left_maps, *left_edges_);
    extractor_.ExtractEdges(1, right_maps, *right_edges_);
  } else {
    // Matches the lap after ProcessImage in the other branch, so a failed frame also makes three
    // laps.
    ProfileLap(log_client_);
    left_edges_->Clear();
    right_edges_->Clear();
  }
  ProfileLap(log_client_);
  ProfileSectionEnd(log_client_, counter, image_section_);
  ProfileStart(log_client_, counter, reconstruction_section_);
  reconstructor_.Reconstruct(*left_edges_, *right_edges_, !ImageViewerPaused());
  ProfileLap(log_client_);
  ProfileSectionEnd(log_client_, counter, reconstruction_section_);
}

void MeanCut::PublishCloud() {
  // The cloud serves as its own mutex. Only the destination is locked, because the work cloud
  // stays on the processing thread.
  std::lock_guard<CurveCloud> lock(*shared_cloud_);
  work_cloud_->CopyTo(*shared_cloud_);
}
