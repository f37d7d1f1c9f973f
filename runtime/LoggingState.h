// The process-wide state shared by logging and profiling. Internal to
// runtime/Logging.cpp and runtime/Profiling.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/LinkTable.h"
#include "runtime/Profiling.h"

namespace logging_detail {

struct ProfileSection {
  ProfileStatistics statistics;
  std::vector<ProfileStatistics> subsections;
};

struct State {
  // Read by senders without the lock.
  std::atomic<int32_t> debugLevel{0};
  std::atomic<int32_t> debugOutput{0};  // 1 file, 2 console, 3 custom, 0 none
  std::atomic<int32_t> profilingLevel{0};
  std::atomic<int32_t> profilingOutput{0};
  std::atomic<bool> running{false};
  std::atomic<int32_t> generation{0};

  // Under mutex.
  std::mutex mutex;
  std::condition_variable started;
  bool csv = false;
  bool printTimestamps = true;
  bool anythingReceived = false;
  std::deque<std::string> lines;  // lines not yet written, oldest first
  uint64_t droppedLines = 0;      // dropped before they were written
  double lastFlushMs = 0;
  std::string debugFileName;
  std::string profileFileName;
  std::ostream* customOutput = nullptr;
  LinkHandle pullHandle = nullptr;
  std::thread thread;
  bool stopRequested = false;
  LinkWaker wake;  // ends the log thread's wait on its link at a stop

  // Profiling, under mutex.
  std::map<int32_t, ProfileSection> sections;
  ProfileStatistics latency{"Total"};
  std::map<int32_t, double> startsWaiting;
  std::map<int32_t, double> endsWaiting;
  bool firstFrameFlag = true;
  int32_t firstFrame = 0;
  double firstTime = 0;
  int32_t lastFrame = 0;
  double lastTime = 0;
  double lastEndTime = 0;
  SlidingWindow latencyWindow;
  SlidingWindow intervalWindow;
  bool csvHeaderPending = true;
};

// The state; never destroyed, since the log thread may run until the
// process ends.
State& GetState();

// Sends a header and a second part on the client's link, when the client is
// open for the running log thread.
void SendRecord(LogClient& client, int32_t type, int32_t frame, int32_t code, const void* data, int32_t size);

// Under the mutex: fold a sample, write a summary.
void AddProfileSampleLocked(State& s, int32_t frame, const ProfileSample& sample);
void WriteProfileSummaryLocked(State& s, std::ostream& stream);

}  // namespace logging_detail
