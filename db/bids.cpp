/*
 * Maintains a record file of message identifiers and a file of chain heads, one per 16-bit hash
 * value. Adding appends a record that links to the old head and then moves the head to it, so a
 * lookup walks from newer to older records and a link that does not fall means damage. Link 0 ends
 * a chain, which works because record 0 is a header holding the counter for new identifiers. The
 * heads can be derived from the records: the start-up check rebuilds them, while damage met during
 * a lookup requests a reorganisation. Operations open and close the files themselves, so no handle
 * survives between calls.
 */
#include "db/bids.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/lang.h"
#include "config/params.h"
#include "config/sessionio.h"
#include "core/box.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/safefile.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"

namespace qb {

// Also counts requests that arrive while "purgereorg" is held, when request_repair does not start
// a reorganisation.
int bid_pending_repairs = 0;

namespace {
struct CountedRepair : BidRepair {
  void start_reorg() override { bid_pending_repairs++; }
};
CountedRepair counted_repair;
}  // namespace

Service<BidRepair> bid_repair("BID repair", counted_repair);

namespace {

// Zero means that no day is remembered yet. The first newbid after a start then adopts the current
// day without resetting the counter, so numbering goes on from the stored value.
int bid_day = 0;
// Twelve characters and the terminator; the next newbid call overwrites them.
char newbid_buf[13];

// The fields start at offsets 0, 13 and 30. The code below uses these numbers directly, so a
// change of field size must be carried through to them.
static_assert(13 + 17 + 4 == BID_RECORD_SIZE, "BID record layout");

void upcase(char* s) {
  for (; *s; s++) *s = char(toupper(static_cast<unsigned char>(*s)));
}

// Both files of one operation.
struct BidFiles {
  int rec = -1, head = -1;
  BidFiles() = default;
  // A copy would close the same handles a second time.
  BidFiles(const BidFiles&) = delete;
  BidFiles& operator=(const BidFiles&) = delete;
  ~BidFiles() { close(); }
  void close() {
    if (rec >= 0) s_close(rec);
    if (head >= 0) s_close(head);
    // Resetting to -1 makes a second close harmless, so a function can close early and still let
    // the destructor run.
    rec = head = -1;
  }
  bool ok() const { return rec >= 0 && head >= 0; }
};

// Opens both files; with create, missing ones are made (a new record file
// invalidates the head file). Without create a missing file is not made.
bool bid_open(BidFiles& f, bool create) {
  bool have_rec = ::access(BID_FILE, F_OK) == 0;
  if (!have_rec && !create) return false;
  f.rec = s_open(BID_FILE, "sr+b");
  if (f.rec < 0) {
    if (create) emit_trace(4, "BID-file", "fopen errno=%d %s", errno, strerror(errno));
    return false;
  }
  if (!have_rec) {
    s_setopt(f.rec, 1);
    // The zero header must exist before the first BID is added: the new record number is the
    // file's record count, and number 0 would read as the end of a chain.
    uint8_t zero[BID_RECORD_SIZE] = {};
    if (!pwrite_full(f.rec, zero, sizeof zero, 0)) {
      emit_trace(4, "BID-file", "write errno=%d %s", errno, strerror(errno));
      f.close();
      ::unlink(BID_FILE);   // no file without its header record
      return false;
    }
    ::unlink(BID_HASH);
  }
  // Tested after the removal above, so a new record file also gets a new head file.
  bool have_head = ::access(BID_HASH, F_OK) == 0;
  if (!have_head && !create) {
    f.close();
    return false;
  }
  f.head = s_open(BID_HASH, "sr+b");
  if (f.head < 0) {
    if (create) emit_trace(4, "BID-hash", "fopen errno=%d %s", errno, strerror(errno));
    f.close();
    return false;
  }
  // A new head file is still empty here; bidinit fills it when it finds size 0.
  if (!have_head) s_setopt(f.head, 1);
  return true;
}

// A failed read also returns 0, so the caller must look at ok to tell it from an empty chain.
uint32_t read_slot(int head, uint16_t h, bool* ok) {
  uint8_t b[4];
  *ok = pread_full(head, b, 4, int64_t(h) * 4);
  return *ok ? get_le32(b) : 0;
}

int write_slot(int head, uint16_t h, uint32_t v) {
  uint8_t b[4];
  put_le32(b, v);
  return pwrite_full(head, b, 4, int64_t(h) * 4);
}

int read_record(int rec, uint32_t n, BidRecord& r) {
  uint8_t b[BID_RECORD_SIZE];
  if (!pread_full(rec, b, sizeof b, int64_t(n) * BID_RECORD_SIZE)) return 0;
  bid_unpack(b, r);
  return 1;
}

int write_record(int rec, uint32_t n, const BidRecord& r) {
  uint8_t b[BID_RECORD_SIZE];
  bid_pack(r, b);
  return pwrite_full(rec, b, sizeof b, int64_t(n) * BID_RECORD_SIZE);
}

// The division drops an incomplete record at the end: 100 bytes count as 2 records, and the next
// one added overwrites the 32 bytes left over.
uint32_t record_count(int rec) {
  int64_t s = fd_size(rec);
  return s < 0 ? 0 : uint32_t(s / BID_RECORD_SIZE);
}

void request_repair() {
  if (!named_lock_test("purgereorg"))
    bid_repair->start_reorg();
  else
    bid_pending_repairs++;
}

// Head file of the wrong size, heads that point beyond the records or at a
// record of another hash, or a newest record that is not the head of its
// chain: the head file does not belong to the record file.
bool heads_match(int rec, int head) {
  if (fd_size(head) != BID_HASH_SIZE) return false;
  uint32_t n = record_count(rec);
  std::vector<uint8_t> heads(BID_HASH_SIZE);
  if (!pread_full(head, heads.data(), heads.size(), 0)) return false;
  // The records the heads name are read by blocks of the record file, in
  // record order; a block under few heads is read a record at a time. A
  // head names the newest record of its chain, so on a large database the
  // heads crowd the end of the file and seldom fall on its older part.
  constexpr uint32_t BLOCK = 1920;   // records, about 64 kB
  constexpr uint32_t FEW = 16;
  // One more than the full blocks, so the highest record number has a block too: with n = 4000,
  // record 3999 falls in block 2 of 0 to 2.
  uint32_t blocks = n / BLOCK + 1;
  // A counting sort by block. Heads are counted one place up and then summed, so first[b] to
  // first[b + 1] bounds the entries of block b. Counts of 2, 0 and 3 become 0, 2, 2, 5.
  std::vector<uint32_t> first(blocks + 1, 0);
  std::vector<uint32_t> named(BID_HEADS);   // the records, by block, and their heads
  std::vector<uint16_t> named_head(BID_HEADS);
  bool ok = true;
  for (int h = 0; h < BID_HEADS && ok; h++) {
    uint32_t v = get_le32(&heads[size_t(h) * 4]);
    if (!v) continue;
    if (v >= n) ok = false;
    else first[v / BLOCK + 1]++;
  }
  if (!ok) return false;
  for (uint32_t i = 0; i < blocks; i++) first[i + 1] += first[i];
  {
    // A copy serves as the moving write position, because first is needed unchanged as the block
    // bounds below.
    std::vector<uint32_t> at(first.begin(), first.end() - 1);
    for (int h = 0; h < BID_HEADS; h++) {
      uint32_t v = get_le32(&heads[size_t(h) * 4]);
      if (!v) continue;
      uint32_t k = at[v / BLOCK]++;
      named[k] = v;
      named_head[k] = uint16_t(h);
    }
  }
  std::vector<uint8_t> buf(size_t(BLOCK) * BID_RECORD_SIZE);
  for (uint32_t b = 0; b < blocks && ok; b++) {
    uint32_t from = first[b], to = first[b + 1];
    if (from == to) continue;
    uint32_t base = b * BLOCK;
    // Above 16 heads, one read of the whole block replaces the many small reads.
    bool whole = to - from > FEW;
    if (whole) {
      // The last block may be shorter than BLOCK.
      uint32_t cnt = std::min(BLOCK, n - base);
      if (!pread_full(rec, buf.data(), size_t(cnt) * BID_RECORD_SIZE, int64_t(base) * BID_RECORD_SIZE)) return false;
    }
    for (uint32_t i = from; i < to; i++) {
      uint32_t v = named[i];
      char bid[13];
      if (whole) {
        memcpy(bid, &buf[size_t(v - base) * BID_RECORD_SIZE], 12);   // the BID is the first field
        bid[12] = 0;
      } else {
        BidRecord r;
        if (!read_record(rec, v, r)) return false;
        memcpy(bid, r.bid, sizeof bid);
      }
      // A head must name a record that hashes to the head's own position; otherwise lookups would
      // walk a foreign chain.
      if (bid_hash(bid) != named_head[i]) ok = false;
    }
  }
  if (!ok) return false;
  // With only the header there is nothing to compare. Otherwise the last record must be the head
  // of its chain, which detects a stop between writing a record and writing its head.
  if (n > 1) {
    BidRecord last;
    if (!read_record(rec, n - 1, last)) return false;
    if (get_le32(&heads[size_t(bid_hash(last.bid)) * 4]) != n - 1) return false;
  }
  return true;
}

// Digits run from 0 to 9 and then A to Z: 10 gives 65, "A", and 35 gives 90, "Z".
void bid_digit(char* out, int v) { *out = char(v <= 9 ? '0' + v : v + 55); }

}  // namespace

void bid_pack(const BidRecord& r, uint8_t out[BID_RECORD_SIZE]) {
  put_text(out, 13, r.bid);
  put_text(out + 13, 17, r.file);
  put_le32(out + 30, r.next);
}

// The last byte of both texts is forced to zero, so a damaged record cannot yield an unterminated
// string.
void bid_unpack(const uint8_t in[BID_RECORD_SIZE], BidRecord& r) {
  memcpy(r.bid, in, 13);
  r.bid[12] = 0;
  memcpy(r.file, in + 13, 17);
  r.file[16] = 0;
  r.next = get_le32(in + 30);
}

// bidrein and bidnewfilename hash the text after upper-casing it and cutting it to 12 characters.
// Another form could lead to a different chain and miss the record.
uint16_t bid_hash(const char* bid) { return strhash(bid); }

// Copies the records under their old numbers and replaces only the links, working upwards so that
// the links fall again. The originals stay in place until both new files are complete.
bool bid_rebuild_heads() {
  note_function("bid_rebuild_heads");
  emit_trace(1, "bidinit", "rebuilding %s", BID_HASH);
  int rec = s_open(BID_FILE, "srb");
  if (rec < 0) {
    emit_trace(2, "bidinit", "rebuild failed: %s cannot be opened", BID_FILE);
    return false;
  }
  uint32_t n = record_count(rec);
  std::vector<uint32_t> heads(BID_HEADS, 0);
  ::unlink("bids2.$$$");
  ::unlink("bidh2.$$$");
  int nrec = s_open("bids2.$$$", "sw+b");
  int nhead = s_open("bidh2.$$$", "sw+b");
  bool ok = nrec >= 0 && nhead >= 0;
  if (ok) {
    s_setopt(nrec, 1);
    s_setopt(nhead, 1);
  }
  std::vector<uint8_t> buf;
  const uint32_t chunk = 8192;
  for (uint32_t start = 0; ok && start < n; start += chunk) {
    uint32_t cnt = std::min(chunk, n - start);
    buf.resize(size_t(cnt) * BID_RECORD_SIZE);
    if (!pread_full(rec, buf.data(), buf.size(), int64_t(start) * BID_RECORD_SIZE)) { ok = false; break; }
    for (uint32_t i = 0; i < cnt; i++) {
      uint32_t num = start + i;
      // The header is copied unchanged, which keeps the BID counter.
      if (num == 0) continue;
      uint8_t* p = &buf[size_t(i) * BID_RECORD_SIZE];
      BidRecord r;
      bid_unpack(p, r);
      uint16_t h = bid_hash(r.bid);
      // The record takes over the current head and then becomes it: if 3 and 7 share a hash, 3
      // links to 0, 7 links to 3 and the head ends as 7.
      put_le32(p + 30, heads[h]);
      heads[h] = num;
    }
    ok = pwrite_full(nrec, buf.data(), buf.size(), int64_t(start) * BID_RECORD_SIZE);
  }
  if (ok) {
    std::vector<uint8_t> hb(BID_HASH_SIZE);
    for (int h = 0; h < BID_HEADS; h++) put_le32(&hb[size_t(h) * 4], heads[h]);
    ok = pwrite_full(nhead, hb.data(), hb.size(), 0);
  }
  s_close(rec);
  // The contents are flushed before the renames, so that a crash does not leave the final names on
  // unwritten data.
  if (nrec >= 0) ::fsync(nrec);
  if (nhead >= 0) ::fsync(nhead);
  if (ok) {
    // Renamed while open: the option-1 cleanup then finds nothing to delete.
    ok = safe_replace("bids2.$$$", BID_FILE, nullptr, "bidinit") &&
         safe_replace("bidh2.$$$", BID_HASH, nullptr, "bidinit");
  }
  if (nrec >= 0) s_close(nrec);
  if (nhead >= 0) s_close(nhead);
  if (!ok) emit_trace(2, "bidinit", "rebuild failed");
  return ok;
}

// The inner block closes both files before the rebuild replaces them by renames.
void bidinit(int create) {
  bool rebuild = false;
  {
    BidFiles f;
    if (!bid_open(f, create != 0)) return;
    int64_t hs = fd_size(f.head);
    // Zero heads suit a new database, which holds only the header. If records exist, the newest
    // one is then not a head and heads_match asks for a rebuild.
    if (hs == 0) {
      std::vector<uint8_t> zero(BID_HASH_SIZE, 0);
      if (!pwrite_full(f.head, zero.data(), zero.size(), 0))   // the check below rebuilds it
        emit_trace(4, "BID-hash", "write errno=%d %s", errno, strerror(errno));
    }
    rebuild = !heads_match(f.rec, f.head);
  }
  if (rebuild) (void)bid_rebuild_heads();   // a failure is traced inside; nothing more to do here
}

// Upper-cases the caller's buffer and does not look for an existing entry. A BID added twice gets
// a second record in front of the first, and lookups meet the newer one.
bool bidrein(char* bid, const char* file) {
  upcase(bid);
  if (!*bid) return false;
  BidFiles f;
  if (!bid_open(f, false)) {
    emit_trace(2, "bidrein", "no database $%s", bid);
    return false;
  }
  BidRecord r;
  if (strlen(bid) > 12) emit_trace(2, "bidrein", "BID %s too long", bid);
  format_cut(r.bid, sizeof r.bid, "%.12s", bid);
  if (strlen(file) > 16) emit_trace(2, "bidrein", "filename %s too long", file);
  format_cut(r.file, sizeof r.file, "%.16s", file);
  uint32_t n = record_count(f.rec);
  uint16_t h = bid_hash(r.bid);
  bool ok;
  r.next = read_slot(f.head, h, &ok);
  // A head beyond the file would look like a broken chain, so the new record starts a fresh chain
  // instead.
  if (!ok || r.next >= n) r.next = 0;
  // The record first, then the head that points to it.
  if (!write_record(f.rec, n, r)) {
    emit_trace(2, "bidrein", "fwrite $%s", r.bid);
    return false;
  }
  // A failure here still returns true: the record is in the file, and a rebuild of the heads can
  // link it later.
  if (!write_slot(f.head, h, n)) emit_trace(2, "BID-upd", "fwrite $%s", r.bid);
  // The slack of 10000 spaces out the reorganisations: with maxbids 50000 one starts above 60000
  // records, and reorgbid trims back to the limit.
  if (int64_t(n) + 1 > int64_t(params.maxbids) + 10000) {
    emit_trace(1, "bidrein", "maxbids");
    if (!named_lock_test("purgereorg")) bid_repair->start_reorg();
  }
  return true;
}

BidLookup bidnewfilename(char* bid, const char* newfile) {
  BidLookup res;
  if (!bid || !*bid) return res;
  upcase(bid);
  char key[13];
  format_cut(key, sizeof key, "%.12s", bid);
  uint16_t h = bid_hash(key);
  BidFiles f;
  if (!bid_open(f, false)) return res;
  bool ok;
  uint32_t cur = read_slot(f.head, h, &ok);
  if (!ok) {
    emit_trace(2, "bidnewfilename", "hash %s", key);
    return res;
  }
  uint32_t n = record_count(f.rec);
  // The largest value lets the first record pass the falling-number test.
  uint32_t prev = UINT32_MAX;
  // A chain runs from the newest record to the oldest: record numbers fall.
  while (cur) {
    // As numbers must fall strictly, even a damaged chain ends after a limited number of steps.
    if (cur >= n || cur >= prev) {
      emit_trace(2, "bidnewfilename", "loop");
      // Both files are released before the repair is requested.
      f.close();
      request_repair();
      res.found = true;   // treated as known
      return res;
    }
    BidRecord r;
    if (!read_record(f.rec, cur, r)) {
      f.close();
      request_repair();
      emit_trace(3, "bidnewfilename", "fread %s", key);
      return res;
    }
    if (!strcmp(r.bid, key)) {
      if (newfile) {
        if (strlen(newfile) > 16) emit_trace(2, "bidnewfilename", "file %s", newfile);
        format_cut(r.file, sizeof r.file, "%.16s", newfile);
        // The record is rewritten in place with its link unchanged, so the chain stays intact and
        // the head needs no update.
        if (!write_record(f.rec, cur, r)) emit_trace(2, "bidnewfilename", "fwrite $%s", key);
      }
      res.found = true;
      memcpy(res.file, r.file, sizeof res.file);
      return res;
    }
    prev = cur;
    cur = r.next;
  }
  return res;
}

// Works on a local copy, because bidnewfilename upper-cases its argument. A null pointer becomes
// empty text and is not found.
BidLookup bidfind(const char* bid) {
  char b[64];
  format_cut(b, sizeof b, "%s", bid ? bid : "");
  return bidnewfilename(b, nullptr);
}

// Builds day, month and year as one character each, six characters of call and three base-36
// digits of counter. 11 March 2024 starts with "B3Y", and counter 1297 ends with "101".
const char* newbid() {
  int64_t t = boxclock();
  time_t tt = time_t(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  if (!bid_day) bid_day = tm.tm_mday;
  uint16_t counter = 0;
  {
    // This block closes the files before bidfind opens them again below.
    BidFiles f;
    if (bid_open(f, false)) {
      uint8_t hdr[BID_RECORD_SIZE] = {};
      if (pread_full(f.rec, hdr, sizeof hdr, 0)) counter = get_le16(hdr + 28);
    }
  }
  if (tm.tm_mday != bid_day) {
    // The factor is 8 * 1296, so the offset selects the leading digit: with bidoffset 1 the first
    // number of the day is 10369, written "801".
    counter = uint16_t(params.bidoffset * 10368);
    bid_day = tm.tm_mday;
  }
  char callp[16];
  format_cut(callp, sizeof callp, "%.6s", params.boxcall);
  while (strlen(callp) < 6) strcat(callp, "_");
  // The year character repeats after 36 years, starting with 0 for 1990.
  int year = (tm.tm_year + 1900 - 1990) % 36;
  if (year < 0) year += 36;
  for (;;) {
    // 46655 is "ZZZ", the largest three-digit value; after it the numbers start again at 1.
    if (counter >= 46655) counter = 0;
    counter++;
    char* p = newbid_buf;
    bid_digit(p++, tm.tm_mday);
    *p++ = "0123456789ABCDEF"[(tm.tm_mon + 1) & 15];
    bid_digit(p++, year);
    memcpy(p, callp, 6);
    p += 6;
    bid_digit(p++, counter / 1296);
    bid_digit(p++, counter / 36 % 36);
    bid_digit(p++, counter % 36);
    *p = 0;
    // A broken chain also counts as found, so such a number is skipped like one in use.
    if (!bidfind(newbid_buf).found) break;
  }
  BidFiles f;
  if (bid_open(f, false)) {
    uint8_t hdr[BID_RECORD_SIZE] = {};
    bool stored = pread_full(f.rec, hdr, sizeof hdr, 0);
    // The counter lies in bytes 28 and 29, inside the file field of an ordinary record. The whole
    // header is read first so that its other bytes are written back unchanged.
    put_le16(hdr + 28, counter);
    if (!stored || !pwrite_full(f.rec, hdr, sizeof hdr, 0)) emit_trace(2, "newbid", "counter not stored");
  }
  return newbid_buf;
}

void bid_reset_day() { bid_day = 0; }

long bidcount() { return long(fsize(BID_FILE) / BID_RECORD_SIZE); }

void reorgbid() {
  note_function("reorgbid");
  if (named_lock_take("sendlock") != 1) return;
  // Releases the lock on each of the returns below.
  struct Release {
    ~Release() { named_lock_release("sendlock"); }
  } release;
  emit_trace(1, "reorgbid", "bidlist");
  ::unlink("bids2.$$$");
  ::unlink("bidh2.$$$");
  int old = s_open(BID_FILE, "lrb");
  if (old < 0) return;
  int64_t oldsize = fd_size(old);
  // Asks for the size of the old record file plus about 1 MB.
  if (int64_t(disk_free_kb(".", 0)) < oldsize / 1024 + 1000) {
    s_close(old);
    emit_trace(2, "reorgbid", "disk full");
    return;
  }
  int nrec = s_open("bids2.$$$", "lw+b");
  int nhead = s_open("bidh2.$$$", "lw+b");
  if (nrec >= 0) s_setopt(nrec, 1);
  if (nhead >= 0) s_setopt(nhead, 1);
  auto close_all = [&] {
    if (old >= 0) s_close(old);
    if (nrec >= 0) s_close(nrec);
    if (nhead >= 0) s_close(nhead);
    old = nrec = nhead = -1;
  };
  if (nrec < 0 || nhead < 0) {
    close_all();
    return;
  }
  uint32_t n = uint32_t(oldsize / BID_RECORD_SIZE);
  // Keeps the newest maxbids records: with n = 50001 and maxbids 40000 copying starts at 10001.
  // Otherwise it starts at 1, after the header.
  uint32_t first = int64_t(n) > int64_t(params.maxbids) && params.maxbids > 0 ? n - uint32_t(params.maxbids) : 1;
  std::vector<uint32_t> heads(BID_HEADS, 0);
  uint8_t hdr[BID_RECORD_SIZE] = {};
  if (!pread_full(old, hdr, sizeof hdr, 0)) std::memset(hdr, 0, sizeof hdr);   // no header record yet
  // The buffer starts with the old header, so outn starts at 1 and the BID counter is kept.
  std::vector<uint8_t> out(hdr, hdr + BID_RECORD_SIZE);
  uint32_t outn = 1;
  unsigned biderr = 0, fileerr = 0;
  bool ok = true;
  auto flush = [&] {
    // outn includes the records still in the buffer, so their size is subtracted. The first flush
    // comes at 241 records, 8194 bytes, and gives offset 0.
    int64_t off = int64_t(outn) * BID_RECORD_SIZE - int64_t(out.size());
    if (!pwrite_full(nrec, out.data(), out.size(), off)) ok = false;
    out.clear();
  };
  for (uint32_t i = first; i < n && ok; i++) {
    yield_wait(1);
    uint8_t b[BID_RECORD_SIZE];
    if (!pread_full(old, b, sizeof b, int64_t(i) * BID_RECORD_SIZE)) break;
    bool badbid = b[12] != 0, badfile = b[29] != 0;
    size_t bl = strnlen(reinterpret_cast<char*>(b), 13);
    if (bl > 12) badbid = true;
    for (size_t k = 0; k < bl && k < 13; k++)
      if (b[k] < 0x21 || b[k] > 0x80) badbid = true;
    size_t fl = strnlen(reinterpret_cast<char*>(b + 13), 17);
    // Three characters are the least accepted, which "E/M" just meets.
    if (fl > 16 || fl < 3) badfile = true;
    for (size_t k = 0; k < fl && k < 17; k++)
      if (b[13 + k] < 0x21 || b[13 + k] > 0x7F) badfile = true;
    if (badbid || badfile) {
      // Only the first bad records are traced, but the counts go on.
      if (biderr + fileerr < 20) {
        char bb[21], ff[21];
        format_cut(bb, sizeof bb, "%.*s", int(std::min<size_t>(bl, 12)), reinterpret_cast<char*>(b));
        format_cut(ff, sizeof ff, "%.*s", int(std::min<size_t>(fl, 16)), reinterpret_cast<char*>(b + 13));
        emit_trace(0, "reorgbid", "er:%1.20s:%1.20s", bb, ff);
      }
      biderr += badbid;
      fileerr += badfile;
      continue;
    }
    BidRecord r;
    bid_unpack(b, r);
    uint16_t h = bid_hash(r.bid);
    put_le32(b + 30, heads[h]);
    // Records get new numbers as gaps close, so heads and links use the output number. The order
    // is kept and links still fall.
    heads[h] = outn++;
    out.insert(out.end(), b, b + BID_RECORD_SIZE);
    if (out.size() >= 8192) flush();
    if (i % 10000 == 0) emit_trace(0, "reorgbid", "BID %lu/%lu:%s", (unsigned long)i, (unsigned long)(n - 1), r.bid);
  }
  if (!out.empty()) flush();
  std::vector<uint8_t> hb(BID_HASH_SIZE);
  for (int h = 0; h < BID_HEADS; h++) put_le32(&hb[size_t(h) * 4], heads[h]);
  if (!pwrite_full(nhead, hb.data(), hb.size(), 0)) ok = false;
  emit_trace(1, "reorgbid", "%lu bids, %u/%u errors", (unsigned long)outn, biderr, fileerr);
  if (!ok) {
    emit_trace(2, "reorgbid", "write error");
    close_all();
    ::unlink("bids2.$$$");
    ::unlink("bidh2.$$$");
    return;
  }
  ::fsync(nrec);
  ::fsync(nhead);
  // Replace while still open (renames do not disturb the handles), so that
  // the option-1 clean-up has nothing left to delete.
  bool done = safe_replace("bids2.$$$", BID_FILE, "bids2.bak", "reorgbid") &&
              safe_replace("bidh2.$$$", BID_HASH, "bidh2.bak", "reorgbid");
  close_all();
  if (!done) emit_trace(2, "reorgbid", "replace failed");
}

// Applies the same limits as bidnewfilename but stops quietly at damage and requests no repair.
std::vector<BidChainEntry> bid_chain(uint16_t hash) {
  std::vector<BidChainEntry> chain;
  BidFiles f;
  if (!bid_open(f, false)) return chain;
  bool ok;
  uint32_t cur = read_slot(f.head, hash, &ok), prev = UINT32_MAX, n = record_count(f.rec);
  while (ok && cur && cur < n && cur < prev) {
    BidChainEntry e;
    e.number = cur;
    if (!read_record(f.rec, cur, e.record)) break;
    chain.push_back(e);
    prev = cur;
    cur = e.record.next;
  }
  return chain;
}

// The count is fixed when the object is made, so records added later are out of reach for read.
BidRecords::BidRecords() : fd_(s_open(BID_FILE, "srb")) {
  if (fd_ < 0) return;
  count_ = record_count(fd_);
  uint8_t hdr[BID_RECORD_SIZE] = {};
  if (pread_full(fd_, hdr, sizeof hdr, 0)) counter_ = get_le16(hdr + 28);   // else no header record yet
}

BidRecords::~BidRecords() {
  if (fd_ >= 0) s_close(fd_);
}

bool BidRecords::read(uint32_t n, BidRecord& r) const { return fd_ >= 0 && n < count_ && read_record(fd_, n, r); }

}  // namespace qb
