#pragma once

// The WebSocket session built from its parts: the dialer that opens
// connections, the clock that paces PINGs, back-off and retries, and the task
// runner that handles incoming frames (it must outlive the session).
// NewWebSocketClient(config) is this with the Beast dialer, the system clock
// and the process-wide runner.

#include "client/websocket_client.h"
#include "client/websocket_connection.h"
#include "common/clock.h"

namespace ostra::client {

WebSocketClientPtr NewWebSocketSession(config::ConfigPtr config, WebSocketOptions options, WsDialerPtr dialer,
                                       ClockPtr clock, TaskRunner& tasks);

}  // namespace ostra::client
