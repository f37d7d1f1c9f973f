#pragma once
// Set-up shared by the service benchmarks: a generated scene written as a
// recording, and the service's configuration, links and logging with a
// camera that plays that recording from memory.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/MemoryCamera.h"
#include "capture/CameraFactory.h"
#include "messages/MessageIO.h"
#include "runtime/ConfigDefaults.h"
#include "runtime/ConfigStore.h"
#include "runtime/LinkStreams.h"
#include "runtime/Logging.h"
#include "service/Controller.h"
#include "tools/scenegen/Scene.h"
#include "tools/scenegen/SceneRenderer.h"
#include "tools/scenegen/SceneWriter.h"

namespace bench {

// Writes `frames` frames of the named generated scene to `path`; false with a
// line on stderr when it cannot.
inline bool WriteSceneRecording(const char* sceneName, int frames, const std::string& path) {
  scenegen::SceneOptions options;
  options.frames = frames;
  scenegen::Scene scene;
  scenegen::MakeScene(sceneName, options, scene);
  scene.trailer = {0x0A, 0x03, 0x00, 0x00, 0x00};
  scenegen::SceneRenderer renderer(scene);
  std::string error;
  if (!renderer.Ok() || !scenegen::WriteDump(renderer, path, "", error)) {
    std::fprintf(stderr, "cannot write the recording: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Configures the service to play `recording` (no debug output, plus the
// given settings), starts its links and logging, and installs a camera that
// plays the recording from memory. Returns the camera, owned by the factory.
inline BenchCamera* PrepareServiceOnRecording(const std::string& recording,
                                              const std::vector<std::pair<std::string, Value>>& settings) {
  RegisterConfigDefaults();
  SetConfigValue("debug_output_mode", Value(std::string("none")), false);
  for (const auto& [key, value] : settings) SetConfigValue(key, value, false);
  SetConfigValue("camera_type", Value(std::string("DUMP")), false);
  SetConfigValue("camera_specification_0", Value(recording), false);
  LinkInit();
  RegisterServiceLinks(0, 0, 0);
  ReloadCameraType();
  StartLogging();
  const ImageGeometry g = GetImageGeometry();
  auto* camera = new BenchCamera(recording, g.imageWidth, g.imageHeight);
  InstallCamera(camera);
  return camera;
}

// Sends a request on a Req socket and waits up to 20 s for its reply.
inline bool Exchange(LinkStreams& streams, const Vorn::Message::Message& request,
                     Vorn::Message::Message& reply) {
  if (!WriteLinkMessage(streams, request)) return false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < end) {
    if (ReadLinkMessage(reply, streams) == LinkRead::kMessage) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

}  // namespace bench
