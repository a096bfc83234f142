// A telnet client for the end-to-end tests, and a box started with the
// telnet listener and users that have a TTY password.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "box_process.h"

namespace qbtest {

struct Conn {
  int fd = -1;
  std::string got;
  bool closed = false;
  // from: the local address to connect from (any of 127.0.0.0/8).
  bool open(int port, const char* from = nullptr) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in l{};
      l.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &l.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) return false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void line(const std::string& s) {
    std::string l = s + "\r\n";
    ::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
  }
  // Reads until the text appears count times (or the connection closes).
  bool wait_text(const std::string& t, int ms = 15000, size_t count = 1) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (occurrences(t) >= count) return true;
      if (closed || std::chrono::steady_clock::now() >= end) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0)
        closed = true;
      else
        got.append(buf, static_cast<size_t>(n));
    }
  }
  bool wait_closed(int ms = 15000) {
    wait_text("\x01never\x01", ms);
    return closed;
  }
  size_t occurrences(const std::string& t) const {
    size_t n = 0;
    for (size_t p = got.find(t); p != std::string::npos; p = got.find(t, p + 1)) n++;
    return n;
  }
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a network login with call and TTY password and waits for the
// first prompt; false (the dialogue in c.got) when any step fails.
inline bool net_login(Conn& c, int port, const std::string& call, const std::string& password) {
  if (!c.open(port) || !c.wait_text("login: ")) return false;
  c.line(call);
  if (!c.wait_text("password: ")) return false;
  c.line(password);
  return c.wait_text("-->");
}

inline bool wait_listening(int port) {
  for (int i = 0; i < 200; ++i) {
    Conn probe;
    if (probe.open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The message files of a board or user directory (seven-character names).
inline std::vector<std::string> messages_in(const std::string& dir) {
  std::vector<std::string> v;
  DIR* d = opendir(dir.c_str());
  if (!d) return v;
  while (dirent* e = readdir(d))
    if (std::string(e->d_name).size() == 7 && e->d_name[0] != '.') v.push_back(e->d_name);
  closedir(d);
  return v;
}

// Writes a small configuration, gives each call the TTY password and starts
// the box headless with the telnet listener on a free port. Returns the port.
// extra_init: further configuration lines ("key value\r\n" each).
inline int start_net_box(BoxProcess& box, const std::vector<std::string>& calls, const std::string& password,
                         const std::string& extra_init = "") {
  std::ofstream init(box.home() + "/init.qxf");
  init << "boxcall DB0TST\r\nboxaddress DB0TST.#BAY.DEU.EU\r\nsysopcall DL9SYS\r\ndisable 0\r\n" << extra_init;
  init.close();
  for (const std::string& call : calls) {
    std::string cmd = "echo '" + password + "' | '" + std::string(QB_BINARY) + "' --home '" + box.home() +
                      "' --ttypw " + call + " > '" + box.home() + "/ttypw.out' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(box.home() + "/ttypw.out");
  }
  ::unlink((box.home() + "/ttypw.out").c_str());
  int port = free_port();
  EXPECT_TRUE(box.start({"--headless", "--telnet", "127.0.0.1:" + std::to_string(port)}));
  EXPECT_TRUE(wait_listening(port)) << box.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return port;
}

// Runs "quarbox --console" for the box's home with the lines as its input
// (the first one the call that logs in); returns what it printed.
inline std::string console(const BoxProcess& box, const std::string& input) {
  std::string in = box.home() + "/console.in";
  FILE* f = std::fopen(in.c_str(), "w");
  std::fputs(input.c_str(), f);
  std::fclose(f);
  std::string cmd = "timeout 30 '" + std::string(QB_BINARY) + "' --home '" + box.home() + "' --console < '" + in +
                    "' 2>&1";
  return run_output(cmd);
}

}  // namespace qbtest
