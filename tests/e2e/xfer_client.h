// The far end of file transfers in the end-to-end tests: an 8-bit clean
// telnet client for the protocols of xfer_protocol.h.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "telnet_client.h"
#include "xfer_protocol.h"

namespace qbtest {

// A telnet client that strips and answers option negotiation (it agrees to
// BINARY when agree_binary is set and stays silent otherwise), undoubles
// 0xFF in what it receives and doubles it in what it sends.
struct XferConn {
  int fd = -1;
  std::string got;           // decoded data
  size_t pos = 0;            // read position of the packet readers
  bool closed = false;
  bool agree_binary = true;
  bool binary_offered = false;   // the box sent WILL BINARY
  enum { D, I, O, SB, SBI } ts = D;
  uint8_t verb = 0;

  bool open(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~XferConn() {
    if (fd >= 0) ::close(fd);
  }
  void send_plain(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Data bytes (0xFF doubled).
  void send(const std::string& data) {
    std::string out;
    out.reserve(data.size() + 16);
    for (char c : data) {
      out += c;
      if (static_cast<uint8_t>(c) == 0xFF) out += c;
    }
    send_plain(out);
  }
  void line(const std::string& s) { send(s + "\r\n"); }

  void feed(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = p[i];
      switch (ts) {
        case D:
          if (b == 255) ts = I;
          else got += static_cast<char>(b);
          break;
        case I:
          if (b == 255) {
            got += static_cast<char>(b);
            ts = D;
          } else if (b >= 251 && b <= 254) {
            verb = b;
            ts = O;
          } else if (b == 250) {
            ts = SB;
          } else {
            ts = D;
          }
          break;
        case O:
          answer(verb, b);
          ts = D;
          break;
        case SB:
          if (b == 255) ts = SBI;
          break;
        case SBI:
          ts = b == 240 ? D : SB;
          break;
      }
    }
  }
  void answer(uint8_t v, uint8_t opt) {
    if (opt != 0) return;   // only BINARY matters here
    if (v == 251) binary_offered = true;
    if (!agree_binary) return;
    std::string r;
    if (v == 251) r = {char(255), char(253), char(0)};        // WILL -> DO
    else if (v == 253) r = {char(255), char(251), char(0)};   // DO -> WILL
    else if (v == 252) r = {char(255), char(254), char(0)};   // WONT -> DONT
    else if (v == 254) r = {char(255), char(252), char(0)};   // DONT -> WONT
    send_plain(r);
  }
  bool pump(int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    uint8_t buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return false;
    }
    feed(buf, static_cast<size_t>(n));
    return true;
  }
  // Waits until the text appears at or after pos; moves pos behind it.
  bool wait_text(const std::string& t, int ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t f = got.find(t, pos);
      if (f != std::string::npos) {
        pos = f + t.size();
        return true;
      }
      if (closed || std::chrono::steady_clock::now() >= end) return false;
      pump(50);
    }
  }
  // The next n bytes from pos (false on time-out).
  bool take(size_t n, std::string* out, int ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() - pos < n) {
      if (closed || std::chrono::steady_clock::now() >= end) return false;
      pump(50);
    }
    *out = got.substr(pos, n);
    pos += n;
    return true;
  }
  int byte(int ms = 20000) {
    std::string b;
    return take(1, &b, ms) ? static_cast<uint8_t>(b[0]) : -1;
  }
  void skip_to_end() {
    while (pump(100)) {
    }
    pos = got.size();
  }
};

// Logs a user in with a TTY password and, with sysop_pw, gets sysop rights by
// the position challenge (the password is one letter repeated, so any five
// positions give five such letters).
inline bool login(XferConn& c, int port, const std::string& call, const std::string& pw, char sysop_letter = 0) {
  if (!c.open(port)) return false;
  if (!c.wait_text("login: ")) return false;
  c.line(call);
  if (!c.wait_text("password: ")) return false;
  c.line(pw);
  if (!c.wait_text(">")) return false;
  if (sysop_letter) {
    c.skip_to_end();
    c.line("SYSOP");
    if (!c.wait_text("> ")) return false;
    if (!c.wait_text("\n")) return false;
    c.line(std::string(5, sysop_letter));
    if (!c.wait_text(">")) return false;
  }
  c.skip_to_end();
  return true;
}

}  // namespace qbtest
