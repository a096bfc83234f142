/*
 * Keeps one record per mailbox address, with traffic counts, neighbours, version and route data,
 * and finds it through chains hashed by the call part of the address. The update functions share
 * one course: hadr_open sets two module-wide handles, hadr_lookup finds or adds the record,
 * hadr_write stores it under its number and hadr_close ends the access. The first open also
 * creates missing files and rebuilds heads that do not fit. Heads and links are 16 bits wide, so
 * the number of records is capped. Reorganisation copies the useful records into a new pair of
 * files.
 */
#include "db/hadr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/fwdservice.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/safefile.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/userquery.h"

namespace qb {

namespace {

// Shared by hadr_lookup and hadr_write. hadr_open closes them before opening anew, so calls must
// not be nested: an inner open and close would leave the outer caller without files.
int rec_fd = -1, head_fd = -1;
// Limits creating and checking the files to the first open, until hadr_reset_first_open or
// hadr_convert clears it.
bool first_open_done = false;
constexpr int HADR_HASH_SIZE = 65536 * 2;

void upcase(char* s) {
  for (; *s; s++) *s = char(toupper(static_cast<unsigned char>(*s)));
}

std::string callkey(const char* address) { return callpart(address); }

// Only the call part is hashed, so a bare call and a full address with that call lead to the same
// chain.
uint16_t hadr_hash(const char* address) { return strhash(callkey(address).c_str()); }

// An incomplete record at the end is not counted, and the next new record overwrites it.
uint32_t records(int fd) {
  int64_t s = fd_size(fd);
  return s < 0 ? 0 : uint32_t(s / HADR_RECORD);
}

bool read_rec(int fd, uint32_t n, hadr_t& r) {
  uint8_t b[HADR_RECORD];
  if (!pread_full(fd, b, sizeof b, int64_t(n) * HADR_RECORD)) return false;
  hadr_unpack(b, r);
  return true;
}

bool write_rec(int fd, uint32_t n, const hadr_t& r) {
  uint8_t b[HADR_RECORD];
  hadr_pack(r, b);
  return pwrite_full(fd, b, sizeof b, int64_t(n) * HADR_RECORD);
}

uint16_t read_head(int fd, uint16_t h) {
  uint8_t b[2] = {};
  if (!pread_full(fd, b, 2, int64_t(h) * 2)) return 0;   // beyond the end: an empty chain
  return get_le16(b);
}

bool write_head(int fd, uint16_t h, uint16_t v) {
  uint8_t b[2];
  put_le16(b, v);
  return pwrite_full(fd, b, 2, int64_t(h) * 2);
}

// Chains run from the newest record to the oldest: numbers fall.
uint32_t chain_find(int rf, int hf, const char* address, hadr_t& r) {
  std::string key = callkey(address);
  uint32_t n = records(rf);
  uint32_t cur = read_head(hf, strhash(key.c_str())), prev = UINT32_MAX;
  while (cur) {
    // A broken chain counts as not found. The falling-number test also guarantees that the walk
    // ends.
    if (cur >= n || cur >= prev) return 0;
    if (!read_rec(rf, cur, r)) return 0;
    // When nothing matches, r still holds the last record visited, so callers must go by the
    // returned number.
    if (callkey(r.address) == key) return cur;
    prev = cur;
    cur = r.next;
  }
  return 0;
}

// Checks that the heads stay inside the file and that the newest record is the head of its chain.
// It does not compare the hash of each named record.
bool heads_match(int rf, int hf) {
  if (fd_size(hf) != HADR_HASH_SIZE) return false;
  uint32_t n = records(rf);
  std::vector<uint8_t> heads(HADR_HASH_SIZE);
  if (!pread_full(hf, heads.data(), heads.size(), 0)) return false;
  for (int h = 0; h < 65536; h++) {
    uint16_t v = get_le16(&heads[size_t(h) * 2]);
    if (v && v >= n) return false;
  }
  if (n > 1) {
    hadr_t last;
    if (!read_rec(rf, n - 1, last)) return false;
    // A record without an address belongs to no chain, so it is exempt from this test.
    if (last.address[0] && get_le16(&heads[size_t(hadr_hash(last.address)) * 2]) != n - 1) return false;
  }
  return true;
}

// New record and head files from the records (chains relinked), replacing
// the pair by renames.
void rebuild_heads() {
  emit_trace(1, "hadr", "rebuilding %s", HADR_HASH);
  int rf = s_open(HADR_FILE, "srb");
  if (rf < 0) return;
  // Records above the cap are left out, because links and heads could not name them.
  uint32_t n = std::min<uint32_t>(records(rf), HADR_MAX_RECORDS);
  unlink("hadrs.$$$");
  unlink("hadrhash.$$$");
  int nr = s_open("hadrs.$$$", "sw+b");
  int nh = s_open("hadrhash.$$$", "sw+b");
  bool ok = nr >= 0 && nh >= 0;
  std::vector<uint16_t> heads(65536, 0);
  for (uint32_t i = 0; ok && i < n; i++) {
    hadr_t r;
    if (!read_rec(rf, i, r)) { ok = false; break; }
    // The header and records without an address are copied unlinked. Leaving them out would shift
    // the numbers of those after them.
    if (i > 0 && r.address[0]) {
      uint16_t h = hadr_hash(r.address);
      // Working upwards, each linked record points to the previous one of its hash, so numbers
      // fall along the chain.
      r.next = heads[h];
      heads[h] = uint16_t(i);
    } else {
      r.next = 0;
    }
    ok = write_rec(nr, i, r);
  }
  if (ok) {
    std::vector<uint8_t> hb(HADR_HASH_SIZE);
    for (int h = 0; h < 65536; h++) put_le16(&hb[size_t(h) * 2], heads[h]);
    ok = pwrite_full(nh, hb.data(), hb.size(), 0);
  }
  // The old record file is closed before the new one takes its name.
  s_close(rf);
  if (ok) ok = safe_replace("hadrs.$$$", HADR_FILE, nullptr, "hadr") &&
               safe_replace("hadrhash.$$$", HADR_HASH, nullptr, "hadr");
  if (nr >= 0) s_close(nr);
  if (nh >= 0) s_close(nh);
  if (!ok) {
    unlink("hadrs.$$$");
    unlink("hadrhash.$$$");
    emit_trace(2, "hadr", "rebuild failed");
  }
}

std::string now_header() { return strformat("[%.45s] QBOX%s", params.boxheader, QB_VERSION); }

}  // namespace

// Writes the fixed little-endian layout field by field, independent of compiler padding. The
// buffer is cleared first so that the gaps, such as bytes 192 to 279 and the tail, are stored as
// zero.
void hadr_pack(const hadr_t& r, uint8_t out[HADR_RECORD]) {
  memset(out, 0, HADR_RECORD);
  put_le32(out + 0, uint32_t(r.bulletins));
  put_le32(out + 4, uint32_t(r.usermails));
  for (int i = 0; i < HADR_SLOTS; i++) {
    // The offsets leave room for 20 slots: delay fills bytes 8 to 87, and neighbour, at 7 bytes
    // each, fills 452 to 591. More slots would run into the next fields.
    put_le32(out + 8 + 4 * i, uint32_t(r.delay[i]));
    put_le32(out + 88 + 4 * i, uint32_t(r.lastupdate[i]));
    put_le16(out + 280 + 2 * i, uint16_t(r.count[i]));
    put_le16(out + 320 + 2 * i, uint16_t(r.hops[i]));
    put_text(out + 452 + 7 * i, 7, r.neighbour[i]);
  }
  put_le32(out + 168, uint32_t(r.headerdate));
  put_le32(out + 172, uint32_t(r.versiondate));
  put_le32(out + 176, uint32_t(r.wpchanged));
  put_le32(out + 180, uint32_t(r.version));
  put_le32(out + 184, uint32_t(r.routetime));
  put_le32(out + 188, uint32_t(r.routespare));
  put_le16(out + 360, r.next);
  put_text(out + 412, 40, r.address);
  put_text(out + 592, 61, r.header);
  put_text(out + 653, 13, r.lastbid);
  put_text(out + 666, 9, r.lastboard);
  put_text(out + 675, 7, r.lastuser);
  put_text(out + 682, 21, r.versiontext);
  put_text(out + 703, 7, r.sysop);
  put_text(out + 710, 11, r.hwtype);
  put_text(out + 721, 50, r.hwaddress);
  put_text(out + 771, 7, r.routecall);
  put_le16(out + 778, uint16_t(r.routehops));
  put_le32(out + 780, uint32_t(r.routequality));
}
// The last field ends at 784, and a tail of 240 bytes makes the record 1024 bytes long.
static_assert(780 + 4 + 240 == HADR_RECORD, "H-address record layout");

// The record is reset first, so nothing from an earlier read remains. Counts and times go back
// through signed types, which restores negative values.
void hadr_unpack(const uint8_t in[HADR_RECORD], hadr_t& r) {
  r = hadr_t{};
  r.bulletins = int32_t(get_le32(in + 0));
  r.usermails = int32_t(get_le32(in + 4));
  for (int i = 0; i < HADR_SLOTS; i++) {
    r.delay[i] = int32_t(get_le32(in + 8 + 4 * i));
    r.lastupdate[i] = int32_t(get_le32(in + 88 + 4 * i));
    r.count[i] = int16_t(get_le16(in + 280 + 2 * i));
    r.hops[i] = int16_t(get_le16(in + 320 + 2 * i));
    get_text(in + 452 + 7 * i, 7, r.neighbour[i]);
  }
  r.headerdate = int32_t(get_le32(in + 168));
  r.versiondate = int32_t(get_le32(in + 172));
  r.wpchanged = int32_t(get_le32(in + 176));
  r.version = int32_t(get_le32(in + 180));
  r.routetime = int32_t(get_le32(in + 184));
  r.routespare = int32_t(get_le32(in + 188));
  r.next = get_le16(in + 360);
  get_text(in + 412, 40, r.address);
  get_text(in + 592, 61, r.header);
  get_text(in + 653, 13, r.lastbid);
  get_text(in + 666, 9, r.lastboard);
  get_text(in + 675, 7, r.lastuser);
  get_text(in + 682, 21, r.versiontext);
  get_text(in + 703, 7, r.sysop);
  get_text(in + 710, 11, r.hwtype);
  get_text(in + 721, 50, r.hwaddress);
  get_text(in + 771, 7, r.routecall);
  r.routehops = int16_t(get_le16(in + 778));
  r.routequality = int32_t(get_le32(in + 780));
}

void hadr_reset_first_open() {
  first_open_done = false;
  hadr_close();
}

// Returns true only with both handles open. The caller must then call hadr_close on each of its
// paths.
bool hadr_open() {
  if (!params.hadrstore) return false;
  hadr_close();
  if (!first_open_done) {
    // Set before the work starts, so a failed check or rebuild is not repeated at each later open.
    first_open_done = true;
    if (fsize(HADR_FILE) == 0) {
      // Old heads would point to records that no longer exist.
      unlink(HADR_HASH);
      int fd = s_open(HADR_FILE, "sw+b");
      // A zero record occupies number 0, which lookups return for "not found" and links use as the
      // end of a chain.
      uint8_t zero[HADR_RECORD] = {};
      if (fd < 0 || !pwrite_full(fd, zero, sizeof zero, 0)) {
        emit_trace(4, "hadr_tryopen", "can't create");
        if (fd >= 0) s_close(fd);
        return false;
      }
      s_close(fd);
    }
    if (access(HADR_HASH, F_OK) != 0) {
      int fd = s_open(HADR_HASH, "sw+b");
      if (fd >= 0) {
        // Zero heads fit a file that holds only the header. With records present, the newest one
        // is not a head and the check below leads to a rebuild.
        std::vector<uint8_t> zero(HADR_HASH_SIZE, 0);
        if (!pwrite_full(fd, zero.data(), zero.size(), 0))   // the check below rebuilds it
          emit_trace(4, "hadr_tryopen", "hash write errno=%d %s", errno, strerror(errno));
        s_close(fd);
      }
    }
    int rf = s_open(HADR_FILE, "srb"), hf = s_open(HADR_HASH, "srb");
    bool match = rf >= 0 && hf >= 0 && heads_match(rf, hf);
    // The handles for the check are closed before the rebuild replaces the files.
    if (rf >= 0) s_close(rf);
    if (hf >= 0) s_close(hf);
    if (!match) rebuild_heads();
  }
  if (access(HADR_FILE, F_OK) != 0 || access(HADR_HASH, F_OK) != 0) return false;
  rec_fd = s_open(HADR_FILE, "sr+b");
  head_fd = s_open(HADR_HASH, "sr+b");
  if (rec_fd < 0 || head_fd < 0) {
    hadr_close();
    return false;
  }
  return true;
}

void hadr_close() {
  if (rec_fd >= 0) s_close(rec_fd);
  if (head_fd >= 0) s_close(head_fd);
  rec_fd = head_fd = -1;
}

// Takes the handles as parameters so that reorghadr can add to its new files with the same code as
// hadr_lookup. Returns the new number, or 0 on failure.
uint32_t newhadr(hadr_t& record, int recfile, int headfile) {
  uint32_t n = records(recfile);
  if (n >= HADR_MAX_RECORDS) {
    emit_trace(2, "newhadr", "%u records, reorganisation needed", (unsigned)n);
    return 0;
  }
  uint16_t h = hadr_hash(record.address);
  record.next = read_head(headfile, h);
  // A head outside the file is dropped, and the new record starts a fresh chain.
  if (record.next >= n) record.next = 0;
  // The record first, then the head that points to it.
  if (!write_rec(recfile, n, record)) return 0;
  if (!write_head(headfile, h, uint16_t(n))) return 0;
  return n;
}

// Needs open files and an address that boxaddress_ok accepts; otherwise it returns 0. With create,
// an unknown address is stored at once in upper case, before the caller fills in the rest.
uint32_t hadr_lookup(const char* address, hadr_t& record, int create) {
  if (rec_fd < 0 || head_fd < 0 || !address || boxaddress_ok(address) != 1) return 0;
  uint32_t n = chain_find(rec_fd, head_fd, address, record);
  if (n || !create) return n;
  record = hadr_t{};
  format_cut(record.address, sizeof record.address, "%s", address);
  upcase(record.address);
  return newhadr(record, rec_fd, head_fd);
}

bool hadr_write(uint32_t number, const hadr_t& record) {
  // Number 0 is refused, since it is both the failed lookup and the header record.
  if (rec_fd < 0 || !number) return false;
  return write_rec(rec_fd, number, record);
}

bool update_hadr(const char* rline, int distance, int origin, const HadrSource& source) {
  if (!params.hadrstore || !rline) return false;
  // Yields before the shared handles are opened. Between open and close another task could close
  // them.
  yield_wait(1);
  char line[256];
  format_cut(line, sizeof line, "%s", rline);
  strip_crlf(line);
  int64_t t = rlinetime(line);
  const char* a = rline_bbs(line);
  if (!a || !*a) return false;
  char address[40];
  format_cut(address, sizeof address, "%s", a);
  upcase(address);
  int64_t now = utcnow();
  // Two hours are added to the age, so a line dated up to two hours ahead still gives no negative
  // delay: 30 minutes old gives 9000, one hour ahead gives 3600.
  int32_t delay = int32_t(now - t + 7200);
  if (!hadr_open()) return false;
  hadr_t r;
  uint32_t num = hadr_lookup(address, r, 1);
  if (!num) {
    hadr_close();
    return false;
  }
  // Counted even when the line is older than the stored header, because the date test comes later.
  if (origin) {
    if (source.userboard) {
      r.usermails++;
      format_cut(r.lastuser, sizeof r.lastuser, "%s", source.board);
    } else {
      r.bulletins++;
      format_cut(r.lastboard, sizeof r.lastboard, "%s", source.board);
    }
    std::string cp = callkey(r.address);
    // Only a BID that contains this mailbox's own call part is remembered for it.
    if (source.bid[0] && !cp.empty() && strstr(source.bid, cp.c_str()))
      format_cut(r.lastbid, sizeof r.lastbid, "%s", source.bid);
  }
  // A date in the future would otherwise be stored as headerdate and shut out correct lines until
  // that time came.
  if (t > now) t = now;
  if (distance >= 0 && t >= r.headerdate) {
    format_cut(r.address, sizeof r.address, "%s", address);
    const char* via = source.via;
    // The slot is chosen in three steps: the one already used by this neighbour, then a free one,
    // then one worth replacing.
    int slot = -1;
    for (int i = 0; i < HADR_SLOTS && slot < 0; i++)
      if (r.neighbour[i][0] && !strcmp(r.neighbour[i], via)) slot = i;
    for (int i = 0; i < HADR_SLOTS && slot < 0; i++)
      if (!r.neighbour[i][0]) {
        slot = i;
        format_cut(r.neighbour[i], 8, "%s", via);
      }
    if (slot < 0) {
      // A slot can be replaced when it has more hops or a longer delay than the new route and is
      // older than the best candidate so far. One not updated for 2529000 seconds, about 29 days,
      // qualifies without that comparison.
      int64_t best = now;
      for (int i = 0; i < HADR_SLOTS; i++) {
        if ((r.lastupdate[i] < best && (r.hops[i] > distance || r.delay[i] > delay)) ||
            now - r.lastupdate[i] > 2529000) {
          slot = i;
          best = r.lastupdate[i];
        }
      }
      // When no slot can be replaced the whole line is dropped, including the counts raised above,
      // because r is not written.
      if (slot < 0) {
        hadr_close();
        return false;
      }
      format_cut(r.neighbour[slot], 8, "%s", via);
      r.count[slot] = 0;
    }
    r.count[slot]++;
    // Halving all counts keeps them small and their proportions roughly the same: 51 becomes 25
    // and 10 becomes 5.
    if (r.count[slot] > 50)
      for (auto& c : r.count) c = int16_t(c >> 1);
    r.delay[slot] = delay;
    r.lastupdate[slot] = int32_t(now);
    r.hops[slot] = int16_t(distance);
    r.headerdate = int32_t(t);
    // The header text: after the address, cut before "$:" and "LT:".
    const char* at = strstr(line, "@");
    if (!at) at = strstr(line, "&");
    std::string h;
    if (at) {
      const char* p = at + 1;
      // Both "@ADR" and "@:ADR" are accepted. From "@:ADR [Some Town] Box $:1" the text left is
      // "[Some Town] Box".
      if (*p == ':') p++;
      while (*p && *p != ' ') p++;
      while (*p == ' ') p++;
      h = p;
      size_t c = h.find("$:");
      if (c != std::string::npos) h.resize(c);
      c = h.find("LT:");
      if (c != std::string::npos) h.resize(c);
      while (!h.empty() && h.back() == ' ') h.pop_back();
    }
    // Short texts are ignored. A stored header that contains "QBOX" gives way only to a line
    // handled as origin.
    if (h.size() > 10 && (origin || !strstr(r.header, "QBOX"))) format_cut(r.header, 61, "%s", h.c_str());
  }
  // For the box's own address, the local settings replace what the line said.
  if (callkey(address) == params.boxcall) {
    format_cut(r.header, 61, "%s", now_header().c_str());
    r.headerdate = r.versiondate = int32_t(t);
    format_cut(r.sysop, sizeof r.sysop, "%.6s", params.sysopcall);
    format_cut(r.hwtype, sizeof r.hwtype, "AX25");
    format_cut(r.hwaddress, 50, "%s", params.mycall[0]);
    r.version = 10;
    format_cut(r.versiontext, sizeof r.versiontext, "0");
  }
  bool ok = hadr_write(num, r);
  hadr_close();
  if (!ok) emit_trace(2, "update_hadr", "%s not written", address);
  return ok;
}

// Changes the caller's buffer in place, so it must hold at least 40 bytes. Level 2 looks up only
// addresses without a dot, level 3 and above looks up the others too, and lower levels use no
// database.
void expand_hadr(char* address, int level) {
  upcase(address);
  std::string cp = callkey(address);
  std::string own = params.boxcall;
  // The second test drops an SSID, so the own call followed by "-7" still counts as the own call.
  if (!own.empty() && (cp == own || cp.substr(0, cp.find('-')) == own)) {
    if (strchr(address, '-') && cp != params.mycall[0]) {
      // an SSID of another own call stays
    } else {
      format_cut(address, 40, "%s", params.boxaddress);
    }
  } else if (level > 1 && (!strchr(address, '.') || level > 2)) {
    // A record whose address is too short or has no dot is read a second time; an unknown address
    // ends the loop at once.
    for (int tries = 0; tries < 2; tries++) {
      if (!hadr_open()) break;
      hadr_t r;
      uint32_t n = hadr_lookup(address, r, 0);
      hadr_close();
      if (n && strlen(r.address) > 9 && strchr(r.address, '.')) {
        if (tries) emit_trace(1, "expand_hadr", "load retry %s", address);
        format_cut(address, 40, "%s", r.address);
        break;
      }
      if (!n) break;
    }
  }
  size_t l = strlen(address);
  // Removes the last two characters, so ".EURO" becomes ".EU".
  if (l >= 5 && !strcmp(address + l - 5, ".EURO")) address[l - 2] = 0;
}

int wpupdate_hadr(const WpInfo& info) {
  if (!hadr_open()) return 0;
  hadr_t r;
  uint32_t n = hadr_lookup(info.address, r, 0);
  // Unknown addresses are not added here, and information no newer than the stored version date is
  // ignored.
  if (!n || r.versiondate >= info.time) {
    hadr_close();
    return 0;
  }
  r.versiondate = int32_t(info.time);
  if (info.address[0]) format_cut(r.address, sizeof r.address, "%s", info.address);
  // Grows with what differs: a new sysop or new hardware data gives 1, both give 2, and the
  // refresh below adds 1. The result is therefore 0 to 3.
  int changed = 0;
  if (info.sysop[0]) {
    char s[8];
    format_cut(s, sizeof s, "%s", info.sysop);
    upcase(s);
    if (strcmp(s, r.sysop)) changed = 1;
    format_cut(r.sysop, sizeof r.sysop, "%s", s);
  }
  if (info.hwtype[0] && info.hwaddress[0]) {
    if (strcmp(info.hwtype, r.hwtype) || strcmp(info.hwaddress, r.hwaddress)) changed = changed == 1 ? 2 : 1;
    format_cut(r.hwtype, sizeof r.hwtype, "%s", info.hwtype);
    format_cut(r.hwaddress, sizeof r.hwaddress, "%s", info.hwaddress);
  }
  if (info.versiontext[0]) format_cut(r.versiontext, sizeof r.versiontext, "%s", info.versiontext);
  r.version = info.version;
  int64_t now = utcnow();
  // Even without a change, the record counts as changed again after about 29 days.
  if (changed || now - r.wpchanged > 2529000) {
    r.wpchanged = int32_t(now);
    changed++;
  }
  bool ok = hadr_write(n, r);
  hadr_close();
  if (!ok) {
    emit_trace(2, "wpupdate_hadr", "%s not written", info.address);
    return 0;
  }
  // Information from more than 50 hops away is stored, but the caller is told 0.
  return info.hops <= 50 ? changed : 0;
}

// Writes one log line in pieces: the route first, " UPDATE HADR" if it was stored, and the line
// end last, whatever the outcome.
bool route_update_hadr(const RouteInfo& route, const char* scall) {
  log_forward_write(strformat("%-6.6s %-6.6s %s (%ld) %ld %-3d %-5ld", route.target, scall,
                              format_date(route.time, 12), long(route.time), long(route.version), route.hops,
                              long(route.quality)).c_str(), route.target);
  bool taken = false;
  if (hadr_open()) {
    hadr_t r;
    uint32_t n = hadr_lookup(route.target, r, 0);
    int64_t now = utcnow();
    if (n) {
      // A route is considered if it comes from the same call as the stored one, is at least as
      // good (lower is better), or if the stored one is unset or older than three days. Against a
      // stored 200, another call's 150 passes and its 300 has to wait.
      bool consider = !strcmp(r.routecall, scall) || route.quality <= r.routequality || r.routequality == 0 ||
                      now - r.routetime > 259200;
      // It must also not be older than the stored route or dated in the future. At equal times it
      // may not be worse, and quality must lie between 1 and 32767.
      bool take = consider &&
                  (r.routetime < route.time || (r.routetime == route.time && route.quality <= r.routequality)) &&
                  route.quality > 0 && route.quality <= 32767 && route.time <= now;
      // Records of direct forward partners are left alone.
      if (take && forward_service().is_partner(route.target)) take = false;
      if (take) {
        r.routetime = int32_t(route.time);
        format_cut(r.routecall, sizeof r.routecall, "%.6s", scall);
        r.version = route.version;
        r.routehops = int16_t(route.hops);
        r.routequality = route.quality;
        taken = hadr_write(n, r);
        if (taken) log_forward_write(" UPDATE HADR", route.target);
        else emit_trace(2, "route_update_hadr", "%s not written", route.target);
      }
    }
    hadr_close();
  }
  log_forward_write("\n", route.target);
  return taken;
}

int64_t hadr_time(const char* call) {
  if (!hadr_open()) return 0;
  hadr_t r;
  uint32_t n = hadr_lookup(call, r, 0);
  hadr_close();
  if (!n) return 0;
  // The version date takes precedence; the header date serves only while no version date is
  // stored.
  return r.versiondate ? r.versiondate : r.headerdate;
}

long hadr_size() { return long(fsize(HADR_FILE) / HADR_RECORD); }

void reorghadr() {
  if (!params.hadrstore) return;
  note_function("reorghadr");
  emit_trace(1, "reorg", "hadr");
  unlink("hadrs.$$$");
  unlink("hadrhash.$$$");
  // The shared handles are closed because the files they refer to are about to be replaced.
  hadr_close();
  int old = s_open(HADR_FILE, "lrb");
  if (old < 0) return;
  if (int64_t(disk_free_kb(".", 0)) < fd_size(old) / 1024 + 1000) {
    emit_trace(2, "reorghadr", "disk full");
    s_close(old);
    return;
  }
  int nr = s_open("hadrs.$$$", "lw+b");
  int nh = s_open("hadrhash.$$$", "lw+b");
  if (nr >= 0) s_setopt(nr, 1);
  if (nh >= 0) s_setopt(nh, 1);
  if (nr < 0 || nh < 0) {
    if (nr >= 0) s_close(nr);
    if (nh >= 0) s_close(nh);
    s_close(old);
    return;
  }
  // The new head file needs its full size and zero heads from the start, because chain_find and
  // newhadr work on it directly while records are copied.
  std::vector<uint8_t> zero(HADR_HASH_SIZE, 0);
  bool ok = pwrite_full(nh, zero.data(), zero.size(), 0);
  uint32_t n = records(old);
  hadr_t r;
  // The header goes first, so the next record gets number 1; newhadr returning 0 would mean
  // failure.
  if (ok && n > 0 && read_rec(old, 0, r)) ok = write_rec(nr, 0, r);
  unsigned kept = 0, errors = 0;
  int64_t now = utcnow();
  for (uint32_t i = 1; ok && i < n; i++) {
    yield_wait(1);
    if (!read_rec(old, i, r)) break;
    for (char* c = r.header; *c; c++)
      if (*c == '\r' || *c == '\n') { *c = 0; break; }
    if (!r.address[0]) continue;
    // A record goes only when both dates are old: the header over 180 days and the version over
    // 720 days.
    if (now - r.headerdate > 15552000 && now - r.versiondate > 62208000) continue;
    hadr_t dup;
    // Duplicates are found by call part in the new files, so the record with the lowest old number
    // is the one kept.
    if (strlen(r.address) >= 40 || boxaddress_ok(r.address) != 1 || chain_find(nr, nh, r.address, dup)) {
      errors++;
      continue;
    }
    if (strlen(r.header) < 10) r.header[0] = 0;
    // Appending through newhadr renumbers and relinks the record, which closes the gaps left by
    // dropped ones.
    if (newhadr(r, nr, nh)) kept++;
    else break;
  }
  emit_trace(1, "reorghadr", "%u hadrs, %u errors", kept, errors);
  s_close(old);
  ::fsync(nr);
  ::fsync(nh);
  if (ok) ok = safe_replace("hadrs.$$$", HADR_FILE, nullptr, "reorghadr") &&
               safe_replace("hadrhash.$$$", HADR_HASH, nullptr, "reorghadr");
  s_close(nr);
  s_close(nh);
}

// Runs only when the old-format file is newer than the current one. Old records are 256 bytes with
// 5 neighbour slots; the remaining slots stay zero.
void hadr_convert() {
  if (fmtime("hadr2.qxf") <= fmtime(HADR_FILE)) return;
  emit_trace(1, "hadr", "converting format");
  sleep_ms(334);
  int in = s_open("hadr2.qxf", "srb");
  if (in < 0) return;
  unlink("hadr4.$$$");
  int out = s_open("hadr4.$$$", "sw+b");
  if (out < 0) {
    s_close(in);
    return;
  }
  int64_t n = fd_size(in) / 256;
  bool ok = true;
  for (int64_t i = 0; ok && i < n && i < HADR_MAX_RECORDS; i++) {
    uint8_t o[256], b[HADR_RECORD] = {};
    if (!pread_full(in, o, 256, i * 256)) break;
    // Bytes are moved without decoding, which works because both layouts store the numbers in the
    // same byte order. The 20-byte blocks are 5 slots of 4 bytes, the 10-byte blocks 5 of 2 and
    // the 35 bytes 5 of 7.
    memcpy(b + 0, o + 135, 4);
    memcpy(b + 4, o + 139, 4);
    memcpy(b + 8, o + 85, 20);
    memcpy(b + 88, o + 105, 20);
    memcpy(b + 168, o + 143, 4);
    memcpy(b + 280, o + 75, 10);
    memcpy(b + 320, o + 125, 10);
    memcpy(b + 360, o + 254, 2);
    memcpy(b + 412, o + 0, 40);
    memcpy(b + 452, o + 40, 35);
    memcpy(b + 592, o + 147, 61);
    memcpy(b + 653, o + 208, 13);
    memcpy(b + 666, o + 221, 9);
    memcpy(b + 675, o + 230, 7);
    ok = pwrite_full(out, b, sizeof b, i * HADR_RECORD);
    yield_wait(1);
  }
  s_close(in);
  if (ok) ok = safe_replace("hadr4.$$$", HADR_FILE, nullptr, "hadr");
  s_close(out);
  if (!ok) unlink("hadr4.$$$");
  // The old chains point into the new record numbers; rebuild the heads when they do not fit.
  first_open_done = false;
}

// Uses a handle of its own, so it works beside hadr_open and is not affected by hadr_close. The
// count is fixed here, and records added later are not read.
HadrRecords::HadrRecords() : fd_(s_open(HADR_FILE, "srb")) {
  if (fd_ >= 0) count_ = records(fd_);
}

HadrRecords::~HadrRecords() {
  if (fd_ >= 0) s_close(fd_);
}

bool HadrRecords::read(uint32_t n, hadr_t& r) const { return fd_ >= 0 && n < count_ && read_rec(fd_, n, r); }

}  // namespace qb
