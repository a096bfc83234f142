// Small AutoBIN and YAPP implementations for the far end of file transfers
// in tests, written from the published descriptions of the two protocols
// (not from the box's code). C is a byte connection with send(data),
// take(n, &out, ms), byte(ms), wait_text(text, ms), and got/pos.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace qbtest {

// ---------------------------------------------------------------------------
// AutoBIN: "#BIN#" line, "#OK#", raw bytes; the CRC is the "feed" CRC-16
// (polynomial 0x1021, MSB first, byte entering the low end of the register).

inline uint16_t feed_crc(const std::string& data) {
  static uint16_t table[256];
  static bool made = false;
  if (!made) {
    static const uint16_t bit[8] = {0x9188, 0x48C4, 0x2462, 0x1231, 0x8108, 0x4084, 0x2042, 0x1021};
    for (int i = 0; i < 256; ++i) {
      uint16_t v = 0;
      for (int b = 0; b < 8; ++b)
        if (i & (0x80 >> b)) v ^= bit[b];
      table[i] = v;
    }
    made = true;
  }
  uint16_t crc = 0;
  for (unsigned char c : data) crc = static_cast<uint16_t>(table[crc >> 8] ^ (((crc << 8) & 0xFFFF) | c));
  return crc;
}

// Uploads data after the box has been told to receive; returns the box's
// text after the data up to its report line.
template <class C>
inline bool autobin_upload(C& c, const std::string& name, const std::string& data, uint16_t crc,
                           const std::string& stamp = "28210000") {
  c.send("\r#BIN#" + std::to_string(data.size()) + "#|" + std::to_string(crc) + "#$" + stamp + "#" + name + "\r");
  if (!c.wait_text("#OK#")) return false;
  c.send(data);
  return true;
}

struct BinHeader {
  long length = -1;
  long crc = -1;
  std::string name;
};

// Reads a "#BIN#" line (ended by CR, optionally LF) and parses its fields.
template <class C>
inline bool read_bin_header(C& c, BinHeader* h) {
  if (!c.wait_text("#BIN#")) return false;
  size_t start = c.pos;
  if (!c.wait_text("\r")) return false;
  std::string line = c.got.substr(start, c.pos - 1 - start);
  std::string lf;
  if (c.take(1, &lf, 5000) && lf != "\n") c.pos--;   // no LF after the CR
  h->length = std::atol(line.c_str());
  size_t p = 0;
  while ((p = line.find('#', p)) != std::string::npos) {
    ++p;
    if (p < line.size() && line[p] == '|') h->crc = std::atol(line.c_str() + p + 1);
    else if (p < line.size() && line[p] != '$') h->name = line.substr(p, line.find('#', p) - p);
  }
  return h->length >= 0;
}

// ---------------------------------------------------------------------------
// YAPP (with the date, checksum and resume extensions).

inline std::string two(int a, int b) { return std::string{static_cast<char>(a), static_cast<char>(b)}; }

// Reads one packet: the two head bytes and, by type, its body.
struct Packet {
  int a = -1, b = -1;
  std::string body;
};
template <class C>
inline bool read_packet(C& c, Packet* p, bool checksum = false) {
  p->a = c.byte();
  p->b = p->a < 0 ? -1 : c.byte();
  if (p->b < 0) return false;
  p->body.clear();
  size_t n = 0;
  if (p->a == 0x01 || p->a == 0x15 || p->a == 0x18 || p->a == 0x10) n = static_cast<size_t>(p->b);
  if (p->a == 0x05 && p->b == 0x02) n = static_cast<size_t>(c.byte());
  if (p->a == 0x02) n = (p->b ? static_cast<size_t>(p->b) : 256) + (checksum ? 1 : 0);
  return n == 0 || c.take(n, &p->body);
}

struct YappUpload {
  bool checksum = false;        // send the date field (asks for checksums)
  int corrupt_block = -1;       // this block goes with a wrong checksum
  int cancel_after = -1;        // send CN after this many blocks
};
struct YappResult {
  bool ok = false;
  long resumed_at = -1;         // offset of an RE answer
  bool box_used_checksum = false;
  std::string cancel_text;      // CN text from the box
  bool box_acked_cancel = false;
};

// Sends data as file name after the box has been told to receive (WYAPP).
template <class C>
inline YappResult yapp_upload(C& c, const std::string& name, const std::string& data, const YappUpload& o) {
  YappResult r;
  c.send(two(0x05, 0x01));   // SI
  Packet p;
  if (!read_packet(c, &p) || p.a != 0x06 || p.b != 0x01) return r;   // RR
  std::string fields = name + std::string(1, '\0') + std::to_string(data.size()) + std::string(1, '\0');
  if (o.checksum) fields += "28210000" + std::string(1, '\0');
  c.send(two(0x01, static_cast<int>(fields.size())) + fields);   // HD
  if (!read_packet(c, &p)) return r;
  size_t offset = 0;
  bool ck = false;
  if (p.a == 0x06 && p.b == 0x02) {
    ck = false;                                          // RF
  } else if (p.a == 0x06 && p.b == 0x06) {
    ck = true;                                           // RT
  } else if (p.a == 0x15 && p.body.size() >= 3 && p.body[0] == 'R' && p.body[1] == 0) {
    offset = std::strtoul(p.body.c_str() + 2, nullptr, 10);   // RE
    r.resumed_at = static_cast<long>(offset);
    ck = p.body.size() >= 3 && p.body.compare(p.body.size() - 3, 3, std::string("\0C\0", 3)) == 0;
  } else {
    return r;
  }
  r.box_used_checksum = ck;
  int block = 0;
  for (size_t at = offset; at < data.size(); at += 256, ++block) {
    if (block == o.cancel_after) {
      std::string why = "user abort";
      c.send(two(0x18, static_cast<int>(why.size())) + why);
      // Expect CA.
      for (;;) {
        if (!read_packet(c, &p)) return r;
        if (p.a == 0x06 && p.b == 0x05) break;
      }
      r.box_acked_cancel = true;
      return r;
    }
    std::string chunk = data.substr(at, 256);
    std::string pkt = two(0x02, chunk.size() == 256 ? 0 : static_cast<int>(chunk.size())) + chunk;
    if (ck) {
      unsigned sum = 0;
      for (unsigned char x : chunk) sum += x;
      if (block == o.corrupt_block) sum += 1;
      pkt += static_cast<char>(sum & 0xFF);
    }
    c.send(pkt);
    if (block == o.corrupt_block) {
      // The box cancels; answer CA.
      if (!read_packet(c, &p) || p.a != 0x18) return r;
      r.cancel_text = p.body;
      c.send(two(0x06, 0x05));
      return r;
    }
  }
  c.send(two(0x03, 0x01));   // EF
  if (!read_packet(c, &p) || p.a != 0x06 || p.b != 0x03) return r;   // AF
  c.send(two(0x04, 0x01));   // ET
  if (!read_packet(c, &p) || p.a != 0x06 || p.b != 0x04) return r;   // AT
  r.ok = true;
  return r;
}

struct YappDownload {
  bool checksum = false;        // answer the header with RT
  long resume_from = -1;        // answer with RE and this offset
  int cancel_after = -1;        // send CN after this many blocks
};
struct YappReceived {
  bool ok = false;
  std::string name;
  long size = -1;
  bool had_date = false;
  std::string data;
  bool box_acked_cancel = false;
};

// Receives the file the box sends after RYAPP. The SI is searched from the
// read position (text before it is skipped).
template <class C>
inline YappReceived yapp_download(C& c, const YappDownload& o) {
  YappReceived r;
  if (!c.wait_text(two(0x05, 0x01))) return r;   // SI
  c.send(two(0x06, 0x01));                        // RR
  Packet p;
  if (!read_packet(c, &p) || p.a != 0x01) return r;   // HD
  size_t z1 = p.body.find('\0');
  r.name = p.body.substr(0, z1);
  r.size = std::atol(p.body.c_str() + z1 + 1);
  size_t z2 = p.body.find('\0', z1 + 1);
  r.had_date = z2 != std::string::npos && z2 + 1 < p.body.size();
  bool ck = o.checksum;
  if (o.resume_from >= 0) {
    std::string body = "R" + std::string(1, '\0') + std::to_string(o.resume_from) + std::string(1, '\0');
    if (ck) body += "C" + std::string(1, '\0');
    c.send(two(0x15, static_cast<int>(body.size())) + body);
  } else {
    c.send(two(0x06, ck ? 0x06 : 0x02));
  }
  int blocks = 0;
  for (;;) {
    if (blocks == o.cancel_after) {
      std::string why = "enough";
      c.send(two(0x18, static_cast<int>(why.size())) + why);
      for (;;) {
        if (!read_packet(c, &p, ck)) return r;
        if (p.a == 0x06 && p.b == 0x05) break;
      }
      r.box_acked_cancel = true;
      return r;
    }
    if (!read_packet(c, &p, ck)) return r;
    if (p.a == 0x02) {
      std::string d = ck ? p.body.substr(0, p.body.size() - 1) : p.body;
      if (ck) {
        unsigned sum = 0;
        for (unsigned char x : d) sum += x;
        if (static_cast<uint8_t>(sum) != static_cast<uint8_t>(p.body.back())) return r;
      }
      r.data += d;
      ++blocks;
      continue;
    }
    if (p.a == 0x03 && p.b == 0x01) break;   // EF
    return r;
  }
  c.send(two(0x06, 0x03));   // AF
  if (!read_packet(c, &p) || p.a != 0x04 || p.b != 0x01) return r;   // ET
  c.send(two(0x06, 0x04));   // AT
  r.ok = true;
  return r;
}

inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

}  // namespace qbtest
