/*
 * Times laps, sections and frames on the calling thread and folds each measurement into the shared
 * state that the summary writer and rate query read. A sender takes a clock reading, applies its
 * level test and passes the value to SendSample, which folds it directly or hands it to the link
 * when the mutex is busy. Both routes end in AddProfileSampleLocked, so frame boundaries can
 * arrive out of order and are paired by frame number. Section and subsection statistics restart
 * after a summary reports them, while the sliding windows continue across summaries. ProfileStart
 * must precede the laps and the end of a section, since those measure from the times it stores in
 * the client.
 */
#include "runtime/Profiling.h"

#include <cfloat>
#include <cmath>
#include <ostream>
#include <sstream>

#include "runtime/LoggingState.h"
#include "runtime/ThreadBase.h"

using logging_detail::GetState;
using logging_detail::State;

// ---------------------------------------------------------------- statistics

void ProfileStatistics::Clear() {
  // The extremes start inverted so that the first value replaces both; the name is kept.
  count_ = 0;
  mean_ = 0;
  sumSquares_ = 0;
  min_ = DBL_MAX;
  max_ = -DBL_MAX;
}

// Keeps the mean and the sum of squared deviations without storing values. Adding 2, 4 and 9 gives
// means 2, 3 and 5 and sums 0, 2 and 26, so deviation() returns sqrt(26 / 2), about 3.61. The
// delta must be taken before the mean moves, because the sum multiplies the old distance by the
// new one.
void ProfileStatistics::Add(double x) {
  ++count_;
  const double delta = x - mean_;
  mean_ += delta / count_;
  sumSquares_ += (x - mean_) * delta;
  if (x < min_) min_ = x;
  if (x > max_) max_ = x;
}

double ProfileStatistics::deviation() const {
  if (count_ < 2 || !(sumSquares_ > 0)) return 0;
  return std::sqrt(sumSquares_ / (count_ - 1));
}

// Subtracts the stored square rather than recomputing it, so the sums lose what Add put in, apart
// from rounding.
void SlidingWindow::DropOldest() {
  if (count_ == 0) return;
  sum_ -= values_[first_];
  sumSquares_ -= squares_[first_];
  first_ = (first_ + 1) % kCapacity;
  if (--count_ == 0) {
    // Start again from exact zeros so rounding does not pile up.
    sum_ = 0;
    sumSquares_ = 0;
  }
}

void SlidingWindow::Add(double value, double timeKey) {
  // A full ring gives up its oldest entry first, which leaves a free slot for the new one.
  if (count_ == kCapacity) DropOldest();
  if (value > largest_) largest_ = value;
  // The slot after the newest entry, wrapping round: with first_ 238 and 5 entries, the next goes
  // to (238 + 5) % 240 = 3.
  const int32_t at = (first_ + count_) % kCapacity;
  values_[at] = value;
  squares_[at] = value * value;
  keys_[at] = timeKey;
  sum_ += value;
  sumSquares_ += value * value;
  ++count_;
  // A key that is not newer than the newest seen expires nothing, so late samples can join the
  // window without moving its end. With the default span of 0.2 s, a sample keyed 10.5 drops
  // leading entries keyed before 10.3.
  if (timeKey > newestKey_) {
    newestKey_ = timeKey;
    while (count_ > 0 && newestKey_ - keys_[first_] > span_) DropOldest();
  }
}

// ---------------------------------------------------------------- senders

namespace {
double NowMs() { return elapsedSeconds() * 1000.0; }

int32_t ProfilingLevel() { return GetState().profilingLevel.load(std::memory_order_relaxed); }

// Folds the sample into the statistics on the calling thread, under the
// logging mutex: a sample is a few additions, far cheaper than a record on
// the link and a wake of the log thread (two per frame at the default
// level). The first sample since the start wakes the log thread, whose
// once-a-second summaries begin with it. The log thread writes its output
// under that mutex, and a frame must never wait for a slow output: while the
// mutex is taken, the sample goes over the link as a record, which the log
// thread folds when it next drains.
void SendSample(LogClient& client, int32_t frame, int32_t section, int32_t subsection, double value, int32_t kind) {
  State& s = GetState();
  // The generation must match as well, so a client opened under another run of the log thread
  // contributes nothing.
  if (!client.open || !s.running.load(std::memory_order_acquire) ||
      client.generation != s.generation.load(std::memory_order_acquire))
    return;
  const ProfileSample sample{section, subsection, value, kind, 0};
  bool first = false;
  {
    std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
      logging_detail::SendRecord(client, kLogProfileSample, frame, 0, &sample, sizeof sample);
      return;
    }
    logging_detail::AddProfileSampleLocked(s, frame, sample);
    // Read and set under the lock, so one sender alone sees the first sample; the wake follows
    // after the release, so the woken thread does not run straight into a mutex held here.
    first = !s.anythingReceived;
    s.anythingReceived = true;
  }
  if (first) s.wake.Wake();
}
}  // namespace

void ProfileStart(LogClient& client, int32_t frame, int32_t section) {
  // Stored before the level test because ProfileLap uses these fields and advances the counter at
  // lower levels too.
  client.section = section;
  client.frame = frame;
  client.lapCounter = 0;
  if (ProfilingLevel() < 2) return;
  client.startTime = client.lapTime = NowMs();
}

void ProfileLap(LogClient& client) {
  if (ProfilingLevel() >= 3) {
    const double now = NowMs();
    const double d = now - client.lapTime;
    // Reuses the same clock reading as the end of this lap and the start of the next, so no time
    // falls between two laps.
    client.lapTime = now;
    SendSample(client, client.frame, client.section, client.lapCounter, d, kProfileSubsectionTime);
  }
  ++client.lapCounter;
}

void ProfileSectionEnd(LogClient& client, int32_t frame, int32_t section) {
  if (ProfilingLevel() < 2) return;
  SendSample(client, frame, section, -1, NowMs() - client.startTime, kProfileSectionTime);
}

void ProfileFrameBegin(LogClient& client, int32_t frame) {
  if (ProfilingLevel() < 1) return;
  SendSample(client, frame, -1, -1, elapsedSeconds(), kProfileFrameStart);
}

void ProfileFrameEnd(LogClient& client, int32_t frame) {
  if (ProfilingLevel() < 1) return;
  SendSample(client, frame, -1, -1, elapsedSeconds(), kProfileFrameEnd);
}

void ProfileRecord(int32_t section, int32_t subsection, double value, LogClient& client, int32_t frame, int32_t kind) {
  SendSample(client, frame, section, subsection, value, kind);
}

// ---------------------------------------------------------------- registry

void DefineProfileSection(int32_t id, const std::string& name) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Replaces an existing entry together with its subsections, so a section must be defined before
  // its subsections are appended.
  s.sections[id] = logging_detail::ProfileSection{ProfileStatistics(name), {}};
}

void AddProfileSubsection(int32_t id, const std::string& name) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // The position in this vector is the subsection's number, so the order of these calls has to
  // match the order of the ProfileLap calls in the section.
  s.sections[id].subsections.emplace_back(name);
}

void ResetFrameTimes() {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.startsWaiting.clear();
  s.endsWaiting.clear();
}

void ResetProfiling() {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Removes the definitions too, not just their numbers; sections need defining again to have
  // names.
  s.sections.clear();
  s.latency.Clear();
  s.startsWaiting.clear();
  s.endsWaiting.clear();
  s.firstFrameFlag = true;
  s.firstFrame = s.lastFrame = 0;
  s.firstTime = s.lastTime = s.lastEndTime = 0;
  // Fresh windows also return to the default span.
  s.latencyWindow = SlidingWindow();
  s.intervalWindow = SlidingWindow();
  s.csvHeaderPending = true;
}

RateStats RateStatistics() {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  RateStats r;
  const double n = s.latencyWindow.count();
  // Sample variance divides by n - 1, so one latency is not enough.
  if (n < 2) return r;
  const double S = s.latencyWindow.sum(), Q = s.latencyWindow.sumSquares();
  r.mean = S / n;
  // Derives the variance from running sums: latencies 10 and 14 give S = 24 and Q = 296, so (296 -
  // 288) / 1 = 8 and a deviation of about 2.83 ms.
  double variance = (Q - S * S / n) / (n - 1);
  if (!(variance > 0)) variance = 0;  // rounding in the running sums
  r.deviation = std::sqrt(variance);
  const double m = s.intervalWindow.count(), T = s.intervalWindow.sum();
  // Intervals are in seconds, so 12 of them adding up to 0.2 give 60 frames per second.
  r.rate = (m > 0 && T > 0) ? m / T : 0;
  if (!std::isfinite(r.mean)) r.mean = 0;
  if (!std::isfinite(r.deviation)) r.deviation = 0;
  if (!std::isfinite(r.rate)) r.rate = 0;
  return r;
}

// ---------------------------------------------------------------- folding

namespace logging_detail {

namespace {
void TakeLatency(State& s, double latencyMs, double timeKey) {
  s.latency.Add(latencyMs);
  s.latencyWindow.Add(latencyMs, timeKey);
}
}  // namespace

// The caller must hold s.mutex, which is not recursive, so nothing called from here may lock it
// again.
void AddProfileSampleLocked(State& s, int32_t frame, const ProfileSample& sample) {
  switch (sample.kind) {
    case kProfileSubsectionTime: {
      if (sample.section < 0 || sample.section >= static_cast<int32_t>(s.sections.size())) return;
      const auto it = s.sections.find(sample.section);
      // A subsection time with no matching definition is dropped, whereas a section time below
      // creates its section without a name.
      if (it == s.sections.end() || sample.subsection < 0 ||
          sample.subsection >= static_cast<int32_t>(it->second.subsections.size()))
        return;
      it->second.subsections[static_cast<size_t>(sample.subsection)].Add(sample.value);
      return;
    }
    case kProfileSectionTime:
      s.sections[sample.section].statistics.Add(sample.value);
      return;
    case kProfileFrameStart: {
      const double t = sample.value;
      if (s.firstFrameFlag) {
        s.firstFrame = frame;
        s.firstTime = t;
        s.firstFrameFlag = false;
      }
      // The end may have been folded first, for example when the start travelled over the link.
      // Whichever boundary comes second computes the latency and erases the waiting entry; a start
      // at 12.000 and an end at 12.016 give 16 ms.
      const auto it = s.endsWaiting.find(frame);
      if (it != s.endsWaiting.end()) {
        TakeLatency(s, (it->second - t) * 1000.0, t);
        s.endsWaiting.erase(it);
      } else {
        s.startsWaiting[frame] = t;
      }
      return;
    }
    case kProfileFrameEnd: {
      const double t = sample.value;
      // Measures from the previous end folded, whether or not this frame's start has arrived, so
      // the rate does not depend on pairing.
      s.intervalWindow.Add(t - s.lastEndTime, t);
      s.lastEndTime = t;
      const auto it = s.startsWaiting.find(frame);
      if (it != s.startsWaiting.end()) {
        TakeLatency(s, (t - it->second) * 1000.0, t);
        s.startsWaiting.erase(it);
      } else {
        s.endsWaiting[frame] = t;
      }
      // An end that arrives late for a lower frame number leaves the range alone, keeping
      // lastFrame and lastTime from the same frame.
      if (frame > s.lastFrame) {
        s.lastFrame = frame;
        s.lastTime = t;
      }
      return;
    }
    default:
      return;
  }
}

void WriteProfileSummaryLocked(State& s, std::ostream& stream) {
  const int32_t level = s.profilingLevel.load();
  // Returns before anything is cleared, so the latencies stay for a later summary.
  if (level >= 2 && s.sections.empty()) return;
  const double span = s.lastTime - s.firstTime;
  // Frames 100 to 160 over 1 s give 60 fps; a span of zero or less gives 0 rather than a division
  // by zero.
  const double fps = span > 0 ? static_cast<double>(s.lastFrame - s.firstFrame) / span : 0;
  // The next frame start folded opens the range of the following summary.
  s.firstFrameFlag = true;

  std::ostringstream out;  // default number formatting, whatever the target's flags
  // CSV applies just to file output (1); other targets get text even when csv is set.
  if (!(s.csv && s.profilingOutput.load() == 1)) {
    out << "Frames " << s.firstFrame << " to " << s.lastFrame << " (" << fps << " fps): avg " << s.latency.mean()
        << ", std " << s.latency.deviation() << "\n";
    s.latency.Clear();
    if (level >= 2) {
      for (auto& [id, section] : s.sections) {
        out << "  " << section.statistics.name() << ": avg " << section.statistics.mean() << ", std "
            << section.statistics.deviation() << "\n";
        section.statistics.Clear();
        // Below level 3 subsections are neither written nor cleared.
        if (level < 3) continue;
        for (auto& sub : section.subsections) {
          out << "    " << sub.name() << ": avg " << sub.mean() << ", std " << sub.deviation() << "\n";
          sub.Clear();
        }
      }
    }
  } else {
    if (s.csvHeaderPending) {
      // The empty first cell stands above the "avg" and "std" row labels.
      out << ",Total,";
      if (level >= 2) {
        for (const auto& [id, section] : s.sections) {
          out << section.statistics.name() << ",";
          if (level >= 3)
            for (const auto& sub : section.subsections) out << sub.name() << ",";
        }
      }
      out << "\n";
      s.csvHeaderPending = false;
    }
    // One row of means, then one of deviations, in the header's column order; clearing has to wait
    // until both are built.
    for (const bool means : {true, false}) {
      out << (means ? "avg," : "std,") << (means ? s.latency.mean() : s.latency.deviation()) << ",";
      if (level >= 2) {
        for (const auto& [id, section] : s.sections) {
          out << (means ? section.statistics.mean() : section.statistics.deviation()) << ",";
          if (level >= 3)
            for (const auto& sub : section.subsections) out << (means ? sub.mean() : sub.deviation()) << ",";
        }
      }
      out << "\n";
    }
    if (level >= 2) {
      s.latency.Clear();
      for (auto& [id, section] : s.sections) {
        section.statistics.Clear();
        if (level >= 3)
          for (auto& sub : section.subsections) sub.Clear();
      }
    }
  }
  stream << out.str();
  stream.flush();
}

}  // namespace logging_detail

void AddProfileSample(int32_t frame, const ProfileSample& sample) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  logging_detail::AddProfileSampleLocked(s, frame, sample);
}

void WriteProfileSummary(std::ostream& stream) {
  State& s = GetState();
  std::lock_guard<std::mutex> lock(s.mutex);
  logging_detail::WriteProfileSummaryLocked(s, stream);
}
