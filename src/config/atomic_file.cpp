#include "config/atomic_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "common/fs.h"

namespace ostra::config {

namespace {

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

Status WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

Status WriteSecretFileAtomically(const std::string& path, const std::string& data, const std::string& group_name,
                                 bool durable) {
  const std::string dir = DirOf(path);
  const std::optional<gid_t> group = LookupGroup(group_name);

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

  std::string tmpl = dir + "/." + BaseOf(path) + ".tmp-XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) return std::unexpected(PathError("open", tmpl, errno));
  const std::string tmp(name.data());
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
  if (auto s = WriteAll(fd, data, path); !s) return fail(s.error());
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

}  // namespace ostra::config
