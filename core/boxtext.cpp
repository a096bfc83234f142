// Prompt macros, the box's own R: line, the 7PLUS line check and the small
// session predicates.
#include <cstdio>
#include <cstring>
#include <string>

#include "config/params.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"

namespace qb {

namespace {

// Writes and reads the R: lines of forwarded mail, checks 7PLUS data lines and answers small
// questions about a session. The functions stand alone but share the box parameters, whose text
// fields are read with a length bound because a full field may have no terminating zero. makerline
// and rline_bbs each return a static buffer, so the text must be used or copied before the same
// function is called again.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

std::string boxcall_text() {
  return std::string(params.boxcall, strnlen(params.boxcall, sizeof params.boxcall));
}

bool equal_nocase(const char* a, const char* b) {
  for (; *a && *b; a++, b++)
    if (upper(*a) != upper(*b)) return false;
  return *a == *b;
}

// Value of one byte in the 7PLUS alphabet (radix 216), -1 for a byte that is
// no digit.
int sevenplus_digit(unsigned char c) {
  // The ranges skip 0x2A, 0x7F, 0x91 and 0x93, and each one continues the count: 0..8, 9..92,
  // 93..109, 110 and 111..215.
  if (c >= 0x21 && c <= 0x29) return c - 0x21;
  if (c >= 0x2B && c <= 0x7E) return c - 0x2B + 9;
  if (c >= 0x80 && c <= 0x90) return c - 0x80 + 93;
  if (c == 0x92) return 110;
  if (c >= 0x94 && c <= 0xFC) return c - 0x94 + 111;
  return -1;
}

// CRC-CCITT (0x1021, MSB first) in the feed form: the byte enters at the low end.
uint16_t crc_feed(const unsigned char* data, size_t n) {
  static uint16_t table[256];
  static bool ready = false;
  if (!ready) {
    for (int i = 0; i < 256; i++) {
      uint16_t r = static_cast<uint16_t>(i << 8);
      for (int b = 0; b < 8; b++) r = static_cast<uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
      table[i] = r;
    }
    ready = true;
  }
  uint16_t reg = 0;
  // The byte shifted out at the top picks the table entry while the new byte enters at the bottom,
  // so the single byte 0x41 gives 0x0041. The usual table form, which mixes the byte in at the
  // top, gives other results.
  for (size_t i = 0; i < n; i++) reg = static_cast<uint16_t>(((reg << 8) | data[i]) ^ table[reg >> 8]);
  return reg;
}

class NoLinkBuffers : public LinkBuffers {
 public:
  int free_buffers() override { return 0; }
};
NoLinkBuffers no_link_buffers;

}  // namespace

Service<LinkBuffers> link_buffers("link buffers", no_link_buffers);

const char* makerline(int own, int lifetime, const char* bid) {
  static char line[128];
  char date[32];
  std::snprintf(date, sizeof date, "%s", format_date(utcnow() - localoffset(), 5));
  std::string address(params.boxaddress, strnlen(params.boxaddress, sizeof params.boxaddress));
  int len = std::snprintf(line, sizeof line, "R:%sz @:%s", date, address.c_str());
  if (len < 0) len = 0;
  // snprintf returns the length the full text would have had; without this clamp a long address
  // would put line + len outside the buffer.
  if (len >= static_cast<int>(sizeof line)) len = sizeof line - 1;
  if (own) {
    // The header gets what is left of 58 columns: with len 30 it is cut to 28 characters, and from
    // 58 on the brackets stay empty.
    int room = 58 - len;
    if (room < 0) room = 0;
    std::string header(params.boxheader, strnlen(params.boxheader, sizeof params.boxheader));
    if (static_cast<int>(header.size()) > room) header.resize(room);
    len += std::snprintf(line + len, sizeof line - len, " [%s] QBOX%s", header.c_str(), QB_VERSION);
    if (lifetime && len < static_cast<int>(sizeof line))
      std::snprintf(line + len, sizeof line - len, " LT:%03d", lifetime);
  } else {
    std::snprintf(line + len, sizeof line - len, " $:%s", bid ? bid : "");
  }
  return line;
}

const char* rline_bbs(const char* line) {
  static char address[40];
  if (!line || line[0] != 'R' || line[1] != ':') return nullptr;
  // The first '@' wins; '&' is tried only in a line without any '@'.
  const char* p = std::strchr(line, '@');
  if (!p) p = std::strchr(line, '&');
  if (!p) return nullptr;
  p++;
  if (*p == ':') p++;
  char copy[260];
  std::snprintf(copy, sizeof copy, "%s", p);
  getarg(copy, address, 39);
  return address;
}

int check_7plus_line(const char* line) {
  if (!line) return 0;
  size_t n = std::strlen(line);
  if (n < 64 || n > 71) return 0;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(line);
  // A line with this marker returns 2 without a checksum test. At length 64, u[64] is the
  // terminating zero, so the read stays inside the string.
  if (u[62] == 0xB0 && u[63] == 0xB1 && u[64] == 0xB2) return 2;
  if (n < 67) return 0;   // the check digits are missing
  int d64 = sevenplus_digit(u[64]), d65 = sevenplus_digit(u[65]), d66 = sevenplus_digit(u[66]);
  if (d64 < 0 || d65 < 0 || d66 < 0) return 0;
  // The lowest digit comes first: digits 1, 2, 0 give 1 + 2 * 216 = 433. Only the low 14 bits are
  // compared with the CRC of the first 64 bytes.
  long v = d64 + 216L * d65 + 46656L * d66;
  return (crc_feed(u, 64) & 0x3FFF) == (v & 0x3FFF) ? 1 : 0;
}

int autosysop(SessionContext& s) {
  FILE* f = s_fopen("asysop.qxf", "lrt");
  if (!f) return 0;
  std::string own = boxcall_text();
  char line[256];
  int found = 0;
  while (!found && std::fgets(line, sizeof line, f)) {
    char call[40], uplink[40], digi[40];
    char* p = getword(line, call, 39);
    p = getword(p, uplink, 39);
    getword(p, digi, 39);
    // An entry with an empty call is skipped, since it would equal a session whose call is empty.
    if (!call[0] || !equal_nocase(call, s.call)) continue;
    // "none" as uplink stands for a session that called the box under its own call; "none" as digi
    // stands for an empty digi field.
    bool up_ok = equal_nocase(uplink, s.uplink) ||
                 (equal_nocase(uplink, "none") && equal_nocase(s.mycall, own.c_str()));
    bool digi_ok = equal_nocase(digi, s.digi) || (equal_nocase(digi, "none") && !s.digi[0]);
    if (up_ok && digi_ok) found = 1;
  }
  s_fclose(f);
  if (found) emit_trace(0, "autosysop", "sysoplink for %s detected", s.call);
  return found;
}

// Whatever is not ruled out by origin or uplink name counts as radio, including an empty uplink.
int is_radio_session(const SessionContext& s) {
  if (s.origin == Origin::Import || s.origin == Origin::Network) return 0;
  static const char* const not_radio[] = {"Import", "TCP/IP", "HTTP", "POP3", "SMTP", "NNTP"};
  for (const char* name : not_radio)
    if (equal_nocase(s.uplink, name)) return 0;
  return 1;
}

void newline_pad(int lf) {
  if (lf == 6 || lf <= 0) return;
  for (int i = 0; i < lf; i++) helper_putf("\n");
}

}  // namespace qb
