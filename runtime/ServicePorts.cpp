/*
 * Reads an optional override of the service ports, accepting it whole or keeping the defaults.
 */
#include "runtime/ServicePorts.h"

#include <cstdio>
#include <cstdlib>

ServicePorts ServicePortsFromEnvironment(bool* given) {
  ServicePorts ports;
  if (given != nullptr) *given = false;
  const char* text = std::getenv(kServicePortsVariable);
  if (text == nullptr) return ports;
  int values[3] = {0, 0, 0};
  int length = 0;
  // Each %n records how far parsing got: "7000,7001," reads two numbers and stops at length 9,
  // where the leftover comma causes rejection.
  const int read = std::sscanf(text, "%d,%d%n,%d%n", &values[0], &values[1], &length, &values[2], &length);
  // Two or three numbers and nothing after them.
  if (read < 2 || text[length] != '\0') return ports;
  const int count = read;
  for (int i = 0; i < count; ++i)
    if (values[i] < 1 || values[i] > 65535) return ports;
  ports.command = values[0];
  ports.event = values[1];
  if (count == 3) ports.controller = values[2];
  if (given != nullptr) *given = true;
  return ports;
}
