// The JSON text of one tracking frame for WebSocket clients.
//
// Every object lists its members in ascending key order (Value objects are
// ordered maps); vectors are [x,y,z] arrays, rotations arrays of three rows.
// The numbers are the tracker's doubles, written by the compact JSON writer
// (six significant digits, '/' escaped, infinite and NaN values as null).
//
//   frame:     hands, id, pointables, r, s, t, timestamp
//   hand:      direction, id, palmNormal, palmPosition, palmVelocity, r, s,
//              sphereCenter, sphereRadius, t
//   pointable: direction, handId, id, length, tipPosition, tipVelocity,
//              tool, width (tools only)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/Value.h"
#include "tracking/hands/TrackerOutputs.h"

class HandTracker;

// [x,y,z].
Value Vec3ToJson(double x, double y, double z);
Value Vec3ToJson(const Vec3& v);
// The rows of a 3 x 3 matrix stored column by column in m[0..8]:
// [[m0,m3,m6],[m1,m4,m7],[m2,m5,m8]].
Value Matrix3ToJson(const double* m);
Value Matrix3ToJson(const Mat3& m);

// One hand; `motion` is the hand's own transform.
Value HandJson(const TrackedHand& hand, const HandTransform& motion);
// One pointable; "width" only for a tool.
Value PointableJson(const TrackedPointable& pointable);

// The frame object. `handMotions` holds one transform per hand, in the
// hands' order (a hand whose transform is missing gets a fresh one).
Value FrameJson(int64_t id, int64_t timestamp, const std::vector<TrackedHand>& hands,
                const std::vector<HandTransform>& handMotions, const std::vector<TrackedPointable>& pointables,
                const HandTransform& frameMotion);

// The frame's text as sent to WebSocket clients: what the compact writer
// makes of FrameJson's value, written without building the value.
std::string FrameJsonText(int64_t id, int64_t timestamp, const std::vector<TrackedHand>& hands,
                          const std::vector<HandTransform>& handMotions,
                          const std::vector<TrackedPointable>& pointables, const HandTransform& frameMotion);
// The same from the tracker's outputs of its last frame.
std::string FrameJsonText(const HandTracker& tracker, int64_t id, int64_t timestamp);
