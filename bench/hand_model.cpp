// How closely the viewer's hand model follows a generated hand, per
// condition: heavy segments (a plane-fit weight above 400000) or light ones
// (at most 280000: the frame counts as settled), the model table's own
// finger bend (flat) or the fingers curled 0.2 or 0.4 rad more at each
// joint, a still, moving or turning hand (tests/viewer/HandModelRuns.h).
// Each run fits a newly loaded model to 4,400 frames and measures it in
// every frame against the hand's own geometry (the table's forward
// kinematics for the frame's pose), counting from the 150th frame:
//   knuckle_600_mm, knuckle_2000_mm, knuckle_mm  the worst distance of the
//       middle knuckle (joint 9) up to the 600th, 2,000th and last frame;
//   normal_600_deg, normal_deg  the worst angle of the palm's normal (the
//       root's third axis) up to the 600th and the last frame;
//   normal_within_1deg_from  the frame from which the normal stays within
//       1 degree (4400: it does not);
//   first_axis_deg, tips_mm  the worst angle of the root's first axis and the
//       worst mean fingertip distance.
// The time is the whole run's: 4,400 fitted frames and their generation.
//
// Glitch runs: a still hand with fingers curled 0.2 rad, its palm facing the
// device, 300 clean frames, 30 frames with 20 or 40 mm of Gaussian noise on
// each coordinate of the fingertips and segment centres, then 500 clean
// frames; 48 trials, the noise seeded 1 to 48. The tracked palm normal is
// the tracker's: turned toward the device, during the glitch from the
// jittered segments.
//   turned_over  trials whose palm normal ends more than 90 degrees off;
//   end_normal_deg  the worst angle of the palm's normal at the last frame.
//
// Edge-on runs: the hand rolled edge-on, where the tracked normal lies level
// and flips from one side of the palm to the other, for 1,000 frames, held
// with 1 mm of noise on every coordinate ("held") or swaying 20 degrees each
// way about edge-on ("swaying"; tests/viewer/HandModelRuns.h, EdgeOn):
//   catch_ups  the outright fits after the initialising one;
//   normal_sway_deg  from the 150th frame, the root mean square angle of the
//       palm's normal, as the hand's axes see it, from its mean direction;
//   normal_deg  the mean angle of the palm's normal from the hand's, from
//       the 150th frame (about 180: the model lies palm-over on the hand).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "tests/viewer/HandModelRuns.h"

namespace {

using handruns::Motion;

constexpr int kSettle = 150;
constexpr int kFrames = 4400;

void FollowTheHand(benchmark::State& state, handruns::Run run) {
  std::vector<handruns::PalmErrors> errors;
  for (auto _ : state) {
    std::ostringstream log;
    errors = handruns::FollowHand(run, log);
  }
  const handruns::PalmErrors all = handruns::Worst(errors, kSettle, kFrames);
  state.counters["knuckle_600_mm"] = handruns::Worst(errors, kSettle, 600).middleKnuckle;
  state.counters["knuckle_2000_mm"] = handruns::Worst(errors, kSettle, 2000).middleKnuckle;
  state.counters["knuckle_mm"] = all.middleKnuckle;
  state.counters["normal_600_deg"] = handruns::Worst(errors, kSettle, 600).normal;
  state.counters["normal_deg"] = all.normal;
  int within = kSettle;
  for (int frame = kSettle; frame < kFrames; ++frame)
    if (errors[static_cast<std::size_t>(frame)].normal >= 1.0) within = frame + 1;
  state.counters["normal_within_1deg_from"] = within;
  state.counters["first_axis_deg"] = all.firstAxis;
  state.counters["tips_mm"] = all.tips;
  if (!all.rightHanded) state.SkipWithError("the root's axes turned left-handed");
}

constexpr unsigned kGlitchTrials = 48;

void HoldThroughGlitches(benchmark::State& state, fixtures::SegmentShape shape, double sigma) {
  int turnedOver = 0;
  double worstEnd = 0.0;
  for (auto _ : state) {
    turnedOver = 0;
    worstEnd = 0.0;
    for (unsigned seed = 1; seed <= kGlitchTrials; ++seed) {
      handruns::Glitch glitch;
      glitch.shape = shape;
      glitch.sigma = sigma;
      glitch.seed = seed;
      std::ostringstream log;
      const double end = handruns::FollowThroughGlitch(glitch, log).back().normal;
      if (end > 90.0) ++turnedOver;
      worstEnd = std::max(worstEnd, end);
    }
  }
  state.counters["turned_over"] = turnedOver;
  state.counters["end_normal_deg"] = worstEnd;
}

void HoldEdgeOn(benchmark::State& state, handruns::EdgeOn run) {
  std::vector<handruns::PalmErrors> errors;
  std::size_t fits = 0;
  for (auto _ : state) {
    std::ostringstream log;
    errors = handruns::FollowEdgeOn(run, log);
    fits = handruns::OutrightFits(log.str());
  }
  double mean = 0.0;
  for (int frame = kSettle; frame < run.frames; ++frame)
    mean += errors[static_cast<std::size_t>(frame)].normal;
  state.counters["catch_ups"] = fits > 0 ? static_cast<double>(fits - 1) : 0.0;
  state.counters["normal_sway_deg"] = handruns::NormalSway(errors, kSettle, run.frames);
  state.counters["normal_deg"] = mean / std::max(1, run.frames - kSettle);
}

}  // namespace

int main(int argc, char** argv) {
  for (const bool heavy : {true, false})
    for (const double curl : {0.0, 0.2, 0.4})
      for (const Motion motion : {Motion::Still, Motion::Moving, Motion::Turning}) {
        handruns::Run run;
        run.motion = motion;
        run.shape = heavy ? fixtures::HeavySegments() : fixtures::LightSegments();
        run.curl = curl;
        run.frames = kFrames;
        const std::string name = std::string("HandModel/") + (heavy ? "heavy" : "light") + "/" +
                                 (curl == 0.0   ? "flat"
                                  : curl == 0.2 ? "curl_0.2"
                                                : "curl_0.4") +
                                 "/" + handruns::MotionName(motion);
        benchmark::RegisterBenchmark(name.c_str(), FollowTheHand, run)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
      }
  for (const double sigma : {20.0, 40.0})
    for (const bool heavy : {true, false})
      benchmark::RegisterBenchmark((std::string("HandModel/") + (heavy ? "heavy" : "light") +
                                    "/curl_0.2/glitch_" + std::to_string(static_cast<int>(sigma)) + "mm_x48")
                                       .c_str(),
                                   HoldThroughGlitches,
                                   heavy ? fixtures::HeavySegments() : fixtures::LightSegments(), sigma)
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
  for (const bool heavy : {true, false})
    for (const bool swaying : {false, true}) {
      handruns::EdgeOn run;
      run.shape = heavy ? fixtures::HeavySegments() : fixtures::LightSegments();
      run.sway = swaying ? 20.0 : 0.0;
      run.tremor = swaying ? 0.0 : 1.0;
      benchmark::RegisterBenchmark((std::string("HandModel/") + (heavy ? "heavy" : "light") +
                                    "/curl_0.2/edge_on_" + (swaying ? "swaying" : "held"))
                                       .c_str(),
                                   HoldEdgeOn, run)
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
    }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
