#pragma once

// A scratch directory for one test.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ostra::testing_support {

// A fresh directory /tmp/<prefix>-XXXXXX (short, so that socket paths below
// it fit), with the given mode; removed with everything in it when the object
// goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ostra-test", mode_t mode = 0700) {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl);
    ::chmod(tmpl.c_str(), mode);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Make every directory removable again first (tests chmod things).
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace ostra::testing_support
