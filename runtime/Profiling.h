// Profiling: threads time named sections, ordered subsections and the start
// and end of every frame. Each measurement is folded at once, on the
// measuring thread, into running statistics; while the log thread holds the
// logging mutex it goes instead as a profile record over "LogLink"
// (runtime/Logging.h), which the log thread folds the same way. The log
// thread writes a text or CSV summary once a second; two sliding windows give
// the frame latency and rate reported to clients.
//
// Threading: senders use only their own LogClient. Definitions, resets,
// folding, summaries and RateStatistics() run under the logging mutex.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "runtime/Logging.h"

// The second part of a profile record (native little-endian, 24 bytes).
struct ProfileSample {
  int32_t section;     // -1 for frame boundaries
  int32_t subsection;  // -1 when none
  double value;        // ms for section and subsection times, s for frame boundaries
  int32_t kind;        // ProfileSampleKind
  int32_t reserved;    // 0
};
static_assert(sizeof(ProfileSample) == 24);

enum ProfileSampleKind : int32_t {
  kProfileSectionTime = 1,
  kProfileFrameStart = 2,
  kProfileFrameEnd = 3,
  kProfileSubsectionTime = 4,
};

// Running statistics of one measured quantity (Welford's method).
class ProfileStatistics {
 public:
  explicit ProfileStatistics(std::string name = std::string()) : name_(std::move(name)) { Clear(); }
  void Clear();
  void Add(double x);
  const std::string& name() const { return name_; }
  int32_t count() const { return count_; }
  double mean() const { return mean_; }
  double min() const { return min_; }
  double max() const { return max_; }
  // Sample standard deviation; 0 below two values.
  double deviation() const;

 private:
  std::string name_;
  int32_t count_ = 0;
  double mean_ = 0;
  double sumSquares_ = 0;
  double min_ = 0;
  double max_ = 0;
};

// Up to 240 timed samples of the last `span` seconds, with running sums.
// Fixed-size storage.
class SlidingWindow {
 public:
  static constexpr int kCapacity = 240;
  void SetSpan(double seconds) { span_ = seconds; }
  void Add(double value, double timeKey);
  int32_t count() const { return count_; }
  double sum() const { return sum_; }
  double sumSquares() const { return sumSquares_; }
  double largest() const { return largest_; }

 private:
  void DropOldest();
  double values_[kCapacity] = {};
  double squares_[kCapacity] = {};
  double keys_[kCapacity] = {};
  int32_t first_ = 0;
  int32_t count_ = 0;
  double sum_ = 0;
  double sumSquares_ = 0;
  double span_ = 0.2;
  double newestKey_ = 0;
  double largest_ = 0;
};

// Senders. Each folds its sample only when the client is open, the log
// thread runs and "profiling_output_level" reaches the level noted.
// Level 2: starts timing `section` for `frame`; sends nothing.
void ProfileStart(LogClient& client, int32_t frame, int32_t section);
// Level 3: the time since the last lap (or the start) as the next subsection
// of the client's section; the lap counter grows even when nothing is sent.
void ProfileLap(LogClient& client);
// Level 2: the time since ProfileStart as the section's time.
void ProfileSectionEnd(LogClient& client, int32_t frame, int32_t section);
// Level 1: the frame's start and end, in seconds on the process clock.
void ProfileFrameBegin(LogClient& client, int32_t frame);
void ProfileFrameEnd(LogClient& client, int32_t frame);
// Sends the given sample with no level test.
void ProfileRecord(int32_t section, int32_t subsection, double value, LogClient& client, int32_t frame, int32_t kind);

// Names section `id`, with cleared statistics and no subsections.
void DefineProfileSection(int32_t id, const std::string& name);
// Appends a subsection to section `id` (creating an unnamed section).
void AddProfileSubsection(int32_t id, const std::string& name);
// Forgets the frames whose other boundary has not arrived.
void ResetFrameTimes();

// Frame latency (ms) mean and standard deviation and frame rate (per s) from
// the sliding windows; all 0 with fewer than two latencies. Never NaN or
// infinite: the variance is clamped at 0 and the rate is 0 when no time has
// passed.
struct RateStats {
  double mean = 0;
  double deviation = 0;
  double rate = 0;
};
RateStats RateStatistics();

// Folds one sample into the statistics (the log thread does this for every
// profile record).
void AddProfileSample(int32_t frame, const ProfileSample& sample);
// Writes the summary in the configured form and clears what it reports.
void WriteProfileSummary(std::ostream& stream);
// Clears every profiling statistic, window and the CSV header flag.
void ResetProfiling();
