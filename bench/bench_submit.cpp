// Storing 100,000 messages through the real submission road (mbsend: the
// acceptance test, the file under its generated name, the text read from the
// session input, the index line, the check list and the BID) across 50
// boards: messages stored per second and the peak memory of the process.
//
// File names come from the box's own name maker (36 per 4-second step). The
// box clock is made to run 500 times faster than the real one so that the
// name maker never waits for its next step; everything else is untouched.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/params.h"
#include "config/sessionio.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "core/session.h"
#include "core/timefmt.h"
#include "core/trace.h"
#include "db/bids.h"
#include "db/users.h"
#include "store/board.h"
#include "store/send.h"
#include "store/storestate.h"

namespace {

// QB_BENCH_MESSAGES overrides the count (a quick check).
long MESSAGES = 100000;
constexpr int BOARDS = 50;

benchmark::State* bench_state = nullptr;
double stored_seconds = 0;
long stored = 0;

std::chrono::steady_clock::time_point clock_start;
int64_t clock_base = 0;

struct FastClock : qb::ClockSource {
  int64_t read() override {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clock_start);
    return clock_base + ms.count() / 2;   // 500 box seconds per real second
  }
} fast_clock;

std::string board_name(int b) { return "BRD" + std::to_string(b); }

void set_params() {
  snprintf(qb::params.infopath, sizeof qb::params.infopath, "info");
  snprintf(qb::params.userpath, sizeof qb::params.userpath, "user");
  snprintf(qb::params.boxcall, sizeof qb::params.boxcall, "DB0BOX");
  snprintf(qb::params.boxaddress, sizeof qb::params.boxaddress, "DB0BOX.#BAY.DEU.EU");
  snprintf(qb::params.m_filter, sizeof qb::params.m_filter, "off");
  qb::params.maxbids = 2000000;
  qb::params.infolife = 30;
  qb::params.userlife = 90;
  qb::params.tracelevel = 2;
}

void sender_fn(char*) {
  set_params();
  qb::SessionContext* s = qb::current->session;
  snprintf(s->call, sizeof s->call, "DL1ABC");
  snprintf(s->uplink, sizeof s->uplink, "TCP/IP");
  s->logged_in = 1;
  s->sysop = 1;
  qb::xmkdir("info");
  qb::xmkdir("user");
  qb::readtree("info");
  for (int b = 0; b < BOARDS; b++) qb::mkboard("/", board_name(b).c_str(), 1);
  qb::bidinit(1);
  qb::userinit();
  {
    FILE* f = fopen("input.txt", "wb");
    for (long i = 0; i < MESSAGES; i++) fprintf(f, "First line of message %ld\nSecond line\nnnnn\n", i);
    fclose(f);
  }
  FILE* in = qb::s_fopen("input.txt", "srb");
  qb::start_file_input(in, qb::DEV_NONE, qb::DEV_NONE);
  auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < MESSAGES; i++) {
    char line[96];
    snprintf(line, sizeof line, "%s @ WW $BM%ldX Benchmark message %ld", board_name(int(i % BOARDS)).c_str(), i, i);
    s->mailtype = 'B';
    if (qb::mbsend(line, 0) == qb::SendOutcome::Taken) stored++;
  }
  stored_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void first_fn(char*) {
  int id = qb::create_task(qb::TF_SESSION, 0, sender_fn, "bench");
  while (qb::task_table[id]) {
    while (qb::console_ring_get() >= 0) {
    }
    qb::sleep_ms(5);
  }
}

void BM_Submit100k(benchmark::State& state) {
  bench_state = &state;
  if (const char* n = getenv("QB_BENCH_MESSAGES")) MESSAGES = atol(n);
  char tmpl[] = "/tmp/qbbench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  char* old = get_current_dir_name();
  if (chdir(dir.c_str()) != 0) abort();
  mkdir("trace", 0755);
  clock_start = std::chrono::steady_clock::now();
  clock_base = qb::utcnow();
  qb::set_clock_source(fast_clock);
  for (auto _ : state) {
    stored = 0;
    qb::maintask(first_fn);
    state.SetIterationTime(stored_seconds);
  }
  qb::set_clock_source(qb::system_clock_source());
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  long index_lines = long(qb::fsize("check.qxf") / 128);
  state.counters["stored"] = double(stored);
  state.counters["msgs_per_s"] = stored_seconds > 0 ? double(stored) / stored_seconds : 0;
  state.counters["check_lines"] = double(index_lines);
  state.counters["peak_rss_kB"] = double(ru.ru_maxrss);
  if (stored != MESSAGES) state.SkipWithError("not every message was stored");
  if (chdir(old) != 0) abort();
  free(old);
  std::string cmd = "rm -rf '" + dir + "'";
  if (system(cmd.c_str())) {
  }
}
BENCHMARK(BM_Submit100k)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
