// The plug-in host in a process of its own, for tests that give it files the
// system's loader may crash on: builds the host from the plug-in list it is
// given (the simulated HID device, no foreground window, no overlay
// windows), writes one line per entry, "entry <index> object" or
// "entry <index> none", destroys the host and ends with 0. A host that
// crashes ends this program by the signal.
// Arguments: the plug-in list and the simulated device's log file.
#include <cstdio>
#include <iostream>

#include "app/plugins/LegacyListener.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: plugin_host_probe <plug-in list> <report log>\n");
    return 2;
  }
  OutputPlatform platform;
  platform.hid = CreateSimulatedHidBackend(argv[2]);
  {
    LegacyListener host(argv[1], std::move(platform));
    for (const auto& [index, entry] : host.entries())
      std::cout << "entry " << index << (entry.object ? " object" : " none") << std::endl;
  }
  return 0;
}
