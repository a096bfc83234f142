// A box with the link daemon inside a real kernel, and a scripted session
// that every accepted connection runs: it records what it was told about its
// link and answers the lines it reads.
#pragma once
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/services.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/kernel.h"
#include "core/session.h"
#include "kernel_fixture.h"
#include "radio/driver.h"
#include "radio/logind.h"
#include "radio/loop.h"

namespace qbtest {

struct SessionRecord {
  int task = -1;
  int channel = 0;
  std::string parameter, uplink, peer, mycall, digi, localcall;
  qb::Origin origin = qb::Origin::Internal;
  std::vector<std::string> lines;
  bool reading = false;
  bool ended = false;
  long flood_done = 0;
};

inline std::deque<SessionRecord>& sessions() {
  static std::deque<SessionRecord> s;
  return s;
}

inline std::string& monitor_text() {
  static std::string s;
  return s;
}
struct CaptureMonitor : qb::MonitorOutput {
  void frame(const char* text) override { monitor_text() += text; }
};
inline CaptureMonitor capture_monitor;

// The session every connection runs. Lines: "bye" disconnects, "tnc ..."
// runs the TNC command, "ui DEST [DIGI..]|DATA" sends a UI frame, "echo
// off"/"echo on" switch the echo, "flood N" sends N bytes (0..255 cycling),
// anything else comes back as "echo:<line>".
inline void scripted_session(char* parameter) {
  using namespace qb;
  sessions().emplace_back();
  SessionRecord& r = sessions().back();
  SessionContext* s = current->session;
  r.task = current_task;
  r.channel = current->channel;
  r.parameter = parameter ? parameter : "";
  r.uplink = s->uplink;
  r.peer = s->peer_address;
  r.mycall = s->mycall;
  r.digi = current->digi;
  r.origin = s->origin;
  r.localcall = link_localcall();
  char line[300];
  for (;;) {
    r.reading = true;
    read_line(line, 256, 1);
    r.reading = false;
    std::string l = line;
    r.lines.push_back(l);
    if (l == "bye") {
      putf("bye\n");
      flush_output();
      link_disconnect(1);
      r.ended = true;
      return;
    }
    if (l.rfind("tnc ", 0) == 0) {
      tnc_command(l.c_str() + 4);
    } else if (l.rfind("ui ", 0) == 0) {
      size_t bar = l.find('|');
      putf(send_ui(l.substr(3, bar - 3).c_str(), l.substr(bar + 1).c_str()) ? "sent\n" : "not sent\n");
    } else if (l == "echo off") {
      link_echo(0);
    } else if (l == "echo on") {
      link_echo(1);
    } else if (l.rfind("flood ", 0) == 0) {
      long n = std::atol(l.c_str() + 6);
      for (long i = 0; i < n; ++i) {
        putc_dev(static_cast<int>(i & 0xFF));
        r.flood_done = i + 1;
      }
    } else {
      putf("echo:%s\n", line);
    }
    flush_output();
  }
}

// Waits (in a task) until cond holds, at most ms milliseconds.
inline bool wait_for(const std::function<bool()>& cond, int ms = 5000) {
  for (int t = 0; t < ms; t += 55) {
    if (cond()) return true;
    qb::sleep_ms(55);
  }
  return cond();
}

inline bool task_named(const char* name) {
  for (qb::TaskSlot* t : qb::task_table)
    if (t && std::string(t->name) == name) return true;
  return false;
}

inline void set_mycalls(const std::vector<std::string>& calls) {
  qb::params.mycallcount = 0;
  for (const std::string& c : calls) {
    std::snprintf(qb::params.mycall[qb::params.mycallcount], sizeof qb::params.mycall[0], "%s", c.c_str());
    ++qb::params.mycallcount;
  }
  std::snprintf(qb::params.boxcall, sizeof qb::params.boxcall, "DB0BOX");
}

// A session function of the test in place of the session layer's.
struct TestSessionStart : qb::SessionStart {
  void (*function)(char*) = nullptr;
  void run(char* parameter) override { function(parameter); }
};
inline TestSessionStart test_session_start;
inline void use_session(void (*function)(char*)) {
  test_session_start.function = function;
  qb::set_session_start(test_session_start);
}

inline void test_daemon(char*) {
  qb::logind_serve();
  qb::logind_stop_links();
}

class LinkTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    qb::remove_link_drivers();
    sessions().clear();
    monitor_text().clear();
    qb::set_monitor_output(capture_monitor);
    use_session(scripted_session);
    qb::install_task_services();   // a task that ends releases its channel
    qb::shutdown_flag = 0;
    qb::exit_flag = 0;
  }
  void TearDown() override {
    qb::remove_link_drivers();
    qb::set_session_start(qb::session_layer_start());
    qb::task_services.install(nullptr);
    qb::set_monitor_output(qb::monitor_window_output());
    qb::shutdown_flag = 0;
    qb::exit_flag = 0;
    TempHome::TearDown();
  }
  // Runs body in a kernel with the mycall entries set and (with daemon) the
  // link daemon running; afterwards the daemon shuts the links down.
  void run_box(const std::vector<std::string>& calls, const std::function<void()>& body, bool daemon = true) {
    run_in_kernel([&] {
      set_mycalls(calls);
      if (daemon) qb::create_task(qb::TF_JOB, 0, test_daemon, "testlogind");
      body();
      qb::request_shutdown("test");
      wait_for([] { return !task_named("testlogind") && !task_named("l2sim"); }, 10000);
    });
  }
};

}  // namespace qbtest
