/*
 * File helpers built on raw handles: replacing a file without a moment where its name is missing,
 * complete reads and writes at an offset, and fixed-width text fields. A replacement runs in a
 * strict order of flush, backup, rename and directory flush, and a failure before the rename
 * leaves the target as it was.
 */
#include "core/safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/trace.h"

namespace qb {

bool fsync_path(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int rc = ::fsync(fd);
  ::close(fd);
  return rc == 0;
}

namespace {
void fsync_dir_of(const char* path) {
  std::string d = path;
  size_t p = d.rfind('/');
  // The directory part: "a.txt" gives ".", "/a.txt" gives "/", "/x/a.txt" gives "/x".
  d = p == std::string::npos ? "." : d.substr(0, p == 0 ? 1 : p);
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}
}  // namespace

bool safe_replace(const char* tmp, const char* target, const char* bak, const char* name) {
  if (!fsync_path(tmp)) {
    emit_trace(2, name, "sync %s errno=%d %s", tmp, errno, strerror(errno));
    return false;
  }
  if (bak && ::access(target, F_OK) == 0) {
    ::unlink(bak);
    // The link gives the old contents a second name, so they live on under bak when the rename
    // takes the target name away.
    if (::link(target, bak) != 0) {
      // No hard links on this file system: a copy keeps the old version.
      FILE* in = ::fopen(target, "rb");
      FILE* out = in ? ::fopen(bak, "wb") : nullptr;
      bool ok = in && out;
      char buf[8192];
      size_t n;
      while (ok && (n = fread(buf, 1, sizeof buf, in)) > 0) ok = fwrite(buf, 1, n, out) == n;
      if (in && ferror(in)) ok = false;
      if (in) fclose(in);
      if (out && fclose(out) != 0) ok = false;
      if (!ok) {
        // Without the previous version the replacement does not go ahead.
        emit_trace(2, name, "backup %s errno=%d %s", bak, errno, strerror(errno));
        return false;
      }
    }
  }
  if (::rename(tmp, target) != 0) {
    emit_trace(2, name, "rename %s errno=%d %s", tmp, errno, strerror(errno));
    return false;
  }
  // The rename itself reaches the disk with the directory. It has already happened here, so a
  // failed flush does not change the result.
  fsync_dir_of(target);
  return true;
}

bool pread_full(int fd, void* buf, size_t n, int64_t off) {
  auto* p = static_cast<char*>(buf);
  while (n) {
    ssize_t r = ::pread(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    // Zero means end of file: a file too short for n bytes gives false, with buf partly filled.
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    off += r;
  }
  return true;
}

bool pwrite_full(int fd, const void* buf, size_t n, int64_t off) {
  auto* p = static_cast<const char*>(buf);
  while (n) {
    ssize_t r = ::pwrite(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
    off += r;
  }
  return true;
}

int64_t fd_size(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

// A text of n or more characters fills the field without a terminator: n = 4 stores "abcd" of
// "abcdef". A null s gives a field of zeros.
void put_text(uint8_t* p, size_t n, const char* s) {
  size_t i = 0;
  for (; i < n && s && s[i]; i++) p[i] = uint8_t(s[i]);
  for (; i < n; i++) p[i] = 0;
}

void get_text(const uint8_t* p, size_t n, char* out) {
  size_t i = 0;
  for (; i < n && p[i]; i++) out[i] = char(p[i]);
  out[i] = 0;
}

}  // namespace qb
