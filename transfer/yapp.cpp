// YAPP: the packet codec and the receiver and sender that run it over the
// session's byte stream, with the checksum and resume extension.
//
// A reception goes into a temporary file. A complete file replaces the
// target; what a broken reception got is kept beside the target as
// "<target>.part", and the next reception into that target resumes behind
// it (as it resumes behind an existing target).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "radio/logind.h"
#include "transfer/transfer.h"

namespace qb {

namespace {

// Leading bytes of the packets, with the ASCII control codes of the same names. yapp_classify and
// the packet builders share them, so both directions agree on the values.
constexpr uint8_t SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06, NAK = 0x15, CAN = 0x18;

}  // namespace

// The table is indexed by YappState, so its order has to follow the enum. YS_END is the upper
// bound of the check, and a number outside the range gives "?".
const char* yapp_state_name(int state) {
  static const char* const names[] = {"R", "RH", "RD", "S", "SH", "SE", "data", "end"};
  return state >= 0 && state <= YS_END ? names[state] : "?";
}

// For NAK, SOH, STX and CAN the second byte is a length or count, so whatever its value the first
// byte decides. The other types need an exact second byte: 06 02 is YK_RF, while 06 07 is
// YK_UNEXPECTED.
YappKind yapp_classify(uint8_t a, uint8_t b) {
  switch (a) {
    case ENQ: return b == 1 ? YK_SI : b == 2 ? YK_RI : YK_UNEXPECTED;
    case ACK:
      switch (b) {
        case 1: return YK_RR;
        case 2: return YK_RF;
        case 3: return YK_AF;
        case 4: return YK_AT;
        case 5: return YK_CA;
        case 6: return YK_RT;
        default: return YK_UNEXPECTED;
      }
    case NAK: return YK_NAK;
    case SOH: return YK_HD;
    case STX: return YK_DT;
    case ETX: return b == 1 ? YK_EF : YK_UNEXPECTED;
    case EOT: return b == 1 ? YK_ET : YK_UNEXPECTED;
    case CAN: return YK_CN;
    default: return YK_UNEXPECTED;
  }
}

// Inverse of yapp_classify for the packets without a body: a pair built here classifies back to
// the same kind. A new fixed packet has to be entered in both.
std::string yapp_fixed(YappKind kind) {
  auto two = [](uint8_t a, uint8_t b) { return std::string{static_cast<char>(a), static_cast<char>(b)}; };
  switch (kind) {
    case YK_SI: return two(ENQ, 1);
    case YK_RR: return two(ACK, 1);
    case YK_RF: return two(ACK, 2);
    case YK_AF: return two(ACK, 3);
    case YK_AT: return two(ACK, 4);
    case YK_CA: return two(ACK, 5);
    case YK_RT: return two(ACK, 6);
    case YK_EF: return two(ETX, 1);
    case YK_ET: return two(EOT, 1);
    default: return "";
  }
}

// The tail is built first because the name gives way when space is short; size and stamp keep
// their full length.
std::string yapp_header_packet(const std::string& name, int64_t size, bool with_stamp, uint32_t stamp) {
  std::string tail = std::to_string(size);
  tail += '\0';
  if (with_stamp) {
    tail += strformat("%08X", unsigned(stamp));
    tail += '\0';
  }
  // A NUL inside the name would end the field early and shift the size behind it, so the name
  // stops at the first one.
  std::string n = name.substr(0, name.find('\0'));
  // The length byte covers at most 255 bytes, one of them the NUL behind the name. Size 1234 with
  // a stamp makes a tail of 5 + 9 = 14 bytes, leaving 240 for the name.
  size_t room = 255 - tail.size() - 1;
  if (n.size() > room) n.resize(room);
  std::string body = n + '\0' + tail;
  return std::string{static_cast<char>(SOH), static_cast<char>(body.size())} + body;
}

// Offset 512 with checksums gives the body "R" 00 "512" 00 "C" 00, eight bytes, so the packet
// begins 15 08. yapp_parse_nak reads the same layout.
std::string yapp_resume_packet(int64_t offset, bool checksum) {
  std::string body = "R";
  body += '\0';
  body += std::to_string(offset);
  body += '\0';
  if (checksum) {
    body += 'C';
    body += '\0';
  }
  return std::string{static_cast<char>(NAK), static_cast<char>(body.size())} + body;
}

// The data must hold at least one byte, and at least as many as the count up to 256; the count is
// clamped, not refused.
std::string yapp_data_packet(const uint8_t* data, int count, bool checksum) {
  if (count < 1) count = 1;
  if (count > 256) count = 256;
  // A block of 256 does not fit one byte and goes out as 0, which is why an empty block cannot be
  // expressed and the count starts at 1.
  std::string p{static_cast<char>(STX), static_cast<char>(count == 256 ? 0 : count)};
  p.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
  if (checksum) {
    // The sum covers the data bytes, not the 02 and the count. Data FF 02 adds up to 101 hex, so
    // the checksum byte is 01.
    unsigned sum = 0;
    for (int i = 0; i < count; ++i) sum += data[i];
    p += static_cast<char>(sum & 0xFF);
  }
  return p;
}

// The text is cut at 255 bytes because its length travels in a single byte.
std::string yapp_text_packet(uint8_t type, const std::string& text) {
  std::string t = text.substr(0, 255);
  return std::string{static_cast<char>(type), static_cast<char>(t.size())} + t;
}

// Two NULs are required, one behind the name and one behind the size; without them ok stays false.
// The stamp is optional, and a malformed one leaves has_stamp false without spoiling the rest.
YappHeader yapp_parse_header(const std::string& body) {
  YappHeader h;
  size_t z1 = body.find('\0');
  if (z1 == std::string::npos) return h;
  size_t z2 = body.find('\0', z1 + 1);
  if (z2 == std::string::npos) return h;
  h.ok = true;
  h.name = body.substr(0, z1);
  std::string digits = body.substr(z1 + 1, z2 - z1 - 1);
  // At most 12 digits are accepted, so the conversion cannot overflow 64 bits. An empty, longer or
  // non-numeric field leaves size at -1, which the receiver takes as "length not declared".
  if (!digits.empty() && digits.size() <= 12 && digits.find_first_not_of("0123456789") == std::string::npos)
    h.size = std::strtoll(digits.c_str(), nullptr, 10);
  size_t z3 = body.find('\0', z2 + 1);
  if (z3 != std::string::npos) {
    std::string hex = body.substr(z2 + 1, z3 - z2 - 1);
    // Eight hex digits fill exactly 32 bits; a longer field is ignored instead of being cut.
    if (!hex.empty() && hex.size() <= 8 && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
      h.has_stamp = true;
      h.stamp = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    }
  }
  return h;
}

// A NAK is either a refusal with text or a resume request; the "R" 00 at its start separates them.
// A resume request with unusable digits still has is_resume set, with offset -1, so the sender can
// tell it from a plain refusal.
YappResume yapp_parse_nak(const std::string& body) {
  YappResume r;
  if (body.size() < 3 || body[0] != 'R' || body[1] != '\0') return r;
  r.is_resume = true;
  size_t z = body.find('\0', 2);
  std::string digits = body.substr(2, z == std::string::npos ? std::string::npos : z - 2);
  if (!digits.empty() && digits.size() <= 12 && digits.find_first_not_of("0123456789") == std::string::npos)
    r.offset = std::strtoll(digits.c_str(), nullptr, 10);
  // The explicit length of 3 is needed because the pattern contains NULs. In "R" 00 "512" 00 "C"
  // 00 the NUL behind the digits is also the first byte of the pattern.
  r.checksum = body.size() >= 3 && body.compare(body.size() - 3, 3, std::string("\0C\0", 3)) == 0;
  return r;
}

namespace {

// ---------------------------------------------------------------------------
// The byte stream

// How the last wait for input ended (transfer_wait_input).
int last_wait = 1;

// One byte, -1 when the input ended or stayed idle too long.
int rx() {
  // The result is kept in last_wait so that broken() can later name the reason, a lost input or
  // the idle time.
  if ((last_wait = transfer_wait_input()) <= 0) return -1;
  int c = get_char();
  // The mask keeps a data byte FF at 255, apart from the -1 that means no input.
  return c < 0 ? -1 : (c & 0xFF);
}

std::string broken(const char* what) {
  return strformat("\n*** YAPP %s broken: %s\n", what, transfer_no_input_text(last_wait).c_str());
}

// Called after a packet head has arrived and after a data block has been sent, so a long transfer
// that makes progress does not count as an idle session.
void renew_idle() {
  if (current) current->last_input = utcnow();
  set_timeouts(params.usrtimeout);
}

// Going through unsigned char hands bytes above 7F on as 128 to 255 instead of negative numbers.
// Nothing is flushed here, so data blocks can collect in the output; send_packet flushes, since
// the other side has to answer.
void send_raw(const std::string& p) {
  for (unsigned char c : p) putc_dev(c);
}

void send_packet(const std::string& p) {
  send_raw(p);
  flush_output();
}

// Reads n bytes of a packet body; false when the input ended.
bool rx_body(int n, std::string* out) {
  // On failure the bytes read so far stay in out. Callers that merely show a CN text ignore the
  // result and print what arrived; a length of 0 succeeds with an empty body.
  out->clear();
  for (int i = 0; i < n; ++i) {
    int c = rx();
    if (c < 0) return false;
    *out += static_cast<char>(c);
  }
  return true;
}

// The text of a CN or NR as shown: printable characters.
std::string shown(const std::string& text) {
  // The text comes from the other side, so control characters and bytes from 127 up become "?" and
  // line ends become blanks; it cannot steer the terminal or forge lines of its own.
  std::string out;
  for (unsigned char c : text) out += (c >= 32 && c < 127) ? static_cast<char>(c) : (c == '\r' || c == '\n') ? ' ' : '?';
  return out;
}

// Reads bytes in pairs until 06 05 has been seen next to each other.
void wait_ca() {
  // prev carries the second byte of the last pair over, so that an acknowledgement lying across
  // two pairs is found: in 41 06 05 the first pair ends with 06 and the next byte is 05.
  int prev = -1;
  for (;;) {
    int a = rx();
    if (a < 0) break;
    if (prev == ACK && a == 5) break;
    int b = rx();
    if (b < 0) break;
    if (a == ACK && b == 5) break;
    prev = b;
  }
  flush_output();
}

// With wait set, what the other side still had under way is read and dropped up to its CA, so it
// does not land in the session as typed input. The wait also ends when the input does.
void send_cancel(const std::string& text, bool wait) {
  send_packet(yapp_text_packet(CAN, text));
  if (wait) wait_ca();
}

// Tells the other side by a CN which two bytes did not fit the state. It does not wait for the CA;
// the callers end the transfer afterwards.
void unexpected(uint8_t a, uint8_t b, int state) {
  std::string text = strformat("\nUnexpected YAPP-sequence 0x%02x 0x%02x in ystate %s.\n", a, b, yapp_state_name(state));
  if (text.size() > 99) text.resize(99);
  send_cancel(text, false);
}

// Messages are shown once the link carries text again.
struct Notes {
  // Collected while the link is transparent, since text printed then would mix with the packets.
  // show() empties the buffer, so a second call repeats nothing.
  std::string text;
  void add(const std::string& t) { text += t; }
  void show() {
    puts_text(text.c_str());
    text.clear();
  }
};


}  // namespace

// ---------------------------------------------------------------------------
// Reception

bool yapp_receive(FileTransfer& t) {
  // Receiver: R waits for SI, RH for a header or the end, RD for data. The file f is open just
  // while the state is RD, and temp names the copy being built until it is moved or deleted.
  int64_t start = utcnow();
  const std::string part = t.path + ".part";
  // A partial copy is only used when the session may name it as well.
  const SessionContext* sc = current ? current->session : nullptr;
  // Without a session there is nobody whose rights could be checked, so a partial copy is then
  // left unused.
  bool part_usable = access(part.c_str(), F_OK) == 0 && sc && transfer_path_allowed(*sc, part);
  if (t.exists) putf("File exists, data will be appended without check.\n");
  else if (part_usable) putf("Partial data found in %s, the transfer resumes behind it.\n", part.c_str());
  putf("Now waiting for YAPP-file %s\n", t.path.c_str());
  // The announcement has to leave before the link turns transparent below; from there on the
  // stream belongs to the packets.
  flush_output();
  Notes notes;
  // Held by pointer so that the link can be given back early with reset(), before the notes are
  // printed; leaving the function by another way releases it as well.
  auto raw = std::make_unique<TransparentLink>();
  t.state = YS_R;
  t.checksum_mode = 0;
  FILE* f = nullptr;
  std::string temp;
  int64_t declared = -1, written = 0;
  uint32_t stamp = 0;
  bool has_stamp = false, done = false, ok = false;
  const int64_t limit = transfer_size_limit();

  // What a broken reception got stays beside the target.
  auto keep_partial = [&]() {
    // Closing comes first, so that buffered data counts in the size tested below and is part of
    // the moved file.
    if (f) {
      s_fclose(f);
      f = nullptr;
    }
    // An empty name means that no copy was begun or that it has already been dealt with, so a
    // repeated call does nothing.
    if (temp.empty()) return;
    if (fsize(temp.c_str()) > 0 && fmove(temp.c_str(), part.c_str()))
      notes.add(strformat("Partial data kept in %s\n", part.c_str()));
    else
      fdelete(temp.c_str());
    temp.clear();
  };

  while (!done) {
    int a = rx(), b = a < 0 ? -1 : rx();
    // Both bytes of a head are needed before anything can be classified. An input that ends
    // between packets keeps the data received so far for a resume.
    if (a < 0 || b < 0) {
      notes.add(broken("reception"));
      keep_partial();
      break;
    }
    renew_idle();
    YappKind k = yapp_classify(uint8_t(a), uint8_t(b));
    t.last_kind = k;
    std::string body;
    switch (t.state) {
      case YS_R:
        if (k == YK_SI) {
          send_packet(yapp_fixed(YK_RR));
          t.state = YS_RH;
        } else if (k == YK_NAK) {
          rx_body(b, &body);
          notes.add("\n*** YAPP reception aborted (NR received)\n");
          done = true;
        } else if (k == YK_RI) {
          rx_body(b, &body);
          send_packet(yapp_text_packet(NAK, "No server mode"));
          notes.add("\n*** YAPP reception aborted (server mode asked)\n");
          done = true;
        } else if (k == YK_CN) {
          rx_body(b, &body);
          send_packet(yapp_fixed(YK_CA));
          notes.add("\n*** YAPP reception aborted: " + shown(body) + "\n");
          done = true;
        } else {
          unexpected(uint8_t(a), uint8_t(b), t.state);
          done = true;
        }
        break;
      case YS_RH:
        // A repeated SI is passed over without a second RR; the receiver goes on waiting for the
        // header.
        if (k == YK_SI) break;
        if (k == YK_HD) {
          if (!rx_body(b, &body)) {
            done = true;
            break;
          }
          YappHeader h = yapp_parse_header(body);
          if (!h.ok) {
            unexpected(uint8_t(a), uint8_t(b), t.state);
            done = true;
            break;
          }
          notes.add(strformat("Name sent: %s\n", shown(h.name.substr(0, TRANSFER_DISPLAY_MAX)).c_str()));
          // An undeclared size is -1 and passes here; the check on the bytes written, made for
          // each data block, covers that case.
          if (h.size > limit) {
            send_cancel(strformat("File too large (%lld bytes, at most %lld)", static_cast<long long>(h.size),
                                  static_cast<long long>(limit)),
                        true);
            notes.add("\n*** YAPP reception refused: file too large\n");
            done = true;
            break;
          }
          declared = h.size;
          has_stamp = h.has_stamp;
          stamp = h.stamp;
          // The stamp field marks a sender with the extension, so its mere presence turns
          // checksums on, even if the stamp is 0. The answer below, RT or the "C" in RE, tells the
          // sender so.
          if (has_stamp) t.checksum_mode = 1;
          temp = transfer_temp_name();
          // Resume behind a partial copy or an existing target.
          std::string from = part_usable && access(part.c_str(), F_OK) == 0 ? part
                             : access(t.path.c_str(), F_OK) == 0                ? t.path
                                                                                : "";
          // The partial copy goes before an existing target. Work is done on a copy, so the source
          // stays as it is if this reception breaks too; if copying fails, the file starts from
          // nothing.
          bool resume = !from.empty() && fcopy(from.c_str(), temp.c_str());
          f = s_fopen(temp.c_str(), resume ? "lab" : "lwb");
          if (!f) {
            send_cancel("Cannot open the file", true);
            notes.add(strformat("\n*** YAPP reception aborted: cannot open %s\n", temp.c_str()));
            fdelete(temp.c_str());
            temp.clear();
            done = true;
            break;
          }
          s_fsetopt(f, 1);
          // Counting starts with the bytes already there, so the limit and the declared size are
          // compared with the whole file. With 300 of 1000 bytes present, RE asks for offset 300,
          // and 700 more bring written to 1000.
          written = resume ? fsize(temp.c_str()) : 0;
          if (resume)
            send_packet(yapp_resume_packet(written, t.checksum_mode));
          else
            send_packet(yapp_fixed(t.checksum_mode ? YK_RT : YK_RF));
          t.state = YS_RD;
        } else if (k == YK_ET) {
          send_packet(yapp_fixed(YK_AT));
          raw.reset();
          // Whole bytes per second are computed first and then multiplied by 8; the minimum of one
          // second avoids a division by zero.
          notes.add(strformat("\nYAPP-RX OK (%lu bit/s)\n",
                              static_cast<unsigned long>(fsize(t.path.c_str()) /
                                                         std::max<int64_t>(1, utcnow() - start) * 8)));
          done = true;
        } else if (k == YK_CN) {
          rx_body(b, &body);
          send_packet(yapp_fixed(YK_CA));
          notes.add("\n*** YAPP reception aborted: " + shown(body) + "\n");
          done = true;
        } else {
          unexpected(uint8_t(a), uint8_t(b), t.state);
          done = true;
        }
        break;
      case YS_RD:
        if (k == YK_DT) {
          // Count 0 stands for a full block of 256. The block is collected completely before it is
          // written, so one cut off in the middle leaves the file ending at the previous block.
          int count = b ? b : 256;
          uint8_t data[256];
          unsigned sum = 0;
          bool cut = false;
          for (int i = 0; i < count; ++i) {
            int c = rx();
            if (c < 0) {
              cut = true;
              break;
            }
            data[i] = uint8_t(c);
            sum += data[i];
          }
          // The checksum byte is read only when the mode is on; reading it otherwise would swallow
          // the start of the next packet. The 0 stands in for it and is not compared.
          int check = cut || !t.checksum_mode ? 0 : rx();
          if (cut || check < 0) {
            notes.add(broken("reception"));
            keep_partial();
            done = true;
            break;
          }
          // The faulty block has not been written yet, so the partial copy kept here ends with the
          // last good block and can be resumed.
          if (t.checksum_mode && uint8_t(check) != uint8_t(sum & 0xFF)) {
            send_cancel("Checksum error", true);
            notes.add("\n*** YAPP reception aborted: checksum error\n");
            keep_partial();
            done = true;
            break;
          }
          // The header may carry no usable size or a wrong one, so the limit is applied to the
          // real byte count before writing.
          if (written + count > limit) {
            send_cancel("File too large", true);
            notes.add("\n*** YAPP reception aborted: file too large\n");
            keep_partial();
            done = true;
            break;
          }
          if (std::fwrite(data, 1, size_t(count), f) != size_t(count)) {
            send_cancel("Write error", true);
            notes.add("\n*** YAPP reception aborted: write error\n");
            keep_partial();
            done = true;
            break;
          }
          written += count;
          t.counter += count;
          yield_wait(1);
          break;
        }
        if (k == YK_EF) {
          // The result of closing counts, because a write error of buffered data may show up only
          // here.
          bool closed = s_fclose(f) == 0;
          f = nullptr;
          send_packet(yapp_fixed(YK_AF));
          // Without a declared size (-1) the length cannot be compared, and EF alone marks the
          // end.
          if (!closed || (declared >= 0 && written != declared)) {
            notes.add(strformat("\n*** YAPP file incomplete: %lld of %lld bytes\n", static_cast<long long>(written),
                                static_cast<long long>(declared)));
            keep_partial();
          } else if (fmove(temp.c_str(), t.path.c_str())) {
            temp.clear();
            // Removed once the target is in place; a leftover partial copy would be preferred over
            // the target at the next reception.
            if (access(part.c_str(), F_OK) == 0) fdelete(part.c_str());
            // Set after the move, on the final name. A stamp of 0, or one whose fields are out of
            // range, leaves the time as it is.
            if (has_stamp && stamp)
              if (int64_t when = dos_stamp_time(stamp)) file_stamp(t.path.c_str(), when);
            ok = true;
          } else {
            notes.add("\n*** YAPP file could not be moved into place\n");
            keep_partial();
          }
          // Back to waiting: the sender ends the session with ET, which the RH state answers with
          // AT.
          t.state = YS_RH;
          break;
        }
        if (k == YK_CN) {
          rx_body(b, &body);
          send_packet(yapp_fixed(YK_CA));
          notes.add("\n*** YAPP reception aborted: " + shown(body) + "\n");
        } else {
          unexpected(uint8_t(a), uint8_t(b), t.state);
        }
        // Reached by a cancel and by an unexpected packet alike; both keep what was received for a
        // later resume.
        keep_partial();
        done = true;
        break;
      default:
        done = true;
        break;
    }
  }
  if (f) keep_partial();
  // The transparent link has to be gone before the notes are printed as ordinary text.
  raw.reset();
  notes.show();
  flush_output();
  return ok;
}

// ---------------------------------------------------------------------------
// Transmission

bool yapp_send(FileTransfer& t) {
  // Sender: S waits for the answer to SI, SH sends the header, DATA the blocks, SE the end of file
  // and END the end of the session. The stages run one after the other, each entered only if ended
  // is still false.
  int64_t start = utcnow();
  int64_t resume = 0;
  Notes notes;
  auto raw = std::make_unique<TransparentLink>();
  t.state = YS_S;
  t.checksum_mode = 0;
  bool ok = false;
  std::string body;

  // A head, or false when the input ended.
  auto head = [&](int* a, int* b) {
    *a = rx();
    *b = *a < 0 ? -1 : rx();
    // b is -1 as well when the first byte failed, so this one test covers both.
    if (*b < 0) {
      notes.add(broken("transmission"));
      return false;
    }
    renew_idle();
    t.last_kind = yapp_classify(uint8_t(*a), uint8_t(*b));
    return true;
  };
  // Answers a CN in whatever state it arrives: its text has to be read off the stream before CA
  // goes out, and it then becomes part of the note.
  auto on_cancel = [&](int len, const char* what) {
    rx_body(len, &body);
    send_packet(yapp_fixed(YK_CA));
    notes.add(std::string("\n*** YAPP transmission aborted") + what + shown(body) + "\n");
  };

  int a = 0, b = 0;
  bool to_data = false, ended = false;
  send_packet(yapp_fixed(YK_SI));
  while (t.state == YS_S && !ended) {
    if (!head(&a, &b)) {
      ended = true;
      break;
    }
    switch (t.last_kind) {
      case YK_RR: t.state = YS_SH; break;
      // An RF at this point skips the header, so the data follows without name, size or checksums.
      case YK_RF: to_data = true; t.state = YS_DATA; break;
      case YK_RI: rx_body(b, &body); break;   // no server mode: wait on
      case YK_NAK:
        rx_body(b, &body);
        notes.add("\n*** YAPP transmission aborted (NR received)\n");
        ended = true;
        break;
      case YK_CN: on_cancel(b, ": "); ended = true; break;
      default: unexpected(uint8_t(a), uint8_t(b), t.state); ended = true; break;
    }
  }
  if (!ended && t.state == YS_SH) {
    // The announced size is the length behind the start offset, so the receiver treats the
    // remainder as a complete file and its resume offset counts from there.
    send_packet(yapp_header_packet(t.display, t.length, true, t.stamp));
    if (!head(&a, &b)) {
      ended = true;
    } else {
      switch (t.last_kind) {
        case YK_RF: to_data = true; break;
        case YK_RT: t.checksum_mode = 1; to_data = true; break;
        case YK_NAK: {
          rx_body(b, &body);
          YappResume r = yapp_parse_nak(body);
          if (!r.is_resume) {
            notes.add("\n*** YAPP transmission aborted (NR received)\n");
            ended = true;
          } else if (r.offset < 0 || r.offset > t.length) {
            // Covers digits that gave no number (-1) and a receiver holding more than is being
            // sent. An offset equal to the length is accepted: no data follows, just EF.
            send_cancel("Bad resume offset", true);
            notes.add("\n*** YAPP transmission aborted: bad resume offset\n");
            ended = true;
          } else {
            resume = r.offset;
            if (r.checksum) t.checksum_mode = 1;
            to_data = true;
          }
          break;
        }
        case YK_CN: on_cancel(b, ": "); ended = true; break;
        default: unexpected(uint8_t(a), uint8_t(b), t.state); ended = true; break;
      }
    }
  }
  if (!ended && to_data) {
    t.state = YS_DATA;
    FILE* f = s_fopen(t.path.c_str(), t.shared_read ? "srb" : "lrb");
    // The two offsets add up. With a file of 5000 bytes, a start offset of 1000 and a receiver
    // that has 300, reading begins at 1300 and 4000 - 300 = 3700 bytes are left.
    if (!f || fseeko(f, resume + t.offset, SEEK_SET) != 0) {
      if (f) s_fclose(f);
      send_cancel("Cannot open the file", true);
      notes.add(strformat("\n*** YAPP transmission aborted: cannot open %s\n", t.path.c_str()));
      ended = true;
    } else {
      int64_t left = t.length - resume;
      uint8_t block[256];
      while (!ended) {
        // The receiver has nothing to say while data flows, so waiting input means trouble. A CN
        // is acknowledged with CA; anything else ends the transmission too.
        if (current && current->input_device == DEV_LINK && input_waiting()) {
          if (head(&a, &b) && t.last_kind == YK_CN)
            on_cancel(b, ": ");
          else
            notes.add("\n*** YAPP transmission aborted (without CN)\n");
          ended = true;
          break;
        }
        if (left <= 0) break;
        size_t got = std::fread(block, 1, size_t(std::min<int64_t>(256, left)), f);
        if (got == 0) break;
        send_raw(yapp_data_packet(block, int(got), t.checksum_mode));
        left -= int64_t(got);
        t.counter += int64_t(got);
        yield_wait(1);
        // No packets arrive during the data phase, so the idle time has to be renewed by the
        // blocks sent.
        renew_idle();
        if (current && current->output_device == DEV_LINK && link_lost()) {
          notes.add("\n*** YAPP transmission broken: the link is gone\n");
          ended = true;
        }
      }
      s_fclose(f);
      flush_output();
      if (!ended) t.state = YS_SE;
    }
  }
  if (!ended && t.state == YS_SE) {
    // EF asks for AF, the receiver's word that it has seen the end of the file. Without it the
    // transmission does not count as complete.
    send_packet(yapp_fixed(YK_EF));
    if (!head(&a, &b)) {
      ended = true;
    } else if (t.last_kind == YK_AF) {
      t.state = YS_END;
    } else {
      if (t.last_kind == YK_CN) on_cancel(b, ": ");
      else unexpected(uint8_t(a), uint8_t(b), t.state);
      ended = true;
    }
  }
  if (!ended && t.state == YS_END) {
    send_packet(yapp_fixed(YK_ET));
    int x = 0, y = 0;
    // AF has already confirmed the file, so a missing or wrong answer to ET changes the message,
    // not the result.
    bool got = head(&x, &y);
    if (!got || t.last_kind != YK_AT) {
      // The text holds nothing but the "broken" note that head() has just added, so clearing it
      // loses no other message.
      if (!got) notes.text.clear();   // the transmission counts as complete
      notes.add("\nYAPP transmission complete, but no AT received\n\n");
    }
    raw.reset();
    notes.add(strformat("\nYAPP-TX OK (%lu bit/s)\n", static_cast<unsigned long>(
                                                          fsize(t.path.c_str()) / std::max<int64_t>(1, utcnow() - start) * 8)));
    ok = true;
  }
  // Does nothing if the link was already released above; the ways that ended early still hold it
  // here, and the notes need a link carrying text.
  raw.reset();
  notes.show();
  flush_output();
  return ok;
}

}  // namespace qb
