// File operations that respect the guarded-file layer.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/trace.h"

namespace qb {

namespace {

// Copies, moves, deletes and inspects files on top of the semaphore table. A copy opens both ends
// through s_fopen and s_fclose, while deletes and moves first poll until the table no longer lists
// the name. fmove tries a plain rename and falls back to fcopy followed by fdelete. Inside a task
// the polling and the copy loop yield so that other tasks can run; outside one they go straight
// on. The size, time and directory queries ask the file system directly and take no semaphore.
constexpr size_t COPY_BLOCK = 8192;
constexpr size_t MAX_MKDIR_PATH = 50;

// Lets other tasks run; outside a task there is nobody to wait for.
bool wait_turn() {
  if (!current) return false;
  yield_wait(2);
  return true;
}

// Polls until no semaphore entry exists for the name. Outside a task it gives up after the first
// look, and the caller goes on although the name is still in use.
void wait_until_free(const char* name) {
  while (sema_usage(name) != 0)
    if (!wait_turn()) break;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool fcopy(const char* src, const char* dst) {
  note_function("fcopy");
  FILE* in = s_fopen(src, "srb");
  if (!in) return false;
  FILE* out = s_fopen(dst, "swb");
  if (!out) {
    s_fclose(in);
    return false;
  }
  std::vector<char> block(COPY_BLOCK);
  bool ok = true;
  size_t got;
  while ((got = std::fread(block.data(), 1, block.size(), in)) > 0) {
    if (std::fwrite(block.data(), 1, got, out) != got) {
      ok = false;
      break;
    }
    // Yields after each block of up to 8192 bytes, so a long copy does not hold up the other
    // tasks.
    wait_turn();
  }
  if (std::ferror(in)) ok = false;
  s_fclose(in);
  // Closing flushes what stdio still buffers, so a full disk may show only here.
  if (s_fclose(out) != 0) ok = false;
  if (!ok) {
    emit_trace(2, "fcopy", "%s -> %s failed", src, dst);
    ::unlink(dst);
  }
  return ok;
}

bool fdelete(const char* name) {
  wait_until_free(name);
  resetreadonly(name);
  return ::unlink(name) == 0;
}

bool fmove(const char* oldname, const char* newname) {
  note_function("fmove");
  wait_until_free(oldname);
  wait_until_free(newname);
  resetreadonly(oldname);
  if (::rename(oldname, newname) == 0) return true;
  // Another file system: copy, and remove the old file only when the copy
  // is complete.
  struct stat st;
  // The size taken here, before the copy, is what the new file is measured against below.
  if (::stat(oldname, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!fcopy(oldname, newname)) return false;
  if (fsize(newname) != static_cast<int64_t>(st.st_size)) {
    emit_trace(2, "fmove", "copy of %s incomplete", oldname);
    ::unlink(newname);
    return false;
  }
  return fdelete(oldname);
}

int64_t fsize(const char* name) {
  struct stat st;
  if (!name || ::stat(name, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

int64_t fmtime(const char* name) {
  struct stat st;
  if (!name || ::stat(name, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

int64_t fmtime_regular(const char* name) {
  struct stat st;
  if (!name || ::stat(name, &st) != 0 || S_ISDIR(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

int isdir(const char* name) {
  if (!name) return 0;
  size_t n = std::strlen(name);
  // A path ending in ".." counts as a directory without asking the file system.
  if (n >= 2 && name[n - 1] == '.' && name[n - 2] == '.') return 1;
  struct stat st;
  return ::stat(name, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

bool xmkdir(const char* path) {
  if (!path || !*path) return false;
  size_t n = std::strlen(path);
  if (n > MAX_MKDIR_PATH) {
    emit_trace(2, "xmkdir", "path %s too long", path);
    return false;
  }
  char level[MAX_MKDIR_PATH + 1];
  for (size_t i = 0; i <= n; i++) level[i] = lower(path[i]);
  // Cuts the path at each "/" in turn: "a/b" is checked as "a" at i=1, then as "a/b" at the final
  // null. Starting at 1 keeps a leading "/" from becoming an empty level.
  for (size_t i = 1; i <= n; i++) {
    if (level[i] != '/' && level[i] != 0) continue;
    if (level[i - 1] == '/') continue;   // "//" or a trailing "/"
    char keep = level[i];
    level[i] = 0;
    struct stat st;
    if (::stat(level, &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        emit_trace(2, "xmkdir", "file %s in the way", level);
        return false;
      }
    } else if (::mkdir(level, 0755) != 0 && errno != EEXIST) {
      emit_trace(2, "xmkdir", "can't create %s", level);
      return false;
    }
    level[i] = keep;
  }
  return true;
}

std::string with_ext(const char* name, const char* ext) {
  std::string r;
  for (const char* p = name; p && *p; p++) r += lower(*p);
  size_t slash = r.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  // Only a dot after the last "/" counts as an extension: "Mail.d/Box" with "IDX" gives
  // "mail.d/box.idx", while "Box.TXT" just becomes "box.txt".
  if (r.find('.', base) != std::string::npos) return r;
  r += '.';
  for (const char* p = ext; p && *p; p++) r += lower(*p);
  return r;
}

void to_slashes(char* path) {
  for (char* p = path; p && *p; p++)
    if (*p == '\\') *p = '/';
}

int disk_low(int64_t bytes) {
  // For 2048 bytes the limit is 2 + 1000, so less than 1002 free counts as low.
  int64_t free_kb = disk_free_kb(home_dir.empty() ? "." : home_dir.c_str(), 0);
  return free_kb < bytes / 1024 + 1000 ? 1 : 0;
}

}  // namespace qb
