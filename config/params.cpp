// Box parameters: key table, line parser, load, interactive change and the
// atomic save of "init.qxf".
#include "config/params.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "core/trace.h"

namespace qb {

// Keeps the global params object and the text file of keys and values in step. Start-up sets
// defaults, puts a newer import file or a sound backup in place where needed, then passes the
// lines of the file to mbinitbef, which finds the key by its prefix and hands the value to
// apply_key for range checks and corrections. Typed changes go through the same parser and end in
// parsave. That function turns params into text, writes it to a temporary file and renames it over
// the old one. The first and last lines of that text are also the marks of an undamaged file, so
// param_file_text and param_file_damage have to change together.
int64_t params_loaded_at = 0;
namespace {
// Without the H-address database there is no entry to refresh.
class NoOwnEntryRefresh : public OwnEntryRefresh {
 public:
  void refresh() override {}
};
NoOwnEntryRefresh no_own_entry_refresh;
}  // namespace
Service<OwnEntryRefresh> own_entry_refresh("own H-address entry", no_own_entry_refresh);

// The order matters: on equal prefixes the earlier key wins ("def" is
// DEFPROMPT). TCPIPTRACE is written by the save but has no effect; it is
// recognised so that the box does not complain about its own file.
const char* const param_keys[PARAM_KEY_COUNT + 1] = {
    "BOXADRESS",   "BOXADDRESS",   "BOXHEADER",   "SYSOPCALL",     "SYSOPBELL",      "INFOLIFE",
    "USERLIFE",    "OLDESTFWD",    "OLDESTBEACON", "TRACELEVEL",   "FWDTRACE",       "USERPATH",
    "INFOPATH",    "FWDSSID",      "USERQUOTA",   "USVSENSE",      "WATCHDOG",       "MAXLOGINS",
    "DISABLE",     "DEFPROMPT",    "DEFHELP",     "DEFLINES",      "DEFLF",          "DEFSWAPLF",
    "DEFCMD",      "DEFSPEECH",    "DEFIDIR",     "DEFUDIR",       "DEFILIST",       "DEFULIST",
    "MAILBEACON",  "PURGEHOUR",    "DEFIREAD",    "DEFUREAD",      "DEFCHECK",       "DEFPS",
    "READLOCK",    "NEXTBID",      "NEXTFILE",    "SCROLLDELAY",   "TIMESLOT",       "DOSINPUT",
    "HADRSTORE",   "USERPW",       "REMERASE",    "ERASELOG",      "CREATEBOARD",    "MAXBIDS",
    "FWDTIMEOUT",  "USRTIMEOUT",   "MYCALL",      "NOPURGE",       "SAVEBROKEN",     "BIDOFFSET",
    "CALLFORMAT",  "PACLEN",       "MINPACLEN",   "MAXPACLEN",     "ALTBOARDINFO",   "TIMEOUTWARNING",
    "NOUNKNOWNROUTE", "ASKLOGIN",  "SMOOTHHEADER", "SFONLY",       "M_FILTER",       "OLDUMAIL",
    "LTQUERY",     "DEFSTATUS",    "TELLMODE",    "NOPOPSMTP",     "HTTPACCOUNT",    "HTTPCSS",
    "HTTPGUESTFIRST", "HTTPTTYPW", "HTTPROBOTS",  "UNSECURETTYPW", "HOLDTIME",       "DEFREA",
    "DEFHOLD",     "SUMMERTIME",   "CRTSAVE",     "PCISUTC",       "STIMEOFFSET",    "DEFFBBCHECKMODE",
    "TCPIPTRACE",  "PURGELIMIT",   ""};

// Positions in param_keys (1-based).
enum ParamKey {
  // The numbering starts at 1 so that 0 can mean "no key" in param_key_lookup; the name of a key
  // is therefore param_keys[key - 1]. A new key goes to the same position here and in the table.
  K_BOXADRESS = 1, K_BOXADDRESS, K_BOXHEADER, K_SYSOPCALL, K_SYSOPBELL, K_INFOLIFE,
  K_USERLIFE, K_OLDESTFWD, K_OLDESTBEACON, K_TRACELEVEL, K_FWDTRACE, K_USERPATH,
  K_INFOPATH, K_FWDSSID, K_USERQUOTA, K_USVSENSE, K_WATCHDOG, K_MAXLOGINS,
  K_DISABLE, K_DEFPROMPT, K_DEFHELP, K_DEFLINES, K_DEFLF, K_DEFSWAPLF,
  K_DEFCMD, K_DEFSPEECH, K_DEFIDIR, K_DEFUDIR, K_DEFILIST, K_DEFULIST,
  K_MAILBEACON, K_PURGEHOUR, K_DEFIREAD, K_DEFUREAD, K_DEFCHECK, K_DEFPS,
  K_READLOCK, K_NEXTBID, K_NEXTFILE, K_SCROLLDELAY, K_TIMESLOT, K_DOSINPUT,
  K_HADRSTORE, K_USERPW, K_REMERASE, K_ERASELOG, K_CREATEBOARD, K_MAXBIDS,
  K_FWDTIMEOUT, K_USRTIMEOUT, K_MYCALL, K_NOPURGE, K_SAVEBROKEN, K_BIDOFFSET,
  K_CALLFORMAT, K_PACLEN, K_MINPACLEN, K_MAXPACLEN, K_ALTBOARDINFO, K_TIMEOUTWARNING,
  K_NOUNKNOWNROUTE, K_ASKLOGIN, K_SMOOTHHEADER, K_SFONLY, K_M_FILTER, K_OLDUMAIL,
  K_LTQUERY, K_DEFSTATUS, K_TELLMODE, K_NOPOPSMTP, K_HTTPACCOUNT, K_HTTPCSS,
  K_HTTPGUESTFIRST, K_HTTPTTYPW, K_HTTPROBOTS, K_UNSECURETTYPW, K_HOLDTIME, K_DEFREA,
  K_DEFHOLD, K_SUMMERTIME, K_CRTSAVE, K_PCISUTC, K_STIMEOFFSET, K_DEFFBBCHECKMODE,
  K_TCPIPTRACE, K_PURGELIMIT
};
// Compares only the last enumerator with the table size. A key added on one side stops the build,
// but two swapped keys would still compile and send values to the wrong field.
static_assert(K_PURGELIMIT == PARAM_KEY_COUNT, "key enum and table differ");

namespace {

// --- small local helpers -------------------------------------------------

void copy_cut(char* dst, const char* src, size_t width) {
  // The target needs width + 1 bytes, because the closing zero comes after the width characters.
  // Longer text is cut without a trace.
  size_t n = std::strlen(src);
  if (n > width) n = width;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

void upper(char* s) {
  for (; *s; ++s) *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}
void lower(char* s) {
  for (; *s; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool call_valid(const char* text) { return callsign_ok(text) == 1; }

bool file_exists(const char* name) {
  struct stat st;
  return ::stat(name, &st) == 0;
}

// Waits a little while another task holds the file (renames and deletes of
// a held file wait, as everywhere in the box).
void wait_unheld(const char* name) {
  // Gives up after 20 rounds of 528 ms, about 10.6 seconds, and the caller then goes on even if
  // the file is still held. Without a current task, or in a context that must not wait, it returns
  // at once instead of sleeping.
  for (int i = 0; i < 20 && sema_usage(name) != 0; ++i) {
    if (!current || in_nowait_context()) break;
    sleep_ms(528);
  }
}

// Copies a file with plain system calls; 0 on success.
int copy_file(const char* from, const char* to) {
  int in = ::open(from, O_RDONLY);
  if (in < 0) return -1;
  int out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) {
    ::close(in);
    return -1;
  }
  char buf[8192];
  int rc = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) { rc = -1; break; }
    // A short write counts as a failure here, there is no second try for the rest. The target may
    // then hold a partial copy, so callers have to look at the result.
    if (::write(out, buf, static_cast<size_t>(n)) != n) { rc = -1; break; }
  }
  if (::fsync(out) != 0) rc = -1;
  if (::close(out) != 0) rc = -1;
  ::close(in);
  return rc;
}

// A rename is an entry in the directory, so syncing the file alone does not make it last through a
// power failure. A directory that cannot be opened is passed over, as the new file is already in
// place by then.
void sync_home_dir() {
  int fd = ::open(".", O_RDONLY | O_DIRECTORY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Decimal number: leading blanks, optional sign, digits; anything else ends
// it; no digits gives 0. Saturates far outside every field's range.
int64_t read_number(const char* s) {
  while (*s == ' ') ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  int64_t v = 0;
  while (is_digit(*s)) {
    // Once v has reached 2^40 further digits are read but no longer added, so v stays below about
    // 1.1 * 10^13 and cannot overflow. That is still far above the 32-bit limits, so in_range
    // refuses such a number instead of seeing a wrapped one.
    if (v < (int64_t{1} << 40)) v = v * 10 + (*s - '0');
    ++s;
  }
  return neg ? -v : v;
}

// Range check of a number for its field; out of range is refused.
bool in_range(const char* key, int64_t n, int64_t lo, int64_t hi) {
  if (n >= lo && n <= hi) return true;
  // The field keeps what it had, which is the default or the value of an earlier line; the number
  // is not pulled to the nearest limit.
  emit_trace(2, "mbinitbef", "%s %lld out of range %lld..%lld, not changed", key,
             static_cast<long long>(n), static_cast<long long>(lo), static_cast<long long>(hi));
  return false;
}

// The result tells the caller whether the number was stored. Corrections such as "0 becomes 999"
// hang on it, so that a refused number does not also alter the old value.
bool set_u16(uint16_t& field, const char* key, int64_t n) {
  if (!in_range(key, n, 0, 65535)) return false;
  field = static_cast<uint16_t>(n);
  return true;
}

bool set_s16(int16_t& field, const char* key, int64_t n) {
  if (!in_range(key, n, -32768, 32767)) return false;
  field = static_cast<int16_t>(n);
  return true;
}

// Sets one bit per letter and skips other characters. Upper and lower case share a bit: 'a' is 97
// - 65 = 32, and 32 % 32 gives 0, the bit of 'A'. Bits already in the set stay there.
void add_letters(uint32_t& set, const char* value) {
  for (const char* p = value; *p; ++p)
    if (is_letter(*p)) set |= 1u << ((static_cast<unsigned char>(*p) - 'A') % 32);
}

// Bit n becomes the character 65 + n, so the letters come out in alphabetical order whatever order
// they were typed in, and add_letters turns them back into the same bits.
std::string letters_text(uint32_t set) {
  std::string s;
  for (int n = 0; n < 32; ++n)
    if (set & (1u << n)) s += static_cast<char>(65 + n);
  return s;
}

// Normalises a directory name and creates the directory: "User\Mail\" becomes "user/mail". An
// empty result, such as from a lone "/", is stored but no directory is made for it.
void set_path(char* field, const char* value) {
  char buf[51];
  copy_cut(buf, value, 50);
  lower(buf);
  for (char* p = buf; *p; ++p)
    if (*p == '\\') *p = '/';
  // The cut to 28 characters comes before the test for a closing slash, so a slash that only
  // becomes the last character through the cut is removed too.
  buf[28] = 0;
  size_t n = std::strlen(buf);
  if (n > 0 && buf[n - 1] == '/') buf[n - 1] = 0;
  std::strcpy(field, buf);
  if (field[0]) xmkdir(field);
}

// Sets two fields from one value. "mycall-8.#bay.eu" is kept whole in upper case as boxaddress,
// while boxcall is what stands before the first dot and dash, "MYCALL", with at most 6 characters.
// Changing boxaddress elsewhere without boxcall would let the two drift apart.
void set_boxaddress(const char* value) {
  copy_cut(params.boxaddress, value, 39);
  upper(params.boxaddress);
  char call[40];
  std::strcpy(call, params.boxaddress);
  if (char* dot = std::strchr(call, '.')) *dot = 0;
  if (char* dash = std::strchr(call, '-')) *dash = 0;
  copy_cut(params.boxcall, call, 6);
}

// Replaces the whole list, it does not add to it. Blanks and commas separate the calls, the first
// 4 usable ones are taken, and the slots after them are emptied so that no call of an earlier list
// remains.
void set_mycall(const char* value) {
  char buf[256];
  copy_cut(buf, value, sizeof buf - 1);
  upper(buf);
  int count = 0;
  char* p = buf;
  while (*p && count < 4) {
    while (*p == ' ' || *p == ',') ++p;
    if (!*p) break;
    char* w = p;
    while (*p && *p != ' ' && *p != ',') ++p;
    if (*p) *p++ = 0;
    // "MYCALL-15" with its 9 characters still fits. A longer word is traced and skipped without
    // using up one of the 4 places.
    if (std::strlen(w) > 9) {
      emit_trace(2, "mbinitbef", "mycall %s too long, not taken", w);
      continue;
    }
    std::strcpy(params.mycall[count++], w);
  }
  for (int i = count; i < 12; ++i) params.mycall[i][0] = 0;
  params.mycallcount = static_cast<uint16_t>(count);
}

// Applies one key with its (non-empty, trimmed) value.
void apply_key(int key, const char* value, int from_file) {
  const char* name = param_keys[key - 1];
  // Read for text keys as well, where the result is simply not used. A value without digits gives
  // 0 for a number key.
  int64_t n = read_number(value);
  switch (key) {
    case K_BOXADRESS:
    case K_BOXADDRESS:
      set_boxaddress(value);
      // The defaults leave the box disabled. Typing a valid address opens it, whereas an address
      // read from the file does not, because there the file's own "disable" line decides.
      if (!from_file && call_valid(params.boxcall)) params.disable = 0;
      break;
    case K_BOXHEADER: copy_cut(params.boxheader, value, 44); break;
    case K_SYSOPCALL:
      copy_cut(params.sysopcall, value, 6);
      upper(params.sysopcall);
      break;
    case K_SYSOPBELL: set_u16(params.sysopbell, name, n); break;
    case K_INFOLIFE:
      // Zero is stored as 999 here and in the next two keys, so the rest of the program never
      // meets a lifetime of 0 that came through this parser.
      if (set_u16(params.infolife, name, n) && params.infolife == 0) params.infolife = 999;
      break;
    case K_USERLIFE:
      if (set_u16(params.userlife, name, n) && params.userlife == 0) params.userlife = 999;
      break;
    case K_OLDESTFWD:
      if (set_u16(params.oldestfwd, name, n) && params.oldestfwd == 0) params.oldestfwd = 999;
      break;
    case K_OLDESTBEACON:
      // Both 0 and anything above 1000 fall back to 1, while 1000 itself is kept: 1001 gives 1,
      // not 1000.
      if (set_u16(params.oldestbeacon, name, n) &&
          (params.oldestbeacon == 0 || params.oldestbeacon > 1000))
        params.oldestbeacon = 1;
      break;
    case K_TRACELEVEL: set_u16(params.tracelevel, name, n); break;
    case K_FWDTRACE: set_u16(params.fwdtrace, name, n); break;
    case K_USERPATH: set_path(params.userpath, value); break;
    case K_INFOPATH: set_path(params.infopath, value); break;
    case K_FWDSSID: set_u16(params.fwdssid, name, n); break;
    case K_USERQUOTA: set_u16(params.userquota, name, n); break;
    case K_USVSENSE: set_u16(params.usvsense, name, n); break;
    case K_WATCHDOG: set_u16(params.watchdog, name, n); break;
    case K_MAXLOGINS: set_u16(params.maxlogins, name, n); break;
    case K_DISABLE: set_u16(params.disable, name, n); break;
    case K_DEFPROMPT: copy_cut(params.defprompt, value, 20); break;
    case K_DEFHELP: set_u16(params.defhelp, name, n); break;
    case K_DEFLINES: set_u16(params.deflines, name, n); break;
    case K_DEFLF: set_u16(params.deflf, name, n); break;
    case K_DEFSWAPLF: set_u16(params.defswaplf, name, n); break;
    case K_DEFCMD:
      copy_cut(params.defcmd, value, 20);
      upper(params.defcmd);
      break;
    case K_DEFIDIR: add_letters(params.defletters[0], value); break;
    case K_DEFUDIR: add_letters(params.defletters[1], value); break;
    case K_DEFILIST: add_letters(params.defletters[2], value); break;
    case K_DEFULIST: add_letters(params.defletters[3], value); break;
    case K_MAILBEACON: set_s16(params.mailbeacon, name, n); break;
    case K_DEFIREAD: add_letters(params.defletters[4], value); break;
    case K_DEFUREAD: add_letters(params.defletters[5], value); break;
    case K_DEFCHECK: add_letters(params.defletters[6], value); break;
    case K_DEFPS: add_letters(params.defletters[7], value); break;
    case K_READLOCK: set_s16(params.readlock, name, n); break;
    case K_DOSINPUT: set_s16(params.dosinput, name, n); break;
    case K_USERPW: set_s16(params.userpw, name, n); break;
    case K_REMERASE: set_u16(params.remerase, name, n); break;
    case K_ERASELOG: set_u16(params.eraselog, name, n); break;
    case K_CREATEBOARD: set_u16(params.createboard, name, n); break;
    case K_MAXBIDS:
      // The range check protects the cast to 32 bits. After it every smaller number, negative ones
      // included, is raised to 131072.
      if (in_range(name, n, INT32_MIN, INT32_MAX)) {
        params.maxbids = static_cast<int32_t>(n);
        if (params.maxbids < 131072) params.maxbids = 131072;
      }
      break;
    case K_FWDTIMEOUT: set_u16(params.fwdtimeout, name, n); break;
    case K_USRTIMEOUT: set_u16(params.usrtimeout, name, n); break;
    case K_MYCALL: set_mycall(value); break;
    case K_NOPURGE: set_u16(params.nopurge, name, n); break;
    case K_SAVEBROKEN: set_s16(params.savebroken, name, n); break;
    case K_BIDOFFSET:
      if (set_u16(params.bidoffset, name, n) && params.bidoffset > 3) params.bidoffset = 0;
      break;
    case K_CALLFORMAT:
      // The new format is stored first and the box call is tested afterwards, as it stands at that
      // moment. In a file "boxaddress" must therefore come before "callformat", which is the order
      // param_file_text writes.
      if (set_u16(params.callformat, name, n)) {
        if (params.callformat > 2) params.callformat = 0;
        if (!call_valid(params.boxcall)) {
          emit_trace(2, "mbinitbef", "box callformat wrong, not saved");
          params.callformat = 2;
        }
      }
      break;
    case K_PACLEN:
      // 0 passes without a message. Other values outside 40 to 255 are traced and become 0, so 39
      // and 300 both end as 0 and not at the nearer limit.
      if (set_s16(params.paclen, name, n) && params.paclen != 0 &&
          (params.paclen < 40 || params.paclen > 255)) {
        emit_trace(2, "mbinitbef", "paclen only between 40-255 or 0");
        params.paclen = 0;
      }
      break;
    case K_MINPACLEN:
      if (set_s16(params.minpaclen, name, n) && params.minpaclen < 40) {
        emit_trace(2, "mbinitbef", "minpaclen too small, now 40");
        params.minpaclen = 40;
      }
      break;
    case K_MAXPACLEN:
      // Tested against the minpaclen in force at this moment, so the file has to give "minpaclen"
      // first, as the saved text does. With minpaclen 100 a maxpaclen of 80 becomes 256, and so
      // does an equal value of 100.
      if (set_s16(params.maxpaclen, name, n)) {
        if (params.maxpaclen > 256) {
          emit_trace(2, "mbinitbef", "maxpaclen too big, now 256");
          params.maxpaclen = 256;
        }
        if (params.maxpaclen <= params.minpaclen) {
          emit_trace(2, "mbinitbef", "maxpaclen <= minpaclen, now 256");
          params.maxpaclen = 256;
        }
      }
      break;
    case K_ALTBOARDINFO: set_s16(params.altboardinfo, name, n); break;
    case K_TIMEOUTWARNING: set_s16(params.timeoutwarning, name, n); break;
    case K_NOUNKNOWNROUTE: set_s16(params.nounknownroute, name, n); break;
    case K_ASKLOGIN: set_s16(params.asklogin, name, n); break;
    case K_SMOOTHHEADER: set_s16(params.smoothheader, name, n); break;
    case K_SFONLY: set_u16(params.sfonly, name, n); break;
    case K_M_FILTER: copy_cut(params.m_filter, value, 50); break;
    case K_OLDUMAIL: set_u16(params.oldumail, name, n); break;
    case K_LTQUERY:
      if (set_u16(params.ltquery, name, n) && params.ltquery > 2) params.ltquery = 0;
      break;
    case K_DEFSTATUS: set_u16(params.defstatus, name, n); break;
    case K_TELLMODE:
      if (set_u16(params.tellmode, name, n) && params.tellmode > 2) params.tellmode = 2;
      break;
    case K_HOLDTIME: set_u16(params.holdtime, name, n); break;
    case K_DEFREA: set_s16(params.defrea, name, n); break;
    case K_DEFHOLD: set_u16(params.defhold, name, n); break;
    case K_SUMMERTIME:
      if (set_s16(params.summertime, name, n) && params.summertime != 0 && params.summertime != 1) {
        emit_trace(2, "mbinitbef", "summertime only 0 or 1, set to 1");
        params.summertime = 1;
      }
      break;
    case K_CRTSAVE: set_u16(params.crtsave, name, n); break;
    case K_PCISUTC: set_s16(params.pcisutc, name, n); break;
    case K_STIMEOFFSET: set_s16(params.stimeoffset, name, n); break;
    case K_DEFFBBCHECKMODE: set_u16(params.deffbbcheckmode, name, n); break;
    case K_PURGELIMIT:
      if (in_range(name, n, 0, UINT32_MAX)) params.purgelimit = static_cast<uint32_t>(n);
      break;
    default:
      // DEFSPEECH, PURGEHOUR, NEXTBID, NEXTFILE, SCROLLDELAY, TIMESLOT,
      // HADRSTORE, the HTTP and SMTP keys and TCPIPTRACE: recognised, no effect.
      break;
  }
}

// Reads one line of at most limit characters; the rest of a longer line is
// skipped. Returns false at the end of the file.
bool read_file_line(FILE* f, char* buf, size_t limit) {
  size_t n = 0;
  int c;
  // Tells an empty line from the end of the file: a lone line feed sets it and returns true with
  // an empty buffer. A last line without a line feed is still delivered, and the call after it
  // returns false. The buffer needs limit + 1 bytes.
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (n < limit) buf[n++] = static_cast<char>(c);
  }
  buf[n] = 0;
  return any;
}

// Removes blanks and control characters alike, which also takes off the carriage return left over
// from a "\r\n" line end.
void trim_trailing(char* s) {
  size_t n = std::strlen(s);
  while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= 32) s[--n] = 0;
}

void refresh_own_entry() { own_entry_refresh->refresh(); }

// Writes all of text to the handle; false on any short or failed write.
bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // A signal before any byte was written is no error, so the same piece is tried again. A result
    // of 0 counts as a failure below, otherwise the loop might never end.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Finds the key that shares the most letters with the word at *pos, where the word must end after
// the shared part. "defh" fits DEFHELP and DEFHOLD with 4 letters and the earlier one wins;
// "defho" fits only DEFHOLD, since DEFHELP stops before the "o". Table words must be in upper
// case, as only the input is converted. Without a match the result is 0 and *pos stays; otherwise
// *pos moves past the word and its separators, but not past a "=".
int param_key_lookup(const char* const* table, char** pos, int min_count) {
  const char* in = *pos;
  int best = 0, best_count = 0;
  if (min_count < 0) min_count = 0;
  for (int i = 0; table[i] && table[i][0]; ++i) {
    const char* w = table[i];
    int count = 0;
    while (w[count] && in[count] &&
           std::toupper(static_cast<unsigned char>(in[count])) == static_cast<unsigned char>(w[count]))
      ++count;
    char next = in[count];
    // The strict comparison keeps the earlier key on a tie, and it also means that an empty word
    // matches nothing, even with min_count 0.
    if (count > best_count && count >= min_count && (next == 0 || next == ' ' || next == '=')) {
      best = i + 1;
      best_count = count;
    }
  }
  if (!best) return 0;
  char* p = *pos + best_count;
  while (*p == ' ' || *p == ',' || *p == '\r') ++p;
  *pos = p;
  return best;
}

// Has to run before the file is read, since a key that the file leaves out keeps the value given
// here. The text fields with rules of their own go through the same setters as file lines, so
// boxcall is derived here too.
void param_defaults() {
  clear_parameters();
  set_boxaddress("MYCALL.#BAY.DEU.EU");
  copy_cut(params.boxheader, "Quarbox", 44);
  copy_cut(params.sysopcall, SYSOPCALL_PLACEHOLDER, 6);
  params.sysopbell = 0;
  params.infolife = 999;
  params.userlife = 999;
  params.oldestfwd = 30;
  params.oldestbeacon = 1;
  params.tracelevel = 1;
  params.fwdtrace = 0;
  std::strcpy(params.userpath, "user");
  std::strcpy(params.infopath, "info");
  params.fwdssid = 8;
  params.watchdog = 6;
  params.disable = 1;
  std::strcpy(params.defprompt, "(%b)-->");
  params.defhelp = 2;
  params.defswaplf = 2;
  std::strcpy(params.defcmd, "D");
  static const char* const letters[8] = {"ADEKLMWYZ",      "ADKLMTWYZ",      "ABDJQTWXY",
                                         "ABDJQTWXY",      "ABDEILMPRTUWYZ", "ABDEILMPRTUWYZ",
                                         "ABDEJLMWY",      ""};
  // add_letters only sets bits, so these sets must be empty at this point; clearing the parameters
  // has to stay the first step.
  for (int i = 0; i < 8; ++i) add_letters(params.defletters[i], letters[i]);
  params.mailbeacon = 1;
  params.readlock = 0;
  params.scrolldelay = 1;
  params.timeslot = 2;
  params.hadrstore = 2;
  params.dosinput = 1;
  params.userpw = 1;
  params.remerase = 1;
  params.eraselog = 0;
  params.createboard = 1;
  params.maxbids = 8388608;
  params.purgelimit = 10000;
  params.fwdtimeout = 60;
  params.usrtimeout = 0;
  params.mycallcount = 0;
  params.paclen = 0;
  params.minpaclen = 40;
  params.maxpaclen = 256;
  params.timeoutwarning = 1;
  std::strcpy(params.m_filter, "off");
  params.tellmode = 2;
  params.summertime = 1;
  params.stimeoffset = 1;
}

// Takes the line apart in place, so a caller who still needs the text must copy it first. From a
// file, "userlife = 30 ; days" loses the comment, the lookup stops at "=", which is skipped
// together with the blanks, and "30" goes to apply_key. The result is 1 for an applied, empty or
// comment line and 0 for an unknown key; a refused number also gives 1.
int mbinitbef(char* line, int from_file) {
  char* p = line;
  while (*p == ' ' || *p == ',' || *p == '\r') ++p;
  if (!*p || *p == ';' || *p == '[') return 1;
  if (from_file) {
    // Only file lines carry comments after a value. In a typed line a ";" further on stays part of
    // the value.
    if (char* semi = std::strchr(p, ';')) *semi = 0;
    for (char* q = p; *q; ++q)
      if (static_cast<unsigned char>(*q) < 32) *q = ' ';
  }
  int key = param_key_lookup(param_keys, &p);
  if (key && *p == '=') ++p;
  if (key)
    while (*p == ' ' || *p == ',') ++p;
  trim_trailing(p);
  // A key without a value changes nothing and is no error. The saved text relies on it: with no
  // calls set it holds a bare "mycall" line, which must not be reported when read back. An unknown
  // word does not end here, because p still points at it.
  if (!*p) return 1;
  if (!key) return 0;
  apply_key(key, p, from_file);
  return 1;
}

// Keys are written in full, so they do not depend on the prefix rules when read again. The order
// matters in places: the address comes before callformat and minpaclen before maxpaclen, because
// those checks look at the earlier value.
std::string param_file_text() {
  std::string t;
  char buf[160];
  auto line = [&](const char* fmt, auto... args) {
    std::snprintf(buf, sizeof buf, fmt, args...);
    t += buf;
    t += "\r\n";
  };
  auto plain = [&](const char* text) {
    t += text;
    t += "\r\n";
  };
  const BoxParameters& b = params;
  plain("; --- mailbox ---");
  line("boxaddress %s", b.boxaddress);
  line("boxheader %s", b.boxheader);
  line("sysopcall %s", b.sysopcall);
  if (b.callformat) line("callformat %d", static_cast<int>(b.callformat));
  line("savebroken %d", b.savebroken);
  line("infopath %s", b.infopath);
  line("userpath %s", b.userpath);
  line("remerase %u", b.remerase);
  line("maxbids %lu", static_cast<unsigned long>(b.maxbids));
  if (b.bidoffset) line("bidoffset %u", b.bidoffset);
  plain("; --- packet interface ---");
  t += "mycall";
  for (int i = 0; i < b.mycallcount && i < 12; ++i) {
    t += ' ';
    t += b.mycall[i];
  }
  t += "\r\n";
  line("fwdssid %u", b.fwdssid);
  plain("; --- timers ---");
  line("infolife %u", b.infolife);
  line("userlife %u", b.userlife);
  line("oldestfwd %u", b.oldestfwd);
  line("oldestbeacon %u", b.oldestbeacon);
  line("fwdtimeout %u", b.fwdtimeout);
  line("usrtimeout %u", b.usrtimeout);
  line("holdtime %u", b.holdtime);
  plain("; --- logging ---");
  line("tracelevel %u", b.tracelevel);
  line("fwdtrace %u", b.fwdtrace);
  line("tcpiptrace %u", b.tcpiptrace);
  line("eraselog %u", b.eraselog);
  plain("; --- system ---");
  line("disable %d", static_cast<int>(b.disable));
  line("sfonly %d", static_cast<int>(b.sfonly));
  line("usvsense %d", static_cast<int>(b.usvsense));
  line("watchdog %d", static_cast<int>(b.watchdog));
  line("timeslot %d", b.timeslot);
  line("dosinput %d", b.dosinput);
  line("summertime %d", b.summertime);
  line("sysopbell %u", b.sysopbell);
  line("crtsave %u", b.crtsave);
  line("pcisutc %d", b.pcisutc);
  line("stimeoffset %d", b.stimeoffset);
  line("scrolldelay %d", b.scrolldelay);
  plain("; --- user constraints ---");
  line("paclen %i", b.paclen);
  line("minpaclen %i", b.minpaclen);
  line("maxpaclen %i", b.maxpaclen);
  line("mailbeacon %d", b.mailbeacon);
  line("altboardinfo %d", b.altboardinfo);
  line("timeoutwarning %d", b.timeoutwarning);
  line("nounknownroute %d", b.nounknownroute);
  line("asklogin %d", b.asklogin);
  line("smoothheader %d", b.smoothheader);
  line("userquota %d", static_cast<int>(b.userquota));
  line("maxlogins %d", static_cast<int>(b.maxlogins));
  line("userpw %d", b.userpw);
  line("readlock %d", b.readlock);
  line("createboard %d", static_cast<int>(b.createboard));
  line("nopurge %u", b.nopurge);
  line("purgelimit %u", static_cast<unsigned>(b.purgelimit));
  line("ltquery %u", b.ltquery);
  line("m_filter %s", b.m_filter);
  plain("; --- server ---");
  line("tellmode %u", b.tellmode);
  line("oldumail %u", b.oldumail);
  line("defswaplf %u", b.defswaplf);
  plain("; --- user defaults ---");
  line("defstatus %u", b.defstatus);
  line("deffbbcheckmode %u", b.deffbbcheckmode);
  line("defprompt %s", b.defprompt);
  line("defcmd %s", b.defcmd);
  line("defhelp %u", b.defhelp);
  line("deflines %u", b.deflines);
  line("deflf %u", b.deflf);
  static const char* const letter_keys[8] = {"defidir",  "defudir",  "defilist", "defulist",
                                             "defiread", "defuread", "defcheck", "defps"};
  for (int i = 0; i < 8; ++i) line("%s %s", letter_keys[i], letters_text(b.defletters[i]).c_str());
  line("defrea %i", b.defrea);
  // Must remain the last line: param_file_damage takes a file that starts with the box's heading
  // but does not reach "defhold" as cut short. A new key belongs somewhere above.
  line("defhold %u", b.defhold);
  return t;
}

bool parsave() {
  note_function("parsave");
  // With an invalid box call an existing file is left alone, so a bad address cannot overwrite a
  // working configuration. When there is no file to open, the save goes on and creates a first one
  // for the sysop to edit.
  if (!call_valid(params.boxcall)) {
    GuardedFile old(PARAM_FILE, "srt");
    if (old) {
      emit_trace(2, "parsave", "BOXADDR not specified, not saved");
      return false;
    }
  }
  std::string text = param_file_text();
  int fd = s_open(PARAM_TEMP, "swb");
  if (fd < 0) {
    emit_trace(2, "mbparsave", "fopen errno=%d", errno);
    refresh_own_entry();
    return false;
  }
  s_setopt(fd, 1);
  bool ok = write_all(fd, text);
  // Kept at once, because the trace and close calls that follow may change errno.
  int err = errno;
  // The data must reach the disk before the rename below. Otherwise a crash could leave the new
  // name pointing at an empty or partial file while the old one is already replaced.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    emit_trace(2, "mbparsave", "errno=%d", err);
    s_close(fd);
    return false;
  }
  if (s_close(fd) != 0) {
    emit_trace(2, "mbparsave", "close errno=%d", errno);
    return false;
  }
  // Keep the previous file as "init.bak" without ever leaving the box
  // without an "init.qxf": the backup is a second name (or a copy) of the
  // old file, and the new file replaces the old one in a single rename.
  wait_unheld(PARAM_BACKUP);
  resetreadonly(PARAM_BACKUP);
  ::unlink(PARAM_BACKUP);
  // The backup name was removed just before, since link() fails when its target exists. The copy
  // serves file systems without hard links. If both fail, this is only traced and the save
  // continues.
  if (file_exists(PARAM_FILE) && ::link(PARAM_FILE, PARAM_BACKUP) != 0 &&
      copy_file(PARAM_FILE, PARAM_BACKUP) != 0)
    emit_trace(2, "mbparsave", "init.bak errno=%d", errno);
  wait_unheld(PARAM_FILE);
  resetreadonly(PARAM_FILE);
  if (::rename(PARAM_TEMP, PARAM_FILE) != 0) {
    emit_trace(2, "mbparsave", "rename errno=%d", errno);
    return false;
  }
  sync_home_dir();
  refresh_own_entry();
  return true;
}

// Returns an empty text for a file that may be used and otherwise a short reason that goes into
// the trace. "missing" stands for any failed open, so a file without read permission is reported
// that way as well.
std::string param_file_damage(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return "missing";
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  if (text.empty()) return "empty";
  // A file the box wrote begins with its first heading and ends with the
  // last key and a line end; a file written by hand may look any way.
  static const char first[] = "; --- mailbox ---\r\n";
  if (text.compare(0, sizeof first - 1, first) != 0) return "";
  // Lines after the box's last key were added by hand (a sysop who appends
  // "fwdtrace 1" and types NEW): the box's own part is complete.
  size_t last_key = text.find("\ndefhold ");
  if (last_key != std::string::npos) {
    size_t eol = text.find('\n', last_key + 1);
    // Anything but white space after the "defhold" line shows that the box's part was complete.
    // The tests below are then skipped, since an added last line may well lack its line feed.
    if (eol != std::string::npos && text.find_first_not_of("\r\n\t ", eol) != std::string::npos) return "";
  }
  if (text.back() != '\n') return "torn last line";
  // Finds the start of the last line. For a text ending in "deflf 0\r\n", end steps back over the
  // line feed and carriage return, rfind gives the line feed before "deflf", and the comparison
  // with "defhold " fails: "cut short".
  size_t end = text.size() - 1;
  if (end && text[end - 1] == '\r') end--;
  size_t start = text.rfind('\n', end ? end - 1 : 0);
  start = start == std::string::npos ? 0 : start + 1;
  if (text.compare(start, 8, "defhold ") != 0) return "cut short";
  return "";
}

// Applies just the three clock keys and leaves all other parameters as they are. It sets no
// defaults and saves nothing, so a clock key absent from the file keeps its present value. Returns
// 0 when the file cannot be opened.
int read_clock_parameters() {
  GuardedFile f(PARAM_FILE, "srt");
  if (!f) return 0;
  char buf[256];
  while (read_file_line(f.get(), buf, 254)) {
    trim_trailing(buf);
    char* p = buf;
    while (*p == ' ' || *p == ',' || *p == '\r') ++p;
    if (!*p || *p == ';' || *p == '[') continue;
    if (char* semi = std::strchr(p, ';')) *semi = 0;
    int key = param_key_lookup(param_keys, &p);
    if (key != K_PCISUTC && key != K_STIMEOFFSET && key != K_SUMMERTIME) continue;
    if (*p == '=') ++p;
    while (*p == ' ' || *p == ',') ++p;
    trim_trailing(p);
    if (*p) apply_key(key, p, 1);
  }
  return 1;
}

int read_parameter_file() {
  note_function("mbparameter");
  param_defaults();
  params_loaded_at = utcnow();
  // The import file is used only when it is newer than the present one. It is moved, not copied,
  // so it is taken once and does not undo later changes at the next start.
  if (file_exists(PARAM_IMPORT) && fmtime(PARAM_IMPORT) > fmtime(PARAM_FILE)) {
    if (!fmove(PARAM_IMPORT, PARAM_FILE))
      emit_trace(2, "mbparameter", "%s not imported", PARAM_IMPORT);
  }
  // A damaged file gives way to the backup when that is sound; otherwise
  // the box starts with what it can read of it, and says so.
  std::string damage = param_file_damage(PARAM_FILE);
  // With neither file nor backup this is a first start and there is nothing to repair or report.
  if (!damage.empty() && (damage != "missing" || file_exists(PARAM_BACKUP))) {
    std::string bak = param_file_damage(PARAM_BACKUP);
    if (bak.empty()) {
      wait_unheld(PARAM_FILE);
      // The damaged file is put aside before the backup is copied over it, so that the sysop can
      // still recover lines from it.
      if (damage != "missing") copy_file(PARAM_FILE, PARAM_DAMAGED);
      if (copy_file(PARAM_BACKUP, PARAM_FILE) == 0) {
        if (damage == "missing")
          emit_trace(2, "mbparameter", "%s missing, %s taken", PARAM_FILE, PARAM_BACKUP);
        else
          emit_trace(2, "mbparameter", "%s %s, %s taken (old one kept as %s)", PARAM_FILE, damage.c_str(),
                     PARAM_BACKUP, PARAM_DAMAGED);
      } else {
        emit_trace(2, "mbparameter", "%s %s, %s not copied errno=%d", PARAM_FILE, damage.c_str(), PARAM_BACKUP, errno);
      }
    } else if (damage != "missing") {
      emit_trace(2, "mbparameter", "%s %s, %s %s: started with what could be read", PARAM_FILE, damage.c_str(),
                 PARAM_BACKUP, bak.c_str());
    }
  }
  int found = 0;
  {
    GuardedFile f(PARAM_FILE, "srt");
    TraceFile named(PARAM_FILE);
    if (f) {
      found = 1;
      char buf[256];
      char copy[256];
      for (int n = 0; read_file_line(f.get(), buf, 254); ++n) {
        trim_trailing(buf);
        // mbinitbef cuts the line up while parsing, so the trace of an unknown line needs this
        // untouched copy. The line number in that trace counts from 0.
        std::strcpy(copy, buf);
        if (!mbinitbef(buf, 1)) emit_trace(1, "ini", "line %d: %s", n, copy);
      }
    }
  }
  // Writes the file back in the box's own form: abbreviated keys are spelled out, corrected values
  // replace the typed ones, and foreign comments and unknown lines go. It runs before the default
  // calls are added below, so those do not enter the file at this point.
  if (!parsave()) emit_trace(2, "mbparameter", "%s not written back", PARAM_FILE);
  // An empty list gets two calls, for box call MYCALL first "MYCALL-8" and then, as the count is
  // now 1, "MYCALL-7". A list with one call of its own gets only the "-7". A later save writes
  // these calls out like configured ones.
  if (params.mycallcount == 0 && call_valid(params.boxcall)) {
    std::snprintf(params.mycall[0], sizeof params.mycall[0], "%s-8", params.boxcall);
    params.mycallcount = 1;
  }
  if (params.mycallcount == 1 && call_valid(params.boxcall)) {
    std::snprintf(params.mycall[1], sizeof params.mycall[1], "%s-7", params.boxcall);
    params.mycallcount = 2;
  }
  refresh_own_entry();
  return found;
}

// Returns 1 when the line was accepted and saved, 0 for an unknown key, and -1 when the save
// failed. In the last case the new value is already in force in memory and is not taken back.
int param_change(const char* line, std::string* pattern) {
  char buf[256];
  copy_cut(buf, line, 254);
  int rc = mbinitbef(buf, 0);
  if (rc != 1) return rc;
  if (pattern) {
    const char* p = line;
    while (*p == ' ' || *p == ',' || *p == '\r') ++p;
    // Built from the untouched line, since buf has been cut up by now. It holds the key as typed,
    // up to 18 characters: "userlife=30" gives "^userlife" and the short form "userl 30" gives
    // "^userl", which still fits the start of the saved line.
    std::string key;
    while (*p && *p != ' ' && *p != '=' && key.size() < 18) key += *p++;
    *pattern = "^" + key;
  }
  return parsave() ? 1 : -1;
}

}  // namespace qb
