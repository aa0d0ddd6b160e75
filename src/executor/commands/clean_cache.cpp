#include "executor/commands/clean_cache.h"

#include "protocol/params.h"

namespace ostra::executor::commands {

namespace p = protocol::params;

Result<CleanCacheRequest> ParseCleanCache(const Json* params, const config::Config*) {
  return CleanCacheRequest{.cache_type = p::StringOr(params, "cache_type")};
}

Result<OrderedJson> RunCleanCache(const CleanCacheRequest& request, const DispatcherDeps& deps) {
  if (!deps.shell) return Fail("shell executor not available on this platform");
  auto run = deps.shell->Execute(CacheCleaningScript(deps.cache_dirs));
  if (!run) return FailWrap("failed to clean cache", run.error());

  // Keys in ascending byte order.
  OrderedJson m = OrderedJson::object();
  m["cache_type"] = request.cache_type;
  m["details"] = ToJson(*run);
  m["message"] = "Cache cleaned successfully";
  m["status"] = "SUCCESS";
  return m;
}

}  // namespace ostra::executor::commands
