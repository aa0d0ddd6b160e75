#include "client/cloud_proxy.h"

#include <string>

#include "logger/logger.h"

namespace ostra::client {

http::ProxySetting ProxySettingOf(const config::Config& config) {
  const auto& cs = config.CloudService;
  http::ProxySetting s;
  if (!cs.EffectiveProxyURL.empty()) {
    s.value = cs.EffectiveProxyURL;
    s.source = cs.ProxySource.empty() ? "config" : cs.ProxySource;
  } else if (!cs.ProxyURL.empty()) {
    s.value = cs.ProxyURL;
    s.source = "config";
  }
  s.no_proxy = cs.NoProxy;
  s.warn = [](const std::string& text) { logger::Warn("{}", text); };
  return s;
}

}  // namespace ostra::client
