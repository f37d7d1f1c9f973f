// The fitting's view of a tracked frame, taken from the client library's
// frame without naming its types here (this library does not link the client
// library): any frame with hands() (each with palmNormal() and fingers(),
// each finger with tipPosition(), direction() and id()) and bases() (records
// with the arrays xAxis, yAxis, zAxis and an id) will do,
// Vorn::FrameInternal first of all.
#pragma once

#include <vector>

#include "viewer/handmodel/HandModelFitting.h"

template <typename Frame>
void handModelInputFromFrame(const Frame& frame, std::vector<ModelHand>& hands,
                             std::vector<ModelSegment>& segments) {
  hands.clear();
  segments.clear();
  const auto handList = frame.hands();
  for (int h = 0; h < handList.count(); ++h) {
    const auto fingers = handList[h].fingers();
    ModelHand hand;
    const auto normal = handList[h].palmNormal();
    hand.palmNormal = Eigen::Vector3d(normal.x, normal.y, normal.z);
    for (int f = 0; f < fingers.count(); ++f) {
      const auto finger = fingers[f];
      const auto tip = finger.tipPosition();
      const auto direction = finger.direction();  // from the finger's base toward its tip
      hand.fingers.push_back({Eigen::Vector3d(tip.x, tip.y, tip.z),
                              Eigen::Vector3d(direction.x, direction.y, direction.z), finger.id()});
    }
    hands.push_back(std::move(hand));
  }
  // A basis record's three vectors are, in this order, the segment's first
  // and second axis and its centre: xAxis is a1, yAxis is a2, zAxis the centre.
  for (const auto& basis : frame.bases()) {
    ModelSegment s;
    s.a1 = Eigen::Vector3d(basis.xAxis[0], basis.xAxis[1], basis.xAxis[2]);
    s.a2 = Eigen::Vector3d(basis.yAxis[0], basis.yAxis[1], basis.yAxis[2]);
    s.centre = Eigen::Vector3d(basis.zAxis[0], basis.zAxis[1], basis.zAxis[2]);
    s.id = basis.id;
    segments.push_back(s);
  }
}
