// The test as an FBB partner box whose SID has D: FD proposal blocks closed
// by their CRCthp, the box's answer line, and E/M messages as plain text.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "telnet_client.h"

namespace qbtest {

// The CRC of FD proposal blocks: per byte, crc = ((crc << 8) | byte) XOR
// table[crc >> 8] with the table of the polynomial 0x1021.
inline uint16_t crc_thp(const std::string& text, uint16_t crc) {
  for (unsigned char c : text) {
    uint16_t t = uint16_t((crc >> 8) << 8);
    for (int i = 0; i < 8; i++) t = uint16_t(t & 0x8000 ? (t << 1) ^ 0x1021 : t << 1);
    crc = uint16_t(((crc << 8) | c) ^ t);
  }
  return crc;
}

inline std::string fd_checksum_line(const std::vector<std::string>& lines) {
  uint16_t crc = 0;
  for (const auto& l : lines) crc = crc_thp(l, crc);
  char buf[16];
  std::snprintf(buf, sizeof buf, "F> %02X%02X", crc & 0xFF, crc >> 8);
  return buf;
}

// Logs in as a partner and sends its identifier.
inline bool fd_partner_login(Conn& p, int port, const std::string& call, const std::string& sid) {
  if (!p.open(port) || !p.wait_text("login: ")) return false;
  p.line(call);
  if (!p.wait_text("password: ")) return false;
  p.line("Sesam42");
  if (!p.wait_text(">\r\n")) return false;
  p.line(sid);
  return true;
}

// Sends a proposal block and waits for the answer line.
inline std::string fd_propose(Conn& p, const std::vector<std::string>& lines) {
  for (const auto& l : lines) p.line(l);
  size_t from = p.got.size();
  p.line(fd_checksum_line(lines));
  for (int i = 0; i < 150; i++) {
    size_t fs = p.got.find("FS ", from);
    if (fs != std::string::npos && p.got.find('\r', fs) != std::string::npos)
      return p.got.substr(fs, p.got.find('\r', fs) - fs);
    if (!p.wait_text("\x01never\x01", 100) && p.closed) break;
  }
  return "<no answer> " + p.got.substr(from);
}

// One E/M message as plain text: the fact is its title.
inline void fd_send_em(Conn& p, const std::string& title) {
  p.line(title);
  p.line("");
  p.line("***sysfile");
  p.line("");
  p.line("\x1a");
}

}  // namespace qbtest
