// The pipeline's WebSocket side until the WebSocket server joins: no
// server, nothing to broadcast.
#include "service/Pipeline.h"

void Pipeline::RunWebSocketServer() {}

void Pipeline::StopWebSocketServer() {}

void Pipeline::BroadcastFrame() {}
