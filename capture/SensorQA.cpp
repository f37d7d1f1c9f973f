/*
 * Measures two image sensors from frames pulled one at a time out of the process-wide camera. Each
 * recording starts with Prepare, whose first frame gives the image size and whose folder receives
 * the results. TakeFrame hands this object to the camera, OnFrame stores the pair in current_, and
 * the routines fold it into minimum, maximum and mean images or save it directly. Camera controls
 * are shared state: the routines change them for a recording and set them again afterwards. The
 * two open-ended recordings run until their atomic flag goes off or a frame fails.
 */
#include "capture/SensorQA.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "capture/CameraFactory.h"
#include "runtime/ConfigStore.h"

namespace {

// RememberControls and RestoreControls walk this list in the same order, so slot i of remembered_
// belongs to entry i. Its length must match that array and both loops.
constexpr int32_t kRememberedIds[5] = {kControlExposure, kControlGain, kControlLedPulse, kControlGamma,
                                       kControlContrast};
constexpr int32_t kShutters[17] = {8, 11, 15, 20, 26, 34, 43, 55, 69, 86, 106, 129, 155, 186, 220, 258, 300};

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sorts the caller's vector in place, which AnalyzeQuality relies on to read the extremes from its
// ends. The two middle indices coincide for an odd count: 5 values use index 2 twice, 4 values
// average indices 1 and 2.
float Median(std::vector<float>& values) {
  if (values.empty()) return 0.0f;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return (values[(n - 1) / 2] + values[n / 2]) / 2.0f;
}

// Sample deviation with divisor n - 1, so fewer than two values give 0. For 1, 2, 3 the sum is 6
// and the squares 14, giving a variance of (14 - 12) / 2 = 1.
float SampleStd(const std::vector<float>& values) {
  const size_t n = values.size();
  if (n < 2) return 0.0f;
  double sum = 0.0, squares = 0.0;
  for (float v : values) {
    sum += v;
    squares += double(v) * v;
  }
  const double variance = (squares - sum * sum / double(n)) / double(n - 1);
  // Rounding can push the variance of nearly equal values just below zero, and the square root
  // would then be NaN.
  return float(std::sqrt(std::max(variance, 0.0)));
}

std::string Text(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string Format(const char* pattern, const std::string& directory, int camera) {
  char name[4096];
  std::snprintf(name, sizeof name, pattern, directory.c_str(), camera);
  return name;
}

}  // namespace

SensorQA::~SensorQA() {
  for (int c = 0; c < 2; ++c) {
    current_[c].Release();
    mean_[c].Release();
    range_[c].Release();
    minimum_[c].Release();
    maximum_[c].Release();
  }
}

SensorQA& GetSensorQA() {
  static SensorQA test;
  return test;
}

std::string QaTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%y-%m-%d-%H%M%S", &local);
  return text;
}

// The comparison is strict, so a value equal to its threshold leaves the flag alone. The flag is
// never set back to true here; AnalyzeQuality does that once, before the first metric of camera 0.
std::string FormatQaResult(float threshold, float value, bool& passed) {
  if (value > threshold) passed = false;
  char text[128];
  std::snprintf(text, sizeof text, "                                                (%s; threshold = %.2f)",
                passed ? "PASS" : "FAIL", double(threshold));
  return text;
}

// Each band moves one channel in steps of 4, at most 4 * 63 = 252, so the casts never overflow. 32
// gives {255, 128, 0}, 64 gives {255, 255, 0} and 255 gives {0, 3, 255}.
std::array<uint8_t, 3> ValueToColour(uint8_t value) {
  const int v = value;
  if (v < 64) return {255, uint8_t(4 * v), 0};
  if (v < 128) return {uint8_t(255 - 4 * (v - 64)), 255, 0};
  if (v < 192) return {0, 255, uint8_t(4 * (v - 128))};
  return {0, uint8_t(255 - 4 * (v - 192)), 255};
}

void SensorQA::OnFrame(ImagePair* images, int64_t, int32_t) {
  for (int c = 0; c < 2; ++c) FastImage::Copy((*images)[c], current_[c]);
}

bool SensorQA::TakeFrame() { return GetCamera()->Run(this, 1); }

// Only a failed frame makes this return false. A missing or short thresholds.txt shows in
// ThresholdsRead alone; when the file is missing, the array keeps its former contents, zeros at
// first.
bool SensorQA::Prepare() {
  GetImageSize(&width_, &height_, nullptr);
  if (!TakeFrame()) {
    std::cout << "Sensor test: the camera gives no frames." << std::endl;
    return false;
  }
  testDirectory_ = InBase("QA-" + GetCamera()->GetDeviceId());
  std::ifstream in(InBase("thresholds.txt"));
  thresholdsRead_ = false;
  if (!in) {
    std::cout << "ERROR: Thesholds definition file (thresholds.txt) not found!" << std::endl;
  } else {
    size_t read = 0;
    for (float& t : thresholds_) {
      if (!(in >> t)) break;
      ++read;
    }
    thresholdsRead_ = read == thresholds_.size();
  }
  std::error_code ec;
  std::filesystem::create_directories(testDirectory_, ec);
  return true;
}

// Must run before the first SetControl of a recording, otherwise RestoreControls would bring back
// the test settings.
void SensorQA::RememberControls() {
  CameraBase<2>* camera = GetCamera();
  for (int i = 0; i < 5; ++i) remembered_[i] = camera->GetControl(kRememberedIds[i]);
}

void SensorQA::RestoreControls() {
  CameraBase<2>* camera = GetCamera();
  for (int i = 0; i < 5; ++i) camera->SetControl(kRememberedIds[i], remembered_[i], true);
}

bool SensorQA::CaptureStatistics() {
  if (!Prepare()) return false;
  CameraBase<2>* camera = GetCamera();
  RememberControls();
  camera->SetControl(kControlExposure, 8, true);
  camera->SetControl(kControlGain, 32, true);
  camera->SetControl(kControlBrightness, 15, true);
  camera->SetControl(kControlLedPulse, 1, true);
  camera->SetControl(kControlGamma, 1, true);
  camera->SetControl(kControlContrast, 0, true);
  SleepMs(120);
  const uint32_t w = current_[0].width, h = current_[0].height;
  for (int c = 0; c < 2; ++c) {
    mean_[c].Allocate(h, w);
    mean_[c].Fill(0.0f);
    minimum_[c].Allocate(h, w);
    maximum_[c].Allocate(h, w);
    // Starting at 255 and 0 lets the first frame replace both extremes at every pixel.
    if (minimum_[c].data) std::fill_n(minimum_[c].data, size_t(w) * h, uint8_t(255));
    if (maximum_[c].data) std::fill_n(maximum_[c].data, size_t(w) * h, uint8_t(0));
  }
  bool ok = true;
  for (int frame = 0; frame < kFrames && ok; ++frame) {
    ok = TakeFrame();
    for (int c = 0; c < 2 && ok; ++c) {
      const FastImage& image = current_[c];
      if (image.width != w || image.height != h || mean_[c].data == nullptr) continue;
      // The factor is 1 / 58, the reciprocal of kFrames, so the running sum ends as the mean
      // without a final division; a change of kFrames needs a new factor.
      for (size_t p = 0; p < size_t(w) * h; ++p) mean_[c].data[p] += float(image.data[p]) * 0.01724138f;
      FastImage::Min(minimum_[c], image, minimum_[c]);
      FastImage::Max(maximum_[c], image, maximum_[c]);
    }
  }
  // Runs after a failed frame too, so the camera does not stay on the test settings. Brightness is
  // not in the remembered list, hence the fixed value set next.
  RestoreControls();
  camera->SetControl(kControlBrightness, 4, true);
  for (int c = 0; c < 2; ++c) FastImage::SubtractSaturate(maximum_[c], minimum_[c], range_[c]);
  if (!ok) std::cout << "Sensor test: the camera stopped giving frames." << std::endl;
  return ok;
}

bool SensorQA::AnalyzeQuality() {
  if (!CaptureStatistics()) return false;
  std::ostringstream report;
  const std::string deviceId = GetCamera()->GetDeviceId();
  report << "Quality Analysis of device " << deviceId << " -- taken at " << QaTimestamp() << "\n\n";
  passed_ = true;
  for (int c = 0; c < 2; ++c) {
    const FastFloatImage& mean = mean_[c];
    const uint32_t w = mean.width, h = mean.height;
    std::vector<float> rowMedians, columnMedians, rangeMedians, scratch;
    for (uint32_t y = 0; y < h; ++y) {
      scratch.assign(mean.data + size_t(y) * w, mean.data + size_t(y + 1) * w);
      rowMedians.push_back(Median(scratch));
    }
    for (uint32_t x = 0; x < w; ++x) {
      scratch.clear();
      for (uint32_t y = 0; y < h; ++y) scratch.push_back(mean.data[size_t(y) * w + x]);
      columnMedians.push_back(Median(scratch));
      scratch.clear();
      for (uint32_t y = 0; y < h; ++y) scratch.push_back(float(range_[c].data[size_t(y) * w + x]));
      rangeMedians.push_back(Median(scratch));
    }
    FastFloatImage residual(w, h);
    float hotPixelMax = 0.0f;
    int32_t deadPixels = 0;
    if (residual.data != nullptr) {
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          // Subtracting the column's median leaves how far a pixel stands out from its own column.
          // With a median of 12, a pixel of 25 leaves 13 and is counted, one of 22 leaves 10 and
          // is not. Pixels darker than the median give negative values, which affect neither the
          // maximum nor the count.
          const float r = mean.data[size_t(y) * w + x] - columnMedians[x];
          residual.data[size_t(y) * w + x] = r;
          hotPixelMax = std::max(hotPixelMax, r);
          if (r > 10.0f) ++deadPixels;
        }
      }
    }
    const float rowStd = SampleStd(rowMedians);
    const float columnStd = SampleStd(columnMedians);
    // Median sorts these copies, so front and back below are the smallest and largest value. The
    // medians must therefore be taken first.
    std::vector<float> rows = rowMedians, columns = columnMedians;
    const float rowMedian = Median(rows), columnMedian = Median(columns);
    const float rowMin = rows.empty() ? 0 : rows.front(), rowMax = rows.empty() ? 0 : rows.back();
    const float colMin = columns.empty() ? 0 : columns.front(), colMax = columns.empty() ? 0 : columns.back();
    const auto range = std::minmax_element(rangeMedians.begin(), rangeMedians.end());
    const float dynamic = rangeMedians.empty() ? 0.0f : *range.second - *range.first;

    report << "[ CAMERA " << c << " ]\n\n  == Aggregates ==\n\n";
    report << "  Row median min:       " << Text(rowMin) << "\n";
    report << "  Row median median:    " << Text(rowMedian) << "\n";
    report << "  Row median max:       " << Text(rowMax) << "\n\n";
    report << "  Column median min:    " << Text(colMin) << "\n";
    report << "  Column median median: " << Text(columnMedian) << "\n";
    report << "  Column median max:    " << Text(colMax) << "\n\n";
    report << "  == Quality Metrics ==\n\n";
    const char* const labels[8] = {
        "  Row median std:                     ", "  Column median std:                  ",
        "  Dynamic column variation:           ", "  Dead-row metric (max-min):          ",
        "  Dead-column metric #1 (max-min):    ", "  Dead-column metric #2 (max-median): ",
        "  Hot pixel max:                      ", "  Dead pixel count:                   "};
    // The order ties labels, values and the eight numbers of thresholds.txt together: the first
    // number limits the row median spread, the last the dead pixel count.
    const float values[8] = {rowStd,          columnStd,          dynamic,     rowMax - rowMin,
                             colMax - colMin, colMax - columnMedian, hotPixelMax, float(deadPixels)};
    std::ostringstream condensed;
    for (int m = 0; m < 8; ++m) {
      // The count is printed as an integer because Text keeps six significant digits and would
      // show 1234567 as 1.23457e+06.
      report << labels[m] << (m == 7 ? std::to_string(deadPixels) : Text(values[m])) << "\n";
      report << FormatQaResult(thresholds_[size_t(m)], values[m], passed_) << "\n";
      condensed << Text(values[m]) << "\t";
    }
    report << "\n";
    mean.SaveBmp(Format("%s/%d_Static.bmp", testDirectory_, c));
    range_[c].SaveBmp(Format("%s/%d_Range.bmp", testDirectory_, c));
    residual.SaveBmp(Format("%s/%d_HotPixels.bmp", testDirectory_, c));
    residual.Release();
    std::ofstream(Format("%s/%d_Condensed.txt", testDirectory_, c), std::ios::app) << condensed.str() << "\n";
  }
  std::cout << report.str();
  // Appending keeps the reports of earlier runs, since the folder is named by device id alone and
  // is reused.
  std::ofstream(testDirectory_ + "/summary.txt", std::ios::app) << report.str();
  if (passed_) {
    std::cout << "\n\n\n" << std::string(36, ' ') << "[ PASS ]\n\n\n";
  } else {
    std::cout << "\n\n\n" << std::string(30, ' ') << "******  FAIL  ******\n\n\n";
  }
  std::cout << std::endl;
  return true;
}

void SensorQA::ToggleMinMax() {
  const bool wasRunning = minMaxRunning_.exchange(!minMaxRunning_.load());
  if (!wasRunning) TakeMinMaxImages();
}

void SensorQA::TakeMinMaxImages() {
  if (!Prepare()) return;
  CameraBase<2>* camera = GetCamera();
  RememberControls();
  camera->SetControl(kControlExposure, 300, true);
  camera->SetControl(kControlGain, 32, true);
  camera->SetControl(kControlLedPulse, 0, true);
  camera->SetControl(kControlGamma, 1, true);
  camera->SetControl(kControlContrast, 0, true);
  SleepMs(120);
  std::cout << "Taking min and max images ..." << std::endl;
  const uint32_t w = current_[0].width, h = current_[0].height;
  for (int c = 0; c < 2; ++c) {
    minimum_[c].Allocate(h, w);
    maximum_[c].Allocate(h, w);
    if (minimum_[c].data) std::fill_n(minimum_[c].data, size_t(w) * h, uint8_t(255));
    if (maximum_[c].data) std::fill_n(maximum_[c].data, size_t(w) * h, uint8_t(0));
  }
  // The flag is tested before each frame, so switching it off ends the loop after the frame in
  // progress.
  while (minMaxRunning_.load() && TakeFrame()) {
    for (int c = 0; c < 2; ++c) {
      FastImage::Min(minimum_[c], current_[c], minimum_[c]);
      FastImage::Max(maximum_[c], current_[c], maximum_[c]);
    }
  }
  for (int c = 0; c < 2; ++c) {
    minimum_[c].SaveBmp(Format("%s/%d_Min.bmp", testDirectory_, c));
    maximum_[c].SaveBmp(Format("%s/%d_Max.bmp", testDirectory_, c));
  }
  RestoreControls();
  std::cout << "Finished taking min and max images!" << std::endl;
}

void SensorQA::ToggleShutterSeries() {
  const bool wasRunning = shutterRunning_.exchange(!shutterRunning_.load());
  if (!wasRunning) TakeShutterSeries();
}

void SensorQA::TakeShutterSeries() {
  if (!Prepare()) return;
  CameraBase<2>* camera = GetCamera();
  const std::string series = testDirectory_ + "/ShutterArray_" + QaTimestamp();
  std::error_code ec;
  std::filesystem::create_directories(series, ec);
  const int32_t exposure = camera->GetControl(kControlExposure);
  std::cout << "Taking series of oscillating shutters ..." << std::endl;
  for (int count = 0; shutterRunning_.load(); ++count) {
    const int i = count % 32;
    // The index runs up and back down without repeating the ends: 16 gives 300, 17 gives entry 15
    // with 258, 31 gives entry 1 with 11, and the next cycle starts at 8.
    const int32_t shutter = i <= 16 ? kShutters[i] : kShutters[32 - i];
    camera->SetControl(kControlExposure, shutter, false);
    SleepMs(50);
    if (!TakeFrame()) break;
    for (int c = 0; c < 2; ++c) {
      char name[4096];
      std::snprintf(name, sizeof name, "%s/%d_%d_%d.bmp", series.c_str(), c, count, shutter);
      current_[c].SaveBmp(name);
    }
  }
  // Exposure is the one control changed here, so it is restored alone; RestoreControls would write
  // values remembered by another recording.
  camera->SetControl(kControlExposure, exposure, true);
  std::cout << "Finished taking series of oscillating shutters!" << std::endl;
}
