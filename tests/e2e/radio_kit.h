// A simulated radio channel for the end-to-end tests: two AX.25 engines
// (direwolf) joined by the channel simulator of the peer kit, on ports of
// this test process, and a small AGW client that plays a station on one of
// them. Tests skip when direwolf or the kit is not there.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"
#include "radio/agw.h"

namespace qbtest {

// Where the kit is: $QB_DIREWOLF_KIT, else beside the project
// ("../shared/peers/direwolf" from the source tree).
inline std::string direwolf_kit() {
  if (const char* e = std::getenv("QB_DIREWOLF_KIT")) return e;
  std::string here = __FILE__;   // .../tests/e2e/radio_kit.h
  for (int i = 0; i < 3; ++i) here = here.substr(0, here.rfind('/'));
  return here + "/../shared/peers/direwolf";
}

// Empty when the channel can run, else why not.
inline std::string radio_kit_missing() {
  if (std::system("command -v direwolf >/dev/null 2>&1") != 0) return "direwolf is not installed";
  if (access((direwolf_kit() + "/start.sh").c_str(), X_OK) != 0) return "the direwolf kit is not at " + direwolf_kit();
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) return "python3 is not installed";
  return "";
}

inline bool port_free(int port, int type) {
  int s = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

inline bool wait_port(int port, int ms) {
  for (int t = 0; t < ms; t += 100) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The two engines: A (the box's) and B (the stations'), 9600 bd, short
// transmit delays. Engines accept ports up to 49151 only.
class RadioKit {
 public:
  int a_agw = 0, b_agw = 0;
  std::string run_dir;

  bool start() {
    run_dir = make_temp_dir();
    for (int attempt = 0; attempt < 50; ++attempt) {
      int base = 20000 + static_cast<int>((static_cast<unsigned>(getpid()) * 7919u + attempt * 131u) % 2900u) * 10;
      bool ok = true;
      for (int i = 0; i < 6 && ok; ++i) ok = port_free(base + i, SOCK_STREAM) && port_free(base + i, SOCK_DGRAM);
      if (!ok) continue;
      a_agw = base;
      b_agw = base + 2;
      env_ = "RUN='" + run_dir + "' FAST=1 BAUD=9600 DURATION=900 A_AGW=" + std::to_string(base) +
             " A_KISS=" + std::to_string(base + 1) + " B_AGW=" + std::to_string(base + 2) +
             " B_KISS=" + std::to_string(base + 3) + " A_UDP=" + std::to_string(base + 4) +
             " B_UDP=" + std::to_string(base + 5);
      std::string cmd = env_ + " '" + direwolf_kit() + "/start.sh' > '" + run_dir + "/start.out' 2>&1";
      if (std::system(cmd.c_str()) == 0) {
        started_ = true;
        return wait_port(a_agw, 10000) && wait_port(b_agw, 10000);
      }
    }
    return false;
  }
  ~RadioKit() {
    if (started_) {
      std::string cmd = env_ + " '" + direwolf_kit() + "/stop.sh' >/dev/null 2>&1";
      if (std::system(cmd.c_str())) {
      }
    }
    if (!run_dir.empty()) {
      std::string cmd = "rm -rf '" + run_dir + "'";
      if (std::system(cmd.c_str())) {
      }
    }
  }
  std::string log(char which) const { return slurp(run_dir + "/dw" + std::string(1, which) + ".log"); }

  // Ends engine A (by its process id) and starts it again as the kit did.
  void stop_a() {
    std::string pid = slurp(run_dir + "/dwA.pid");
    if (!pid.empty()) ::kill(static_cast<pid_t>(std::atoi(pid.c_str())), SIGTERM);
    for (int i = 0; i < 100 && wait_port(a_agw, 0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool restart_a() {
    std::string cmd = "cd '" + run_dir + "' && (ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:'" + run_dir +
                      "/asound.conf' setsid timeout 900 direwolf -c '" + run_dir + "/dwA.conf' -t 0 -q d > '" +
                      run_dir + "/dwA.log' 2>&1 < /dev/null & echo $! > '" + run_dir + "/dwA.pid')";
    if (std::system(cmd.c_str()) != 0) return false;
    return wait_port(a_agw, 10000);
  }

 private:
  std::string env_;
  bool started_ = false;
};

// A station: one AGW client connection to an engine, with one call.
class AgwStation {
 public:
  std::string call;
  std::string got;                       // data received on the connected link
  std::vector<qb::AgwFrame> frames;      // everything the engine sent
  bool closed = false;

  bool open(int port, const std::string& c) {
    call = c;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    qb::AgwFrame x;
    x.kind = 'X';
    x.call_from = call;
    send(x);
    return wait_frame('X', 10000);
  }
  ~AgwStation() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(const qb::AgwFrame& f) {
    std::string s = qb::agw_encode(f);
    if (::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) < 0) closed = true;
  }
  void monitor() {
    qb::AgwFrame m;
    m.kind = 'm';
    send(m);
  }
  void connect(const std::string& to) {
    qb::AgwFrame c;
    c.kind = 'C';
    c.pid = 0xF0;
    c.call_from = call;
    c.call_to = to;
    peer_ = to;
    send(c);
  }
  void line(const std::string& text) {
    qb::AgwFrame d;
    d.kind = 'D';
    d.pid = 0xF0;
    d.call_from = call;
    d.call_to = peer_;
    d.data = text + "\r";
    send(d);
  }
  void disconnect() {
    qb::AgwFrame d;
    d.kind = 'd';
    d.call_from = call;
    d.call_to = peer_;
    send(d);
  }
  // Reads what the engine sends for up to ms milliseconds, until cond holds.
  template <class Cond>
  bool pump_until(Cond cond, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (cond()) return true;
      if (closed || std::chrono::steady_clock::now() >= end) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed = true;
        continue;
      }
      buf_.append(buf, static_cast<size_t>(n));
      size_t pos = 0;
      qb::AgwFrame f;
      while (qb::agw_take(buf_, &pos, &f) == qb::AgwTake::Frame) {
        if (f.kind == 'D') {
          for (char ch : f.data) got += ch == '\r' ? '\n' : ch;
          if (peer_.empty()) peer_ = f.call_from;
        }
        if (f.kind == 'C' && peer_.empty()) peer_ = f.call_from;
        frames.push_back(f);
      }
      buf_.erase(0, pos);
    }
  }
  bool wait_text(const std::string& t, int ms = 30000, size_t count = 1) {
    return pump_until([&] { return occurrences(t) >= count; }, ms);
  }
  bool wait_frame(char kind, int ms = 30000, size_t count = 1) {
    return pump_until([&] { return count_kind(kind) >= count; }, ms);
  }
  size_t count_kind(char kind) const {
    size_t n = 0;
    for (const auto& f : frames)
      if (f.kind == kind) ++n;
    return n;
  }
  size_t occurrences(const std::string& t) const {
    size_t n = 0;
    for (size_t p = got.find(t); p != std::string::npos; p = got.find(t, p + 1)) n++;
    return n;
  }
  // Sends a line and waits for the next prompt.
  std::string command(const std::string& text, const std::string& prompt = "-->", int ms = 30000) {
    size_t start = got.size();
    size_t before = occurrences(prompt);
    line(text);
    wait_text(prompt, ms, before + 1);
    return got.substr(start);
  }
  const std::string& peer() const { return peer_; }

 private:
  int fd_ = -1;
  std::string buf_, peer_;
};

}  // namespace qbtest
