// Mail store speeds: BID lookups in a database of 1,000,000 BIDs (hits and
// misses), appending index lines to a board of 5,000 messages, and finding
// a line by file name in an index of 5,000 lines.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/files.h"
#include "core/helpers.h"
#include "db/bids.h"
#include "store/board.h"
#include "store/index.h"
#include "store/mailfile.h"
#include "store/safefile.h"
#include "store/storestate.h"

using namespace qb;

namespace {

// Makes one temporary directory per process the working directory, so the relative file names used
// by the setup functions land there. The exit handler is registered after dir was constructed and
// therefore runs before dir is destroyed.
std::string bench_home() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/qbbench.XXXXXX";
    dir = mkdtemp(tmpl);
    if (chdir(dir.c_str()) != 0) abort();
    mkdir("trace", 0755);
    atexit([] {
      std::string cmd = "rm -rf '" + dir + "'";
      if (system(cmd.c_str())) {
      }
    });
  }
  return dir;
}

std::string bid_of(long i) { return "B" + std::to_string(i) + "X"; }

// Writes a database of n BIDs directly (records and chains as bidrein makes them).
void make_bid_db(long n) {
  std::vector<uint32_t> heads(BID_HEADS, 0);
  FILE* f = fopen(BID_FILE, "wb");
  uint8_t rec[BID_RECORD_SIZE] = {};
  // An all-zero record fills slot 0. Real records start at 1, so a 0 in heads or in next can mark
  // the end of a chain.
  fwrite(rec, 1, sizeof rec, f);
  for (long i = 1; i <= n; i++) {
    BidRecord r;
    snprintf(r.bid, sizeof r.bid, "%s", bid_of(i).c_str());
    snprintf(r.file, sizeof r.file, "TECH/0000000");
    uint16_t h = bid_hash(r.bid);
    // New records go to the front of their chain. If records 4 and 9 share a hash, the head ends
    // as 9, record 9 points to 4 and record 4 to 0.
    r.next = heads[h];
    heads[h] = uint32_t(i);
    bid_pack(r, rec);
    fwrite(rec, 1, sizeof rec, f);
  }
  fclose(f);
  f = fopen(BID_HASH, "wb");
  for (uint32_t v : heads) {
    uint8_t b[4];
    put_le32(b, v);
    fwrite(b, 1, 4, f);
  }
  fclose(f);
}

void setup_bids() {
  static bool done = false;
  if (done) return;
  bench_home();
  make_bid_db(1000000);
  done = true;
}

void BM_BidLookupHit(benchmark::State& state) {
  setup_bids();
  long i = 1;
  for (auto _ : state) {
    BidLookup r = bidfind(bid_of(i).c_str());
    benchmark::DoNotOptimize(r);
    if (!r.found) state.SkipWithError("not found");
    // Scatters the lookups while staying within the stored numbers 1 to 1,000,000: 1 is followed
    // by 7920, then by 718481.
    i = i * 7919 % 1000000 + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BidLookupHit);

void BM_BidLookupMiss(benchmark::State& state) {
  setup_bids();
  long i = 1;
  for (auto _ : state) {
    // Stored BIDs begin with B, so a name beginning with M matches none of them.
    BidLookup r = bidfind(("M" + std::to_string(i)).c_str());
    benchmark::DoNotOptimize(r);
    if (r.found) state.SkipWithError("found");
    i++;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BidLookupMiss);

// Gives Y and six base-36 digits, the lowest digit last. The number is doubled, so the last digit
// has an even value: i = 18 gives 36 and the name Y000010.
std::string name_of(long i) {
  static const char* d = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s = "Y";
  long v = i * 2;
  for (int k = 0; k < 6; k++) {
    s.insert(1, 1, d[v % 36]);
    v /= 36;
  }
  return s;
}

void write_index(const char* path, long n) {
  FILE* f = fopen(path, "wb");
  MailHeader m;
  mbsend_parse_into(m, "TECH < DL1ABC @WW $BID Title", 1);
  m.type = 'B';
  for (long i = 0; i < n; i++) {
    snprintf(m.filename, sizeof m.filename, "%s", name_of(i).c_str());
    IndexLine l = make_index_line(m, "TECH");
    fwrite(l.b, 1, INDEX_LINE, f);
  }
  fclose(f);
}

void BM_SeekFname5000(benchmark::State& state) {
  bench_home();
  write_index("seek.qxf", 5000);
  int fd = s_open("seek.qxf", "srb");
  long i = 0;
  for (auto _ : state) {
    int found;
    // A miss swaps the last character for 1, an odd digit that name_of does not produce there:
    // Y000010 becomes Y000011, a near neighbour that is not in the index.
    std::string n = state.range(0) ? name_of(i % 5000) : name_of(i % 5000).substr(0, 6) + "1";
    seek_fname(fd, n.c_str(), &found, 0);
    if (found != (state.range(0) ? 1 : 0)) state.SkipWithError("wrong result");
    i += 37;
  }
  s_close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SeekFname5000)->Arg(1)->Arg(0)->ArgName("hit");

void BM_IndexAppendAt5000(benchmark::State& state) {
  bench_home();
  snprintf(params.infopath, sizeof params.infopath, "info");
  snprintf(params.userpath, sizeof params.userpath, "user");
  params.maxbids = 2000000;
  xmkdir("info/tech");
  board_reset();
  readtree("info");
  mkboard("/", "TECH", 0);
  selectboard("TECH", 0);
  write_index("info/tech/list.qxf", 5000);
  // appenddirlist is given no message, so the mail in the shared store state is filled in here.
  // The paths have to be set before the file behind m.filepath is written.
  MailHeader& m = store_state().mail;
  mbsend_parse_into(m, "TECH < DL1ABC @WW Title", 1);
  m.type = 'B';
  m.lifetime = 30;
  m.lines = 1;
  m.size = 6;
  snprintf(m.filename, sizeof m.filename, "Z000000");
  set_board_paths(m, store_state().sel);
  {
    FILE* f = fopen(m.filepath, "wb");
    std::string s = header_line(m, true) + std::string(168, '.') + "\n" + std::string(252, '.') + "\nTitle\n\nHello\n";
    if (!write_crlf(f, s)) std::abort();
    fclose(f);
  }
  for (auto _ : state) {
    long n = appenddirlist(0);
    if (!n) state.SkipWithError("append failed");
    // Cuts the index back to 5000 lines with the clock stopped, so the measured appends meet an
    // index of nearly the same length.
    if (n > 5200) {
      state.PauseTiming();
      truncate("info/tech/list.qxf", 5000 * INDEX_LINE);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IndexAppendAt5000);

}  // namespace
