// AGW frames and the decoding of monitored AX.25 frames.
#include "radio/agw.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace qb {

namespace {

// Turns AGW frames into bytes and back, and turns monitored traffic into frame descriptors, either
// from raw AX.25 bytes or from the engine's text lines. The field readers do no length check of
// their own; agw_take calls them once the whole frame is known to be in the buffer. A caller
// appends received bytes, takes frames until More comes back and then drops what lies before the
// position. Both monitor decoders fill a local descriptor and store it only on success, so a
// refused input leaves *out as it was.
void put32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) *s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Goes from the highest byte down: the bytes 00 01 00 00 give 256.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

void put_padded(std::string* s, const std::string& text, size_t width) {
  // One byte is kept for the closing NUL, so a width of 10 holds at most 9 characters. The width
  // must be at least 1, or the subtraction wraps.
  std::string t = text.substr(0, width - 1);
  *s += t;
  s->append(width - t.size(), '\0');
}

std::string get_padded(const std::string& s, size_t at, size_t width) {
  std::string t;
  for (size_t i = 0; i < width; ++i) {
    char c = s[at + i];
    // A field filled to its full width has no NUL and ends with the width.
    if (c == 0) break;
    t += c;
  }
  return t;
}

// One 7-byte address of a raw frame: the characters shifted left by one,
// then the SSID byte.
AxCall ax25_address(const uint8_t* p) {
  AxCall c;
  // The byte 0x82, for example, becomes 0x41, the letter A.
  for (int i = 0; i < 6; ++i) c.b[i] = static_cast<uint8_t>(p[i] >> 1);
  // The mask keeps the SSID, 0 to 15, and drops the flag bits above it: 0xE2 gives 1.
  c.b[6] = static_cast<uint8_t>((p[6] >> 1) & 0x0F);
  return c;
}

}  // namespace

std::string agw_encode(const AgwFrame& f) {
  std::string s;
  s.reserve(AGW_HEADER + f.data.size());
  s += static_cast<char>(f.port);
  s.append(3, '\0');
  s += f.kind;
  s += '\0';
  s += static_cast<char>(f.pid);
  s += '\0';
  put_padded(&s, f.call_from, 10);
  put_padded(&s, f.call_to, 10);
  put32(&s, static_cast<uint32_t>(f.data.size()));
  put32(&s, f.user);
  s += f.data;
  return s;
}

AgwTake agw_take(const std::string& buf, size_t* pos, AgwFrame* out) {
  size_t at = *pos;
  if (buf.size() < at + AGW_HEADER) return AgwTake::More;
  uint32_t len = get32(buf, at + 28);
  if (len > AGW_MAX_DATA) return AgwTake::Oversize;
  // Written as a subtraction, which cannot wrap because the header is already known to fit. *pos
  // stays put, so the same frame is tried again when more bytes are there.
  if (buf.size() - at - AGW_HEADER < len) return AgwTake::More;
  AgwFrame f;
  f.port = static_cast<uint8_t>(buf[at]);
  f.kind = buf[at + 4];
  f.pid = static_cast<uint8_t>(buf[at + 6]);
  f.call_from = get_padded(buf, at + 8, 10);
  f.call_to = get_padded(buf, at + 18, 10);
  f.user = get32(buf, at + 32);
  f.data.assign(buf, at + AGW_HEADER, len);
  *out = std::move(f);
  *pos = at + AGW_HEADER + len;
  return AgwTake::Frame;
}

bool agw_known_kind(char kind) {
  // strchr also finds the closing NUL of its string, so kind 0 has to be ruled out first.
  return kind != 0 && std::strchr("RGgXCvDdYyKUISTHm", kind) != nullptr;
}

int agw_port_count(const std::string& data) {
  size_t i = 0;
  int n = 0;
  while (i < data.size() && std::isdigit(static_cast<unsigned char>(data[i])) && n < 1000) n = n * 10 + (data[i++] - '0');
  // The number must be followed directly by a semicolon: "2;Port1;" gives 2, "2 ports" gives 0.
  // Values above 255 are cut to 255.
  if (i == 0 || i >= data.size() || data[i] != ';') return 0;
  return n > 255 ? 255 : n;
}

std::string agw_via_data(const std::vector<std::string>& digis) {
  // The count byte and the entries written below use the same limited number, so they agree even
  // for a longer list.
  size_t n = digis.size() < 8 ? digis.size() : 8;
  std::string s(1, static_cast<char>(n));
  for (size_t i = 0; i < n; ++i) put_padded(&s, digis[i], 10);
  return s;
}

AgwFrame agw_login_frame(const std::string& user, const std::string& password) {
  AgwFrame f;
  f.kind = 'P';
  put_padded(&f.data, user, 255);
  put_padded(&f.data, password, 255);
  return f;
}

bool ax25_decode(const uint8_t* p, size_t n, bool extended, FrameDescriptor* out, bool* sabme) {
  if (sabme) *sabme = false;
  // Destination and source, at most 8 digipeaters, then the control byte.
  size_t naddr = 0;
  for (size_t i = 0; i + 7 <= n; i += 7) {
    ++naddr;
    // The low bit of an address's last byte marks the end of the address field.
    if (p[i + 6] & 1) break;
    if (naddr > 10) return false;
  }
  // The loop also ends when the bytes run out, so the end mark is tested again here. Destination
  // and source are the minimum.
  if (naddr < 2 || (p[naddr * 7 - 1] & 1) == 0) return false;
  size_t at = naddr * 7;
  if (at >= n) return false;
  FrameDescriptor f;
  f.dest = ax25_address(p);
  f.source = ax25_address(p + 7);
  bool dest_c = p[6] & 0x80, src_c = p[13] & 0x80;
  // The two top bits tell command from response: only the destination's set is a command, only the
  // source's set a response. Equal bits count as a command.
  f.command = dest_c == src_c ? 1 : (dest_c ? 1 : 0);
  for (size_t i = 2; i < naddr; ++i) {
    f.digis.push_back(ax25_address(p + 7 * i));
    // Ends up as the position, counted from 1, of the last digipeater whose repeated bit is set; i
    // is 2 for the first one.
    if (p[7 * i + 6] & 0x80) f.repeated = static_cast<uint8_t>(i - 1);
  }
  uint8_t c0 = p[at];
  bool info = false;
  if ((c0 & 1) == 0 || (c0 & 3) == 1) {
    // I and S frames: one control byte, or two with 128 sequence numbers.
    bool is_i = (c0 & 1) == 0;
    // Seven-bit numbers: control bytes 0x06 and 0x09 give ns 3, nr 4 and the poll bit set.
    if (extended) {
      if (at + 1 >= n) return false;
      uint8_t c1 = p[at + 1];
      f.nr = static_cast<uint8_t>(c1 >> 1);
      f.poll = c1 & 1;
      if (is_i) f.ns = static_cast<uint8_t>((c0 >> 1) & 0x7F);
      at += 2;
    } else {
      // Three-bit numbers: 0x54 gives nr 2, poll 1 and ns 2.
      f.nr = static_cast<uint8_t>((c0 >> 5) & 7);
      f.poll = (c0 >> 4) & 1;
      if (is_i) f.ns = static_cast<uint8_t>((c0 >> 1) & 7);
      at += 1;
    }
    if (is_i) {
      f.kind = FK_I;
      info = true;
    } else {
      static const uint8_t s_kinds[4] = {FK_RR, FK_RNR, FK_REJ, 0};
      f.kind = s_kinds[(c0 >> 2) & 3];
    }
  } else {
    f.poll = (c0 >> 4) & 1;
    // The poll bit is masked out, so 0x2F and 0x3F are both SABM.
    switch (c0 & ~0x10) {
      case 0x2F: f.kind = FK_SABM; break;
      case 0x6F:
        f.kind = FK_SABM;
        if (sabme) *sabme = true;
        break;
      case 0x43: f.kind = FK_DISC; break;
      case 0x0F: f.kind = FK_DM; break;
      case 0x63: f.kind = FK_UA; break;
      case 0x87: f.kind = FK_FRMR; break;
      case 0x03:
        f.kind = FK_UI;
        info = true;
        break;
      default: f.kind = 0; break;   // XID, TEST and the rest
    }
    at += 1;
  }
  if (info) {
    if (at >= n) return false;
    f.pid = p[at++];
  } else {
    f.pid = 0;
  }
  f.data.assign(reinterpret_cast<const char*>(p + at), n - at);
  f.transmitted = 0;
  *out = std::move(f);
  return true;
}

bool agw_monitor_text(const std::string& text, FrameDescriptor* out) {
  // " 1:Fm SRC To DST [Via D1,D2] <KIND fields>[hh:mm:ss]\r" data "\r\0"
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  int port = 0;
  size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && port < 1000)
    port = port * 10 + (text[i++] - '0');
  if (i == digits || port < 1 || text.compare(i, 4, ":Fm ") != 0) return false;
  size_t head_end = text.find('\r', i);
  if (head_end == std::string::npos) head_end = text.size();
  std::string head = text.substr(i + 4, head_end - i - 4);
  // The closing bracket is looked for only behind the opening one. The time stamp after it is not
  // used.
  size_t lt = head.find('<'), gt = head.find('>', lt == std::string::npos ? 0 : lt);
  if (lt == std::string::npos || gt == std::string::npos) return false;
  std::string addr = head.substr(0, lt), kind = head.substr(lt + 1, gt - lt - 1);
  FrameDescriptor f;
  // The text counts ports from 1, the descriptor from 0.
  f.port = static_cast<uint8_t>(port - 1);
  // Addresses.
  std::vector<std::string> w;
  {
    size_t a = 0;
    while (a < addr.size()) {
      while (a < addr.size() && addr[a] == ' ') ++a;
      size_t b = addr.find(' ', a);
      if (b == std::string::npos) b = addr.size();
      if (b > a) w.push_back(addr.substr(a, b - a));
      a = b;
    }
  }
  if (w.size() < 3 || w[1] != "To") return false;
  if (!ax_from_text(w[0].c_str(), &f.source) || !ax_from_text(w[2].c_str(), &f.dest)) return false;
  if (w.size() >= 5 && w[3] == "Via") {
    std::string list = w[4];
    size_t a = 0;
    // The step past the comma puts a beyond the size after the last entry, which ends the loop.
    // "A,B*,C" with three valid calls gives repeated 2; an entry that is no call is left out and
    // not counted.
    while (a <= list.size() && f.digis.size() < 8) {
      size_t b = list.find(',', a);
      if (b == std::string::npos) b = list.size();
      std::string d = list.substr(a, b - a);
      bool star = !d.empty() && d.back() == '*';
      if (star) d.pop_back();
      AxCall c;
      if (ax_from_text(d.c_str(), &c)) {
        f.digis.push_back(c);
        if (star) f.repeated = static_cast<uint8_t>(f.digis.size());
      }
      a = b + 1;
    }
  }
  // Kind and its fields.
  std::vector<std::string> k;
  {
    size_t a = 0;
    while (a < kind.size()) {
      while (a < kind.size() && kind[a] == ' ') ++a;
      size_t b = kind.find(' ', a);
      if (b == std::string::npos) b = kind.size();
      if (b > a) k.push_back(kind.substr(a, b - a));
      a = b;
    }
  }
  if (k.empty()) return false;
  static const struct {
    const char* name;
    uint8_t kind;
  } kinds[] = {{"I", FK_I},     {"RR", FK_RR}, {"RNR", FK_RNR}, {"REJ", FK_REJ}, {"SABM", FK_SABM},
               {"SABME", FK_SABM}, {"DISC", FK_DISC}, {"DM", FK_DM}, {"UA", FK_UA}, {"FRMR", FK_FRMR},
               {"UI", FK_UI}};
  f.kind = 0;
  // A name not in the table leaves kind 0; the text is still accepted.
  for (const auto& e : kinds)
    if (k[0] == e.name) f.kind = e.kind;
  f.command = 1;
  f.pid = 0;
  for (size_t j = 1; j < k.size(); ++j) {
    const std::string& t = k[j];
    // The fields are told apart by their start: S3 sets ns 3, R5 sets nr 5, and pid=F0 is read as
    // hexadecimal, 240.
    if (t.size() >= 2 && t[0] == 'S' && std::isdigit(static_cast<unsigned char>(t[1]))) {
      f.ns = static_cast<uint8_t>(std::atoi(t.c_str() + 1));
    } else if (t.size() >= 2 && t[0] == 'R' && std::isdigit(static_cast<unsigned char>(t[1]))) {
      f.nr = static_cast<uint8_t>(std::atoi(t.c_str() + 1));
    } else if (t.rfind("pid=", 0) == 0) {
      f.pid = static_cast<uint8_t>(std::strtoul(t.c_str() + 4, nullptr, 16));
    } else if (t.rfind("P=", 0) == 0 || t.rfind("PF=", 0) == 0) {
      f.poll = t.back() == '1';
    } else if (t.rfind("F=", 0) == 0) {
      // Only this field marks a response; without it the frame counts as a command.
      f.command = 0;
      f.poll = t.back() == '1';
    }
  }
  if (f.kind != FK_I && f.kind != FK_UI) f.pid = 0;
  // The data: what follows the header line, without the closing "\r" and NULs.
  if (head_end < text.size()) {
    std::string d = text.substr(head_end + 1);
    while (!d.empty() && d.back() == '\0') d.pop_back();
    // The NULs come after the closing "\r" and had to go first. Just one "\r" is removed, so one
    // belonging to the data stays.
    if (!d.empty() && d.back() == '\r') d.pop_back();
    f.data = d;
  }
  *out = std::move(f);
  return true;
}

}  // namespace qb
