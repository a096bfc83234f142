// The partner's side of the FBB forward, for tests that play it against the
// real box: proposal checksums, the stream CRC, compression with the
// independent reference coder and the framed blocks of a compressed
// transfer (with 0xFF doubled as telnet wants it).
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/lzhuf_reference.h"
#include "telnet_client.h"

namespace qbtest {

// The 8-bit proposal checksum line: the sum of the characters and 13 per line end.
inline std::string fbb_checksum_line(const std::vector<std::string>& lines, int off_by = 0) {
  unsigned sum = 0;
  for (const auto& l : lines) {
    for (unsigned char c : l) sum += c;
    sum += 13;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "F> %02X", (256 - (sum & 0xFF) + off_by) & 0xFF);
  return buf;
}

inline uint16_t crc_xmodem(const std::string& s) {
  uint16_t crc = 0;
  for (unsigned char c : s) {
    crc ^= uint16_t(c << 8);
    for (int i = 0; i < 8; i++) crc = uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// The CRC of the D extensions: the remainder without the appended zero bits.
inline uint16_t crc_thp(const std::string& s) {
  uint16_t crc = 0;
  for (unsigned char c : s) {
    for (int i = 0; i < 8; i++) {
      bool top = crc & 0x8000;
      crc = uint16_t((crc << 1) | ((c >> (7 - i)) & 1));
      if (top) crc ^= 0x1021;
    }
  }
  return crc;
}

// The compressed file: 4-byte length and the LZHUF stream.
inline std::string lzhuf_encode(const std::string& plain) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::fwrite(plain.data(), 1, plain.size(), in);
  std::rewind(in);
  auto c = std::make_unique<lzref::Coder>();
  c->encode(in, out);
  std::string packed;
  std::rewind(out);
  for (int ch; (ch = std::getc(out)) != EOF;) packed += char(ch);
  std::fclose(in);
  std::fclose(out);
  return packed;
}

// The B1 stream: the stream CRC (low byte first), then the compressed file.
inline std::string b1_stream(const std::string& packed) {
  uint16_t crc = crc_xmodem(packed);
  return std::string(1, char(crc & 0xFF)) + char(crc >> 8) + packed;
}

inline std::string telnet_doubled(const std::string& w) {
  std::string d;
  for (char c : w) {
    d += c;
    if (static_cast<unsigned char>(c) == 0xFF) d += c;
  }
  return d;
}

// Builds one compressed transfer block by block.
struct FbbFrames {
  std::string wire;
  unsigned sum = 0;   // of every data byte, for the end block
  void header(const std::string& title, uint32_t offset) {
    char off[16];
    std::snprintf(off, sizeof off, "%6u", offset);
    wire += '\x01';
    wire += char(title.size() + std::string(off).size() + 2);
    wire += title + '\0' + off + '\0';
  }
  void block(const std::string& data) {
    wire += '\x02';
    wire += char(data.size() & 0xFF);
    wire += data;
    for (unsigned char c : data) sum += c;
  }
  // Data in blocks of at most `size` bytes.
  void blocks(const std::string& data, size_t size = 250) {
    for (size_t i = 0; i < data.size(); i += size) block(data.substr(i, size));
  }
  void end(int checksum_off_by = 0) {
    wire += '\x04';
    wire += char((256 - (sum & 0xFF) + checksum_off_by) & 0xFF);
  }
  std::string doubled() const { return telnet_doubled(wire); }
};

// A B1 transfer from offset 0: header, the stream CRC and the compressed
// file in blocks of at most 250 bytes, EOT and the checksum.
inline std::string b1_transfer(const std::string& title, const std::string& plain, int checksum_off_by = 0) {
  FbbFrames f;
  f.header(title, 0);
  f.blocks(b1_stream(lzhuf_encode(plain)));
  f.end(checksum_off_by);
  return f.doubled();
}

// Logs in as a partner of the box and exchanges identifiers.
inline void fbb_partner_login(Conn& p, int port, const std::string& call, const std::string& sid) {
  ASSERT_TRUE(p.open(port));
  ASSERT_TRUE(p.wait_text("login: ")) << p.got;
  p.line(call);
  ASSERT_TRUE(p.wait_text("password: ")) << p.got;
  p.line("Sesam42");
  ASSERT_TRUE(p.wait_text("[Quarbox-1.06b51-AB1D1FHMRW$]\r\n")) << p.got;
  ASSERT_TRUE(p.wait_text(">\r\n")) << p.got;
  p.line(sid);
}

// Sends a proposal block and waits for the answer line ("FS ...").
inline std::string fbb_propose(Conn& p, const std::vector<std::string>& lines, int ms = 15000) {
  for (const auto& l : lines) p.line(l);
  size_t from = p.got.size();
  p.line(fbb_checksum_line(lines));
  for (int i = 0; i < ms / 100; i++) {
    size_t fs = p.got.find("FS ", from);
    if (fs != std::string::npos && p.got.find('\r', fs) != std::string::npos)
      return p.got.substr(fs, p.got.find('\r', fs) - fs);
    if (!p.wait_text("\x01never\x01", 100) && p.closed) break;
  }
  return "<no answer> " + p.got.substr(from);
}

// The box's proposal block (lines up to "F> ..."), read from `from` on;
// empty when none came within ms.
inline std::vector<std::string> fbb_box_proposals(Conn& p, size_t from, int ms = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    size_t f = p.got.find("F> ", from);
    if (f != std::string::npos && p.got.find('\r', f) != std::string::npos) break;
    if (p.closed || std::chrono::steady_clock::now() >= end) return {};
    p.wait_text("\x01never\x01", 50);
  }
  std::vector<std::string> lines;
  size_t pos = from;
  for (;;) {
    size_t e = p.got.find('\r', pos);
    std::string l = p.got.substr(pos, e - pos);
    pos = e + 1;
    if (pos < p.got.size() && p.got[pos] == '\n') pos++;
    if (l.compare(0, 2, "FA") == 0 || l.compare(0, 2, "FB") == 0 || l.compare(0, 2, "FD") == 0) lines.push_back(l);
    if (l.compare(0, 3, "F> ") == 0) break;
  }
  return lines;
}

inline bool wait_file_size(const std::string& path, long size, int ms) {
  for (int i = 0; i < ms / 50; i++) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (f && long(f.tellg()) == size) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

inline bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace qbtest
