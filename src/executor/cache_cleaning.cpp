/*
 * Builds, without running it, a bash script that measures each directory, deletes old regular
 * files below it, measures again and prints both differences as JSON.
 */
#include "executor/cache_cleaning.h"

#include "common/text.h"

namespace ostra::executor {

std::string CacheCleaningScript(const CacheDirs& dirs) {
  std::string s;
  s += "#!/bin/bash\n";
  s += "set -u\n";
  s += "kib_of() {\n";
  s += "  local kib\n";
  s += "  kib=$(du -sHk \"$1\" 2>/dev/null | awk 'NR==1 {print $1}')\n";
  s += "  echo \"${kib:-0}\"\n";
  s += "}\n";
  s += "freed_mb() {\n";
  s += "  local dir=\"$1\" before after\n";
  s += "  if [ ! -d \"$dir\" ]; then\n";
  s += "    echo \"0.00\"\n";
  s += "    return\n";
  s += "  fi\n";
  s += "  before=$(kib_of \"$dir\")\n";
  // -H follows a link given as the directory itself, as /tmp is on macOS, but no links found below
  // it.
  s += "  find -H \"$dir\" -type f -mtime +1 -delete 2>/dev/null || true\n";
  s += "  after=$(kib_of \"$dir\")\n";
  // A drop from 5120 to 2048 KiB prints 3.00; growth prints 0.00.
  s += "  awk -v b=\"$before\" -v a=\"$after\" 'BEGIN { d = (b + 0) - (a + 0); if (d < 0) d = 0; printf \"%.2f\", d / "
       "1024 }'\n";
  s += "}\n";
  s += "tmp_mb=$(freed_mb " + ShellQuote(dirs.tmp) + ")\n";
  s += "asl_mb=$(freed_mb " + ShellQuote(dirs.asl_logs) + ")\n";
  s += "printf '{\"tmp_mb\":%s,\"asl_logs_mb\":%s}\\n' \"$tmp_mb\" \"$asl_mb\"\n";
  return s;
}

}  // namespace ostra::executor
