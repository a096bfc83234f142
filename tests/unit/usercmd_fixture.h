// A session task on a scripted link for the tests of the user commands:
// the test's responder sees everything the box sent so far and gives the
// next input line, like a user who answers what he reads.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "config/params.h"
#include "config/sessionio.h"
#include "core/kernel.h"
#include "core/session.h"
#include "tests/unit/kernel_fixture.h"

namespace qbtest {

struct ScriptLink : qb::LinkDevice {
  std::string sent;     // everything the box sent, CR turned into LF
  std::string input;    // bytes still to be received
  size_t pos = 0;
  std::vector<std::string> lines;   // fixed input lines, one per read
  std::function<std::string(const std::string& sent)> responder;   // next line from what was seen
  bool up = true;
  // Nobody answers for this long: the link goes down (so that a test that
  // waits for input it never gets ends).
  std::chrono::steady_clock::time_point idle_since{};

  int send_bytes(const uint8_t* d, int n) override {
    for (int i = 0; i < n; ++i) sent += d[i] == '\r' ? '\n' : static_cast<char>(d[i]);
    return n;
  }
  void push() override {}
  int receive_byte() override {
    if (pos >= input.size()) {
      std::string next;
      if (!lines.empty()) {
        next = lines.front() + "\r";
        lines.erase(lines.begin());
      } else if (responder) {
        next = responder(sent);
        if (!next.empty()) next += "\r";
      }
      if (next.empty()) {
        auto now = std::chrono::steady_clock::now();
        if (idle_since == std::chrono::steady_clock::time_point{}) idle_since = now;
        else if (now - idle_since > std::chrono::seconds(3)) up = false;
        return -1;
      }
      idle_since = {};
      input += next;
    }
    return static_cast<unsigned char>(input[pos++]);
  }
  int credit() override { return 1 << 20; }
  bool connected() override { return up; }
};

inline std::function<void()>& usercmd_body() {
  static std::function<void()> body;
  return body;
}

inline void usercmd_session_fn(char*) { usercmd_body()(); }

inline void usercmd_first_fn(char*) {
  int id = qb::create_task(qb::TF_SESSION, 0, usercmd_session_fn, "tester");
  ASSERT_GT(id, 0);
  while (qb::task_table[id]) {
    while (qb::console_ring_get() >= 0) {
    }
    qb::sleep_ms(10);
  }
}

constexpr int SCRIPT_CHANNEL = 9;

// Runs body in a session task bound to link; returns when it has ended.
// The box parameters set before the call are in force inside (the kernel
// clears them at its start).
inline void run_on_link(ScriptLink& link, std::function<void()> body) {
  qb::BoxParameters saved = qb::params;
  saved.tracelevel = 1;
  usercmd_body() = [&link, body, saved] {
    qb::params = saved;
    qb::current->channel = SCRIPT_CHANNEL;
    qb::current->input_device = qb::current->output_device = qb::DEV_LINK;
    qb::register_link_device(SCRIPT_CHANNEL, &link);
    body();
    qb::flush_output();
    qb::register_link_device(SCRIPT_CHANNEL, nullptr);
    qb::current->input_device = qb::current->output_device = qb::DEV_NONE;
    qb::current->channel = 0;
  };
  qb::maintask(usercmd_first_fn);
  usercmd_body() = nullptr;
}

inline qb::SessionContext* me() { return qb::current->session; }

inline void write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Everything the box wrote below trace/ (traces and logs).
inline std::string all_logs() {
  std::string s;
  for (const char* f : {"trace/syslog.qxf", "trace/cmdlog.qxf", "trace/pwlog.qxf", "trace/syslog_r.qxf"})
    s += read_file(f);
  return s;
}

}  // namespace qbtest
