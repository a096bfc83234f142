// Runs a piece of test code as the first task of a real kernel main loop in a
// fresh temporary home directory.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "config/params.h"
#include "core/kernel.h"
#include "core/trace.h"

namespace qbtest {

inline std::function<void()>& kernel_body() {
  static std::function<void()> body;
  return body;
}

inline bool& body_done() {
  static bool done;
  return done;
}

// Empties the console ring as the box's "Console" task does, so that traces
// never wait for room.
inline void ring_drain_task(char*) {
  while (!body_done()) {
    while (qb::console_ring_get() >= 0) {
    }
    qb::sleep_ms(20);
  }
}

inline void kernel_first_task(char*) {
  qb::params.tracelevel = 1;
  body_done() = false;
  qb::create_task(0, 0, ring_drain_task, "ringdrain");
  kernel_body()();
  body_done() = true;
}

// Runs body inside the kernel; returns when every task has ended.
inline void run_in_kernel(std::function<void()> body) {
  kernel_body() = std::move(body);
  qb::maintask(kernel_first_task);
  kernel_body() = nullptr;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A temporary home directory with "trace"; the test runs inside it.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qbtest.XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_ = get_current_dir_name();
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    mkdir("trace", 0755);
  }
  void TearDown() override {
    if (chdir(old_)) {
    }
    free(old_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (system(cmd.c_str())) {
    }
  }
  std::string dir_;
  char* old_ = nullptr;
};

}  // namespace qbtest
