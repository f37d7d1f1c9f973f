/*
 * Checks that handModelInputFromFrame turns a frame's hands and basis records into the ModelHand
 * and ModelSegment lists used for fitting. The conversion accepts a type defined only here, so the
 * small structs need just the accessors it calls, and no client library or device takes part. A
 * single test fills a frame, converts it once and compares the two output lists with the numbers
 * put in.
 */
#include <gtest/gtest.h>

#include "viewer/handmodel/FrameInput.h"

namespace {

// A frame of the client library's shape, made by hand.
struct Vec {
  float x, y, z;
};
struct Finger {
  Vec tip, dir;
  int ident;
  Vec tipPosition() const { return tip; }
  Vec direction() const { return dir; }
  int id() const { return ident; }
};
template <typename T>
struct List {
  std::vector<T> items;
  int count() const { return static_cast<int>(items.size()); }
  T operator[](int i) const { return items[static_cast<std::size_t>(i)]; }
};
struct Hand {
  List<Finger> list;
  // The zero default is what the second, empty hand is expected to hand on as its palm normal.
  Vec normal{0, 0, 0};
  List<Finger> fingers() const { return list; }
  Vec palmNormal() const { return normal; }
};
struct Basis {
  double xAxis[3], yAxis[3], zAxis[3];
  float value;
  int id;
};
struct Frame {
  List<Hand> handList;
  std::vector<Basis> basisList;
  List<Hand> hands() const { return handList; }
  const std::vector<Basis>& bases() const { return basisList; }
};

TEST(FrameInputTest, HandsAndBasisRecordsBecomeTheFittingsInput) {
  Frame frame;
  frame.handList.items = {Hand{{{Finger{{1.5f, 2, 3}, {0, 0, -1}, 7}}}, {0, -1, 0}}, Hand{}};
  frame.basisList = {Basis{{1, 0, 0}, {0, 2, 0}, {10, 20, 30}, 0.5f, 3}};
  std::vector<ModelHand> hands;
  std::vector<ModelSegment> segments;
  handModelInputFromFrame(frame, hands, segments);
  ASSERT_EQ(hands.size(), 2u);
  // Sizes are asserted first because the checks below index these elements.
  ASSERT_EQ(hands[0].fingers.size(), 1u);
  EXPECT_TRUE(hands[1].fingers.empty());
  EXPECT_EQ(hands[0].palmNormal, Eigen::Vector3d(0, -1, 0));
  EXPECT_EQ(hands[1].palmNormal, Eigen::Vector3d::Zero());
  // 1.5 is exact as a float, so widening to double allows exact equality.
  EXPECT_EQ(hands[0].fingers[0].tip, Eigen::Vector3d(1.5, 2, 3));
  EXPECT_EQ(hands[0].fingers[0].direction, Eigen::Vector3d(0, 0, -1));
  EXPECT_EQ(hands[0].fingers[0].id, 7);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].a1, Eigen::Vector3d(1, 0, 0));
  EXPECT_EQ(segments[0].a2, Eigen::Vector3d(0, 2, 0));
  EXPECT_EQ(segments[0].centre, Eigen::Vector3d(10, 20, 30));
  EXPECT_EQ(segments[0].id, 3);
}

}  // namespace
