// The base of every frame source: the stereo USB video device, the camera
// pair, dump and bitmap playback. It holds the newest stereo frame, splits a
// source's raw frame into the left and right image, hands each new frame to
// one consumer through CameraCB, keeps the camera's controls in tables that
// quantise requested values to those the source allows, runs the automatic
// exposure and derives the device revision from the device id.
//
// A source delivers frames on its own thread with OnFrameArrived; the
// consumer pulls them by calling Run on its own thread.
//
// Threading and locks:
//   - the frame lock is a reader-writer lock: OnFrameArrived holds it
//     exclusively while it writes the pair, the counter and the timestamp;
//     Run holds it shared while it waits (released inside the wait) and while
//     CameraCB::OnFrame runs, so the source waits for the consumer;
//   - the control lock (recursive) guards the control tables and the
//     auto-exposure mode; lock order: frame lock before control lock;
//   - SetControl, GetControl and AutoExposure may be called from any thread;
//     the exposure step after a frame uses a shared try-lock only, so the
//     source never waits for it.
//
// Lifetime: the destructor sets the frame counter to -1, wakes the waiters so
// that a consumer blocked in Run returns false, and waits until every
// consumer has left Run before the locks go. A derived source stops and joins
// its own threads in its destructor, before the base part goes. No new call
// of Run may start once destruction has begun.
#pragma once

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "capture/calibration/DeviceCalibration.h"
#include "capture/cameras/CameraCB.h"
#include "runtime/Logging.h"

// Control ids shared by all sources (each source registers the ones it has).
enum CameraControlId : int32_t {
  kControlPlaybackRate = 0,  // frames per second of dump and bitmap playback, 1 to 100
  kControlFrameRate = 1,     // thousandths of the device's full frame rate
  kControlAutoExposure = 2,  // 0 off, 1 normal, 2 bright target; kept in the camera
  kControlExposure = 3,
  kControlGain = 4,
  kControlBrightness = 5,
  kControlGamma = 6,
  kControlContrast = 7,
  kControlLedPulse = 10,  // LED pulse interval
};

// Raw frame layouts (pixel codes 0 to 2).
enum PixelCode : int32_t {
  kPixelInterleaved = 0,  // bytes alternate between the cameras, even bytes left
  kPixelSideBySide = 1,   // each raw row holds the left row, then the right row
  kPixelHalves = 2,       // the whole left image, then the whole right image
};

template <int kImagers>
class CameraBase {
  static_assert(kImagers == 2, "cameras of the system have two imagers");

 public:
  // A camera of width x height images per imager. Sets the raw frame size
  // and bytes per sample from the pixel code and registers control 2 (allowed
  // 0 and 1, initial 0).
  CameraBase(int32_t width, int32_t height, int32_t pixelCode);
  virtual ~CameraBase();
  CameraBase(const CameraBase&) = delete;
  CameraBase& operator=(const CameraBase&) = delete;

  // --- Operations a source may replace ---

  // Reads the device's calibration block into `out` and returns it; default:
  // no block (valid cleared).
  virtual DeviceCalibration& ReadCalibration(DeviceCalibration& out);
  // Writes a calibration block into the device; true when it was written.
  // Default (sources without a device, such as playback): false.
  virtual bool WriteCalibration(const DeviceCalibration& calibration);
  // Level (0..255) to linear intensity; default: the level itself.
  virtual double PixelToIntensity(int32_t level);
  // Linear intensity to level; default: truncated toward zero.
  virtual int32_t IntensityToPixel(double intensity);
  // The device id; empty until a device source has authenticated a device.
  virtual const std::string& GetDeviceId() const;
  // Applies the configuration to the source; default: nothing.
  virtual void ApplyConfig();
  // Sends a control value to the source (called under the control lock);
  // default: nothing.
  virtual void SetDeviceControl(int32_t id, int32_t value);
  // Pixel level to linear brightness; default: the level itself.
  virtual double Decompand(int32_t level);
  // Linear brightness to pixel level; default: floor(value + 0.5).
  virtual int32_t Compand(double value);
  // Starts the source; Run calls it until it succeeds once. Default: true.
  virtual bool Open();

  // --- Frames ---

  // Opens the source when it is not running yet (on failure logs "Could not
  // start camera." with EC_CANNOT_STREAM, or writes it on standard output
  // while logging is not running, and returns false; the next call tries
  // again). Then, for
  // `count` frames (forever when negative, none when 0), takes the newest
  // frame not yet handed to a consumer (waiting for one when there is none)
  // and calls consumer->OnFrame with it: a frame that arrives while the
  // consumer is outside Run is handed over at its next call unless a newer
  // one replaced it.
  // False when the camera is destroyed meanwhile or WakeConsumers is called
  // during the wait. A pending interruption of
  // the calling thread (boost::thread) ends the wait with
  // boost::thread_interrupted.
  bool Run(CameraCB* consumer, int32_t count);
  // Ends the frame wait of every consumer inside Run (their Run returns
  // false); the camera goes on. Any thread.
  void WakeConsumers();
  // One raw frame of GetRawFrameSize() bytes from the source's thread, with
  // its time in microseconds. A frame with the same timestamp as the last one
  // is ignored.
  void OnFrameArrived(const uint8_t* raw, int64_t timestamp);
  // Every-frame playback (off by default): a player of recorded frames then
  // waits after handing over a frame until a consumer has taken it, so that
  // no frame is replaced unseen and what the consumers compute does not
  // depend on how fast the machine runs them. Any thread.
  void SetEveryFrame(bool on) { everyFrame_ = on; }
  bool EveryFrame() const { return everyFrame_.load(); }

  // --- Controls ---

  // Registers `allowed` (ascending; an empty list is ignored) for `id` unless
  // the id has a list already, and sets its current value to `initial`.
  void RegisterControl(int32_t id, const std::vector<int32_t>& allowed, int32_t initial);
  // Registers control 0 with the allowed values 1 to 100.
  void RegisterRateControl(int32_t initial);
  // Sets a control: without `force` the value is quantised to the nearest
  // allowed value (halfway takes the lower) and nothing happens when that is
  // the current value; with `force` the value is used as given and always
  // applied. Control 2 sets the auto-exposure mode to the requested value
  // clamped to 0..2; other ids go to SetDeviceControl. Unregistered ids are
  // ignored.
  void SetControl(int32_t id, int32_t value, bool force);
  // Current value of a control; 0 for an unregistered id.
  int32_t GetControl(int32_t id);
  // Two exposure correction steps from the brightest levels of the two
  // images (null: the camera's own pair, which needs the frame lock held).
  void AutoExposure(const FastImage* left, const FastImage* right);
  // One correction step toward a brightness ratio of 1 (dead band 0.91 to
  // 1.1) over exposure, gain and brightness.
  void StepExposure(double ratio);
  // Auto-exposure mode: 0 off, 1 normal, 2 bright target.
  int32_t GetAutoExposureMode();

  // --- Device ---

  // Sets the revision (0 to 6) from the device id.
  void DetectRevision();
  // The revision for a device id.
  static int32_t RevisionOf(const std::string& deviceId);
  int32_t GetRevision() const { return revision_.load(); }

  int32_t GetWidth() const { return width_; }
  int32_t GetHeight() const { return height_; }
  int32_t GetPixelCode() const { return pixelCode_; }
  // Bytes of one raw frame and bytes per sample; 0 for pixel codes above 31.
  int32_t GetRawFrameSize() const { return rawFrameSize_; }
  int32_t GetBytesPerSample() const { return bytesPerSample_; }
  // Frame counter and timestamp of the last accepted frame (-1 once the
  // camera is being destroyed). Not from inside CameraCB::OnFrame.
  int32_t GetFrameCounter();
  int64_t GetTimestamp();

 protected:
  // For players: with every-frame playback on, returns once the frame last
  // handed over has been taken by a consumer, the camera stops, or `stop`
  // is raised; at once otherwise.
  void WaitUntilTaken(const std::atomic<bool>& stop);

  // Device sources set the id once a device is authenticated.
  void SetDeviceId(const std::string& id);
  // Ends every consumer's `Run` and waits until all have left, opening
  // included. Sources that start a thread in `Open` call it first in their
  // destructor, so no consumer starts that thread while it is being joined.
  void EndConsumers();

  std::string deviceId_;

 private:
  void ReportOpenFailure();

  LogClient runLog_;  // used by the thread that calls Run
  std::atomic<int32_t> revision_{0};
  int32_t rawFrameSize_ = 0;
  int32_t bytesPerSample_ = 0;
  const int32_t width_;
  const int32_t height_;
  const int32_t pixelCode_;
  int32_t frameCounter_ = 0;      // under the frame lock
  int32_t autoExposureMode_ = 0;  // under the control lock
  std::atomic<bool> running_{false};
  std::atomic<int32_t> consumers_{0};  // callers inside Run
  std::map<int32_t, std::vector<int32_t>> allowed_;
  std::map<int32_t, std::map<int32_t, int32_t>> tables_;
  std::map<int32_t, int32_t> current_;
  boost::shared_mutex frameLock_;
  std::recursive_mutex controlLock_;
  boost::condition_variable_any frameSignal_;
  int64_t timestamp_ = 0;  // under the frame lock
  uint32_t wakeups_ = 0;   // under the frame lock; counts WakeConsumers calls
  // The counter of the frame last handed to a consumer; written under the
  // frame lock held shared (consumers may race), hence atomic.
  std::atomic<int32_t> delivered_{0};
  std::atomic<bool> everyFrame_{false};
  ImagePair images_;  // under the frame lock
};

extern template class CameraBase<2>;
