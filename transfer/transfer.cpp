// The transfer object, the path rule of the sysop's file words, the
// transparent link switch, and the text and AutoBIN variants.
#include "transfer/transfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/memory.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "radio/logind.h"
#include "session/passwd.h"
#include "store/crc.h"
#include "store/mailfile.h"

namespace qb {

// Defined in transfer/yapp.cpp.
bool yapp_receive(FileTransfer& t);
bool yapp_send(FileTransfer& t);

namespace {

// A path without a slash is returned whole, and one that ends in a slash gives an empty name.
std::string base_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A shown copy of a text from the other side: printable characters only.
std::string shown(const std::string& text, size_t max) {
  // Works on bytes, so a character of several bytes becomes several question marks, and max limits
  // the bytes shown.
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= max) break;
    out += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
  }
  return out;
}

// The input is gone: end of an input file or the link is down.
bool input_gone() {
  // Without a current task there is nothing to read from. File and window input is never reported
  // as gone here; the link is gone once it is lost, and any other device counts as gone at once.
  if (!current) return true;
  if (current->input_device == DEV_LINK) return link_lost();
  return current->input_device != DEV_FILE && current->input_device != DEV_WINDOW;
}

// Called after each line or block moved, so that a long transfer is not taken for an idle user.
void renew_idle() {
  if (current) current->last_input = utcnow();
  set_timeouts(params.usrtimeout);
}

unsigned long rate(int64_t bytes, int64_t start) {
  int64_t secs = utcnow() - start;
  // A transfer that ends within the same second counts as one second, which avoids a division by
  // zero. The bytes per second are rounded down before they become bits: 1000 bytes in 3 seconds
  // give 333 * 8 = 2664.
  if (secs < 1) secs = 1;
  return static_cast<unsigned long>(bytes / secs * 8);
}


// Moves a complete, checked temporary file onto the target; an existing
// target is replaced in one step (it is never missing in between).
bool move_into_place(const std::string& temp, const std::string& target) {
  if (!fmove(temp.c_str(), target.c_str())) {
    putf(ms(Msg::CannotMoveReceived));
    emit_trace(2, "transfer", "move %s -> %s failed", temp.c_str(), target.c_str());
    return false;
  }
  return true;
}

FILE* open_for_send(FileTransfer& t, const char* mode_locked, const char* mode_shared) {
  FILE* f = s_fopen(t.path.c_str(), t.shared_read ? mode_shared : mode_locked);
  if (!f) {
    putf(ms(Msg::CannotOpen), t.path.c_str());
    emit_trace(2, "transfer", "cannot open %s", t.path.c_str());
  }
  return f;
}

// ---------------------------------------------------------------------------
// Text

bool text_send(FileTransfer& t) {
  FILE* f = open_for_send(t, "lrt", "srt");
  if (!f) return false;
  int64_t size = fsize(t.path.c_str());
  // A negative limit asks for the end of the file. With 1000 bytes and a limit of -200, reading
  // starts at byte 800 and skips to behind the next newline, so the output begins with a whole
  // line. If the limit covers the whole file, nothing is skipped.
  if (t.limit < 0 && -static_cast<int64_t>(t.limit) < size) {
    fseeko(f, size + t.limit, SEEK_SET);
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
  }
  // Starting with a newline means that an empty file gets no extra line end below.
  int last = '\n', c;
  int64_t n = 0;
  while ((c = std::fgetc(f)) != EOF) {
    put_char(c);
    last = c;
    ++n;
    if (c != '\n') {
      yield_wait(1);
      continue;
    }
    if (check_abort()) break;   // the user stopped the output
    // A positive limit is only tested at a line end, so the line in which it is passed is still
    // sent in full.
    if (t.limit > 0 && n > t.limit) break;
  }
  s_fclose(f);
  if (last != '\n') put_char('\n');
  t.counter = n;
  return true;
}

// The lines go to a temporary file that replaces the target only after a complete reception, so an
// existing file survives a failed one. An end of the input (0) counts as the end of the text and
// what came is stored, while a timeout (-1) discards it.
bool text_receive(FileTransfer& t) {
  if (t.exists) putf(ms(Msg::FileExists));
  putf(ms(Msg::Receiving), "TEXT", t.path.c_str());
  flush_output();
  std::string temp = transfer_temp_name();
  FILE* f = s_fopen(temp.c_str(), "lwt");
  if (!f) {
    putf(ms(Msg::CannotOpen), temp.c_str());
    return false;
  }
  s_fsetopt(f, 1);
  const int64_t limit = transfer_size_limit();
  int64_t stored = 0;
  bool too_big = false, write_error = false;
  char buf[TRANSFER_LINE_MAX + 1];
  int waited = 1;
  for (;;) {
    if ((waited = transfer_wait_input()) <= 0) break;
    read_line(buf, TRANSFER_LINE_MAX, 1);
    renew_idle();
    // Only the first three characters count, in either case, so any line that begins with them
    // ends the text.
    if (!strncasecmp(buf, "/EX", 3)) break;
    char* eof = std::strchr(buf, 26);
    if (eof) *eof = 0;
    size_t len = std::strlen(buf);
    // The 1 is for the newline written after each line. The test comes before the write, so the
    // file never grows beyond the limit.
    if (stored + static_cast<int64_t>(len) + 1 > limit) {
      too_big = true;
      break;
    }
    // After a write error the rest is still read up to its end, so that it
    // is not taken for commands.
    if ((!eof || len) && !write_error) {
      if (std::fputs(buf, f) < 0 || std::fputc('\n', f) == EOF) write_error = true;
      stored += static_cast<int64_t>(len) + 1;
    }
    if (eof) break;
  }
  // Buffered data may reach the disk only at the close, so its result has to be known before the
  // text is reported as stored.
  if (s_fclose(f) != 0) write_error = true;
  if (write_error) {
    putf("Text could not be written, nothing stored.\n");
    emit_trace(2, "transfer", "write of %s failed", temp.c_str());
    fdelete(temp.c_str());
    return false;
  }
  if (waited < 0) {
    putf("\n%s, nothing stored.\n", transfer_no_input_text(waited).c_str());
    fdelete(temp.c_str());
    return false;
  }
  if (too_big) {
    putf("Text longer than %lld bytes, nothing stored.\n", static_cast<long long>(limit));
    fdelete(temp.c_str());
    return false;
  }
  if (stored == 0) {
    putf(ms(Msg::NothingReceived));
    fdelete(temp.c_str());
    return false;
  }
  if (!move_into_place(temp, t.path)) return false;
  putf(ms(Msg::FileStored), t.path.c_str());
  return true;
}

// ---------------------------------------------------------------------------
// AutoBIN

// The fields of a "#BIN#" line. ok is false when the length is missing, not
// a number, 0 or above the limit, or a field is malformed.
struct BinLine {
  bool ok = false;
  int64_t length = 0;
  // 0 is a valid checksum, so a missing one needs a value outside 0 to 65535.
  long crc = -1;             // -1 none given
  bool has_stamp = false;
  uint32_t stamp = 0;
  std::string name;
  std::string error;
};

// After the length, a field is known by its first character and not by its place: "|" is the CRC,
// "$" the stamp, anything else a name. "#BIN#1234#|54321#C:\X\A.TXT" gives length 1234, CRC 54321
// and name "A.TXT". All of them may be missing, and a repeated field replaces the earlier one.
BinLine parse_binline(const std::string& line) {
  BinLine b;
  if (line.compare(0, 5, "#BIN#") != 0) {
    b.error = "no #BIN# line";
    return b;
  }
  size_t p = 5;
  std::string digits;
  // Twelve digits fit into 64 bits with room to spare. A thirteenth stays unread, is not a "#",
  // and so makes the length bad.
  while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p])) && digits.size() < 12)
    digits += line[p++];
  if (digits.empty() || (p < line.size() && line[p] != '#')) {
    b.error = "bad length";
    return b;
  }
  b.length = std::strtoll(digits.c_str(), nullptr, 10);
  if (b.length <= 0 || b.length > transfer_size_limit()) {
    b.error = "bad length";
    return b;
  }
  while (p < line.size()) {
    // p stands on a "#" at the start of each pass, either the one behind the length or the one
    // that ended the last field.
    ++p;   // the '#'
    size_t end = line.find('#', p);
    std::string field = line.substr(p, end == std::string::npos ? std::string::npos : end - p);
    p = end == std::string::npos ? line.size() : end;
    if (field.empty()) continue;
    if (field[0] == '|') {
      std::string d = field.substr(1);
      // At most five digits are let through before the conversion, and the value must fit into 16
      // bits. Unlike a stamp without digits, which is ignored, a malformed CRC refuses the whole
      // line.
      if (d.empty() || d.size() > 5 || d.find_first_not_of("0123456789") != std::string::npos ||
          std::atol(d.c_str()) > 65535) {
        b.error = "bad CRC";
        return b;
      }
      b.crc = std::atol(d.c_str());
    } else if (field[0] == '$') {
      std::string h;
      for (size_t i = 1; i < field.size() && std::isxdigit(static_cast<unsigned char>(field[i])) && h.size() < 8; ++i)
        h += field[i];
      if (!h.empty()) {
        b.has_stamp = true;
        b.stamp = static_cast<uint32_t>(std::strtoul(h.c_str(), nullptr, 16));
      }
    } else {
      // A name, possibly with a foreign path: only its last part is shown.
      std::string n = field;
      size_t cut = n.find_last_of("/\\:");
      if (cut != std::string::npos) n = n.substr(cut + 1);
      b.name = shown(n, TRANSFER_DISPLAY_MAX);
    }
  }
  b.ok = true;
  return b;
}

// Waits for the terminal's answer to a "#BIN#" line: 1 "#OK#", 0 "#NO#" or
// "#ABORT#" (the reason is shown), -1 the input ended. Other lines are
// skipped.
int wait_bin_answer() {
  char buf[TRANSFER_LINE_MAX + 1];
  for (;;) {
    int w = transfer_wait_input();
    if (w <= 0) {
      putf("\nAutoBIN transfer ended: %s\n", transfer_no_input_text(w).c_str());
      return -1;
    }
    read_line(buf, TRANSFER_LINE_MAX, 1);
    if (!std::strncmp(buf, "#OK#", 4)) return 1;
    if (!std::strncmp(buf, "#NO#", 4) || !std::strncmp(buf, "#ABORT#", 7)) {
      // The second character tells the two refusals apart and so how much to cut: "#NO#disk full"
      // shows "disk full".
      std::string why = shown(buf + (buf[1] == 'N' ? 4 : 7), 79);
      putf("\nAutoBIN transfer refused%s%s\n", why.empty() ? "" : ": ", why.c_str());
      return 0;
    }
  }
}

bool autobin_send(FileTransfer& t) {
  if (!t.exists || t.length <= 0) {
    putf(ms(Msg::FileEmpty), t.path.c_str());
    return false;
  }
  FILE* f = open_for_send(t, "lrb", "srb");
  if (!f) return false;
  if (fseeko(f, t.offset, SEEK_SET) != 0) {
    s_fclose(f);
    putf(ms(Msg::CannotOpen), t.path.c_str());
    return false;
  }
  // A header set by the caller is sent as it is. Otherwise it is built from the values that
  // set_offset worked out, so length and CRC describe the part from the offset on, where the file
  // was just positioned.
  std::string head = t.header.empty()
                         ? strformat("#BIN#%lld#|%05u#$%08X#%s\n", static_cast<long long>(t.length), unsigned(t.crc),
                                     unsigned(t.stamp), t.display.c_str())
                         : t.header + "\n";
  puts_text(head.c_str());
  flush_output();
  int answer = wait_bin_answer();
  if (answer <= 0) {
    s_fclose(f);
    return false;
  }
  int64_t start = utcnow();
  CrcFeed crc;
  int64_t sent = 0;
  bool broken = false;
  {
    // The link is transparent only inside this block. The flush before its end sends the last data
    // bytes while that still holds, and the closing messages go out in normal mode.
    TransparentLink raw;
    uint8_t block[256];
    while (sent < t.length) {
      // Never more than the announced length is sent, even if the file has grown. If it has
      // shrunk, the read returns 0 and the mismatch below reports the transfer as broken.
      size_t want = static_cast<size_t>(std::min<int64_t>(sizeof block, t.length - sent));
      size_t got = std::fread(block, 1, want, f);
      if (got == 0) break;
      for (size_t i = 0; i < got; ++i) putc_dev(block[i]);
      crc.update(block, got);
      sent += static_cast<int64_t>(got);
      yield_wait(1);
      // The other side sends nothing during the data, so the idle time has to be renewed from
      // here.
      renew_idle();
      if (current && current->output_device == DEV_LINK && link_lost()) {
        broken = true;
        break;
      }
    }
    flush_output();
  }
  s_fclose(f);
  t.counter = sent;
  if (broken || sent != t.length) {
    putf("\nAutoBIN transmission broken after %lld of %lld bytes\n", static_cast<long long>(sent),
         static_cast<long long>(t.length));
    return false;
  }
  putf("\nBIN-TX OK (%05u/%04Xh, %lu bit/s)\n", unsigned(crc.value()), unsigned(crc.value()), rate(sent, start));
  return true;
}

bool autobin_receive(FileTransfer& t) {
  if (t.exists) putf(ms(Msg::FileExists));
  putf(ms(Msg::Receiving), "AutoBIN", t.path.c_str());
  flush_output();
  std::string temp = transfer_temp_name();
  FILE* f = s_fopen(temp.c_str(), "lwb");
  if (!f) {
    putf(ms(Msg::CannotOpen), temp.c_str());
    return false;
  }
  s_fsetopt(f, 1);
  // Cleared because the loop may end before a line was read. The empty buffer then fails as a
  // header and leads to the message that nothing was received.
  char buf[TRANSFER_LINE_MAX + 1] = {};
  int waited = 1;
  do {
    if ((waited = transfer_wait_input()) <= 0) break;
    read_line(buf, TRANSFER_LINE_MAX, 1);
  } while (!buf[0]);
  if (waited < 0) {
    s_fclose(f);
    fdelete(temp.c_str());
    putf("\nAutoBIN reception ended: %s\n", transfer_no_input_text(waited).c_str());
    return false;
  }
  BinLine b = parse_binline(buf);
  if (!b.ok) {
    s_fclose(f);
    fdelete(temp.c_str());
    // "#NO#" answers only a side that did send a "#BIN#" line; other input just gets a plain
    // message.
    if (!std::strncmp(buf, "#BIN#", 5)) {
      putf("#NO#%s\n", b.error.c_str());
      flush_output();
      putf("\nAutoBIN header refused: %s\n", b.error.c_str());
    } else {
      putf(ms(Msg::NothingReceived));
    }
    return false;
  }
  // Tested before "#OK#", so that the other side does not start sending data for which there is no
  // room.
  if (disk_low(b.length)) {
    s_fclose(f);
    fdelete(temp.c_str());
    putf("#NO#disk full\n");
    flush_output();
    putf("\nAutoBIN header refused: disk full\n");
    return false;
  }
  int64_t start = utcnow();
  CrcFeed crc;
  int64_t got = 0;
  bool write_error = false;
  {
    // Transparent mode must be on before "#OK#" goes out, because the data can follow at once and
    // its first bytes would otherwise be read in normal mode.
    TransparentLink raw;
    putf("#OK#\n");
    flush_output();
    uint8_t block[512];
    size_t fill = 0;
    while (got < b.length) {
      if ((waited = transfer_wait_input()) <= 0) break;
      int c = get_char();
      if (c < 0) break;
      block[fill++] = static_cast<uint8_t>(c);
      ++got;
      // The second condition writes the last, partly filled block. With 1000 bytes, one block of
      // 512 and one of 488 are written.
      if (fill == sizeof block || got == b.length) {
        crc.update(block, fill);
        if (std::fwrite(block, 1, fill, f) != fill) write_error = true;
        fill = 0;
        renew_idle();
      }
    }
    // Bytes are left here only when the loop ended early.
    if (fill) {
      crc.update(block, fill);
      if (std::fwrite(block, 1, fill, f) != fill) write_error = true;
    }
  }
  if (s_fclose(f) != 0) write_error = true;
  t.counter = got;
  if (got != b.length || write_error) {
    putf("\nAutoBIN reception broken after %lld of %lld bytes (%s), nothing stored.\n", static_cast<long long>(got),
         static_cast<long long>(b.length), write_error ? "write error" : transfer_no_input_text(waited).c_str());
    fdelete(temp.c_str());
    return false;
  }
  t.crc = crc.value();
  // Without a CRC in the header the length alone decides. The temporary file is still unmoved
  // here, so a mismatch leaves the old target as it was.
  if (b.crc >= 0 && b.crc != long(crc.value())) {
    putf(ms(Msg::CrcError));
    fdelete(temp.c_str());
    return false;
  }
  putf("\nBIN-RX OK (%05u/%04Xh, %lu bit/s)\n", unsigned(crc.value()), unsigned(crc.value()), rate(got, start));
  if (!b.name.empty()) putf("Name sent: %s\n", b.name.c_str());
  if (!move_into_place(temp, t.path)) return false;
  // The stamp is applied after the move, to the final path. A stamp that is not a valid date gives
  // 0 and leaves the file time alone.
  if (b.has_stamp)
    if (int64_t when = dos_stamp_time(b.stamp)) file_stamp(t.path.c_str(), when);
  return true;
}

bool resolve_dir(const std::string& dir, std::string* out) {
  char buf[PATH_MAX];
  // realpath needs an existing directory, so one that is missing fails, and out is then left
  // unchanged.
  if (!::realpath(dir.empty() ? "." : dir.c_str(), buf)) return false;
  *out = buf;
  return true;
}

}  // namespace

int64_t transfer_size_limit() { return MAX_BIN_SIZE; }

// Returns 1 when input can be read, 0 when it has ended and -1 when usrtimeout minutes passed
// without any; a usrtimeout of 0 waits without limit. Waiting input is tested first, so bytes that
// arrived before the link went down are still read.
int transfer_wait_input() {
  if (!current) return 0;
  const int64_t limit = 60LL * params.usrtimeout;
  const int64_t since = utcnow();
  for (;;) {
    if (input_waiting()) return 1;
    if (input_gone()) return 0;
    if (limit && utcnow() - since >= limit) return -1;
    sleep_ms(100);
  }
}

std::string transfer_no_input_text(int wait_result) {
  if (wait_result < 0) return strformat("no input for %u min", unsigned(params.usrtimeout));
  return "the input ended";
}

std::string transfer_temp_name() {
  xmkdir("temp");
  std::string name = "temp/";
  for (const char* p = timecode(0); *p; ++p) name += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  return name;
}

std::string transfer_display_name(const std::string& path) {
  std::string name = base_of(path);
  if (name.size() <= TRANSFER_DISPLAY_MAX) return name;
  size_t dot = name.rfind('.');
  size_t ext = dot == std::string::npos ? 0 : name.size() - dot - 1;
  if (dot == std::string::npos || ext + 1 >= TRANSFER_DISPLAY_MAX) return name.substr(0, 49) + "~";
  // A shortened name keeps its extension: with "txt", 46 characters are followed by "~" and "txt",
  // 50 in all. The "~" takes the place of the dot.
  return name.substr(0, 49 - ext) + "~" + name.substr(dot + 1);
}

// The date goes into the upper 16 bits and the time into the lower, in UTC. 2024-03-15 12:30:40
// gives 0x586F for the date and 0x63D4 for the time. Seconds are halved, so an odd one is lost,
// and years outside 1980 to 2107 give 0.
uint32_t dos_stamp(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  if (!gmtime_r(&tt, &tm)) return 0;
  int year = tm.tm_year + 1900 - 1980;
  if (year < 0 || year > 127) return 0;
  uint32_t date = static_cast<uint32_t>((year << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  uint32_t tod = static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return (date << 16) | tod;
}

int64_t dos_stamp_time(uint32_t stamp) {
  unsigned date = stamp >> 16, tod = stamp & 0xFFFF;
  struct tm tm {};
  tm.tm_year = static_cast<int>((date >> 9) + 80);
  tm.tm_mon = static_cast<int>((date >> 5) & 15) - 1;
  tm.tm_mday = static_cast<int>(date & 31);
  tm.tm_hour = static_cast<int>(tod >> 11);
  tm.tm_min = static_cast<int>((tod >> 5) & 63);
  tm.tm_sec = static_cast<int>((tod & 31) * 2);
  // The bit fields can hold values that no date has, such as month 0 or 15, or 31 * 2 = 62
  // seconds. A stamp of 0 has month 0 and ends here too.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return 0;
  return static_cast<int64_t>(timegm(&tm));
}

FileTransfer::FileTransfer(TransferKind k) : kind(k) {
  // The AutoBIN header needs the CRC, so it is switched on before any file is named. Other flags
  // must likewise be set before set_name or set_offset, which do the calculation.
  if (k == TransferKind::AutoBin) checksum_flags = TX_CRC;
}

void FileTransfer::set_name(const char* name, bool dos_separators) {
  if (!name || !*name) return;
  std::string p = name;
  if (dos_separators)
    for (char& c : p)
      if (c == '\\') c = '/';
  if (p.size() > TRANSFER_PATH_MAX) p.resize(TRANSFER_PATH_MAX);
  path = p;
  display = transfer_display_name(p);
  size_t slash = p.rfind('/');
  directory = slash == std::string::npos ? "" : p.substr(0, slash);
  // Each new name goes back to locked reading, so a caller that wants shared reading must set it
  // after this call.
  shared_read = false;
  struct stat st;
  // Only a regular file counts as existing, so a directory is treated like a missing file.
  exists = ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!exists) {
    length = 0;
    return;
  }
  // An offset set before the name was known is applied now and cut to the size of this file.
  set_offset(offset);
}

void FileTransfer::set_offset(int64_t n) {
  // With 1000 bytes, an offset of 400 leaves a length of 600, and one of 1500 is cut to 1000 and
  // leaves 0. Without a file the offset is only remembered.
  offset = n < 0 ? 0 : n;
  if (!exists) return;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;
  int64_t size = static_cast<int64_t>(st.st_size);
  if (offset > size) offset = size;
  length = size - offset;
  mtime = static_cast<int64_t>(st.st_mtime);
  stamp = dos_stamp(mtime);
  if (checksum_flags & TX_CRC) {
    // The checksum covers the bytes from the offset to the end, the same part that is sent. The
    // file is read again on each call.
    CrcFeed c;
    crc_file(c, path.c_str(), offset);
    crc = c.value();
  }
  if (checksum_flags & TX_MD5) {
    md5_text = file_digest(5, path.c_str(), static_cast<long>(offset));
    for (size_t i = 0; i < 16 && md5_text.size() == 32; ++i)
      md5[i] = static_cast<uint8_t>(std::strtoul(md5_text.substr(i * 2, 2).c_str(), nullptr, 16));
  }
}

void FileTransfer::set_header(const char* text) {
  // A null text clears the header, and autobin_send then builds its own. The line end is added
  // there, so the text should not contain one.
  header = text ? text : "";
  if (header.size() > 80) header.resize(80);
}

bool fsend(FileTransfer& t) {
  if (t.path.empty()) {
    putf(ms(Msg::GiveFileName));
    return false;
  }
  if (!t.exists) {
    putf(ms(Msg::FileNotFound), t.path.c_str());
    return false;
  }
  switch (t.kind) {
    case TransferKind::Text: return text_send(t);
    case TransferKind::AutoBin: return autobin_send(t);
    case TransferKind::Yapp: return yapp_send(t);
    default: return false;
  }
}

// Unlike fsend, this does not require or forbid an existing file: the text and AutoBIN receivers
// only mention it and replace it at the end.
bool freceive(FileTransfer& t) {
  if (t.path.empty()) {
    putf(ms(Msg::GiveFileName));
    return false;
  }
  switch (t.kind) {
    case TransferKind::Text: return text_receive(t);
    case TransferKind::AutoBin: return autobin_receive(t);
    case TransferKind::Yapp: return yapp_receive(t);
    default: return false;
  }
}

// The console may use any path. For other sessions the directory is resolved first, with its links
// and "..", and the result must lie below the home directory. The file itself need not exist, so
// that a new one can be received.
bool transfer_path_allowed(const SessionContext& s, const std::string& path) {
  if (s.origin == Origin::Console) return true;
  if (path.empty()) return false;
  std::string home;
  if (!resolve_dir(home_dir.empty() ? "." : home_dir, &home)) return false;
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  size_t slash = p.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  // The last part is appended without being resolved, so "." and ".." have to be refused here.
  if (base.empty() || base == "." || base == "..") return false;
  std::string real;
  if (!resolve_dir(dir, &real)) return false;
  std::string full = real + "/" + base;
  // An existing name may be a link that points elsewhere.
  struct stat st;
  // lstat looks at the link itself, where stat would follow it. A link whose target does not exist
  // cannot be resolved and is refused.
  if (::lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    if (!::realpath(full.c_str(), buf)) return false;
    full = buf;
  }
  // The slash behind the home path must match as well: with home "/box", "/boxes/a" is refused
  // although it begins with the same characters. The home directory itself is refused too.
  return full.size() > home.size() + 1 && full.compare(0, home.size(), home) == 0 && full[home.size()] == '/';
}

}  // namespace qb
