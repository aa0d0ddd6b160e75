#pragma once

// The script that CLEAN_CACHE runs: it deletes files older than a day below
// two directories and reports the space freed in each.

#include <string>

namespace ostra::executor {

// The directories that cache cleaning treats, in this order.
struct CacheDirs {
  std::string tmp = "/tmp";
  std::string asl_logs = "/private/var/log/asl";
};

// The fixed cache-cleaning bash script for the given directories. It prints
// one line {"tmp_mb":X.XX,"asl_logs_mb":Y.YY}.
std::string CacheCleaningScript(const CacheDirs& dirs = CacheDirs{});

}  // namespace ostra::executor
