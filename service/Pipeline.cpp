/*
 * Runs the per-frame work on one thread: wait for a notice from image processing, copy its curves,
 * let processing go on, track hands, then publish the result. Start opens the client links and
 * launches Run, which takes the start report and then calls ProcessFrame for each notice until
 * Stop. Other threads work through flags, the waker and three locks: frameLock_ keeps Reset out of
 * a running frame, settingsLock_ guards changed settings and captureLock_ the captured frames.
 * Processing and camera models have to be set before Start, because Run reads them without a lock.
 */
#include "service/Pipeline.h"

#include <cmath>
#include <iostream>

#include "runtime/ConfigStore.h"
#include "runtime/FilteringSettings.h"
#include "runtime/LinkStreams.h"
#include "runtime/Profiling.h"
#include "runtime/SystemUtilities.h"
#include "runtime/ValueMessages.h"
#include "service/DisplayPower.h"
#include "service/FrameTextDump.h"
#include "tracking/hands/TrackSettings.h"

namespace {
using Vorn::Message::Event;
using Vorn::Message::Message;

constexpr double kDegreesToRadians = 0.017453292519943334;
}  // namespace

// Makes PublishFrame print each published frame that has pointables to standard output.
std::atomic<bool> VerboseDebugFlag{false};

Pipeline::Pipeline() : cloud_(std::make_unique<CurveCloud>()), tracker_(std::make_unique<HandTracker>()) {
  ReadImageGeometry();
  // Read at construction and not again by Reset or Configure, so a later change of the overlap
  // settings does not reach this object.
  LoadAttribute("spheres_overlap_radius", spheresOverlapRadius_);
  LoadAttribute("spheres_overlap_volume", spheresOverlapVolume_);
}

// Joins the threads: destroying a std::thread that is still joinable would end the program.
Pipeline::~Pipeline() { Stop(); }

void Pipeline::SetProcessing(BaseProcessing* processing) {
  processing_ = processing;
  if (processing != nullptr) sharedCloud_ = processing->GetCurveCloud();
}

void Pipeline::SetCameraModels(const CameraModel* left, const CameraModel* right) {
  // Only the pointers are kept, so the models must outlive their use in ComputeViewFrustum.
  leftCamera_ = left;
  rightCamera_ = right;
}

void Pipeline::ReadImageGeometry() {
  const ImageGeometry g = GetImageGeometry();
  calibWidth_ = g.calibWidth;
  calibHeight_ = g.calibHeight;
  modeFactor_ = g.sizeFactor;
  imageWidth_ = g.imageWidth;
  imageHeight_ = g.imageHeight;
}

bool Pipeline::Start() {
  // A repeated call does nothing and returns true, whatever the first one returned. Stop does not
  // clear the flag, so a stopped pipeline cannot be started again.
  if (started_) return true;
  started_ = true;
  // Opened before the thread exists, because that thread uses the link server. A link that fails
  // is reported through the result but does not keep the pipeline from running.
  const bool linked = linkServer_.Open();
  pipelineThread_ = std::thread([this] { Run(); });
  bool enabled = false;
  LoadAttribute("websockets_enabled", enabled);
  webSocketsEnabled_ = enabled;
  if (enabled) webSocketThread_ = std::thread([this] { RunWebSocketServer(); });
  AddConfigCallback(kCallbackName, [this](const std::string& key, const Value& value) { OnConfigChanged(key, value); });
  return linked;
}

void Pipeline::Stop() {
  RemoveConfigCallbacks(kCallbackName);
  // Set before the wake, so that the woken thread finds it. The pipeline thread waits without a
  // time limit and would otherwise not notice the stop.
  stop_ = true;
  wake_.Wake();
  if (pipelineThread_.joinable()) pipelineThread_.join();
  // Not joinable when web sockets were disabled or Start was never called, so Stop can be called
  // at any stage and more than once.
  if (webSocketThread_.joinable()) {
    StopWebSocketServer();
    webSocketThread_.join();
  }
}

ViewFrustumRecord Pipeline::ComputeViewFrustum() const {
  ViewFrustumRecord r{};
  // Without both cameras, or with an image width that would divide by zero, the record stays all
  // zero.
  if (leftCamera_ == nullptr || rightCamera_ == nullptr || imageWidth_ == 0) return r;
  const double b = leftCamera_->XOffset();
  const double a = rightCamera_->XOffset();
  const double g = std::tan(leftCamera_->FieldOfView() / 2.0);
  const double h = double(calibHeight_) * g / double(imageWidth_);
  const double ax = (a + b) / 2.0;
  const double ay = std::fabs(b - a) / 2.0 / (2.0 * g);
  // Six x, y, z triples. For offsets -20 and 20, a 90 degree field of view, calibration height 240
  // and image width 640: g is 1, h 0.375, ax 0 and ay 10. The first point is (0, 10, 0), the next
  // four are (±500, 510, ±187.5).
  r = {ax,           ay,           0.0,          ax + 500 * g, ay + 500, 500 * h, ax - 500 * g, ay + 500, 500 * h,
       ax + 500 * g, ay + 500,     -500 * h,     ax - 500 * g, ay + 500, -500 * h, 0.0,         0.0,      1.0};
  return r;
}

void Pipeline::SendGoAhead() {
  // Stop raises the waker: no periodic look is needed.
  WaitSendFrameNotice(
      processLink_, 1, 0, 0.0, [this] { return stop_.load(); }, &wake_, -1);
}

void Pipeline::Configure() {
  // The go-ahead goes out on the pipeline thread, which alone uses the link,
  // before it waits for the next notice.
  goAheadOwed_ = true;
  // The flag is set first and the thread woken second, as it may be asleep in WaitForNotice, which
  // sends the go-ahead.
  wake_.Wake();
  bool boxEnabled = false;
  LoadAttribute("exclusion_box_enabled", boxEnabled);
  if (boxEnabled) {
    double c[3] = {0, 0, 0}, s[3] = {0, 0, 0};
    LoadAttribute("exclusion_box_center_x", c[0]);
    LoadAttribute("exclusion_box_center_y", c[1]);
    LoadAttribute("exclusion_box_center_z", c[2]);
    LoadAttribute("exclusion_box_size_x", s[0]);
    LoadAttribute("exclusion_box_size_y", s[1]);
    LoadAttribute("exclusion_box_size_z", s[2]);
    const Vec3 centre(c[0], c[1], c[2]), size(s[0], s[1], s[2]);
    // The settings hold centre and size, the tracker takes two corners: centre 200 and size 100 on
    // one axis become 150 and 250.
    tracker_->SetExclusionBox(centre - size / 2.0, centre + size / 2.0);
    tracker_->EnableExclusionBox(true);
  } else {
    // A box switched off in the settings is off from this start or reset on:
    // hands inside it are no longer dropped.
    tracker_->EnableExclusionBox(false);
  }
  double angle = 0.0;
  LoadAttribute("tracking_transform_angle", angle);
  // The setting is in degrees, the tracker gets radians: 90 becomes about 1.5708.
  tracker_->SetTransformAngle(angle * kDegreesToRadians);
}

void Pipeline::Reset() {
  // Waits for a frame in progress, since ProcessFrame uses the cloud and the tracker that are
  // changed here.
  std::lock_guard<std::mutex> frame(frameLock_);
  // Makes the next frame load the filter settings again instead of serving requests. The tracker
  // object itself is kept.
  initialised_ = -1;
  cloud_ = std::make_unique<CurveCloud>();
  ReadImageGeometry();
  Configure();
}

void Pipeline::OnConfigChanged(const std::string& key, const Value& value) {
  if (LinkServer::IsSecretSetting(key)) return;
  std::lock_guard<std::mutex> lock(settingsLock_);
  // Several changes of one key between two frames leave one entry, with the last value.
  changedSettings_[key] = value;
  settingsChanged_ = true;
}

void Pipeline::CopyCurveCloud() {
  if (sharedCloud_ == nullptr) return;
  // Held during the copy so that processing cannot change the curves halfway.
  std::lock_guard<CurveCloud> lock(*sharedCloud_);
  sharedCloud_->CopyTo(*cloud_);
}

bool Pipeline::WaitForNotice(int32_t& status, int32_t& counter, double& timestamp, bool latest) {
  if (processLink_ == nullptr) return false;
  // Stop and a go-ahead owed raise the waker: the thread sleeps until a
  // notice comes or either happens.
  return WaitOnLinkUntil(
      processLink_, false, &wake_, -1,
      [&] {
        // Read and cleared in one step: a go-ahead that Configure asks for meanwhile sets the flag
        // again and is sent on the next look.
        if (goAheadOwed_.exchange(false)) SendGoAhead();
        return (latest ? TryReceiveLatestFrameNotice(processLink_, status, counter, timestamp)
                       : TryReceiveFrameNotice(processLink_, status, counter, timestamp)) >= 0;
      },
      [this] { return stop_.load(); });
}

void Pipeline::Run() {
  NameThisThread("pipeline");
  linkServer_.SetViewFrustum(ComputeViewFrustum());
  {
    const ViewFrustumRecord r = ComputeViewFrustum();
    std::array<Vec3, 6> corners;
    // Regroups the 18 numbers into points: point 2 takes indices 6, 7 and 8.
    for (int i = 0; i < 6; ++i) corners[i] = Vec3(r[3 * i], r[3 * i + 1], r[3 * i + 2]);
    tracker_->SetViewFrustum(corners);
  }
  processLink_ = LinkOpen(BaseProcessing::kPipelineLink, kLinkPair);
  // Go-aheads never block: processing that went away must not hold this thread.
  if (processLink_ != nullptr) LinkSetTimeoutsOn(processLink_, -1, 0);
  {
    std::lock_guard<std::mutex> frame(frameLock_);
    Configure();
  }
  OpenLogClient(logClient_);
  DefineProfileSection(kProfileSection, "Postprocess");
  AddProfileSubsection(kProfileSection, "Tracking");
  AddProfileSubsection(kProfileSection, "API");

  int32_t status = 0, counter = 0;
  double timestamp = 0.0;
  // The start report is taken alone: a frame notice queued behind it is
  // the first frame, and swallowing it would leave processing waiting for a
  // go-ahead that never comes.
  if (WaitForNotice(status, counter, timestamp, false) && status != 1) {
    LogCritical(EC_PROC_ERROR1, logClient_, "Error initializing device");
  } else {
    // Also reached when the first wait ended without a notice. After a stop the loop is not
    // entered; without a link the next wait fails at once and breaks out.
    while (!stop_) {
      if (!WaitForNotice(status, counter, timestamp, true)) break;
      // Taken after the wait, not around it, so Reset can get in while no frame is being handled.
      std::lock_guard<std::mutex> frame(frameLock_);
      frameCounter_ = counter;
      timestamp_ = static_cast<int64_t>(timestamp);
      ProcessFrame();
    }
  }
  if (processLink_ != nullptr) LinkClose(processLink_);
  processLink_ = nullptr;
  CloseLogClient(logClient_);
}

void Pipeline::ProcessFrame() {
  const int32_t counter = frameCounter_.load();
  if (initialised_ == 1) {
    linkServer_.ServiceRequests();
  } else {
    LogInfo(-1, logClient_, "Processing initialized");
    // Settings first: whoever sees the pipeline initialised sees them loaded.
    LoadFilteringSettings();
    LoadTrackFilterGains();
    ++initialisations_;
    initialised_ = 1;
  }
  // Without a shared cloud the copy does nothing, and the tracker then sees an empty frame instead
  // of the previous curves.
  cloud_->count = 0;
  CopyCurveCloud();
  // Sent after the copy and before the tracking: processing can work on the next image meanwhile,
  // and cannot replace the shared curves before they are copied.
  SendGoAhead();
  ProfileStart(logClient_, counter, kProfileSection);
  tracker_->ProcessFrame(*cloud_, timestamp_);
  // The request is taken first, so it is used up even when there is no processing to pass it to.
  if (tracker_->TakeFlipRequest() && processing_ != nullptr) processing_->RequestFlip();
  pointableCount_ = tracker_->PointableCount();
  handCount_ = tracker_->HandCount();
  if (pointableCount_ > 0 || handCount_ > 0) KeepDisplayOn();
  ProfileLap(logClient_);
  PublishChangedSettings();
  PublishFrame();
  if (frameCapture_) CaptureFrame();
  if (webSocketsEnabled_) BroadcastFrame();
  if (dumpWriter_ != nullptr) {
    if (dumpWriter_->GetMode() != kDumpModeNone) dumpWriter_->SetFrameTimestamp(timestamp_);
    dumpWriter_->Update();
  }
  // The second lap closes "API" as the one after tracking closed "Tracking"; the laps follow the
  // order in which Run added the subsections.
  ProfileLap(logClient_);
  ProfileSectionEnd(logClient_, counter, kProfileSection);
  ProfileFrameEnd(logClient_, counter);
  // Set last, so a counter seen here means that the frame's output is done.
  lastHandled_ = counter;
}

void Pipeline::PublishChangedSettings() {
  // A look without the lock keeps unchanged frames cheap. The flag is set and cleared under the
  // lock, so a change arriving meanwhile is sent now or with the next frame.
  if (!settingsChanged_) return;
  std::lock_guard<std::mutex> lock(settingsLock_);
  if (!changedSettings_.empty()) {
    Message message;
    message.set_type(Message::MESSAGE_EVENT);
    Event* event = message.mutable_event();
    event->set_type(Event::EVENT_CONFIG);
    FillConfigSettings(changedSettings_, event->mutable_config_settings());
    changedSettings_.clear();
    linkServer_.PublishEvent(message);
  }
  settingsChanged_ = false;
}

void Pipeline::PublishFrame() {
  // Cleared, not made anew: the hands and pointables of earlier frames stay
  // allocated and are filled again.
  Message& message = frameMessage_;
  message.Clear();
  message.set_type(Message::MESSAGE_EVENT);
  Event* event = message.mutable_event();
  event->set_type(Event::EVENT_FRAME);
  Vorn::Message::Frame* frame = event->mutable_frame();
  frame->set_id(frameCounter_.load());
  frame->set_timestamp(timestamp_);
  // 0 stands for the parts clients are subscribed to at this moment.
  FillFrame(*frame, 0);
  linkServer_.PublishEvent(message);
  if (VerboseDebugFlag && pointableCount_ > 0) {
    std::cout << "Pipeline: some finger data, ";
    TextDumpMessage(message, std::cout);
  }
}

void Pipeline::CaptureFrame() {
  Vorn::Message::Frame frame;
  frame.set_id(frameCounter_.load());
  frame.set_timestamp(timestamp_);
  // Captured frames use a fixed set of parts, independent of the subscriptions.
  FillFrame(frame, kCaptureBits);
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(captureLock_);
    // Copied and then called without captureLock_, so the hook may switch capture off or clear the
    // frames. It must not call Reset, which would wait for the frameLock_ that Run holds during
    // the frame.
    hook = captureHook_;
  }
  if (hook) hook();
  // Read again: capture may have gone off since ProcessFrame read it.
  std::lock_guard<std::mutex> lock(captureLock_);
  if (frameCapture_) capturedFrames_.push_back(std::move(frame));
}

void Pipeline::SetCaptureHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(captureLock_);
  captureHook_ = std::move(hook);
}

void Pipeline::SetFrameCapture(bool on) {
  std::lock_guard<std::mutex> lock(captureLock_);
  // Under the lock that CaptureFrame holds while adding, so once this returns with capture off, no
  // further frame is added. Frames already captured stay until ClearCapturedFrames.
  frameCapture_ = on;
}

std::vector<Vorn::Message::Frame> Pipeline::CapturedFrames() const {
  std::lock_guard<std::mutex> lock(captureLock_);
  return capturedFrames_;
}

void Pipeline::ClearCapturedFrames() {
  std::lock_guard<std::mutex> lock(captureLock_);
  capturedFrames_.clear();
}

void Pipeline::FillFrame(Vorn::Message::Frame& frame, int32_t bits) {
  // If nobody is subscribed the bits remain 0, and the frame carries just its id and timestamp.
  if (bits == 0) bits = linkServer_.SubscriptionBits();
  const bool motions = (bits & kMotionsBit) != 0;
  if (motions) {
    const HandTransform& m = tracker_->FrameTransform();
    FillVectorD(frame.mutable_translation(), m.translation);
    FillMatrixD(frame.mutable_rotation(), m.rotation);
    frame.set_scale(m.scale);
  }
  if (bits & kPalmPointsBit) {
    const std::vector<TrackedHand>& hands = tracker_->Hands();
    const std::vector<HandTransform>& transforms = tracker_->HandTransforms();
    for (size_t i = 0; i < hands.size(); ++i) {
      Vorn::Message::Hand* hand = frame.add_hands();
      // Hands and transforms are paired by index; a hand beyond the end of the transforms is sent
      // without motion.
      if (motions && i < transforms.size()) FillHandMotion(transforms[i], hand);
      FillHand(hands[i], hand);
    }
  }
  if (bits & kFingerPointsBit) {
    for (const TrackedPointable& p : tracker_->Pointables()) FillPointable(frame.add_pointables(), p);
  }
  if (bits & kProfilingStatisticsBit) {
    const RateStats stats = RateStatistics();
    Vorn::Message::ProfilingStatistics* out = frame.mutable_profiling_statistics();
    out->set_mean(static_cast<float>(stats.mean));
    out->set_standard_deviation(static_cast<float>(stats.deviation));
    out->set_rate(static_cast<float>(stats.rate));
  }
  if (bits & kFelinesBit) {
    // Done on demand, so the spheres cost nothing while no client wants them.
    ExtractSpheres(cloud_->count, cloud_->points.data(), &spheres_, spheresOverlapRadius_, spheresOverlapVolume_);
    for (const SpherePoint& s : spheres_) FillSphere(s, frame.add_spheres());
  }
  // Needs both the subscription and an enabled box, so a missing box in the frame can mean that it
  // is switched off.
  if ((bits & kExclusionBoxBit) && tracker_->IsExclusionBoxEnabled()) {
    Vec3 min, max;
    tracker_->GetExclusionBox(&min, &max);
    FillAxisAlignedBox(frame.mutable_exclusion_box(), min, max);
  }
}
