// The scene that the tray program's test host streams from its simulated
// device: the generated "hand" scene, touring; or, when the environment
// variable kStillHandVariable is set, its hand held in the first pose for
// every frame, so that a test knows where the fingertips are at any moment.
#pragma once

#include <cstdlib>

#include "tools/scenegen/Scene.h"

namespace apptest {

inline constexpr const char* kStillHandVariable = "VORNAPP_HOST_STILL_HAND";

inline bool MakeHostScene(bool still, scenegen::Scene& scene) {
  if (!scenegen::MakeScene("hand", scenegen::SceneOptions(), scene)) return false;
  if (still)
    for (scenegen::SceneObject& object : scene.objects) object.keys.resize(1);
  return true;
}

}  // namespace apptest
