// Cost of a task switch (yield round trip between two tasks) and of a
// guarded open and close.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/files.h"
#include "core/kernel.h"

namespace {

benchmark::State* bench_state = nullptr;
bool partner_stop = false;

void partner(char*) {
  while (!partner_stop) qb::yield_wait(2);
}

void yield_body(char*) {
  partner_stop = false;
  qb::create_task(0, 0, partner, "partner");
  for (auto _ : *bench_state) qb::yield_wait(2);   // one round trip: away and back
  partner_stop = true;
}

void BM_YieldRoundTrip(benchmark::State& state) {
  bench_state = &state;
  qb::maintask(yield_body);
}
BENCHMARK(BM_YieldRoundTrip);

void open_close_body(char*) {
  FILE* f = qb::s_fopen("bench.qxf", "swb");
  qb::s_fclose(f);
  for (auto _ : *bench_state) {
    FILE* g = qb::s_fopen("bench.qxf", "srb");
    benchmark::DoNotOptimize(g);
    qb::s_fclose(g);
  }
}

void BM_GuardedOpenClose(benchmark::State& state) {
  char tmpl[] = "/tmp/qbbench.XXXXXX";
  std::string dir = mkdtemp(tmpl);
  if (chdir(dir.c_str()) != 0) return;
  mkdir("trace", 0755);
  bench_state = &state;
  qb::maintask(open_close_body);
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str())) {
  }
}
BENCHMARK(BM_GuardedOpenClose);

}  // namespace
