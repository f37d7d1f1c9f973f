// Whether a frame the service sent shows what a generated recording's ground
// truth holds for one of its frames.
#pragma once

#include "messages/Vorn.pb.h"
#include "tools/scenegen/GroundTruth.h"

namespace servicetest {

// Every visible hand with its palm point within 70 mm of the palm's centre
// (the tracker's palm point lies toward the fingers from it) and a finger
// within 10 mm of each fingertip, every visible tool with a tool within
// 10 mm of its tip, and no other hand.
inline bool ShowsTruth(const Vorn::Message::Frame& f, const scenegen::FrameTruth& t) {
  auto tipFound = [&](const Vec3& tip, bool tool) {
    for (const Vorn::Message::Pointable& p : f.pointables()) {
      const Vec3 at(p.tip().position().x(), p.tip().position().y(), p.tip().position().z());
      if ((p.type() == Vorn::Message::Pointable::POINTABLE_TOOL) == tool && (at - tip).norm() < 10.0) return true;
    }
    return false;
  };
  bool all = true;
  int hands = 0;
  for (const auto& h : t.hands) {
    if (!h.visible) continue;
    ++hands;
    for (const auto& p : h.fingers) all = tipFound(p.tip, false) && all;
    bool palm = false;
    for (const Vorn::Message::Hand& m : f.hands()) {
      const Vec3 at(m.palm().position().x(), m.palm().position().y(), m.palm().position().z());
      palm = palm || (at - h.palmPosition).norm() < 70.0;
    }
    all = all && palm;
  }
  for (const auto& tool : t.tools) {
    if (tool.visible) all = tipFound(tool.pointable.tip, true) && all;
  }
  return all && f.hands_size() == hands;
}

// Whether the truth frame shows anything to look for.
inline bool HoldsAnObject(const scenegen::FrameTruth& t) {
  for (const auto& h : t.hands)
    if (h.visible) return true;
  for (const auto& tool : t.tools)
    if (tool.visible) return true;
  return false;
}

}  // namespace servicetest
