#include "tracking/stereo/BaseProcessing.h"

#include <boost/thread/thread.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "capture/calibration/CameraCalibration.h"
#include "capture/CameraFactory.h"
#include "capture/calibration/CameraInfo.h"
#include "tracking/stereo/ImageViewer.h"
#include "runtime/ConfigStore.h"
#include "runtime/LinkStreams.h"
#include "runtime/Profiling.h"
#include "runtime/SystemUtilities.h"
#include "runtime/UserInterfaceLink.h"

namespace {

// Turns an image by 180 degrees (mirror, then flip), through scratch.
template <class Image>
void Turn(const Image& src, Image& dst, Image& scratch) {
  src.Mirror(scratch);
  scratch.FlipVertical(dst);
}

}  // namespace

FrameTrailer FrameTrailer::Decode(const FastImage& left) {
  FrameTrailer t;
  const size_t n = size_t(left.width) * left.height;
  if (left.data == nullptr || n < 5) return t;
  const uint8_t* b = left.data + n - 5;
  t.a = std::max((b[0] & 15) * 16 + (b[1] & 15), (b[2] >> 4) & 1);
  t.b = (b[2] & 15) * 32 + (b[3] & 31);
  t.c = b[4] & 31;
  return t;
}

BaseProcessing::BaseProcessing(DumpWriter* dump_writer, StereoTriangulator* triangulator)
    : triangulator_(triangulator), dump_writer_(dump_writer) {
  left_edges_->gap = right_edges_->gap = 4.0f;
}

BaseProcessing::~BaseProcessing() {
  // The thread reads the camera and the images: it ends first.
  StopAndJoin();
  DestroyCamera();
  if (viewer_link_ != nullptr) LinkClose(viewer_link_);
  if (pipeline_link_ != nullptr) LinkClose(pipeline_link_);
  ReleaseImages();
}

void BaseProcessing::ReleaseImages() {
  left_image_.Release();
  right_image_.Release();
  warped_left_.Release();
  warped_right_.Release();
  for (int i = 0; i < 2; ++i) {
    map_x_[i].Release();
    map_y_[i].Release();
    inverse_x_[i].Release();
    inverse_y_[i].Release();
    inverse_pairs_[i].Release();
  }
}

void BaseProcessing::Run() {
  NameThisThread("processing");
  // The start-up reads the calibrations and the camera: not while paused.
  std::unique_lock<std::mutex> access(access_lock_);
  ParkWhilePaused(access);
  if (StopRequested()) return;
  viewer_link_ = LinkOpen(kViewerLink, kLinkPair);
  pipeline_link_ = LinkOpen(kPipelineLink, kLinkPair);
  // Nor does a viewer that went away (WaitSendFrameNotice waits while it runs).
  if (viewer_link_ != nullptr) LinkSetTimeoutsOn(viewer_link_, -1, 0);
  // Notices never block: a pipeline that went away must not hold this thread.
  if (pipeline_link_ != nullptr) LinkSetTimeoutsOn(pipeline_link_, -1, 0);
  PrepareWarpMaps();
  if (dump_writer_ != nullptr) {
    dump_writer_->SetCalibration(0, GetCameraCalibration(0));
    dump_writer_->SetCalibration(1, GetCameraCalibration(1));
    dump_writer_->SetCameraInfo(GetCameraInfo());
  }
  DefineProfileSection(profile_section_, "Overhead");
  AddProfileSubsection(profile_section_, "Image viewer sync");
  AddProfileSubsection(profile_section_, "Pipeline thread sync");
  AddProfileSubsection(profile_section_, "Image analyze/save");
  bool automatic = automatic_switching_.load();
  LoadAttribute("enable_background_shutdown", automatic);
  automatic_switching_ = automatic;
  RegisterProfilerSections();
  OpenLogClient(log_client_);

  if (IsLiveCameraType() && GetCamera()->GetDeviceId().empty()) {
    initialised_ = 0;
    SendPipelineNotice(0, frame_counter_, 0.0);
    return;
  }
  initialised_ = 1;
  SendPipelineNotice(1, frame_counter_, 0.0);
  if (image_viewer_on_) ImageViewer::Start();
  access.unlock();
  while (!StopRequested()) Step();
}

bool BaseProcessing::ParkWhilePaused(std::unique_lock<std::mutex>& access) {
  bool waited = false;
  while (paused_ && !StopRequested()) {
    waited = true;
    access.unlock();
    boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
    access.lock();
  }
  return waited;
}

void BaseProcessing::Pause() {
  paused_ = true;
  // The thread holds the access lock through a whole step; a frame wait in
  // the camera and a wait on a link are ended so that the step finishes soon.
  // A camera wake that comes just before the thread starts waiting is missed:
  // it is repeated. Once parked, the thread leaves the lock free for 100 ms
  // at a time. A pause is rare, so trying the lock in short sleeps costs
  // nothing (a timed lock is invisible to the thread checker).
  wake_.Wake();
  for (int tries = 0;; ++tries) {
    if (tries % 10 == 0) {
      if (CameraBase<2>* camera = PeekCamera()) camera->WakeConsumers();
    }
    if (access_lock_.try_lock()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  access_lock_.unlock();
}

bool BaseProcessing::ProcessStep() {
  std::unique_lock<std::mutex> access(access_lock_);
  if (paused_) {
    access.unlock();
    boost::this_thread::sleep_for(boost::chrono::milliseconds(100));
    return false;
  }
  if (camera_renewed_.exchange(false)) {
    // The camera of the new mode is built here, on the thread that reads it.
    GetCamera();
    ReapplyCameraConfig();
  }
  const int32_t requested = requested_mode_.exchange(-1);
  if (requested >= 0) SetProcessingMode(requested);
  frame_arrived_ = false;
  const bool read = GetCamera()->Run(this, 1);
  if (!read && paused_) {
    // Woken (or its camera replaced) for a pause: not a camera failure; the
    // thread parks at its next step and goes on with the camera it then has.
    return false;
  }
  if (!read || !frame_arrived_) {
    // Nothing new to process: the thread ends, and the images of an earlier
    // frame are neither processed nor announced again.
    Stop();
    return true;
  }
  const int32_t counter = frame_counter_;
  ProfileFrameBegin(log_client_, counter);
  if (dump_writer_ != nullptr && dump_writer_->GetMode() != kDumpModeNone) FeedDumpWriter();

  const int32_t mode = mode_.load();
  const bool viewer_paused = ImageViewerPaused();
  if (mode == kProcessingStartup && trailer_.a != 0) {
    motion_result_ = motion_->Test(left_image_, right_image_);
    if (motion_result_ != 0) {
      SetProcessingMode(kProcessingNormal);
      if (motion_result_ == -1) flip_requested_ = true;
    }
  }
  if (mode != kProcessingStartup && automatic_switching_ && trailer_.a == 0 && !viewer_paused) {
    background_->Analyze(left_image_, right_image_, trailer_.b, trailer_.c);
  }
  if (mode != kProcessingStartup && !viewer_paused) {
    if (mode == kProcessingNormal && trailer_.a <= 1) return true;
    if (mode == kProcessingRobust) {
      const bool cleaned =
          robust_->Process(left_image_, right_image_, counter, trailer_.a, trailer_.b, trailer_.c);
      if (!cleaned || trailer_.a != 0) return true;
    }
    RunAutoExposure();
  }

  Process();
  AfterProcess();

  ProfileStart(log_client_, counter, profile_section_);
  SyncImageViewer(warped_left_, warped_right_);
  ProfileLap(log_client_);
  if (pipeline_link_ != nullptr && !WaitForGoAhead()) return true;  // stopping or pausing
  PublishCloud();
  ProfileLap(log_client_);
  if (mode_.load() != kProcessingStartup && automatic_switching_) UpdateRobustMode();
  SendPipelineNotice(motion_result_, counter, double(frame_timestamp_));
  ProfileLap(log_client_);
  ProfileSectionEnd(log_client_, counter, profile_section_);
  if (flip_requested_.exchange(false)) ApplyFlip();
  return true;
}

void BaseProcessing::OnFrame(ImagePair* images, int64_t timestamp, int32_t frame) {
  if (images == nullptr) return;
  trailer_ = FrameTrailer::Decode(images->left);
  if (!ImageViewerPaused()) {
    if (!swap_) {
      FastImage::Copy(images->left, left_image_);
      FastImage::Copy(images->right, right_image_);
    } else {
      Turn(images->right, left_image_, warped_left_);
      Turn(images->left, right_image_, warped_left_);
    }
  }
  SetTimestamp(timestamp);
  frame_timestamp_ = timestamp;
  frame_counter_ = frame;
  frame_arrived_ = true;
}

bool BaseProcessing::WaitForGoAhead() {
  FrameNotice notice;
  // A pause drops the frame: its go-ahead is taken by the next frame.
  // Stop and Pause raise the waker: the thread sleeps until the go-ahead
  // comes or either happens.
  // The stop and the pause are looked at last just before the thread
  // sleeps: from a "no" on, it is waiting (WaitingForGoAhead).
  const bool received = WaitLinkReceive(
      pipeline_link_, &notice, kFrameNoticeSize,
      [this] {
        const bool ending = StopRequested() || paused_;
        waiting_for_go_ahead_ = !ending;
        return ending;
      },
      &wake_, -1);
  waiting_for_go_ahead_ = false;
  if (!received) return false;
  // Take every go-ahead already queued: only the newest counts.
  bool more = false;
  while (LinkReceiveOn(pipeline_link_, &notice, kFrameNoticeSize, false, more) >= 0) {
  }
  return true;
}

void BaseProcessing::SendPipelineNotice(int32_t status, int32_t counter, double timestamp) {
  if (pipeline_link_ != nullptr) {
    WaitSendFrameNotice(
        pipeline_link_, status, counter, timestamp, [this] { return StopRequested(); }, &wake_, -1);
  }
}

bool BaseProcessing::WaitForViewer() {
  char answer = 0;
  // A running viewer answers every notice (even while its own pause is on);
  // the wait ends when the viewer's thread does.
  return WaitLinkReceive(
      viewer_link_, &answer, 1, [this] { return StopRequested() || !ImageViewer::ThreadAlive(); }, &wake_);
}

void BaseProcessing::Resume(bool camera_renewed) {
  background_->ResetCounters();
  if (camera_renewed) camera_renewed_ = true;
  paused_ = false;
}

void BaseProcessing::PrepareWarpMaps() {
  for (int i = 0; i < 2; ++i) {
    CopyCameraMaps(i, map_x_[i], map_y_[i]);
    InvertWarpMaps(map_x_[i], map_y_[i], inverse_x_[i], inverse_y_[i]);
  }
  RebuildInversePairs();
}

void BaseProcessing::RebuildInversePairs() {
  for (int i = 0; i < 2; ++i) InterleaveMaps(inverse_x_[i], inverse_y_[i], inverse_pairs_[i]);
}

void BaseProcessing::FeedDumpWriter() {
  if (dump_writer_ != nullptr) dump_writer_->SetImages(left_image_, right_image_);
}

void BaseProcessing::SyncImageViewer(FastImage& warped_left, FastImage& warped_right) {
  // The lockstep lasts while the viewer runs: a closed window (or a viewer
  // that never started) no longer holds processing.
  if (!image_viewer_on_ || viewer_link_ == nullptr || !ImageViewer::ThreadAlive()) return;
  FastImage::Warp(left_image_, warped_left, map_x_[0], map_y_[0]);
  FastImage::Warp(right_image_, warped_right, map_x_[1], map_y_[1]);
  ImageViewer::SetImages(warped_left, warped_right);
  if (!ImageViewerPaused()) {
    ImageViewer::LeftEdges().CopyFrom(*left_edges_);
    ImageViewer::RightEdges().CopyFrom(*right_edges_);
  }
  const auto viewer_gone = [this] { return StopRequested() || !ImageViewer::ThreadAlive(); };
  if (!WaitSendFrameNotice(viewer_link_, 0, frame_counter_, 0.0, viewer_gone, &wake_)) return;
  WaitForViewer();
}

void BaseProcessing::RunAutoExposure() {
  if (!auto_exposure_on_ || frame_counter_ < last_auto_exposure_frame_ + 4) return;
  if (CameraBase<2>* camera = PeekCamera()) camera->AutoExposure(&left_image_, &right_image_);
  last_auto_exposure_frame_ = frame_counter_;
}

void BaseProcessing::SetProcessingMode(int32_t mode) {
  const int32_t previous = mode_.load();
  if (mode == previous) return;
  if (mode == kProcessingNormal) {
    hold_time_ = 2;
    last_mode_change_ = Now();
    SetConfigValue("led_pulse_interval", Value(127), false);
    SetRobustModeFlag(false);
    ReapplyCameraConfig();
    if (previous == kProcessingRobust) NotifyExitRobustMode();
    background_->SetPeriod(1);
    mode_ = kProcessingNormal;
    SetRobust(false);
  } else if (mode == kProcessingRobust) {
    hold_time_ = 30;
    last_mode_change_ = Now();
    SetConfigValue("led_pulse_interval", Value(2), false);
    SetRobustModeFlag(true);
    ReapplyCameraConfig();
    NotifyEnterRobustMode();
    background_->SetPeriod(100);
    mode_ = kProcessingRobust;
    SetRobust(true);
  }
}

void BaseProcessing::UpdateRobustMode() {
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Now() - last_mode_change_).count();
  const bool held = elapsed_ms > int64_t(hold_time_) * 1000;
  if (mode_ == kProcessingNormal && !background_->IsBackgroundClear() && held) {
    SetProcessingMode(kProcessingRobust);
    LogWarning(frame_counter_, 0, log_client_, "Pipeline enters robust mode.");
    if (curve_cloud_ != nullptr) {
      std::lock_guard<CurveCloud> lock(*curve_cloud_);
      curve_cloud_->count = 0;
    }
    std::string directory;
    LoadAttribute("vorn_user_directory", directory);
    FeedDumpWriter();
    if (dump_writer_ != nullptr) dump_writer_->SetModeWithName(kDumpModeAuto, directory);
  } else if (mode_ == kProcessingRobust && background_->IsBackgroundClear() && held) {
    SetProcessingMode(kProcessingNormal);
    LogInfo(frame_counter_, log_client_, "Pipeline exits robust mode.");
  }
}

void BaseProcessing::ApplyFlip() {
  swap_ = !swap_;
  FastFloatImage scratch, turned;
  FastFloatImage* pairs[4][2] = {{&map_x_[0], &map_x_[1]},
                                 {&map_y_[0], &map_y_[1]},
                                 {&inverse_x_[0], &inverse_x_[1]},
                                 {&inverse_y_[0], &inverse_y_[1]}};
  for (auto& pair : pairs) {
    FastFloatImage& left = *pair[0];
    FastFloatImage& right = *pair[1];
    Turn(left, turned, scratch);  // turned = old left, turned
    Turn(right, left, scratch);   // left = old right, turned
    FastFloatImage::Copy(turned, right);
  }
  map_x_[0].ReflectX();
  map_x_[1].ReflectX();
  inverse_x_[0].ReflectX();
  inverse_x_[1].ReflectX();
  map_y_[0].ReflectY();
  map_y_[1].ReflectY();
  inverse_y_[0].ReflectY();
  inverse_y_[1].ReflectY();
  RebuildInversePairs();
  scratch.Release();
  turned.Release();
}
