/*
 * Feeds hand-made samples and real log clients into the profiler and checks the statistics and the
 * summaries that come out. The arithmetic tests call the sample functions directly with chosen
 * times, so averages, deviations and rates can be compared with worked values. The thread tests
 * start the log thread, send measurements through a client, and read a custom stream or a profile
 * file. Profiling state is shared by the whole process, so the fixture resets it around a test,
 * and settings count only once they have been read again after a change.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <streambuf>
#include <thread>

#include "runtime/Profiling.h"
#include "tests/runtime/LoggingTestSupport.h"

namespace {

// The value's unit depends on the kind: a boundary carries a point in time in seconds, while the
// samples built by Timing carry a duration in milliseconds. Both section indexes are -1 because a
// boundary belongs to the frame as a whole.
ProfileSample Boundary(double seconds, int32_t kind) { return ProfileSample{-1, -1, seconds, kind, 0}; }
ProfileSample Timing(int32_t section, int32_t subsection, double ms) {
  // A negative subsection marks the time of the whole section, so Timing(0, -1, 3) is section 0
  // and Timing(0, 0, 3) is its first subsection.
  return ProfileSample{section, subsection, ms, subsection < 0 ? kProfileSectionTime : kProfileSubsectionTime, 0};
}

class ProfilingFixture : public LoggingFixture {
 protected:
  void UseProfiling(int level, const char* mode) {
    Set("profiling_output_level", Value(level));
    Set("profiling_output_mode", Value(mode));
    ReadLogSettings();
  }
  // Writing a summary can change state: outside the level 1 CSV form, the tests below find the
  // statistics cleared by the next call. Keep the returned text if it is needed twice.
  std::string Summary() {
    std::ostringstream out;
    WriteProfileSummary(out);
    return out.str();
  }
};

TEST(ProfileStatisticsTest, WelfordMeanDeviationAndBounds) {
  ProfileStatistics s("x");
  EXPECT_EQ(s.count(), 0);
  // The bounds start at the opposite extremes, so the first sample replaces both of them.
  EXPECT_EQ(s.min(), std::numeric_limits<double>::max());
  EXPECT_EQ(s.max(), -std::numeric_limits<double>::max());
  EXPECT_EQ(s.deviation(), 0);
  s.Add(4);
  // One sample leaves zero degrees of freedom, and the deviation must come out as 0 rather than as
  // a division by zero.
  EXPECT_EQ(s.deviation(), 0);
  for (double x : {8.0, 6.0, 2.0}) s.Add(x);
  EXPECT_EQ(s.mean(), 5);
  // The samples 4, 8, 6 and 2 have mean 5 and squared distances 1 + 9 + 1 + 9 = 20, divided by n -
  // 1 = 3.
  EXPECT_NEAR(s.deviation(), std::sqrt(20.0 / 3.0), 1e-12);
  EXPECT_EQ(s.min(), 2);
  EXPECT_EQ(s.max(), 8);
}

TEST(SlidingWindowTest, KeepsTheNewest240WithinTheSpan) {
  SlidingWindow w;
  w.SetSpan(0.2);
  for (int i = 0; i < 300; ++i) w.Add(i, 1.0 + i * 1e-4);  // 300 samples within 0.03 s
  // The samples span less than 0.2 s, so age removes nothing here; the limit on the count drops
  // values 0 to 59 and leaves 60 to 299.
  EXPECT_EQ(w.count(), 240);
  double sum = 0;
  for (int i = 60; i < 300; ++i) sum += i;
  EXPECT_DOUBLE_EQ(w.sum(), sum);
  EXPECT_EQ(w.largest(), 299);
  w.Add(1, 1.25);  // everything else is now older than the span
  EXPECT_EQ(w.count(), 1);
  EXPECT_EQ(w.sum(), 1);
  // The sums must lose the contributions of dropped samples too. The values are whole numbers
  // small enough for exact doubles, so an exact comparison is fair.
  EXPECT_EQ(w.sumSquares(), 1);
}

// A frame's start and end may arrive swapped, so whichever comes first has to be kept until its
// partner arrives. Both orders give (1.012 - 1.000) s = 12 ms. The rate is 0 because the range 5
// to 5 advances by no frame.
TEST_F(ProfilingFixture, FrameLatencyInEitherOrderOfArrival) {
  UseProfiling(1, "console");
  for (bool endFirst : {false, true}) {
    if (endFirst) {
      AddProfileSample(5, Boundary(1.012, kProfileFrameEnd));
      AddProfileSample(5, Boundary(1.000, kProfileFrameStart));
    } else {
      AddProfileSample(5, Boundary(1.000, kProfileFrameStart));
      AddProfileSample(5, Boundary(1.012, kProfileFrameEnd));
    }
    EXPECT_EQ(Summary(), "Frames 5 to 5 (0 fps): avg 12, std 0\n") << endFirst;
  }
}

TEST_F(ProfilingFixture, TextSummaryBySectionAndSubsection) {
  UseProfiling(3, "console");
  EXPECT_EQ(Summary(), "");  // level 2 and up: nothing without sections
  DefineProfileSection(0, "Image Processing");
  AddProfileSubsection(0, "Preprocess Images");
  AddProfileSubsection(0, "Edges");
  DefineProfileSection(1, "Tracking");
  AddProfileSample(10, Boundary(2.0, kProfileFrameStart));
  AddProfileSample(10, Boundary(2.004, kProfileFrameEnd));
  AddProfileSample(12, Boundary(2.010, kProfileFrameStart));
  AddProfileSample(12, Boundary(2.016, kProfileFrameEnd));
  for (double ms : {3.0, 5.0}) AddProfileSample(10, Timing(0, -1, ms));
  AddProfileSample(10, Timing(0, 0, 1.5));
  AddProfileSample(10, Timing(0, 1, 0.25));
  AddProfileSample(10, Timing(0, 2, 99));  // no third subsection: ignored
  AddProfileSample(10, Timing(2, 0, 99));  // no section 2: ignored
  AddProfileSample(10, Timing(1, -1, 0.5));
  AddProfileSample(10, ProfileSample{0, -1, 99, 7, 0});  // unknown kind: ignored
  // The rate is the advance in frame numbers over the time from first start to last end: (12 - 10)
  // / (2.016 - 2.000) = 125. The latencies 4 and 6 ms average 5 with deviation sqrt(2), and the
  // section times 3 and 5 ms average 4 with the same deviation. The ignored samples of 99 would
  // show up in these averages.
  EXPECT_EQ(Summary(),
            "Frames 10 to 12 (125 fps): avg 5, std 1.41421\n"
            "  Image Processing: avg 4, std 1.41421\n"
            "    Preprocess Images: avg 1.5, std 0\n"
            "    Edges: avg 0.25, std 0\n"
            "  Tracking: avg 0.5, std 0\n");
  // A second summary without frames in between repeats the range, with
  // cleared statistics.
  EXPECT_EQ(Summary(),
            "Frames 10 to 12 (125 fps): avg 0, std 0\n"
            "  Image Processing: avg 0, std 0\n"
            "    Preprocess Images: avg 0, std 0\n"
            "    Edges: avg 0, std 0\n"
            "  Tracking: avg 0, std 0\n");
}

TEST_F(ProfilingFixture, CsvSummaryWritesItsColumnLineOnce) {
  UseProfiling(3, "filecsv");
  DefineProfileSection(0, "Image Processing");
  AddProfileSubsection(0, "Preprocess Images");
  DefineProfileSection(1, "Tracking");
  AddProfileSample(1, Boundary(1.0, kProfileFrameStart));
  AddProfileSample(1, Boundary(1.008, kProfileFrameEnd));
  AddProfileSample(1, Timing(0, -1, 4));
  AddProfileSample(1, Timing(0, 0, 2));
  AddProfileSample(1, Timing(1, -1, 1));
  // A section's column is followed by those of its subsections before the next section begins, and
  // each row ends in a comma. Total is the frame latency, 8 ms here.
  EXPECT_EQ(Summary(),
            ",Total,Image Processing,Preprocess Images,Tracking,\n"
            "avg,8,4,2,1,\n"
            "std,0,0,0,0,\n");
  EXPECT_EQ(Summary(), "avg,0,0,0,0,\nstd,0,0,0,0,\n");
}

// Unlike the level 3 form, this one does not clear the latency after a summary. The second summary
// therefore covers 10 and 20 ms: mean 15, deviation sqrt(50) = 7.07107. The defined section gets
// no column at level 1.
TEST_F(ProfilingFixture, LevelOneCsvKeepsAccumulatingTheLatency) {
  UseProfiling(1, "filecsv");
  DefineProfileSection(0, "Image Processing");
  AddProfileSample(1, Boundary(1.0, kProfileFrameStart));
  AddProfileSample(1, Boundary(1.010, kProfileFrameEnd));
  EXPECT_EQ(Summary(), ",Total,\navg,10,\nstd,0,\n");
  AddProfileSample(2, Boundary(1.020, kProfileFrameStart));
  AddProfileSample(2, Boundary(1.040, kProfileFrameEnd));
  EXPECT_EQ(Summary(), "avg,15,\nstd,7.07107,\n");
}

TEST_F(ProfilingFixture, RateStatisticsFromTheWindows) {
  UseProfiling(1, "none");
  EXPECT_EQ(RateStatistics().rate, 0);
  // Latencies 10 and 20 ms; frame ends 0.01, 0.02 and 0.02 s apart.
  AddProfileSample(1, Boundary(0.00, kProfileFrameStart));
  AddProfileSample(1, Boundary(0.01, kProfileFrameEnd));
  // A single frame is too little for statistics: even the mean stays 0 until there is a second
  // latency.
  RateStats one = RateStatistics();
  EXPECT_EQ(one.mean, 0);
  EXPECT_EQ(one.deviation, 0);
  EXPECT_EQ(one.rate, 0);
  AddProfileSample(2, Boundary(0.01, kProfileFrameStart));
  AddProfileSample(2, Boundary(0.03, kProfileFrameEnd));
  // Frame 3 has an end but no start, so it adds a frame interval and no latency. The rate becomes
  // 3 / (0.01 + 0.02 + 0.02) = 60, while the mean stays (10 + 20) / 2 = 15.
  AddProfileSample(3, Boundary(0.05, kProfileFrameEnd));
  const RateStats r = RateStatistics();
  EXPECT_NEAR(r.mean, 15, 1e-9);
  EXPECT_NEAR(r.deviation, 7.0711, 1e-4);
  EXPECT_NEAR(r.rate, 60, 1e-9);

  // Equal latencies and frame ends at one instant: no NaN, no infinity.
  ResetProfiling();
  for (int frame = 0; frame < 50; ++frame) {
    AddProfileSample(frame, Boundary(0.0, kProfileFrameStart));
    AddProfileSample(frame, Boundary(0.0, kProfileFrameEnd));
  }
  const RateStats still = RateStatistics();
  EXPECT_EQ(still.mean, 0);
  EXPECT_EQ(still.deviation, 0);
  EXPECT_EQ(still.rate, 0);
  ResetProfiling();
  // Nearly equal latencies taken from large time values are the hard case for a variance built
  // from sums: rounding can push it slightly below zero, and its square root would then be NaN.
  // The 240 frames are as many as a window holds.
  for (int frame = 0; frame < 240; ++frame) {
    AddProfileSample(frame, Boundary(1000.0 + frame * 1e-4, kProfileFrameStart));
    AddProfileSample(frame, Boundary(1000.0 + frame * 1e-4 + 0.0333333, kProfileFrameEnd));
  }
  const RateStats steady = RateStatistics();
  EXPECT_TRUE(std::isfinite(steady.deviation));
  EXPECT_GE(steady.deviation, 0);
  EXPECT_NEAR(steady.mean, 33.3333, 1e-3);
}

// Samples taken by a thread's client reach the summary the log thread
// writes; the lap counter numbers the subsections.
TEST_F(ProfilingFixture, SendersFeedTheSummaryOfTheLogThread) {
  UseProfiling(3, "custom");
  // Turns the ordinary log output off, so that the custom stream receives summary lines only.
  Set("debug_output_mode", Value("none"));
  std::ostringstream custom;
  SetCustomLogStream(&custom);
  DefineProfileSection(0, "Image Processing");
  AddProfileSubsection(0, "A");
  AddProfileSubsection(0, "B");
  AddProfileSubsection(0, "C");
  StartLogging();
  LogClient client;
  ASSERT_TRUE(OpenLogClient(client));
  ProfileFrameBegin(client, 7);
  ProfileStart(client, 7, 0);
  // The laps are numbered 0 to 3 and the first three land in A, B and C. The fourth sample finds
  // no subsection and is ignored, yet the counter still advances.
  for (int i = 0; i < 4; ++i) ProfileLap(client);  // the fourth has no subsection
  EXPECT_EQ(client.lapCounter, 4);
  ProfileSectionEnd(client, 7, 0);
  ProfileFrameEnd(client, 7);
  // Stopping writes the last summary and ends the thread's use of the stream. It has to come
  // before the text is read, and before the stream goes out of scope, because TearDown detaches it
  // only after the locals of the test are gone.
  StopLogging();
  const std::vector<std::string> lines = SplitLines(custom.str());
  ASSERT_EQ(lines.size(), 5u) << custom.str();
  EXPECT_EQ(lines[0].rfind("Frames 7 to 7 (0 fps): avg ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("  Image Processing: avg ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("    A: avg ", 0), 0u);
  EXPECT_EQ(lines[4].rfind("    C: avg ", 0), 0u);
}

// Samples folded by the measuring thread wake the log thread, which then
// writes its summary once a second while it runs, not only when stopped.
TEST_F(ProfilingFixture, SummaryIsWrittenWhileTheLogThreadRuns) {
  UseProfiling(1, "file");
  Set("debug_output_mode", Value("none"));
  StartLogging();
  LogClient client;
  ASSERT_TRUE(OpenLogClient(client));
  ProfileFrameBegin(client, 4);
  ProfileFrameEnd(client, 4);
  const auto files = Files("profile_");
  ASSERT_EQ(files.size(), 1u);
  bool written = false;
  // Polls for up to about three seconds and leaves early on success, which gives the once-a-second
  // summary room on a busy machine. Logging is not stopped first, since stopping would write a
  // summary as well.
  for (int i = 0; i < 300 && !written; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    written = fixtures::ReadFile(files[0]).find("Frames 4 to 4 ") != std::string::npos;
  }
  EXPECT_TRUE(written) << fixtures::ReadFile(files[0]);
  CloseLogClient(client);
}

// A stream whose writes wait until it is opened: stands for a slow output.
class HeldStream : public std::streambuf {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    // Both waits share one condition variable with different predicates, so all waiters are woken
    // and each checks its own flag.
    changed_.notify_all();
  }
  bool WaitUntilWritten(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return written_; });
  }

 protected:
  // The buffer has no put area, so characters written to the stream arrive here. The flag is set
  // before the wait so that the test learns the writer is inside, and the wait releases this
  // object's mutex so that Open can get in.
  int overflow(int c) override {
    std::unique_lock<std::mutex> lock(mutex_);
    written_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return c;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool written_ = false, open_ = false;
};

// The log thread writes its output under the logging mutex; a measuring
// thread never waits for that: its samples still count once the output is
// done.
TEST_F(ProfilingFixture, SamplesNeverWaitForTheLogThreadsOutput) {
  UseProfiling(1, "none");
  Set("debug_output_mode", Value("custom"));
  ReadLogSettings();
  HeldStream held;
  std::ostream slow(&held);
  SetCustomLogStream(&slow);
  StartLogging();
  LogClient client;
  ASSERT_TRUE(OpenLogClient(client));
  LogWarning(1, EC_NO_ERROR, client, "a line for the slow output");
  // Within a second and a bit the log thread writes the line and stays in
  // the write, holding the mutex.
  ASSERT_TRUE(held.WaitUntilWritten(std::chrono::seconds(3)));
  // The samples are taken on a thread of their own, so that a blocked call shows up as a timeout
  // instead of hanging the test.
  auto samples = std::async(std::launch::async, [&client] {
    ProfileFrameBegin(client, 4);
    ProfileFrameEnd(client, 4);
  });
  const bool returned = samples.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  // The stream is opened before the wait for the samples, because a measuring thread stuck on the
  // mutex could not finish otherwise. The result was recorded beforehand and is checked only after
  // everything has been released.
  held.Open();
  samples.wait();
  EXPECT_TRUE(returned);
  CloseLogClient(client);
  StopLogging();
  SetCustomLogStream(nullptr);
  // Switching the mode from none to custom keeps the samples gathered so far, so the summary can
  // now show frame 4.
  UseProfiling(1, "custom");
  EXPECT_EQ(Summary().rfind("Frames 4 to 4 ", 0), 0u) << Summary();
}

// Each level sends only its own kinds of samples.
TEST_F(ProfilingFixture, LevelOneSendsOnlyFrameBoundaries) {
  UseProfiling(1, "custom");
  Set("debug_output_mode", Value("none"));
  std::ostringstream custom;
  SetCustomLogStream(&custom);
  DefineProfileSection(0, "Image Processing");
  StartLogging();
  LogClient client;
  ASSERT_TRUE(OpenLogClient(client));
  // The full sequence of calls is made, but at level 1 only the two frame calls may send anything.
  ProfileFrameBegin(client, 3);
  ProfileStart(client, 3, 0);
  ProfileLap(client);
  ProfileSectionEnd(client, 3, 0);
  ProfileFrameEnd(client, 3);
  StopLogging();
  const std::vector<std::string> lines = SplitLines(custom.str());
  ASSERT_EQ(lines.size(), 1u) << custom.str();
  EXPECT_EQ(lines[0].rfind("Frames 3 to 3 (0 fps): avg ", 0), 0u);
  // The section saw nothing: a summary at level 2 shows it empty.
  UseProfiling(2, "custom");
  std::ostringstream out;
  WriteProfileSummary(out);
  EXPECT_NE(out.str().find("  Image Processing: avg 0, std 0\n"), std::string::npos) << out.str();
}

TEST_F(ProfilingFixture, ProfileFilesStartAsTheirFormSays) {
  struct Case {
    const char* mode;
    const char* suffix;
    bool startLine;
  };
  const Case cases[] = {{"file", ".log", true}, {"filecsv", ".csv", false}};
  for (const auto& c : cases) {
    UseProfiling(1, c.mode);
    StartLogging();
    LogClient client;
    ASSERT_TRUE(OpenLogClient(client));
    ProfileFrameBegin(client, 1);
    ProfileFrameEnd(client, 1);
    StopLogging();
    const auto files = Files("profile_");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].extension(), c.suffix);
    // Taking the lines also removes the file, so the next case again finds exactly one.
    const std::vector<std::string> lines = TakeFileLines("profile_");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Profiling log started ", 0) == 0, c.startLine) << lines[0];
    // The text form has its start line first, so the summary begins at index 1; the CSV form
    // begins directly with the column line at index 0.
    EXPECT_EQ(lines[c.startLine ? 1 : 0].rfind(c.startLine ? "Frames 1 to 1" : ",Total,", 0), 0u);
    ResetProfiling();
  }
}

}  // namespace
