// The TCP ports of the tracking service's links, and the environment
// variable that moves them: a service and its clients on this machine read
// the same VORN_SERVICE_PORTS, so that both sides agree on the ports (a
// second service beside a running one, tests on free ports).
#pragma once

#include <cstdint>

// The ports of "CommandLink", "EventLink" and "ControllerLink".
struct ServicePorts {
  int32_t command = 6438;
  int32_t event = 6439;
  int32_t controller = 6440;
};

// The environment variable; "<command>,<event>" or
// "<command>,<event>,<controller>", each a number from 1 to 65535.
inline constexpr const char* kServicePortsVariable = "VORN_SERVICE_PORTS";

// The standard ports with those the variable names in their place; a value
// of another form names none (every port standard). `given` (optional) says
// whether the variable named ports.
ServicePorts ServicePortsFromEnvironment(bool* given = nullptr);
