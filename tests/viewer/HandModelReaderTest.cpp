/*
 * Feeds small CSV tables to the hand-model reader and checks the joints, names, parent links and
 * poses that result. Most tests pass text through a string stream into a fresh model, then look at
 * the parsed rows, the model's lookup maps or the joints' world frames. The smaller parsing
 * functions for cells, records, numbers and limit modes are also called directly. The last two
 * tests load the model file from the fixtures and compare its shape and pose with the table's own
 * forward kinematics.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>

#include "tests/fixtures/GeneratedHand.h"
#include "viewer/handmodel/HandModel.h"

namespace {

constexpr double kPi = std::numbers::pi;

struct Loaded {
  bool ok = false;
  std::vector<HandModelRow> rows;
};

// The model comes in by reference and is not cleared, so a second call on the same model meets the
// joints of the first. The prefix and an underscore go before each name: row P becomes Right_P.
Loaded Load(HandModel& model, const std::string& text, const std::string& prefix = "Right") {
  std::istringstream in(text);
  Loaded result;
  result.ok = readHandModelCsv(model, prefix, in, &result.rows);
  return result;
}

// The joint must exist: Get_Joint gives null past the last index, and this dereferences the result
// unchecked. Callers assert the model's size first where the count could differ.
Eigen::Vector3d PositionOf(HandModel& model, int joint) {
  return model.Get_Joint(joint)->frames(0)[POSE_POSITION].vector;
}

TEST(HandModelReaderTest, TwoJointsTakeTheirParentAndOnlyThePresentCoordinates) {
  HandModel model;
  const Loaded loaded = Load(model, "Name,Base_Name,Bend\nP,,\nT,P,0.5\n");
  ASSERT_TRUE(loaded.ok);
  ASSERT_EQ(model.size(), 2);
  EXPECT_EQ(model.names, (std::vector<std::string>{"Right_P", "Right_T"}));
  EXPECT_EQ(model.Get_Joint(0)->name(), "Right_P");
  EXPECT_FALSE(model.Get_Joint(0)->hasParent());
  // The Base_Name cell holds the bare name P, yet it finds the joint stored as Right_P, so the
  // prefix applies to parent lookups too.
  EXPECT_EQ(model.Get_Joint(1)->parentJoint(), model.Get_Joint(0));
  EXPECT_EQ(model.indexOfName.at("Right_T"), 1);
  EXPECT_EQ(model.indexOfJoint.at(model.Get_Joint(1)), 1);
  EXPECT_EQ(model.Get_Joint(2), nullptr);
  const JointCoords c = model.Get_Joint(1)->coords(0);
  EXPECT_NEAR(c[Bend].value, 0.5, 1e-9);
  // A new child starts at zero coordinates; absent columns leave them there.
  EXPECT_NEAR(c[Twist].value, 0.0, 1e-12);
  EXPECT_NEAR(c[Flex].value, 0.0, 1e-12);
  EXPECT_NEAR(c[Dist].value, 0.0, 1e-12);
}

TEST(HandModelReaderTest, RefusedInputsGiveFalseAndNoJoints) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"swapped header", "Base_Name,Name\nA,\n"},
      {"header of Name only", "Name\nA\n"},
      {"empty file", ""},
      {"header cells not matching", "name,base_name\nA,\n"},
  };
  // Each case gets its own model, so a size of 0 shows that the refused header added nothing, with
  // no joints left over from an earlier case.
  for (const auto& c : cases) {
    HandModel model;
    EXPECT_FALSE(Load(model, c.text).ok) << c.name;
    EXPECT_EQ(model.size(), 0) << c.name;
  }
  HandModel model;
  EXPECT_FALSE(readHandModelCsv(model, "Right", "/nonexistent/FanHandModel.csv"));
}

TEST(HandModelReaderTest, LoadingTwiceUnderOnePrefixIsRefused) {
  HandModel model;
  ASSERT_TRUE(Load(model, "Name,Base_Name\nA,\n").ok);
  // The row is B, not A, so a clash of joint names cannot be the reason for the refusal: the
  // prefix alone is taken.
  EXPECT_FALSE(Load(model, "Name,Base_Name\nB,\n").ok);
  EXPECT_EQ(model.size(), 1);
  // Another prefix is free; after clearing, the first one is free again.
  EXPECT_TRUE(Load(model, "Name,Base_Name\nB,\n", "Left").ok);
  EXPECT_EQ(model.size(), 2);
  model.clear();
  EXPECT_EQ(model.size(), 0);
  // The name list and both maps have to empty together with the joints. The keys of indexOfJoint
  // are joint pointers, and an entry that outlived its joint would dangle.
  EXPECT_TRUE(model.names.empty() && model.indexOfName.empty() && model.indexOfJoint.empty());
  EXPECT_TRUE(Load(model, "Name,Base_Name\nA,\n").ok);
}

TEST(HandModelReaderTest, WindowsLineEndsAndBlanksAroundHeaderCellsMatch) {
  HandModel model;
  const Loaded loaded = Load(model, " Name ,\tBase_Name\t, Dist \r\nA,,\r\nB,A,5\r\n");
  ASSERT_TRUE(loaded.ok);
  ASSERT_EQ(model.size(), 2);
  EXPECT_EQ(model.names[1], "Right_B");
  EXPECT_EQ(model.Get_Joint(1)->parentJoint(), model.Get_Joint(0));
  // Dist is the last column, so its header cell and its value both carry the carriage return. A
  // distance of 5 shows that neither the column match nor the number was lost to it.
  EXPECT_NEAR((PositionOf(model, 1) - PositionOf(model, 0)).norm(), 5.0, 1e-9);
}

TEST(HandModelReaderTest, AParentFurtherDownMakesASecondRootWithItsOwnPose) {
  HandModel model;
  const Loaded loaded = Load(model, "Name,Base_Name,X_Position,Y_Position,Z_Position\nA,B,7,1,2\nB,,3,0,0\n");
  ASSERT_TRUE(loaded.ok);
  ASSERT_EQ(model.size(), 2);
  // Rows are linked in file order: when A is read, B is not yet loaded, so A becomes a root and is
  // not attached later. Its position cells then count as its own pose.
  EXPECT_FALSE(model.Get_Joint(0)->hasParent());
  EXPECT_FALSE(model.Get_Joint(1)->hasParent());
  EXPECT_TRUE(PositionOf(model, 0).isApprox(Eigen::Vector3d(7, 1, 2), 1e-9));
  EXPECT_TRUE(PositionOf(model, 1).isApprox(Eigen::Vector3d(3, 0, 0), 1e-9));
}

TEST(HandModelReaderTest, ARootTakesTheRowsRotation) {
  // XY turns the basis's third vector toward its second by the angle.
  HandModel model;
  ASSERT_TRUE(Load(model, "Name,Base_Name,XY_Rotation\nA,,0.3\n").ok);
  const JointPose before = startBasisPose();
  const JointPose after = model.Get_Joint(0)->frames(0);
  // For 0.3 radians this is about 0.955 of the third axis plus 0.296 of the second. The first axis
  // is the one turned about, so it must come out unchanged.
  const Eigen::Vector3d expected =
      std::cos(0.3) * before[POSE_THIRD_AXIS].vector + std::sin(0.3) * before[POSE_SECOND_AXIS].vector;
  EXPECT_TRUE(after[POSE_THIRD_AXIS].vector.isApprox(expected, 1e-6))
      << after[POSE_THIRD_AXIS].vector.transpose();
  EXPECT_TRUE(after[POSE_FIRST_AXIS].vector.isApprox(before[POSE_FIRST_AXIS].vector, 1e-6));
}

TEST(HandModelReaderTest, CellsTable) {
  // Two kinds of gap differ here. A cell that the row is too short to have, or whose number is not
  // finite, keeps the default: Dist 0, Bend_Min minus pi, periodic ends, share 1. A cell that is
  // present but empty or without a number reads as 0, and an empty Bend_Ends cell as free.
  const struct {
    const char* name;
    const char* row;  // under the header Name,Base_Name,Dist,Bend_Min,Bend_Ends,Rotate_Share
    double dist, bendMin;
    int bendMode;
    double share;
  } cases[] = {
      {"plain", "B,A,2.5,-1,LIMIT,0.5", 2.5, -1.0, LIMIT_CLAMPED, 0.5},
      {"quoted number with a comma stops at the comma", "B,A,\"1,5\",,,", 1.0, 0.0, LIMIT_FREE, 0.0},
      {"fewer cells keep the defaults", "B,A,3", 3.0, -kPi, LIMIT_PERIODIC, 1.0},
      {"extra cells are ignored", "B,A,3,-1,FIXED,0.25,99,99", 3.0, -1.0, LIMIT_FIXED, 0.25},
      {"text after a number is ignored, leading blanks skipped", "B,A,  4mm,-0.5x,LOOP,+0.75", 4.0, -0.5,
       LIMIT_PERIODIC, 0.75},
      {"a cell without a number gives 0", "B,A,abc,x,,y", 0.0, 0.0, LIMIT_FREE, 0.0},
      {"nan and inf count as missing", "B,A,nan,-inf,LOOP,inf", 0.0, -kPi, LIMIT_PERIODIC, 1.0},
      {"numbers beyond a double count as missing", "B,A,1e999,-1e999,LOOP,1", 0.0, -kPi, LIMIT_PERIODIC, 1.0},
      {"exponents", "B,A,2e1,-1.5E-1,LOOP,1", 20.0, -0.15, LIMIT_PERIODIC, 1.0},
  };
  for (const auto& c : cases) {
    HandModel model;
    const Loaded loaded =
        Load(model, std::string("Name,Base_Name,Dist,Bend_Min,Bend_Ends,Rotate_Share\nA,\n") + c.row + "\n");
    ASSERT_TRUE(loaded.ok) << c.name;
    ASSERT_EQ(loaded.rows.size(), 2u) << c.name;
    const HandModelRow& row = loaded.rows[1];
    EXPECT_DOUBLE_EQ(row.coords[Dist].value, c.dist) << c.name;
    EXPECT_DOUBLE_EQ(row.limits[Bend].min, c.bendMin) << c.name;
    EXPECT_EQ(row.limits[Bend].mode, c.bendMode) << c.name;
    EXPECT_DOUBLE_EQ(row.shares[ROTATE_SHARE], c.share) << c.name;
    // The shares in the table are all exact binary fractions, so an exact comparison holds. This
    // line and the next check that the row's values reached the joint, not just the parsed row.
    EXPECT_EQ(model.Get_Joint(1)->shares()[ROTATE_SHARE], c.share) << c.name;
    EXPECT_EQ(model.Get_Joint(1)->limits()[Bend].mode, c.bendMode) << c.name;
    EXPECT_NEAR((PositionOf(model, 1) - PositionOf(model, 0)).norm(), std::abs(c.dist), 1e-9) << c.name;
  }
}

// The words are searched for anywhere in the cell, in capitals only. When several occur, FIXED
// wins over LIMIT and LIMIT over LOOP, whatever their order; with none the coordinate is free.
TEST(HandModelReaderTest, LimitModes) {
  const struct {
    const char* cell;
    int mode;
  } cases[] = {{"LIMIT", LIMIT_CLAMPED}, {"xxFIXEDyy", LIMIT_FIXED},    {"loop", LIMIT_FREE},
               {"LOOP", LIMIT_PERIODIC}, {"LOOP LIMIT", LIMIT_CLAMPED}, {"LIMIT FIXED LOOP", LIMIT_FIXED},
               {"", LIMIT_FREE},         {"fixed", LIMIT_FREE}};
  for (const auto& c : cases) EXPECT_EQ(parseLimitMode(c.cell), c.mode) << c.cell;
}

TEST(HandModelReaderTest, RowsThatAreSkipped) {
  HandModel model;
  const Loaded loaded = Load(model,
                             "Name,Base_Name\n"
                             "A,\n"
                             "\n"        // no name
                             ",A\n"      // empty name: the parent cell does not take its place
                             "Name,A\n"  // a repeated header
                             "A,\n"      // a name already loaded
                             " \t\n"     // blanks keep their last character: a name
                             "C,A\n");
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(model.names, (std::vector<std::string>{"Right_A", "Right_\t", "Right_C"}));
  // Skipped rows use up no index: C is the eighth line of the text but joint 2, and its parent is
  // the first A, not the refused repeat.
  EXPECT_EQ(model.Get_Joint(2)->parentJoint(), model.Get_Joint(0));
}

TEST(HandModelReaderTest, QuotedCells) {
  HandModel model;
  const Loaded loaded = Load(model,
                             "Name,Base_Name\n"
                             "\"Two\nLines\",\n"
                             "\"say \"\"hi\"\"\",\"Two\nLines\"\n"
                             "pre\"mid,dle\"post,\n");
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(model.names,
            (std::vector<std::string>{"Right_Two\nLines", "Right_say \"hi\"", "Right_premid,dlepost"}));
  // The parent cell spells the name with the same quoted line break, so it matches only because
  // both cells are unquoted the same way before the lookup.
  EXPECT_EQ(model.Get_Joint(1)->parentJoint(), model.Get_Joint(0));
}

TEST(HandModelReaderTest, AQuoteOpenAtTheEndKeepsTheRowsBeforeIt) {
  HandModel model;
  // The open quote swallows everything to the end of the text, so D is lost along with C. Loading
  // still succeeds with the two complete rows.
  const Loaded loaded = Load(model, "Name,Base_Name\nA,\nB,A\n\"C,A\nD,A\n");
  ASSERT_TRUE(loaded.ok);
  EXPECT_EQ(model.names, (std::vector<std::string>{"Right_A", "Right_B"}));
}

TEST(HandModelReaderTest, CsvPieces) {
  std::string cell, rest = "a,,\"b,\"\"c\"\"\",";
  std::vector<std::string> cells;
  while (nextCsvCell(cell, rest)) cells.push_back(cell);
  EXPECT_EQ(cells, (std::vector<std::string>{"a", "", "b,\"c\"", ""}));
  rest = "\"open";
  EXPECT_FALSE(nextCsvCell(cell, rest));
  // The unfinished text is dropped as well, so a caller looping over cells does not meet it again.
  EXPECT_TRUE(rest.empty());

  EXPECT_EQ(trimCell(" \tx y\n "), "x y");
  // Carriage returns and backspaces go even from the middle of a cell, whereas the plain blank
  // between the letters stays.
  EXPECT_EQ(trimCell("a\r\b b\r"), "a b");
  EXPECT_EQ(trimCell("  \t"), "\t");
  EXPECT_EQ(trimCell(""), "");

  std::istringstream in("one\n\"two\nthree\"\nfour");
  std::string record;
  ASSERT_TRUE(readCsvRecord(record, in));
  EXPECT_EQ(record, "one");
  ASSERT_TRUE(readCsvRecord(record, in));
  // The record keeps its quotes and inner line break; unquoting is left to nextCsvCell. The last
  // record needs no line end.
  EXPECT_EQ(record, "\"two\nthree\"");
  ASSERT_TRUE(readCsvRecord(record, in));
  EXPECT_EQ(record, "four");
  EXPECT_FALSE(readCsvRecord(record, in));
}

TEST(HandModelReaderTest, NumbersDoNotFollowTheLocale) {
  const char* previous = std::setlocale(LC_ALL, nullptr);
  // The name is copied because a later setlocale call may overwrite the string that the query
  // returned.
  const std::string saved = previous != nullptr ? previous : "C";
  bool changed = false;
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"})
    if (std::setlocale(LC_ALL, name) != nullptr) {
      changed = true;
      break;
    }
  // Under a decimal comma, a parser that followed the locale would stop at the point and give 1
  // here, and would read 1.25 from the next line's text.
  EXPECT_DOUBLE_EQ(parseCellNumber("1.25", 0.0), 1.25);
  EXPECT_DOUBLE_EQ(parseCellNumber("1,25", 0.0), 1.0);
  // The locale belongs to the whole process, so it is restored before GTEST_SKIP, which returns
  // from the test at once.
  std::setlocale(LC_ALL, saved.c_str());
  if (!changed) GTEST_SKIP() << "no locale with a decimal comma installed; checked in the C locale only";
}

TEST(HandModelReaderTest, TheShippedModelIsARightHandOf21Joints) {
  HandModel model;
  ASSERT_TRUE(readHandModelCsv(model, "Right", fixtures::HandModelFile()));
  ASSERT_EQ(model.size(), 21);
  EXPECT_EQ(model.names[9], "Right_MiddleMCP");
  for (int j = 1; j < 21; ++j) {
    const JointModifier* parent = model.Get_Joint(j)->parentJoint();
    // Joints 1, 5, 9, 13 and 17 give remainder 0 and hang on joint 0; joint 6 gives 1 and hangs on
    // joint 5.
    const int expected = (j - 1) % 4 == 0 ? 0 : j - 1;  // knuckles on the root, then chains
    EXPECT_EQ(parent, model.Get_Joint(expected)) << j;
    for (const CoordLimit& limit : model.Get_Joint(j)->limits()) {
      if (limit.mode == LIMIT_CLAMPED) {
        EXPECT_GE(limit.max - limit.min, 0.2 - 1e-9) << j;
      }
    }
  }
  // A right hand seen palm down: fingers toward -z, the thumb on the left
  // (-x) of the middle finger, the pinky on the right.
  const auto tip = [&](int j) { return model.Get_Joint(j)->frames(0)[POSE_POSITION].vector; };
  EXPECT_LT(tip(12).z(), -150.0);
  EXPECT_LT(tip(4).x(), tip(12).x() - 30.0);
  EXPECT_GT(tip(20).x(), tip(12).x() + 30.0);
  // Fingers bend toward the palm side (down).
  EXPECT_LT(tip(12).y(), tip(9).y());
}

// The loaded model stands where the table's own forward kinematics puts it,
// also turned, moved and with its fingers bent through the joints.
TEST(HandModelReaderTest, TheShippedModelStandsWhereItsTablePutsIt) {
  fixtures::HandPose turned;
  turned.rotation = fixtures::AxisRotation(Eigen::Vector3d(1, 2, -1), 35.0);
  turned.translation = Eigen::Vector3d(20.0, -15.0, 40.0);
  turned.curl = 0.3;
  for (const fixtures::HandPose& pose : {fixtures::HandPose{}, turned}) {
    // A new model for each pose, since the turn, shift and curl would otherwise add to those of
    // the pose before.
    HandModel model;
    ASSERT_TRUE(readHandModelCsv(model, "Right", fixtures::HandModelFile()));
    JointModifier* root = model.Get_Joint(0);
    root->rotateRoot(pose.rotation);
    root->translateRoot(pose.translation);
    for (int j = 1; j < model.size(); ++j) {
      // Joints directly on the root are the knuckles, which the fixture's curl leaves alone.
      // Starting at 1 keeps the parentless root out of this dereference.
      if (!model.Get_Joint(j)->parentJoint()->hasParent()) continue;
      JointCoords steps{};
      steps[Flex].value = pose.curl;
      model.Get_Joint(j)->setCoords(steps);
    }
    // Every joint's steps are committed before any position is read, because a joint's place
    // depends on all the joints above it in its chain.
    for (auto& joint : model.joints) joint->commitSteps();
    const fixtures::PosedTable table = fixtures::PoseTable(pose);
    ASSERT_EQ(table.positions.size(), 21u);
    for (int j = 0; j < 21; ++j) {
      EXPECT_LT((PositionOf(model, j) - table.positions[j]).norm(), 1e-6) << j;
      const JointPose frames = model.Get_Joint(j)->frames(0);
      for (int k = 0; k < 3; ++k) EXPECT_LT((frames[k].vector - table.axes[j].col(k)).norm(), 1e-9) << j;
    }
  }
}

}  // namespace
