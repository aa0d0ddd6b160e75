#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ostra {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

ErrorCode ErrnoCode(int err) {
  switch (err) {
    case ENOENT:
    case ESRCH:
      return ErrorCode::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorCode::kPermission;
    case ETIMEDOUT:
      return ErrorCode::kTimedOut;
    case EINVAL:
    case ENAMETOOLONG:
    case EILSEQ:
      return ErrorCode::kInvalidInput;
    case ECANCELED:
      return ErrorCode::kCancelled;
    default:
      return ErrorCode::kIo;
  }
}

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(ErrnoCode(err), fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

std::string DirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Status MakeDirs(const std::string& dir, mode_t mode, bool exact_mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(PathError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    size_t end = slash;
    while (end > 0 && dir[end - 1] == '/') --end;
    if (end > 0) {
      if (auto s = MakeDirs(dir.substr(0, end), mode, exact_mode); !s) return s;
    }
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(PathError("mkdir", dir, err));
  }
  if (exact_mode) ::chmod(dir.c_str(), mode);
  return Ok();
}

Result<std::string> ReadSmallFile(const std::string& path, int64_t max_bytes, int* open_errno) {
  if (open_errno != nullptr) *open_errno = 0;
  // Non-blocking: a FIFO put in the file's place must not hold up the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    if (open_errno != nullptr) *open_errno = err;
    return std::unexpected(PathError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max_bytes) {
    ::close(fd);
    return std::unexpected(Error(path + " is not a regular file of at most " + std::to_string(max_bytes) + " bytes"));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > max_bytes) {  // it grew while being read
      ::close(fd);
      return std::unexpected(Error(path + " is not a regular file of at most " + std::to_string(max_bytes) + " bytes"));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace ostra
