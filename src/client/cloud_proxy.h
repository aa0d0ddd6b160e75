#pragma once

// The proxy setting of the configuration, as the agent's connections take it
// (enrollment, the WebSocket session, the latency probe, --doctor).

#include "config/config.h"
#include "http/proxy.h"

namespace ostra::client {

// The setting in effect (file, managed preference, environment), with the
// NO_PROXY list; notes about it go to the service log as warnings.
http::ProxySetting ProxySettingOf(const config::Config& config);

}  // namespace ostra::client
