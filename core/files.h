// Semaphores, guarded file access and named locks.
#pragma once
#include <cstdio>
#include <string>

namespace qb {

enum SemaMode { SM_RD = 0, SM_LRD = 1, SM_AP = 2, SM_LAP = 3, SM_WR = 4, SM_LWR = 5 };

// Guarded stream open; mode is "s"/"l" followed by the stream mode
// ("r", "r+", "w", "w+", "a", "a+", optionally "b" or "t"). Text modes write
// CR LF and drop CR when reading.
FILE* s_fopen(const char* path, const char* mode);
int s_open(const char* path, const char* mode);   // raw handle (a file descriptor) or -1
int s_fclose(FILE* stream);
int s_close(int handle);
void s_fsetopt(FILE* stream, int option);   // 1 delete if owner killed, 2 delete at close
void s_setopt(int handle, int option);

int sema_set(const char* path, int mode_index);
void s_clr(int entry, int mode_index);
int sema_usage(const char* path);   // 0 none, 1 readers, 2 appender, 3 writer

int named_lock_take(const char* name);
int named_lock_test(const char* name);
void named_lock_release(const char* name);

void s_release_task(int id);
void resetreadonly(const char* path);
std::string s_list_semaphores();   // status views, ready to print
std::string s_list_handles();
void s_reset_tables();

// Mode index of a mode string; a syntax error ends the program.
int s_fmode(const char* mode);

// Introspection for status views and tests.
int s_open_streams();
int s_open_handles();
int s_handle_capacity();
int s_sema_capacity();
int s_sema_counter(const char* path, int mode_index);  // -1 when not registered

// RAII owner of a guarded stream.
class GuardedFile {
 public:
  GuardedFile() = default;
  GuardedFile(const char* path, const char* mode) : f_(s_fopen(path, mode)) {}
  explicit GuardedFile(FILE* f) : f_(f) {}
  ~GuardedFile() { close(); }
  GuardedFile(const GuardedFile&) = delete;
  GuardedFile& operator=(const GuardedFile&) = delete;
  GuardedFile(GuardedFile&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  GuardedFile& operator=(GuardedFile&& o) noexcept {
    if (this != &o) { close(); f_ = o.f_; o.f_ = nullptr; }
    return *this;
  }
  FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }
  int close() {
    int rc = 0;
    if (f_) { rc = s_fclose(f_); f_ = nullptr; }
    return rc;
  }
  FILE* release() { FILE* f = f_; f_ = nullptr; return f; }
 private:
  FILE* f_ = nullptr;
};

// RAII owner of a named lock taken with named_lock_take.
class NamedLock {
 public:
  explicit NamedLock(const char* name) : name_(name), held_(named_lock_take(name) == 1) {}
  ~NamedLock() { if (held_) named_lock_release(name_.c_str()); }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;
  bool held() const { return held_; }
 private:
  std::string name_;
  bool held_;
};

}  // namespace qb
