#pragma once

// The WebSocket session built from its parts: the dialer that opens
// connections and the clock that paces PINGs, back-off and retries.
// NewWebSocketClient(config) is this with the Beast dialer and the steady clock.

#include "client/session_clock.h"
#include "client/websocket_client.h"
#include "client/websocket_connection.h"

namespace ostra::client {

WebSocketClientPtr NewWebSocketSession(config::ConfigPtr config, WebSocketOptions options, WsDialerPtr dialer,
                                       SessionClockPtr clock);

}  // namespace ostra::client
