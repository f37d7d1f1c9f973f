/*
 * Checks how the fitter loads, drops, rejects and rescales its 21-joint model, and that broken
 * input never leaves a number in the model that is not finite. Most tests drive stepHandModel with
 * a generated hand while a DataFolder object points VORN_DATA_DIR at a temporary table; the
 * returned mode, the fitter's public state and counts of log messages show what happened. The
 * length tests skip the step and read the table directly. They must then call checkBoneLengths
 * before rescaleHandModel, because the sums it measures are what the visible fingers are compared
 * with.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/fixtures/GeneratedHand.h"
#include "viewer/handmodel/HandModelFitting.h"

namespace {

namespace fs = std::filesystem;
using Eigen::Vector3d;
using fixtures::GenerateHand;
using fixtures::HandPose;

// The same point goes to GenerateHand and to stepHandModel, so the generated hand and the fitter
// agree on the centre.
const Vector3d kViewCentre(10.0, 200.0, -20.0);

// Counts the places where the text occurs. The search resumes one character after each match, so
// overlapping matches count too: "aa" occurs twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A private folder, and the data folder pointed at it while the object lives.
class DataFolder {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. hadOld_ keeps an unset variable apart from one set to an empty string, so that the
  // destructor can restore either state.
  DataFolder() {
    std::string pattern = (fs::temp_directory_path() / "vorn-handmodel-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    folder_ = mkdtemp(pattern.data());
    const char* old = std::getenv("VORN_DATA_DIR");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("VORN_DATA_DIR", folder_.c_str(), 1);
  }
  ~DataFolder() {
    if (hadOld_) {
      setenv("VORN_DATA_DIR", old_.c_str(), 1);
    } else {
      unsetenv("VORN_DATA_DIR");
    }
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing a filesystem
    // error, which would end the program if it left a destructor.
    fs::remove_all(folder_, ec);
  }
  // Writes the model table into the folder, with `edit` applied to its lines.
  void WriteModel(const std::function<void(std::vector<std::string>&)>& edit = {}) const {
    std::ifstream in(fixtures::HandModelFile());
    std::vector<std::string> lines;
    // getline drops the line ends, so an edit sees bare rows, with the header at index 0; the
    // write loop puts the ends back.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (edit) edit(lines);
    std::ofstream out(fs::path(folder_) / HandModelFitter::kModelFileName);
    for (const std::string& line : lines) out << line << "\n";
  }

 private:
  std::string folder_, old_;
  bool hadOld_ = false;
};

// Each test gets a fresh fixture, so the message counts start from an empty log and the model
// starts without joints. The fitter is built before a test creates its DataFolder, so the folder
// has to be in place by the first step, not by construction.
class HandModelFittingTest : public ::testing::Test {
 protected:
  HandModelFittingTest() : fitter(log) {}
  int Step(const fixtures::GeneratedHand& frame) {
    return fitter.stepHandModel(frame.hands, frame.segments, kViewCentre);
  }
  int StepEmpty() { return fitter.stepHandModel({}, {}, kViewCentre); }

  // Declared before the fitter, which is constructed with this stream: members are built in
  // declaration order and destroyed in reverse, so the stream outlives its user.
  std::ostringstream log;
  HandModelFitter fitter;
  const fixtures::GeneratedHand hand = GenerateHand({}, fixtures::HeavySegments(), kViewCentre);
};

// The first frame with five fingers loads the table, runs the finger fit and calls the reset
// callback once. The second finds the model in place, so the load message still occurs once.
TEST_F(HandModelFittingTest, FiveFingersLoadTheModelFromTheDataFolder) {
  DataFolder data;
  data.WriteModel();
  ASSERT_FALSE(fs::exists(HandModelFitter::kModelFileName)) << "a model table in the working directory";
  int reset = 0;
  fitter.resetHandDrawingData = [&] { ++reset; };
  EXPECT_EQ(Step(hand), 1);
  EXPECT_TRUE(fitter.knucklesFound);
  EXPECT_EQ(fitter.model().size(), 21);
  EXPECT_EQ(Count(log.str(), "INFO: Using hand model: FanHandModel.csv\n"), 1);
  EXPECT_EQ(Count(log.str(), "Used finger-fit"), 1);
  EXPECT_EQ(reset, 1);
  EXPECT_EQ(Step(hand), 1);
  EXPECT_EQ(Count(log.str(), "INFO: Using hand model"), 1);
}

// Only exactly five fingers start a load. Frames alternate between six and four, starting with
// six; the step still answers 1, but no joint appears and nothing is logged, although a valid
// table is available.
TEST_F(HandModelFittingTest, FourOrSixFingersNeverLoad) {
  DataFolder data;
  data.WriteModel();
  auto four = hand, six = hand;
  four.hands[0].fingers.pop_back();
  six.hands[0].fingers.push_back(six.hands[0].fingers.back());
  for (int frame = 0; frame < 10; ++frame) {
    EXPECT_EQ(Step(frame % 2 ? four : six), 1);
    EXPECT_FALSE(fitter.knucklesFound);
    EXPECT_EQ(fitter.model().size(), 0);
  }
  EXPECT_EQ(log.str(), "");
}

// Twenty empty frames in a row keep the model, so a short loss of tracking costs no reload. The
// 21st clears knucklesFound without logging a load, and the next hand reads the table again, which
// makes the second message.
TEST_F(HandModelFittingTest, The21stFrameWithoutAHandClearsAndTheNextHandReloads) {
  DataFolder data;
  data.WriteModel();
  ASSERT_EQ(Step(hand), 1);
  for (int frame = 1; frame <= 20; ++frame) {
    EXPECT_EQ(StepEmpty(), 1);
    EXPECT_TRUE(fitter.knucklesFound) << frame;
  }
  EXPECT_EQ(StepEmpty(), 1);
  EXPECT_FALSE(fitter.knucklesFound);
  EXPECT_EQ(Count(log.str(), "INFO: Using hand model"), 1);
  EXPECT_EQ(Step(hand), 1);
  EXPECT_TRUE(fitter.knucklesFound);
  EXPECT_EQ(Count(log.str(), "INFO: Using hand model"), 2);
}

// A table without exactly 21 joints makes the step answer 0 with one error message and leaves the
// model empty. The good table is a header and 21 rows: resize(1) keeps just the header, pop_back
// leaves 20 joints and push_back makes 22.
TEST_F(HandModelFittingTest, ModelFilesThatCannotServe) {
  const struct {
    const char* name;
    std::function<void(std::vector<std::string>&)> edit;  // none: no file at all
    const char* message;
  } cases[] = {
      {"missing", nullptr, "ERROR: No joints in hand model from: FanHandModel.csv\n"},
      {"header only", [](std::vector<std::string>& l) { l.resize(1); },
       "ERROR: No joints in hand model from: FanHandModel.csv\n"},
      {"20 joints", [](std::vector<std::string>& l) { l.pop_back(); },
       "ERROR: Hand model from: FanHandModel.csv has 20 joints, 21 needed\n"},
      {"22 joints", [](std::vector<std::string>& l) { l.push_back("Extra,PinkyTip,,,,,,,0,0,0,5"); },
       "ERROR: Hand model from: FanHandModel.csv has 22 joints, 21 needed\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    HandModelFitter f(out);
    DataFolder data;
    if (c.edit) data.WriteModel(c.edit);
    EXPECT_EQ(f.stepHandModel(hand.hands, hand.segments, kViewCentre), 0) << c.name;
    EXPECT_EQ(out.str(), c.message) << c.name;
    EXPECT_FALSE(f.knucklesFound) << c.name;
    EXPECT_EQ(f.model().size(), 0) << c.name;
  }
}

// Unlike a table with the wrong number of joints, a zero-length bone is found after loading: the
// step answers 0, yet the 21 joints stay and knucklesFound is true.
TEST_F(HandModelFittingTest, AFingertipOnTheJointBeforeItFailsTheBoneCheckYetLoads) {
  DataFolder data;
  // The index fingertip's Dist 0 puts it on the joint before it.
  data.WriteModel([](std::vector<std::string>& lines) {
    // The name must stand at the start of the row, comma included, so a row that merely mentions
    // this joint in a later cell is left alone.
    for (std::string& line : lines)
      if (line.rfind("IndexTip,", 0) == 0) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        // Cells count from 0, so this is the twelfth, the Dist cell.
        cells[11] = "0";
        line.clear();
        for (std::size_t k = 0; k < cells.size(); ++k) line += (k ? "," : "") + cells[k];
      }
  });
  EXPECT_EQ(Step(hand), 0);
  EXPECT_NE(log.str().find("ERROR: Model has bone length = 0 -> resetKnuckleFinding failed.\n"),
            std::string::npos);
  EXPECT_NE(log.str().find("resetKnuckleFinding() failed -> skeletonMode = 0\n"), std::string::npos);
  EXPECT_NE(log.str().find("INFO: Using hand model: FanHandModel.csv\n"), std::string::npos);
  EXPECT_TRUE(fitter.knucklesFound);
  EXPECT_EQ(fitter.model().size(), 21);
}

TEST_F(HandModelFittingTest, CheckBoneLengthsMeasuresTheFingers) {
  ASSERT_TRUE(readHandModelCsv(fitter.model(), "Right", fixtures::HandModelFile()));
  ASSERT_TRUE(fitter.checkBoneLengths());
  // The table's bone lengths (its Dist cells), summed back from the tips:
  // three bones of index, middle and ring, two of thumb and pinky.
  const double index = 40 + 25 + 20, middle = 45 + 28 + 22, ring = 42 + 27 + 21, thumb = 30 + 25,
               pinky = 20 + 18;
  // The sum is 85 + 95 + 90 + 55 + 38 = 363.
  EXPECT_NEAR(fitter.sumModelDist, index + middle + ring + thumb + pinky, 1e-6);
  // The lengths of a finger accumulate from the tip: for the middle finger, 22 for the last bone,
  // then 22 + 28 = 50.
  EXPECT_NEAR(fitter.modelFingerLengths[2][0], 22.0, 1e-6);
  EXPECT_NEAR(fitter.modelFingerLengths[2][1], 50.0, 1e-6);
}

// Five finger chains of five collinear segments whose first-to-last spans sum
// to `ratio` times the model's summed finger length.
std::vector<ModelSegment> Chains(double ratio, double modelSum) {
  std::vector<ModelSegment> segments;
  const double span = ratio * modelSum / 5.0;
  for (int f = 0; f < 5; ++f)
    for (int k = 0; k < 5; ++k) {
      ModelSegment s;
      // Five centres make four gaps, so k / 4 runs from 0 to 1 and the chain covers the whole
      // span. With a ratio of 0.8 and a model sum of 363, each span is 58.08 and the gaps are
      // 14.52.
      s.centre = Vector3d(30.0 * f, 0.0, -span * k / 4.0);
      s.a1 = Vector3d(0, 0, 3);
      s.a2 = Vector3d(1, 0, 0);
      s.id = f + 1;
      segments.push_back(s);
    }
  return segments;
}

// The model is scaled so that the visible length becomes 0.8 of its own: a ratio of 0.8 changes
// nothing, and 0.95 gives 0.95 / 0.8 = 1.1875. A ratio of 0.5 would give 0.625, but the factor
// stops at 0.8, and such a clamped rescale is not counted in rescaleCount.
TEST_F(HandModelFittingTest, RescaleByTheVisibleFingerLengths) {
  const struct {
    double ratio, factor;
    unsigned count;
  } cases[] = {{0.8, 1.0, 0}, {0.5, 0.8, 0}, {0.95, 1.1875, 1}};
  for (const auto& c : cases) {
    std::ostringstream out;
    HandModelFitter f(out);
    ASSERT_TRUE(readHandModelCsv(f.model(), "Right", fixtures::HandModelFile()));
    ASSERT_TRUE(f.checkBoneLengths());
    const double modelSum = f.sumModelDist;
    const double bone = (f.model().Get_Joint(12)->frames(0)[POSE_POSITION].vector -
                         f.model().Get_Joint(11)->frames(0)[POSE_POSITION].vector)
                            .norm();
    const auto segments = Chains(c.ratio, modelSum);
    // The rule needs eleven five-finger frames before it fires; the ten further frames below show
    // that ten are not enough.
    for (int frame = 0; frame < 11; ++frame) f.rescaleHandModel(segments);
    const double after = (f.model().Get_Joint(12)->frames(0)[POSE_POSITION].vector -
                          f.model().Get_Joint(11)->frames(0)[POSE_POSITION].vector)
                             .norm();
    EXPECT_NEAR(after / bone, c.factor, 1e-6) << c.ratio;
    EXPECT_EQ(f.rescaleCount, c.count) << c.ratio;
    // The comparison converts to 1 or 0, so the case with factor 1 must log no rescale at all.
    EXPECT_EQ(Count(out.str(), "Rescaled 0 hand by Ratio = maxSumVisDist / sumModelDist = "), c.factor != 1.0)
        << c.ratio;
    if (c.ratio == 0.5) {
      // A clamped factor leaves the count: the rule fires again after eleven
      // more five-finger frames.
      for (int frame = 0; frame < 10; ++frame) f.rescaleHandModel(segments);
      EXPECT_EQ(Count(out.str(), "Rescaled 0 hand"), 1);
      f.rescaleHandModel(segments);
      EXPECT_EQ(Count(out.str(), "Rescaled 0 hand"), 2);
    }
  }
}

// One finger short of five segments spoils the whole frame: neither the frame count nor the
// largest visible sum moves, though the other four chains are complete.
TEST_F(HandModelFittingTest, ShortFingerChainsAddNothing) {
  ASSERT_TRUE(readHandModelCsv(fitter.model(), "Right", fixtures::HandModelFile()));
  ASSERT_TRUE(fitter.checkBoneLengths());
  auto segments = Chains(1.0, fitter.sumModelDist);
  segments.erase(segments.begin());  // the thumb's chain has four segments
  fitter.rescaleHandModel(segments);
  EXPECT_EQ(fitter.fiveFingerFrames, 0u);
  EXPECT_EQ(fitter.maxSumVisDist, 0.0);
}

// Frames with numbers that are not finite, segments without length, hands
// coming and going: the model stays finite and the step answers 0 or 1.
TEST_F(HandModelFittingTest, HostileFrameSequences) {
  DataFolder data;
  data.WriteModel();
  // The fixed seed makes a failing frame number repeatable with the same build.
  std::mt19937 random(12345);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  // One draw picks the damage to a vector: 5 percent get a NaN in one coordinate, 3 percent an
  // infinity of either sign, 4 percent become zero and 2 percent are scaled by 1e30. The other 86
  // percent stay as generated.
  const auto spoil = [&](Vector3d& v) {
    const double r = unit(random);
    if (r < 0.05)
      v[random() % 3] = nan;
    else if (r < 0.08)
      v[random() % 3] = inf * (r < 0.065 ? 1 : -1);
    else if (r < 0.12)
      v.setZero();
    else if (r < 0.14)
      v *= 1e30;
  };
  for (int frame = 0; frame < 1500; ++frame) {
    HandPose pose;
    pose.rotation =
        fixtures::AxisRotation(Vector3d(unit(random), unit(random), unit(random)), 360 * unit(random));
    pose.translation = Vector3d(unit(random), unit(random), unit(random)) * 200.0 - Vector3d(100, 100, 100);
    pose.curl = unit(random) * 0.5;
    auto f = GenerateHand(pose, unit(random) < 0.5 ? fixtures::HeavySegments() : fixtures::LightSegments(),
                          kViewCentre);
    // One draw decides the hands: below 0.15 there are none, above 0.9 an empty hand follows the
    // real one, and between 0.8 and 0.85 an empty hand comes first. The segments are cleared by a
    // separate draw, so hands can come without segments and segments without hands.
    const double kind = unit(random);
    if (kind < 0.15) f.hands.clear();
    if (kind > 0.9) f.hands.push_back(ModelHand{});  // a second hand without fingers
    if (kind > 0.8 && kind < 0.85) f.hands.insert(f.hands.begin(), ModelHand{});
    for (ModelHand& h : f.hands)
      for (ModelFinger& finger : h.fingers) {
        spoil(finger.tip);
        spoil(finger.direction);
      }
    for (ModelSegment& s : f.segments) {
      spoil(s.a1);
      spoil(s.a2);
      spoil(s.centre);
    }
    if (unit(random) < 0.1) f.segments.clear();
    const int mode = fitter.stepHandModel(f.hands, f.segments, kViewCentre);
    ASSERT_TRUE(mode == 0 || mode == 1) << frame;
    // Until a model loads its size is 0 and this loop checks nothing, so the test ends by
    // requiring at least one load.
    for (int j = 0; j < fitter.model().size(); ++j) {
      const JointPose pose = fitter.model().Get_Joint(j)->frames(0);
      for (const JointFrame& part : pose)
        ASSERT_TRUE(part.vector.allFinite() && part.covariance.allFinite())
            << "frame " << frame << " joint " << j;
    }
  }
  EXPECT_GT(Count(log.str(), "INFO: Using hand model"), 0);
}

}  // namespace
