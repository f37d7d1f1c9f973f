/*
 * Picks the simulated device when the environment variable is neither empty nor 0; otherwise the
 * configuration attribute can still turn it on.
 */
#include "capture/platform/VideoDevice.h"

#include <cstdlib>
#include <string>

#include "capture/platform/sim/SimulatedDevice.h"
#include "runtime/ConfigStore.h"

std::shared_ptr<DevicePlatform> SelectDevicePlatform() {
  const char* env = std::getenv("VORN_SIMULATED_DEVICE");
  bool simulated = env && std::string(env) != "" && std::string(env) != "0";
  if (!simulated) LoadAttribute("uvcicamera_simulated", simulated);
  if (simulated) return GetSimulatedDevice().Platform();
  return MakeLinuxDevicePlatform();
}
