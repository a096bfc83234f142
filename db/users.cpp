// User database: records, lookup through the hash chains, insertion, save,
// the reorganisation and the conversions of the older files.
#include "db/users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/safefile.h"
#include "core/timefmt.h"
#include "core/trace.h"

namespace qb {

// Set at the end of reorguser. A record loaded at or before this time carries an outdated record
// number, so storeuser refuses it.
int64_t user_reorg_time = 0;
// Counts the lookups in loaduser that ended at an unreadable head, an unreadable record or an
// overlong chain.
long user_chain_failures = 0;

namespace {

// ---------------------------------------------------------------------------
// Record layout

struct Packer {
  uint8_t* p;
  // Offset of the next field. The record has no tags, so the order in which user_fields visits the
  // fields is the file layout.
  size_t pos = 0;
  template <class T>
  void operator()(const T& v) {
    if constexpr (std::is_array_v<T>) {
      std::memcpy(p + pos, v, sizeof(T));   // char and uint8_t arrays (or arrays of ints below)
      if constexpr (sizeof(std::remove_extent_t<T>) > 1) {
        // Elements wider than a byte are written again over the plain copy, low byte first, so
        // that the file does not depend on the byte order of the machine: 0x1234 becomes 34 12.
        for (size_t i = 0; i < std::extent_v<T>; i++) {
          auto x = static_cast<uint64_t>(v[i]);
          for (size_t b = 0; b < sizeof(v[i]); b++) p[pos + i * sizeof(v[i]) + b] = uint8_t(x >> (8 * b));
        }
      }
    } else {
      auto x = static_cast<uint64_t>(v);
      for (size_t b = 0; b < sizeof(T); b++) p[pos + b] = uint8_t(x >> (8 * b));
    }
    pos += sizeof(T);
  }
};

// Counterpart of Packer. Both are driven by user_fields, so a field added or moved there shifts
// everything behind it for reading and writing alike, and existing files no longer fit.
struct Unpacker {
  const uint8_t* p;
  size_t pos = 0;
  template <class T>
  void operator()(T& v) {
    if constexpr (std::is_array_v<T>) {
      using E = std::remove_extent_t<T>;
      if constexpr (sizeof(E) == 1) {
        std::memcpy(v, p + pos, sizeof(T));
      } else {
        for (size_t i = 0; i < std::extent_v<T>; i++) {
          uint64_t x = 0;
          for (size_t b = 0; b < sizeof(E); b++) x |= uint64_t(p[pos + i * sizeof(E) + b]) << (8 * b);
          v[i] = static_cast<E>(x);
        }
      }
    } else {
      uint64_t x = 0;
      for (size_t b = 0; b < sizeof(T); b++) x |= uint64_t(p[pos + b]) << (8 * b);
      v = static_cast<T>(x);
    }
    pos += sizeof(T);
  }
};

// ---------------------------------------------------------------------------
// Helpers

user_t cache;
// The cache holds one record, the last one loaded or stored. Whatever changes the files other than
// through loaduser and storeuser has to clear this flag, or loaduser hands out the old contents.
bool cache_valid = false;

// Waits only when a task is running and waiting is allowed, so the reorganisation also works where
// neither holds.
void maybe_yield() {
  if (current && !in_nowait_context()) yield_wait(1);
}

bool exists(const char* path) { return ::access(path, F_OK) == 0; }

// Creates an empty file readable only by the owner, or tightens an existing one.
void make_private(const char* path) {
  // The mode given to open counts only for a file that is created here; an existing one keeps its
  // contents and its old mode, which is why chmod follows.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  ::chmod(path, 0600);
}

// Copies at most N - 1 characters and fills the rest with zeros, so no remains of a longer earlier
// text, such as a password, get into the record. A null src empties the field.
template <size_t N>
void set_text(char (&dst)[N], const char* src) {
  size_t n = 0;
  if (src)
    while (n < N - 1 && src[n]) {
      dst[n] = src[n];
      n++;
    }
  std::memset(dst + n, 0, N - n);
}

// Gives N when the field has no terminator. The limits in reorguser rely on this to notice such a
// field without reading past it.
template <size_t N>
size_t text_len(const char (&s)[N]) { return strnlen(s, N); }

// Bytes after the terminator become zero; a field without one is cut.
template <size_t N>
void clean_text(char (&s)[N]) {
  // Looks at N - 1 bytes only, so the last byte is zero afterwards in any case.
  size_t n = strnlen(s, N - 1);
  std::memset(s + n, 0, N - n);
}

// Text beyond six characters is dropped and null gives an empty call.
void upper_call(const char* in, char out[7]) {
  int n = 0;
  if (in)
    for (; n < 6 && in[n]; n++) out[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(in[n])));
  out[n] = 0;
}

// Record n starts at n times the record size. A read beyond the end or of a torn last record gives
// 0 and leaves u untouched.
int read_record(FILE* f, uint32_t n, user_t& u) {
  uint8_t buf[USER_RECORD_SIZE];
  if (std::fseek(f, static_cast<long>(n) * USER_RECORD_SIZE, SEEK_SET) != 0) return 0;
  if (std::fread(buf, 1, sizeof buf, f) != sizeof buf) return 0;
  user_unpack(buf, u);
  return 1;
}

// The flush makes a write error show up here and not at closing. It only hands the data to the
// system; flush_to_disk goes further.
int write_record(FILE* f, uint32_t n, const user_t& u) {
  uint8_t buf[USER_RECORD_SIZE];
  user_pack(u, buf);
  if (std::fseek(f, static_cast<long>(n) * USER_RECORD_SIZE, SEEK_SET) != 0) return 0;
  if (std::fwrite(buf, 1, sizeof buf, f) != sizeof buf) return 0;
  return std::fflush(f) == 0;
}

// Each slot is four bytes, low byte first. A head of 0 means an empty chain, which works because
// record 0 is the placeholder and never a user.
int read_head(FILE* h, uint32_t slot, uint32_t& head) {
  uint8_t b[4];
  if (std::fseek(h, static_cast<long>(slot) * 4, SEEK_SET) != 0) return 0;
  if (std::fread(b, 1, 4, h) != 4) return 0;
  head = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
  return 1;
}

int write_head(FILE* h, uint32_t slot, uint32_t head) {
  uint8_t b[4] = {uint8_t(head), uint8_t(head >> 8), uint8_t(head >> 16), uint8_t(head >> 24)};
  if (std::fseek(h, static_cast<long>(slot) * 4, SEEK_SET) != 0) return 0;
  if (std::fwrite(b, 1, 4, h) != 4) return 0;
  return std::fflush(h) == 0;
}

// Leaves the file position at the end; callers that go on reading from the start have to seek
// back.
long file_length(FILE* f) {
  if (std::fseek(f, 0, SEEK_END) != 0) return -1;
  return std::ftell(f);
}

// fflush empties the stdio buffer, fsync brings the data to the disk. The files built under
// temporary names need both before they take the place of the old ones.
int flush_to_disk(FILE* f) {
  if (std::fflush(f) != 0) return 0;
  return ::fsync(fileno(f)) == 0;
}

// Fills a hash file with zeros up to its full size.
int hashinit(FILE* h) {
  // Measuring the length also puts the position at the end, so the zeros are appended and heads
  // already in the file are kept.
  long len = file_length(h);
  if (len < 0) return 0;
  static const uint8_t zeros[16384] = {};
  // A file that is too long is refused, not cut; userinit has it rebuilt.
  if (len > USER_HASH_SIZE) return 0;
  while (len < USER_HASH_SIZE) {
    size_t n = std::min<long>(sizeof zeros, USER_HASH_SIZE - len);
    if (std::fwrite(zeros, 1, n, h) != n) return 0;
    len += static_cast<long>(n);
  }
  return std::fflush(h) == 0;
}

// Inserts u (fully filled) at the end of the record file and at the front of its chain.
int newuser(FILE* d, FILE* h, user_t& u) {
  // The old head is read before anything is written, because it becomes the link of the new
  // record. u.call must already be in the upper-case form that loaduser searches for.
  uint32_t slot = strhash(u.call);
  uint32_t head = 0;
  if (!read_head(h, slot, head)) {
    emit_trace(2, "newuser", "read hash %s", u.call);
    return 0;
  }
  long len = file_length(d);
  // Without the placeholder the new record would get number 0, which ends a chain and could never
  // be found.
  if (len < USER_RECORD_SIZE) {
    emit_trace(2, "newuser", "write data %s", u.call);
    return 0;
  }
  u.next = head;
  // The division rounds down: a file of three records and a fragment gives number 3, and the new
  // record overwrites the fragment.
  u.recno = static_cast<uint32_t>(len / USER_RECORD_SIZE);
  // The record first: a head never points beyond the end of the file.
  if (!write_record(d, u.recno, u)) {
    emit_trace(2, "newuser", "write data %s", u.call);
    return 0;
  }
  // If this fails, the record stands in the file but no chain leads to it. The check in userinit
  // notices that at the next start and rebuilds the heads.
  if (!write_head(h, slot, u.recno)) {
    emit_trace(2, "newuser", "write hash %s", u.call);
    return 0;
  }
  return 1;
}

// Record 0 is taken by this placeholder so that 0 can mean "no record" in heads, links and recno.
void dummy_record(user_t& u) {
  u = user_t{};
  newuser_defaults("DUMMY", u);
  u.recno = 0;
  u.next = 0;
}

// Creates "users4.qxf" with the DUMMY record and an empty head file.
int create_files() {
  ::unlink(USER_HASH);
  // The records hold passwords, so the access rights are set before the first byte is written.
  make_private(USER_FILE);
  FILE* d = s_fopen(USER_FILE, "sw+b");
  if (!d) {
    emit_trace(4, "us_open", "can't create");
    return 0;
  }
  user_t u;
  dummy_record(u);
  int ok = write_record(d, 0, u);
  s_fclose(d);
  if (!ok) {
    emit_trace(4, "us_open", "can't create");
    return 0;
  }
  emit_trace(2, "us_open", "new users4.qxf created");
  make_private(USER_HASH);
  FILE* h = s_fopen(USER_HASH, "sr+b");
  if (!h) {
    emit_trace(4, "us_open", "hash fopen errno=%d", errno);
    return 0;
  }
  ok = hashinit(h);
  s_fclose(h);
  return ok;
}

// ---------------------------------------------------------------------------
// Conversions of the older files

template <size_t N>
void old_text(char (&dst)[N], const uint8_t* src, size_t width) {
  size_t n = 0;
  // The source need not be terminated. Where old and new width are equal, the last byte is given
  // up for the terminator: 7 bytes into a 7-byte field copy at most 6 characters.
  size_t lim = std::min(width, N - 1);
  while (n < lim && src[n]) {
    dst[n] = static_cast<char>(src[n]);
    n++;
  }
  std::memset(dst + n, 0, N - n);
}

// The numbers are byte offsets in the old record. u is reset first, so fields the old format does
// not have keep their defaults.
void convert_old_record(const uint8_t* o, user_t& u) {
  u = user_t{};
  old_text(u.call, o + 0, 7);
  old_text(u.name, o + 7, 15);
  // The home address has two places in the old record: the 40 bytes at 378 win when filled,
  // otherwise the 25 bytes at 22 are taken.
  if (o[378]) old_text(u.mybbs, o + 378, 40);
  else old_text(u.mybbs, o + 22, 25);
  old_text(u.prompt, o + 47, 21);
  old_text(u.speech, o + 68, 4);
  old_text(u.pw, o + 72, 40);
  old_text(u.reject, o + 112, 80);
  old_text(u.command, o + 192, 21);
  u.helplevel = get_le16(o + 213);
  u.lines = get_le16(o + 215);
  u.nopurge = o[217];
  u.nameset = o[218];
  u.lastlogin = get_le32(o + 219);
  u.newdate = get_le32(o + 223);
  u.lastquit = get_le32(o + 227);
  u.reserved320[0] = get_le32(o + 231);
  u.reserved320[1] = get_le32(o + 235);
  u.reads = get_le32(o + 239);
  u.logins = get_le32(o + 243);
  u.mybbsset = o[247];
  for (int i = 0; i < 8; i++) u.letters[i] = get_le32(o + 248 + 4 * i);
  u.lf = get_le16(o + 280);
  u.reserved519[0] = o[282];
  u.mybbstime = get_le32(o + 283);
  old_text(u.ttypw, o + 287, 9);
  u.loadtime = get_le32(o + 296);
  u.sentbytes = get_le32(o + 300);
  u.status = get_le16(o + 304);
  old_text(u.via, o + 306, 10);
  u.readlock = o[316];
  u.pwline = o[317];
  u.echo = o[318];
  u.fdelay = get_le16(o + 319);
  u.fhold = get_le16(o + 321);
  u.rlimit = o[323];
  // ufwd: a single byte 1 (PASSIVE) is a text of its own.
  old_text(u.ufwd, o + 324, 40);
  u.loginpwtype = o[364];
  u.sfpwtype = o[365];
  old_text(u.newcall, o + 366, 7);
  u.paclen = get_le16(o + 373);
  u.dirformat = o[375];
  u.binmode = o[376];
  u.reserved433 = o[377];
  u.away = o[418];
  u.recno = get_le32(o + 500);
  u.next = get_le32(o + 504);
  // The old record has neither field; "?" counts as not set, so user_learn may replace it later.
  set_text(u.qth, "?");
  set_text(u.zip, "?");
}

// Writes all records to a temporary file and renames it only when it is complete and on disk.
// After an error the old file is still there unchanged and the temporary one is removed.
void convert_old_users() {
  emit_trace(1, "usersfile_newformat", "start converting");
  FILE* in = s_fopen(USER_FILE_OLD, "lrb");
  if (!in) return;
  const char* tmp = "users4.$$$";
  ::unlink(tmp);
  make_private(tmp);
  FILE* out = s_fopen(tmp, "lw+b");
  if (!out) {
    s_fclose(in);
    return;
  }
  long count = 0;
  uint8_t o[USER_OLD_RECORD_SIZE];
  bool ok = true;
  while (std::fread(o, 1, sizeof o, in) == sizeof o) {
    user_t u;
    convert_old_record(o, u);
    // The first old record is replaced by the placeholder, not dropped, so the records behind it
    // keep their positions.
    if (count == 0) dummy_record(u);
    if (!write_record(out, static_cast<uint32_t>(count), u)) {
      ok = false;
      break;
    }
    count++;
  }
  // An old file without one whole record still gives a valid new file, holding just the
  // placeholder.
  if (count == 0) {
    user_t u;
    dummy_record(u);
    ok = ok && write_record(out, 0, u);
  }
  ok = ok && flush_to_disk(out);
  s_fclose(out);
  s_fclose(in);
  if (!ok || ::rename(tmp, USER_FILE) != 0) {
    emit_trace(2, "usersfile_newformat", "write error");
    ::unlink(tmp);
    return;
  }
  // The placeholder is not counted as a user: 5 records read are reported as 4 users, and 0 or 1
  // as none.
  emit_trace(1, "usersfile_newformat", "%ld users converted", count - 1 > 0 ? count - 1 : 0L);
  // The head file of the old records is rebuilt by the reorganisation.
  ::unlink(USER_HASH);
  NamedLock lock("purgereorg");
  if (!reorguser(0)) emit_trace(2, "usersfile_newformat", "%s not rebuilt", USER_HASH);
}

// Widens the 16-bit heads to 32 bits and, in the same run, brings the links in the records to
// their 32-bit field. Both results are built under temporary names first.
void convert_old_hash() {
  emit_trace(1, "user", "converting format userhash.qxf->userh2.qxf");
  std::vector<uint8_t> old(USER_HEADS * 2, 0);
  {
    GuardedFile f(USER_HASH_OLD, "lrb");
    if (!f) return;
    size_t n = std::fread(old.data(), 1, old.size(), f.get());
    (void)n;   // a short file leaves the remaining heads empty
  }
  const char* htmp = "userh2.$$$";
  const char* dtmp = "users4.$$$";
  ::unlink(htmp);
  ::unlink(dtmp);
  make_private(htmp);
  make_private(dtmp);
  bool ok = true;
  {
    GuardedFile h(htmp, "lw+b");
    if (!h) return;
    std::vector<uint8_t> wide(USER_HASH_SIZE, 0);
    for (int i = 0; i < USER_HEADS; i++) {
      // The two upper bytes stay zero from the initialisation: head 0x1234 is stored as 34 12 00
      // 00.
      uint16_t v = get_le16(&old[2 * i]);
      wide[4 * i] = uint8_t(v);
      wide[4 * i + 1] = uint8_t(v >> 8);
    }
    ok = std::fwrite(wide.data(), 1, wide.size(), h.get()) == wide.size() && flush_to_disk(h.get());
  }
  if (ok && exists(USER_FILE)) {
    GuardedFile in(USER_FILE, "lrb");
    GuardedFile out(dtmp, "lw+b");
    if (!in || !out) return;
    uint8_t buf[USER_RECORD_SIZE];
    uint32_t n = 0;
    while (ok && std::fread(buf, 1, sizeof buf, in.get()) == sizeof buf) {
      user_t u;
      user_unpack(buf, u);
      // Only a record without a 32-bit link takes its number and link from the 16-bit pair at 89
      // and 91 of reserved539. A link already in the wide field is never overwritten.
      if (u.next == 0) {
        u.recno = get_le16(u.reserved539 + 89);
        u.next = get_le16(u.reserved539 + 91);
      }
      ok = write_record(out.get(), n++, u);
    }
    // Everything has to be on disk before the rename makes this the user file.
    ok = ok && flush_to_disk(out.get());
    in.close();
    out.close();
    ok = ok && ::rename(dtmp, USER_FILE) == 0;
  }
  if (!ok || ::rename(htmp, USER_HASH) != 0) {
    emit_trace(2, "user", "conversion failed");
    ::unlink(htmp);
    ::unlink(dtmp);
  }
}

// A record already written by a reorganisation: its call and chain link.
struct ChainEntry {
  // The index of an entry in the vector is its record number. Keeping the calls in memory spares
  // the duplicate test a file read for every chain step.
  std::string call;
  uint32_t next = 0;
};

// Walks the chain of call in the new files of a reorganisation.
bool udrin(const std::vector<uint32_t>& heads, const std::vector<ChainEntry>& written, const char* call) {
  // heads and written describe the new files as far as they have been built, so the walk finds
  // only records that were already taken over.
  uint32_t h = strhash(call);
  uint32_t n = heads[h];
  int steps = 0;
  while (n) {
    // Numbers are given in the order of writing, so a link at or past the size names a record that
    // does not exist yet.
    if (n >= written.size()) {
      emit_trace(2, "udrin", "read %08X %08X %s %d", n, h, call, steps);
      return false;
    }
    // A broken or overlong chain counts as "not found", and the record being tested is then taken
    // over.
    if (++steps > 200) {
      emit_trace(2, "udrin", "loop %08X %08X %s", n, h, call);
      return false;
    }
    if (written[n].call == call) return true;
    n = written[n].next;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interfaces

void user_pack(const user_t& u, uint8_t out[USER_RECORD_SIZE]) {
  // The layout is not spelled out here: user_fields hands every field to the packer in file order,
  // and user_unpack goes through the same list.
  Packer p{out};
  user_fields(u, p);
}

void user_unpack(const uint8_t in[USER_RECORD_SIZE], user_t& u) {
  Unpacker p{in};
  user_fields(u, p);
}

// The next loaduser reads the files again, whatever the call.
void user_cache_clear() { cache_valid = false; }

// Resets u to the defaults for call, but keeps loadtime, recno and next, so an existing record
// stays in its place and can still be stored. call must not point into u, which is wiped before
// call is read.
void newuser_defaults(const char* call, user_t& u) {
  uint32_t loadtime = u.loadtime, recno = u.recno, next = u.next;
  u = user_t{};
  u.loadtime = loadtime;
  u.recno = recno;
  u.next = next;
  char up[7];
  upper_call(call, up);
  set_text(u.call, up);
  set_text(u.prompt, params.defprompt);
  std::string lang = msg_language_of(up);
  if (lang != "??") set_text(u.speech, lang.c_str());
  set_text(u.command, params.defcmd);
  u.helplevel = params.defhelp;
  u.lines = params.deflines;
  u.lf = params.deflf;
  u.status = params.defstatus;
  u.fbbcheckmode = static_cast<uint8_t>(params.deffbbcheckmode);
  u.fhold = params.defhold;
  u.paclen = static_cast<uint16_t>(params.paclen);
  u.readlock = static_cast<uint8_t>(params.defrea);
  for (int i = 0; i < 8; i++) u.letters[i] = params.defletters[i];
  u.loginpwtype = PWTYPE_VORKAN;
  u.sfpwtype = PWTYPE_VORKAN;
  // The caller may have reset the very record that is cached, so the next load goes to the file.
  cache_valid = false;
}

// Keeps status, passwords, counters, times and the place in the file; everything else, such as
// name, home BBS and connect path, goes back to the defaults. Only memory is changed, the caller
// has to call storeuser.
void user_reset_settings(user_t& u) {
  // The copy also supplies the call, since newuser_defaults clears u before reading it.
  user_t keep = u;
  newuser_defaults(keep.call, u);
  u.status = keep.status;
  std::memcpy(u.pw, keep.pw, sizeof u.pw);
  std::memcpy(u.ttypw, keep.ttypw, sizeof u.ttypw);
  u.loginpwtype = keep.loginpwtype;
  u.sfpwtype = keep.sfpwtype;
  u.logins = keep.logins;
  u.reads = keep.reads;
  u.sentbytes = keep.sentbytes;
  u.lastlogin = keep.lastlogin;
  u.newdate = keep.newdate;
  u.lastquit = keep.lastquit;
  std::memcpy(u.via, keep.via, sizeof u.via);
  u.pwline = keep.pwline;
  u.loadtime = keep.loadtime;
  std::memcpy(u.reserved320, keep.reserved320, sizeof u.reserved320);
  // Where the record stands in the file and its chain.
  u.recno = keep.recno;
  u.next = keep.next;
}

namespace {

// Whether the head file leads to every record and to nothing else: each
// head and each link names a record inside the record file whose call
// hashes to that head, no record is reached twice, and every record with a
// call is reached. "" when it matches, else what is wrong.
std::string hash_mismatch() {
  // Reads the whole head file and the calls and links of all records into memory, then walks every
  // chain once. It stops at the first thing that is wrong, as one is enough for a rebuild.
  std::vector<uint8_t> hash(USER_HASH_SIZE);
  {
    int h = s_open(USER_HASH, "srb");
    bool whole = h >= 0 && fd_size(h) == USER_HASH_SIZE && pread_full(h, hash.data(), hash.size(), 0);
    int64_t len = h >= 0 ? fd_size(h) : 0;
    if (h >= 0) s_close(h);
    if (!whole) return strformat("length %ld", static_cast<long>(len));
  }
  // Only the call (the first field) and the link (the last) of each record
  // are looked at: read in blocks of records, kept side by side.
  constexpr size_t CALL_SIZE = sizeof(user_t::call), NEXT_AT = USER_RECORD_SIZE - sizeof(user_t::next);
  std::vector<char> calls;
  std::vector<uint32_t> nexts;
  uint32_t count = 0;
  int f = s_open(USER_FILE, "srb");
  if (f >= 0) {
    int64_t len = fd_size(f);
    count = len > 0 ? uint32_t(len / USER_RECORD_SIZE) : 0;
    // One byte more than the call field, zeroed, so that a call stored without a terminator still
    // ends.
    calls.assign(size_t(count) * (CALL_SIZE + 1), 0);
    nexts.assign(count, 0);
    constexpr uint32_t BLOCK = 100;
    std::vector<uint8_t> buf(size_t(BLOCK) * USER_RECORD_SIZE);
    for (uint32_t start = 0; start < count; start += BLOCK) {
      uint32_t cnt = std::min(BLOCK, count - start);
      if (!pread_full(f, buf.data(), size_t(cnt) * USER_RECORD_SIZE, int64_t(start) * USER_RECORD_SIZE)) {
        // Records from the failed block on count as absent, so a head or link leading there is
        // reported as a mismatch.
        count = start;   // what could be read
        break;
      }
      for (uint32_t i = 0; i < cnt; i++) {
        const uint8_t* rec = &buf[size_t(i) * USER_RECORD_SIZE];
        memcpy(&calls[size_t(start + i) * (CALL_SIZE + 1)], rec, CALL_SIZE);
        nexts[start + i] = get_le32(rec + NEXT_AT);
      }
    }
    s_close(f);
  }
  // The marks also end a loop: a link back to an earlier record meets a mark, so all walks
  // together take at most count steps.
  std::vector<uint8_t> seen(count, 0);
  for (uint32_t slot = 0; slot < uint32_t(USER_HEADS); slot++) {
    uint32_t n = get_le32(&hash[size_t(slot) * 4]);
    while (n) {
      if (n >= count) return strformat("head %04X names record %u of %u", slot, n, count);
      if (seen[n]) return strformat("record %u reached twice", n);
      seen[n] = 1;
      const char* call = &calls[size_t(n) * (CALL_SIZE + 1)];
      // A record without a call may stand in any chain; reorguser drops it at the next
      // reorganisation.
      if (call[0] && strhash(call) != slot) return strformat("record %u (%.6s) under head %04X", n, call, slot);
      n = nexts[n];
    }
  }
  // Starts at 1 because the placeholder belongs to no chain.
  for (uint32_t n = 1; n < count; n++)
    if (calls[size_t(n) * (CALL_SIZE + 1)] && !seen[n])
      return strformat("record %u (%.6s) not reached", n, &calls[size_t(n) * (CALL_SIZE + 1)]);
  return "";
}

}  // namespace

// The order matters. The conversions decide by which files exist, so they come before missing
// files are created; lengths and chains are checked last, on the files that will be used. Has to
// run before the first loaduser.
void userinit() {
  note_function("userinit");
  if (!exists(USER_FILE) && exists(USER_FILE_OLD)) convert_old_users();
  // The older head file is converted only while it is the newer of the two by file time.
  if (exists(USER_HASH_OLD) && exists(USER_FILE) && fmtime(USER_HASH_OLD) > fmtime(USER_HASH)) convert_old_hash();
  if (!exists(USER_FILE)) {
    create_files();
  }
  make_private(USER_FILE);
  bool rebuild = false;
  if (!exists(USER_HASH)) {
    // Asked before make_private creates the file. With only the placeholder in the record file
    // there is nothing to rebuild, and a file of zeros will do.
    rebuild = fsize(USER_FILE) > USER_RECORD_SIZE;
    make_private(USER_HASH);
  }
  make_private(USER_HASH);
  int64_t hlen = fsize(USER_HASH);
  if (hlen != USER_HASH_SIZE) {
    // A wrong length other than zero leaves no way to trust the heads, so they are rebuilt; an
    // empty file without users is just filled with zeros.
    if (hlen > 0) {
      emit_trace(2, "userinit", "%s length %ld, rebuilt", USER_HASH, static_cast<long>(hlen));
      rebuild = true;
    } else if (!rebuild) {
      FILE* h = s_fopen(USER_HASH, "sr+b");
      if (!h) {
        emit_trace(4, "us_open", "hash fopen errno=%d", errno);
        return;
      }
      hashinit(h);
      s_fclose(h);
    }
  }
  int64_t dlen = fsize(USER_FILE);
  // The remainder is what is left of an unfinished write: with two and a half records, reorguser
  // copies the two whole ones and drops the half.
  if (dlen % USER_RECORD_SIZE) {
    emit_trace(2, "userinit", "%s torn (%ld bytes): %ld records kept, rebuilt", USER_FILE, static_cast<long>(dlen),
               static_cast<long>(dlen / USER_RECORD_SIZE));
    rebuild = true;
  } else if (!rebuild && hlen == USER_HASH_SIZE) {
    // The walk through all chains is made only when both lengths are right, as otherwise the
    // rebuild is already decided or the heads are all zero.
    std::string wrong = hash_mismatch();
    if (!wrong.empty()) {
      emit_trace(2, "userinit", "%s: %s; rebuilt from %ld records", USER_HASH, wrong.c_str(),
                 static_cast<long>(dlen / USER_RECORD_SIZE));
      rebuild = true;
    }
  }
  if (rebuild) {
    // The reorganisation is run under this lock, here as after a conversion.
    NamedLock lock("purgereorg");
    if (!reorguser(0)) emit_trace(2, "userinit", "%s not rebuilt", USER_HASH);
  }
  cache_valid = false;
}

// Returns 1 with the record in u, or 0 with u.recno 0, which storeuser refuses. With create an
// unknown call gets a new record. The text is only cut and upper-cased, so callers check with
// callsign_ok first.
int loaduser(const char* call_in, user_t& u, int create) {
  char call[7];
  upper_call(call_in, call);
  if (!call[0]) {
    u.recno = 0;
    return 0;
  }
  // The cached loadtime stays as it was. That is enough for storeuser, because a reorganisation
  // clears the cache.
  if (cache_valid && std::strcmp(cache.call, call) == 0) {
    u = cache;
    return 1;
  }
  uint32_t h = strhash(call);
  FILE* d = s_fopen(USER_FILE, "sr+b");
  if (!d) {
    emit_trace(2, "loaduser", "user open errno=%d", errno);
    u.recno = 0;
    return 0;
  }
  FILE* hf = s_fopen(USER_HASH, "sr+b");
  if (!hf) {
    s_fclose(d);
    emit_trace(2, "loaduser", "hash fopen errno=%d", errno);
    u.recno = 0;
    return 0;
  }
  int found = 0;
  bool broken = false;
  uint32_t n = 0;
  // An unreadable head is not the same as an empty chain: the call may well have a record.
  if (!read_head(hf, h, n)) {
    broken = true;
    n = 0;
  }
  int pos = 0;
  user_t r;
  while (n) {
    if (!read_record(d, n, r)) {
      emit_trace(2, "loaduser", "%s: record %u (head %04X of %s) not in %s", USER_HASH, n, h, call, USER_FILE);
      broken = true;
      break;
    }
    // A chain this long is taken for a loop. The 501st record ends the search, even if it is the
    // one looked for.
    if (++pos > 500) {
      emit_trace(2, "loaduser", "%s: chain loop at %u (head %04X of %s)", USER_HASH, n, h, call);
      broken = true;
      break;
    }
    // The comparison is limited to the field, as a stored call may lack its terminator.
    if (std::strncmp(r.call, call, sizeof r.call) == 0) {
      found = 1;
      break;
    }
    n = r.next;
  }
  if (found) {
    u = r;
  } else if (broken) {
    // Nothing is created after a broken chain, even with create set. The record may stand behind
    // the break, and a new one at the front of the chain would hide it for good.
    user_chain_failures++;
  } else if (create) {
    user_t nu;
    newuser_defaults(call, nu);
    if (newuser(d, hf, nu)) {
      u = nu;
      found = 1;
    }
  }
  s_fclose(hf);
  s_fclose(d);
  if (!found) {
    u.recno = 0;
    return 0;
  }
  int64_t now = utcnow();
  // storeuser wants a load time later than the reorganisation. After one at second 1000, a load
  // within the same second is stamped 1001 and can be stored.
  if (now <= user_reorg_time) now = user_reorg_time + 1;
  u.loadtime = static_cast<uint32_t>(now);
  cache = u;
  cache_valid = true;
  return 1;
}

// u must come from loaduser, which sets recno and loadtime. False means the change was not stored;
// after a reorganisation the caller has to load the record again and repeat the change.
bool storeuser(user_t& u) {
  if (u.recno == 0) return false;
  // The reorganisation gives out new record numbers, so recno in an older copy may now belong to
  // another user.
  if (user_reorg_time && static_cast<int64_t>(u.loadtime) <= user_reorg_time) return false;
  FILE* d = s_fopen(USER_FILE, "sr+b");
  if (!d) {
    emit_trace(2, "storeuser", "user open errno=%d", errno);
    return false;
  }
  // A record is only written over itself.
  user_t old;
  // Writing back a copy with its old link does not harm the chain: newuser inserts at the front,
  // so the link of an existing record changes only in a reorganisation.
  bool ok = read_record(d, u.recno, old) && std::strncmp(old.call, u.call, sizeof u.call) == 0;
  if (!ok) emit_trace(2, "storeuser", "record %u is not %s", u.recno, u.call);
  else ok = write_record(d, u.recno, u);
  s_fclose(d);
  if (ok) {
    cache = u;
    cache_valid = true;
  } else {
    // A failed write may have changed part of the record, so the next load has to show what is
    // really in the file.
    cache_valid = false;
  }
  return ok;
}

// Builds both files anew from the record file alone; the head file is not read, which is why this
// also repairs a damaged one. Unusable and duplicate records are dropped, and with del also stale
// ones. True only when both files were replaced.
bool reorguser(int del) {
  note_function("reorguser");
  emit_trace(1, "reorg", "userlist");
  ::unlink("users4.bak");
  ::unlink("userh2.bak");
  const char* dtmp = "users.$$$";
  const char* htmp = "userhash.$$$";
  ::unlink(dtmp);
  ::unlink(htmp);
  GuardedFile in(USER_FILE, "lrb");
  if (!in) {
    emit_trace(2, "reorguser", "user open errno=%d", errno);
    return false;
  }
  long len = file_length(in.get());
  // file_length left the position at the end.
  std::fseek(in.get(), 0, SEEK_SET);
  if (disk_low(len)) {
    emit_trace(2, "reorguser", "disk full");
    return false;
  }
  // Twice the configured life, but at least 180 days: 60 gives 120 and is raised to 180, while 120
  // gives 240.
  long days = 2L * params.userlife;
  if (days < 180) days = 180;
  make_private(dtmp);
  make_private(htmp);
  GuardedFile out(dtmp, "lw+b");
  GuardedFile hout(htmp, "lw+b");
  if (!out || !hout) {
    emit_trace(2, "reorguser", "create errno=%d", errno);
    return false;
  }
  std::vector<uint32_t> heads(USER_HEADS, 0);
  std::vector<ChainEntry> calls;   // every record written so far
  user_t u;
  dummy_record(u);
  bool ok = write_record(out.get(), 0, u);
  // Entry 0 stands for the placeholder, so that index and record number agree from the start.
  calls.push_back(ChainEntry{"DUMMY", 0});
  unsigned long users = 0, errors = 0, deleted = 0, scanned = 0;
  // Taken once, so all records are judged by the same time however long the run takes.
  int64_t now = utcnow();
  uint8_t buf[USER_RECORD_SIZE];
  // Record 0 of the old file is skipped: a fresh placeholder replaces it.
  size_t skipped = std::fread(buf, 1, sizeof buf, in.get());
  (void)skipped;
  auto data_error = [&](const user_t& r) {
    if (errors < 100) emit_trace(1, "reorguser", "data error %s", r.call);
    errors++;
  };
  while (ok && std::fread(buf, 1, sizeof buf, in.get()) == sizeof buf) {
    maybe_yield();
    scanned++;
    user_t r;
    user_unpack(buf, r);
    r.reserved539[0] = 0;
    // A record with a name is never deleted for its age.
    if (del && !r.name[0]) {
      // mybbstime counts as the last sign of life. A home the user did not set himself lasts for
      // days, any other for twice that, as 172800 is two days in seconds: with the minimum, 180
      // and 360 days. A mybbstime of 0 is stale for both.
      bool stale1 = !r.mybbsset && static_cast<int64_t>(r.mybbstime) + days * 86400 < now;
      bool stale2 = static_cast<int64_t>(r.mybbstime) + days * 172800 < now;
      if (stale1 || stale2) {
        deleted++;
        continue;
      }
    }
    // More than about 29 days in the future cannot be a real time. The home learned with it is
    // dropped too, so that it can be learned again.
    if (static_cast<int64_t>(r.mybbstime) > now + 2529000) {
      r.mybbs[0] = 0;
      r.mybbstime = 0;
      errors++;
    }
    if (!r.call[0]) {
      deleted++;
      continue;
    }
    // Call and ttypw decide whether the record is kept at all; the checks further down only repair
    // or report.
    if (text_len(r.call) > 6 || text_len(r.ttypw) > 8 || !callsign_ok(r.call)) {
      data_error(r);
      continue;
    }
    // Only the home is given up, not the record. Clearing mybbsset lets user_learn_home fill it
    // again.
    if (r.mybbs[0] && (text_len(r.mybbs) > 39 || boxaddress_ok(r.mybbs) != 1)) {
      std::memset(r.mybbs, 0, sizeof r.mybbs);
      r.mybbsset = 0;
      errors++;
    }
    // A record found bad here is traced and counted, but still taken over; its text fields are cut
    // to their size below.
    bool bad = text_len(r.name) > 14 || text_len(r.qth) > 30 || text_len(r.zip) > 8 || text_len(r.via) > 9 ||
               text_len(r.newcall) > 6 || text_len(r.prompt) > 20 || text_len(r.speech) > 3 ||
               text_len(r.pw) > 39 || text_len(r.reject) > 79 || text_len(r.command) > 20 ||
               text_len(r.ufwd) > 39 || text_len(r.reserved529) > 8 || text_len(r.notification) > 6 ||
               text_len(r.awaytext) > 79;
    // These fields may only be 0 or 1. fhold is wider than a byte, so larger values are mapped to
    // 2 first; a plain cast would turn 256 into 0 and let it pass.
    const uint8_t flags[] = {r.qthset, r.zipset, r.mybbsset, r.reserved538, r.nopurge, r.nameset,
                             static_cast<uint8_t>(r.fhold > 1 ? 2 : r.fhold), r.rlimit, r.pwline, r.echo,
                             r.dirformat, r.reserved433, r.away, r.reserved519[0], r.reserved519[1],
                             r.fbbcheckmode};
    for (uint8_t f : flags) bad = bad || f >= 2;
    bad = bad || r.helplevel >= 3 || r.lf >= 7 || r.fdelay > 60 || r.status >= 16 || r.readlock >= 3 ||
          r.paclen > 256 || r.binmode > 4;
    for (uint32_t t : {r.mybbstime, r.lastlogin, r.newdate, r.lastquit, r.loadtime})
      bad = bad || static_cast<int64_t>(t) > now;
    if (bad) data_error(r);
    // Clean text fields and the reserved bytes 540 to 627.
    user_fields(r, [](auto& f) {
      using T = std::remove_reference_t<decltype(f)>;
      // Only char arrays are text. Numbers and the uint8_t arrays pass unchanged.
      if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) clean_text(f);
    });
    // The bytes from index 89 on are left alone: convert_old_hash looks there for the 16-bit
    // number and link.
    std::memset(r.reserved539 + 1, 0, 88);
    // The first record of a call in file order wins, later ones are dropped. The test comes after
    // the cleaning, so the call is sure to be terminated.
    if (udrin(heads, calls, r.call)) {
      emit_trace(1, "reorguser", "double %s", r.call);
      errors++;
      continue;
    }
    uint32_t h = strhash(r.call);
    // Numbers are given out without gaps: dropped records take none, and the first user kept gets
    // 1.
    r.recno = static_cast<uint32_t>(calls.size());
    // Inserting at the front makes each link point to a lower number, so the new chains cannot
    // loop. If records 1 and 4 share a head, the head is 4, record 4 links to 1 and record 1 to 0.
    r.next = heads[h];
    heads[h] = r.recno;
    calls.push_back(ChainEntry{r.call, r.next});
    if (!write_record(out.get(), r.recno, r)) {
      ok = false;
      break;
    }
    users++;
    if (users % 5000 == 0) emit_trace(0, "reorguser", "%lu:%s", users, r.call);
  }
  (void)scanned;
  std::vector<uint8_t> hb(USER_HASH_SIZE);
  for (int i = 0; i < USER_HEADS; i++) {
    hb[4 * i] = uint8_t(heads[i]);
    hb[4 * i + 1] = uint8_t(heads[i] >> 8);
    hb[4 * i + 2] = uint8_t(heads[i] >> 16);
    hb[4 * i + 3] = uint8_t(heads[i] >> 24);
  }
  if (ok) {
    std::fseek(hout.get(), 0, SEEK_SET);
    ok = std::fwrite(hb.data(), 1, hb.size(), hout.get()) == hb.size();
  }
  // Both files have to be on disk before either replaces its predecessor.
  ok = ok && flush_to_disk(out.get()) && flush_to_disk(hout.get());
  emit_trace(1, "reorguser", "%lu user, %lu errors, %lu deleted", users, errors, deleted);
  in.close();
  out.close();
  hout.close();
  if (!ok) {
    emit_trace(2, "reorguser", "write error, old files kept");
    ::unlink(dtmp);
    ::unlink(htmp);
    return false;
  }
  // No wait between the two replacements: no task sees one new and one old file.
  ok = safe_replace(dtmp, USER_FILE, "users4.bak", "reorguser") &&
       safe_replace(htmp, USER_HASH, "userh2.bak", "reorguser");
  ::chmod(USER_FILE, 0600);
  ::chmod(USER_HASH, 0600);
  // The cached copy still carries its old number and link.
  cache_valid = false;
  // Set after the replacement, so that every copy loaded from the old files is refused by
  // storeuser.
  user_reorg_time = utcnow();
  return ok;
}

// The result points to a static buffer and holds only until the next call. Where waiting is not
// allowed, the name is left empty and no file is opened.
const char* user_name_of(const char* call) {
  static char name[15];
  name[0] = 0;
  if (in_nowait_context()) return name;
  user_t u;
  if (loaduser(call, u, 0)) set_text(name, u.name);
  return name;
}

// A valid call without a record gets one here. A password longer than the field is cut by
// set_text.
bool set_tty_password(const char* call, const char* password) {
  char up[7] = {};
  if (!callsign_ok(call, up)) return false;
  user_t u;
  if (!loaduser(up, u, 1)) return false;
  set_text(u.ttypw, password);
  return storeuser(u);
}

// ---------------------------------------------------------------------------
// Lists

namespace {

// Cuts "KEY=value" out of text; the value (at most 11 characters) goes to out upper-cased.
void cut_key(std::string& text, const char* key, std::string& out) {
  // The search runs in an upper-cased copy of equal length, so positions found there fit text as
  // well. From "db n=tom" the key "N=" takes "TOM" and leaves "db ". Without the key, out stays as
  // it was.
  std::string up = text;
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  size_t p = up.find(key);
  if (p == std::string::npos) return;
  size_t v = p + std::strlen(key);
  size_t e = v;
  while (e < up.size() && up[e] != ' ') e++;
  // Only the value is limited; the whole word is removed from text, however long it is.
  out = up.substr(v, std::min<size_t>(e - v, 11));
  text.erase(p, e - p);
}

bool contains_nocase(const char* hay, const std::string& needle) {
  // An empty filter matches everything, so keys that were not given do not restrict the search.
  if (needle.empty()) return true;
  return findnocase(hay, needle.c_str()) != nullptr;
}

// Calls fn for each record after the placeholder until it returns false. The file is closed while
// fn runs, so fn may print and wait.
template <class Fn>
void each_record(Fn fn) {
  FILE* d = s_fopen(USER_FILE, "srb");
  if (!d) return;
  uint8_t buf[USER_RECORD_SIZE];
  std::fseek(d, USER_RECORD_SIZE, SEEK_SET);
  long n = 0;
  std::vector<user_t> batch;
  // Read in batches so that the file is not held across a wait.
  bool more = true;
  while (more) {
    batch.clear();
    // n records have been handed out and record 0 is skipped: after the first batch of 32 the next
    // one starts at record 33.
    std::fseek(d, (n + 1) * USER_RECORD_SIZE, SEEK_SET);
    while (batch.size() < 32 && std::fread(buf, 1, sizeof buf, d) == sizeof buf) {
      user_t u;
      user_unpack(buf, u);
      batch.push_back(u);
    }
    // A full batch may have been the last; the next round then reads nothing and ends the loop.
    more = batch.size() == 32;
    n += static_cast<long>(batch.size());
    s_fclose(d);
    d = nullptr;
    for (auto& u : batch)
      if (!fn(u)) return;
    if (!more) return;
    if (check_abort()) return;
    d = s_fopen(USER_FILE, "srb");
    if (!d) return;
  }
  if (d) s_fclose(d);
}

}  // namespace

void user_search(const char* text_in, uint32_t opts) {
  note_function("user_search");
  std::string text = text_in ? text_in : "";
  std::string c, nm, q, z, at, v, sp, l;
  // Each key found is removed from text, so what remains at the end is the plain call pattern.
  cut_key(text, "C=", c);
  cut_key(text, "N=", nm);
  cut_key(text, "Q=", q);
  cut_key(text, "Z=", z);
  cut_key(text, "@=", at);
  cut_key(text, "V=", v);
  cut_key(text, "S=", sp);
  cut_key(text, "L=", l);
  std::string callpart_text = c;
  {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s", text.c_str());
    trim_blanks(buf);
    // A pattern given without a key takes precedence over C=.
    if (buf[0]) callpart_text = buf;
    for (auto& ch : callpart_text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  int64_t since = 0;
  if (!l.empty()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s", l.c_str());
    since = parsedate(buf);
  }
  // Option C gives only the totals in the last line.
  bool list = !(opts & opt_bit('C'));
  if (list) helper_putf("Call   Mybbs   Name         QTH          ZIP    Logs Last via     PTHRSUNAFS\n");
  unsigned scanned = 0, found = 0;
  int64_t now = utcnow();
  each_record([&](const user_t& u) {
    // Counted before the test for an empty call, so the total includes empty records.
    scanned++;
    if (!u.call[0]) return true;
    if (!callpart_text.empty() && !std::strstr(u.call, callpart_text.c_str())) return true;
    if (!contains_nocase(u.name, nm) || !contains_nocase(u.qth, q) || !contains_nocase(u.via, v)) return true;
    if (!z.empty() && !std::strstr(u.zip, z.c_str())) return true;
    if (!at.empty() && !std::strstr(callpart(u.mybbs), at.c_str())) return true;
    if (!contains_nocase(u.speech, sp)) return true;
    if (since && static_cast<int64_t>(u.lastlogin) < since) return true;
    found++;
    if (list) {
      // "@" marks a home BBS the user set, "?" one that was learned or is empty.
      helper_putf("%-6s %c%-6.6s ", u.call, u.mybbsset ? '@' : '?', callpart(u.mybbs));
      helper_putf("%-12.12s %-12.12s %-5.5s %5ld %4s %-7.7s ", u.name, u.qth, u.zip, static_cast<long>(u.logins),
                  u.lastlogin ? durationstr(now - u.lastlogin, 1) : "", u.via);
      // 0 is no password, 2 one whose first byte is 1, and 1 any other.
      unsigned p = !u.pw[0] ? 0 : (u.pw[0] == 1 ? 2 : 1);
      // The digits and the language follow the letters PTHRSUNAFS of the heading in this order; a
      // change to one needs the same change to the other.
      helper_putf("%u%u%u%u%u%u%u%u%u%s\n", p, u.ttypw[0] ? 1u : 0u, unsigned(u.helplevel), unsigned(u.readlock),
                  unsigned(u.status), u.ufwd[0] ? 1u : 0u, unsigned(u.nopurge), unsigned(u.away),
                  unsigned(u.fhold), u.speech);
    }
    // With option F the search ends at the first match.
    return !(opts & opt_bit('F'));
  });
  helper_putf("%u users, %u found.\n", scanned, found);
}

void callsign_list(const char* text, int locally) {
  note_function("callsign_list");
  helper_putf("Directory of all %sknown user-calls:\n", locally ? "locally " : "");
  std::string key = text ? text : "";
  for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  int col = 0;
  each_record([&](const user_t& u) {
    if (!u.call[0]) return true;
    // A user who never logged in here has lastlogin 0.
    if (locally && !u.lastlogin) return true;
    if (!key.empty() && !std::strstr(u.call, key.c_str())) return true;
    helper_putf("%-7s", u.call);
    // Eleven calls of seven columns make a line of 77 characters.
    if (++col == 11) {
      helper_putf("\n");
      col = 0;
    }
    return true;
  });
  // Ends a line that was begun; after an exact multiple of eleven calls, col is 0 and the line is
  // already closed.
  if (col) helper_putf("\n");
}

}  // namespace qb
