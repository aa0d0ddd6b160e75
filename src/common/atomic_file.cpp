#include "common/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "common/fs.h"

namespace ostra {

std::optional<gid_t> LookupGroup(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buf(16384);
  for (;;) {
    struct group gr {};
    struct group* res = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return std::nullopt;
    return gr.gr_gid;
  }
}

namespace {

Status WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

// The temporary file of an atomic write of `path`, created 0600 and locked
// (flock) until it is renamed or removed: the start-up clean-up leaves a
// locked temporary file alone. -1 with errno set when it cannot be created.
int OpenAtomicTemp(const std::string& path, std::string& tmp) {
  const std::string dir = DirOf(path);
  std::string tmpl = dir;
  if (tmpl.empty() || tmpl.back() != '/') tmpl += '/';
  tmpl.append(".").append(BaseOf(path)).append(kAtomicTempInfix).append(kAtomicTempRandomChars, 'X');
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  tmp = name.data();
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  return fd;
}

}  // namespace

AtomicReplacement::AtomicReplacement(std::string destination) : destination_(std::move(destination)) {}

AtomicReplacement::~AtomicReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Status AtomicReplacement::Create(mode_t mode) {
  struct stat st {};
  if (::lstat(destination_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(PathError("open", destination_, EISDIR));
  }
  fd_ = OpenAtomicTemp(destination_, tmp_);
  if (fd_ < 0) return std::unexpected(PathError("open", destination_, errno));
  if (::fchmod(fd_, mode) != 0) return std::unexpected(PathError("chmod", destination_, errno));
  return Ok();
}

Status AtomicReplacement::Write(const char* data, size_t size) { return WriteAll(fd_, data, size, destination_); }

Status AtomicReplacement::Commit() {
  if (::fsync(fd_) != 0) return std::unexpected(PathError("sync", destination_, errno));
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return std::unexpected(PathError("close", destination_, errno));
  if (::rename(tmp_.c_str(), destination_.c_str()) != 0) {
    return std::unexpected(PathError("rename", destination_, errno));
  }
  tmp_.clear();
  return Ok();
}

Status WriteFileAtomically(const std::string& path, std::string_view data, mode_t mode) {
  AtomicReplacement file(path);
  if (auto s = file.Create(mode); !s) return s;
  if (auto s = file.Write(data.data(), data.size()); !s) return s;
  return file.Commit();
}

Status WriteSecretFileAtomically(const std::string& path, const std::string& data, const std::string& group_name,
                                 bool durable) {
  return WriteSecretFileAtomically(path, data, LookupGroup(group_name), durable);
}

Status WriteSecretFileAtomically(const std::string& path, const std::string& data, std::optional<gid_t> group,
                                 bool durable) {
  const std::string dir = DirOf(path);

  struct stat st {};
  bool existing = false;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("open", path, EISDIR));
    if (S_ISREG(st.st_mode)) {
      existing = true;
      // Replacing needs only the directory to be writable; keep the rule that
      // the file itself must be writable to change it.
      int probe = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (probe < 0) return std::unexpected(PathError("open", path, errno));
      ::close(probe);
    }
    // Anything else (a symbolic link, a FIFO, ...) is replaced, never
    // written through.
  }

  std::string tmp;
  const int fd = OpenAtomicTemp(path, tmp);
  if (fd < 0) {
    return std::unexpected(PathError("open", dir + "/." + BaseOf(path) + ".tmp-XXXXXX", errno));
  }
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };

  mode_t mode;
  if (existing) {
    mode = st.st_mode & 0777;
    mode &= group ? ~static_cast<mode_t>(0007) : ~static_cast<mode_t>(0077);
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Cannot keep the owner (not root): at least keep the group, and
        // never let the group we ended up with read the secrets.
        if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0) mode &= ~static_cast<mode_t>(0077);
      }
    }
  } else if (group) {
    mode = 0640;
    if (::fchown(fd, static_cast<uid_t>(-1), *group) != 0) mode = 0600;
  } else {
    mode = 0600;
  }
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", tmp, errno));
  if (auto s = WriteAll(fd, data.data(), data.size(), path); !s) return fail(s.error());
  if (durable && ::fsync(fd) != 0) return fail(PathError("sync", path, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(PathError("close", path, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(PathError("rename", path, err));
  }
  if (!durable) return Ok();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // best effort: make the rename durable
    ::close(dfd);
  }
  return Ok();
}

bool IsAtomicTempName(std::string_view name, std::string_view target_name) {
  const size_t prefix = 1 + target_name.size() + kAtomicTempInfix.size();
  if (target_name.empty() || name.size() != prefix + kAtomicTempRandomChars) return false;
  if (name[0] != '.' || name.substr(1, target_name.size()) != target_name) return false;
  if (name.substr(1 + target_name.size(), kAtomicTempInfix.size()) != kAtomicTempInfix) return false;
  for (char c : name.substr(prefix)) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

LeftoverCleanup RemoveAtomicWriteLeftovers(const std::string& dir, const std::vector<std::string>& target_names,
                                           std::chrono::seconds min_age) {
  LeftoverCleanup out;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno != ENOENT) out.problems.push_back(PathError("open", dir, errno).message);
    return out;
  }
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    out.problems.push_back(PathError("open", dir, errno).message);
    ::close(dfd);
    return out;
  }
  std::vector<std::string> candidates;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    for (const auto& target : target_names) {
      if (IsAtomicTempName(name, target)) {
        candidates.emplace_back(name);
        break;
      }
    }
  }
  const std::time_t now = std::time(nullptr);
  for (const std::string& name : candidates) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISREG(st.st_mode)) continue;                                         // a link, a directory: not ours
    if (now - st.st_mtime < min_age.count() && st.st_mtime <= now) continue;    // a write may be under way
    const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) out.problems.push_back(PathError("open", path, errno).message);
      continue;
    }
    struct stat opened {};
    const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
    // A live writer holds the lock; a dead one's lock went with it.
    const bool unlocked = same && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (unlocked) {
      if (::unlinkat(dfd, name.c_str(), 0) == 0) {
        out.removed.push_back(name);
      } else if (errno != ENOENT) {
        out.problems.push_back(PathError("remove", path, errno).message);
      }
    }
    ::close(fd);
  }
  ::closedir(d);
  return out;
}

}  // namespace ostra
