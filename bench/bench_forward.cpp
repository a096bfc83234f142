// Forward routing with 200 partners and 5,000 destinations, and queueing a
// message into a partner queue of 100,000 entries.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/box.h"
#include "db/hadr.h"
#include "forward/forward.h"
#include "store/storestate.h"

namespace {

// Gives a benchmark a temporary home directory and a set of parameters for as long as the object
// lives. It changes the working directory of the process, so it must be created before relative
// names such as "fwd.qxf" are written. The destructor goes back to the old directory before it
// deletes the temporary one.
struct BenchHome {
  std::string dir;
  char* old = nullptr;
  BenchHome() {
    char tmpl[] = "/tmp/qbbench.XXXXXX";
    dir = mkdtemp(tmpl);
    // The string is allocated with malloc, so the destructor releases it with free.
    old = get_current_dir_name();
    if (chdir(dir.c_str())) {
    }
    mkdir("trace", 0755);
    mkdir("fwd", 0755);
    qb::param_defaults();
    qb::params.hadrstore = 2;
    std::snprintf(qb::params.boxcall, sizeof qb::params.boxcall, "N0CALL");
    std::snprintf(qb::params.boxaddress, sizeof qb::params.boxaddress, "N0CALL.#BAY.DEU.EU");
    std::snprintf(qb::params.userpath, sizeof qb::params.userpath, "user");
    qb::hadr_reset_first_open();
  }
  ~BenchHome() {
    if (chdir(old)) {
    }
    free(old);
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str())) {
    }
  }
};

// The two last letters count in base 26, so the calls stay distinct for i below 676. Example: i =
// 27 gives the digit 7 and the letters B and B, thus "N7PBB".
std::string partner_call(int i) { return qb::strformat("N%dP%c%c", i % 10, 'A' + i / 26 % 26, 'A' + i % 26); }

// 200 partners; with their own calls 5,000 destinations in all.
void write_forward_file() {
  FILE* f = std::fopen("fwd.qxf", "w");
  int names = 0;
  for (int i = 0; i < 200; i++) {
    std::fprintf(f, "%s AAAAAAAAAAAAAAAAAAAAAAAA %s\n", partner_call(i).c_str(), partner_call(i).c_str());
    names++;
    // Each partner adds its own call and 24 regions, so 200 * 25 gives exactly 5,000 names. The
    // region numbers run on from partner to partner: partner 1 has .#R0024.XX to .#R0047.XX, and
    // the last number is 4799.
    for (int k = 0; k < 24 && names < 5000; k++, names++) std::fprintf(f, " .#R%04d.XX\n", i * 24 + k);
  }
  std::fclose(f);
  qb::initfwdlist(0);
}

void BM_RoutingDecision(benchmark::State& state) {
  BenchHome home;
  write_forward_file();
  if (qb::fwd_tables()->destinations.size() != 5000) {
    state.SkipWithError("table not 5,000 destinations");
    return;
  }
  std::vector<std::string> targets;
  // The remainder keeps each region within 0 to 4799, so the file has an entry for it. Example: i
  // = 1 gives "K1XYZ.#R0077.XX", a region of partner 3, whose numbers are 72 to 95.
  for (int i = 0; i < 64; i++) targets.push_back(qb::strformat("K%dXYZ.#R%04d.XX", i % 10, (i * 77) % 4800));
  size_t n = 0;
  for (auto _ : state) {
    // Filled anew in each round, so nothing a call might leave in the buffer reaches the next one.
    char at[40];
    std::snprintf(at, sizeof at, "%s", targets[n++ % targets.size()].c_str());
    std::string list;
    benchmark::DoNotOptimize(qb::weiterleiten(0, "TECH", at, list));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_RoutingToPartnerCall(benchmark::State& state) {
  BenchHome home;
  write_forward_file();
  size_t n = 0;
  for (auto _ : state) {
    char at[40];
    std::snprintf(at, sizeof at, "%s", partner_call(int(n++ % 200)).c_str());
    std::string list;
    benchmark::DoNotOptimize(qb::weiterleiten(0, "TECH", at, list));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void run_add(benchmark::State& state, const char* options) {
  BenchHome home;
  FILE* f = std::fopen("fwd.qxf", "w");
  std::fprintf(f, "N1AAA AAAAAAAAAAAAAAAAAAAAAAAA N1AAA\n %s WW\n", options);
  std::fclose(f);
  qb::initfwdlist(0);
  f = std::fopen("fwd/u_n1aaa.qxf", "w");
  // The numbers at the line ends run from 100 to 5099 and then start again; the size 2500 of the
  // new message lies within that range.
  for (int i = 0; i < 100000; i++) std::fprintf(f, "N5XYZ/Q%06d %d\r\n", i, 100 + i % 5000);
  std::fclose(f);
  // add_fwdfile is not passed a message, so the header is prepared in the shared store state
  // through this reference.
  qb::MailHeader& m = qb::store_state().mail;
  m = qb::MailHeader{};
  std::snprintf(m.board, sizeof m.board, "N5XYZ");
  std::snprintf(m.to, sizeof m.to, "N5XYZ");
  m.size = 2500;
  m.fwdlist = "N1AAA ";
  long n = 0;
  for (auto _ : state) {
    // A new name in each round (Z000000, Z000001 and so on) keeps the messages apart, as the queue
    // is not written afresh between rounds.
    std::snprintf(m.filename, sizeof m.filename, "Z%06ld", n++);
    qb::add_fwdfile("", 0, 0);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_AddFwdfileInto100k(benchmark::State& state) { run_add(state, ""); }
void BM_AddFwdfileOrderedInto100k(benchmark::State& state) { run_add(state, "-O"); }

BENCHMARK(BM_RoutingDecision);
BENCHMARK(BM_RoutingToPartnerCall);
BENCHMARK(BM_AddFwdfileInto100k)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddFwdfileOrderedInto100k)->Unit(benchmark::kMillisecond);

}  // namespace
