// Installation data: the language files and named texts shipped in
// data/msg are copied into the home directory's "msg" on first start.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/lang.h"
#include "core/entry.h"
#include "core/trace.h"

#ifndef QB_SOURCE_DIR
#define QB_SOURCE_DIR "."
#endif

namespace qb {

namespace {

// Copies one file to a name that must not exist yet (never overwrites, even
// when another process creates it meanwhile). 1 copied, 0 existed, -1 error.
int copy_new(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY);
  if (in < 0) return -1;
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return err == EEXIST ? 0 : -1;
  }
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  if (::fsync(out) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  ::close(in);
  if (!ok) {
    ::unlink(to.c_str());   // no half-written text is left behind
    return -1;
  }
  return 1;
}

}  // namespace

std::string data_directory() {
  std::string installed = installed_data_dir();
  if (!installed.empty()) return installed;
  const char* env = std::getenv("QB_DATA_DIR");
  if (env && *env) return env;
  return std::string(QB_SOURCE_DIR) + "/data";
}

int install_data_files() {
  std::string src = data_directory() + "/msg";
  DIR* d = ::opendir(src.c_str());
  if (!d) {
    emit_trace(2, "install", "no data directory %s", src.c_str());
    return -1;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  ::mkdir("msg", 0755);
  int copied = 0;
  for (const std::string& n : names) {
    if (n.empty() || n[0] == '.') continue;
    std::string from = src + "/" + n;
    struct stat st;
    if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    int rc = copy_new(from, "msg/" + n);
    if (rc > 0) ++copied;
    if (rc < 0) emit_trace(2, "install", "msg/%s not installed, errno=%d", n.c_str(), errno);
  }
  if (copied) emit_trace(1, "install", "%d files installed in msg", copied);
  return copied;
}

}  // namespace qb
