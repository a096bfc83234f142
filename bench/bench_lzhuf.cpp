// LZHUF speeds, file to file: the box's coder (encoder with its 2048-byte
// window and prefix-length trees, standard decoder, CRC fed on every written
// byte) beside the plain coder written from the published description in
// lzhuf_reference.h, on 1 MB of mail text and 1 MB of binary data.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "bench/lzhuf_reference.h"
#include "forward/lzhuf.h"

namespace {

constexpr size_t kSize = 1 << 20;

std::string lz_home() {
  static std::string dir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/qblzbench.XXXXXX";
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

void write_file(const char* name, const std::string& data) {
  FILE* f = std::fopen(name, "wb");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// Mail text: header lines, words of a small vocabulary, CR LF line ends.
std::string mail_text() {
  std::mt19937 rng(1);
  const char* words[] = {"the ",     "mailbox ", "forwards ", "bulletins ", "to ",   "all ",    "boxes ",
                         "in ",      "the ",     "network ",  "antenna ",   "tuner ", "for ",    "80m ",
                         "band ",    "with ",    "a ",        "homebrew ",  "design ", "73 ",    "de ",
                         "N0CALL ",  "QSL ",     "via ",      "bureau ",    "packet ", "radio ", "node "};
  std::string s;
  int n = 0;
  while (s.size() < kSize) {
    if (n % 40 == 0) s += "R:261224/1200Z @:N0CALL.#NRW.DEU.EU #:" + std::to_string(n) + " [Testville]\r\n";
    std::string line;
    while (line.size() < 60) line += words[rng() % (sizeof words / sizeof *words)];
    s += line + "\r\n";
    n++;
  }
  s.resize(kSize);
  return s;
}

// Binary data: records of little-endian numbers and short names, some
// tables of small values, and stretches of noise, as in a program file or
// an image with a header.
std::string binary_data() {
  std::mt19937 rng(2);
  std::string s;
  while (s.size() < kSize) {
    switch (rng() % 3) {
      case 0:
        for (int i = 0; i < 64; i++) {
          uint32_t v = rng() % 5000;
          for (int b = 0; b < 4; b++) s += static_cast<char>((v >> (8 * b)) & 0xFF);
          s += "REC";
          s += static_cast<char>('A' + rng() % 26);
        }
        break;
      case 1:
        for (int i = 0; i < 512; i++) s += static_cast<char>(rng() % 16);
        break;
      default:
        for (int i = 0; i < 256; i++) s += static_cast<char>(rng() & 0xFF);
        break;
    }
  }
  s.resize(kSize);
  return s;
}

const std::string& input(int kind) {
  static const std::string text = mail_text();
  static const std::string binary = binary_data();
  return kind == 0 ? text : binary;
}

void prepare(int kind) {
  lz_home();
  write_file("plain", input(kind));
  qb::CrcXmodem crc;
  qb::HuffCoder coder(&crc);
  if (!qb::encode(coder.get(), "plain", "packed")) std::fprintf(stderr, "bench_lzhuf: encode failed\n");
}

void BM_LzhufEncode(benchmark::State& state) {
  prepare(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    qb::CrcXmodem crc;
    qb::HuffCoder coder(&crc);
    if (!qb::encode(coder.get(), "plain", "packed")) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(crc.value());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
  struct stat st;
  stat("packed", &st);
  state.counters["ratio%"] = 100.0 * static_cast<double>(st.st_size) / static_cast<double>(kSize);
}

void BM_LzhufDecode(benchmark::State& state) {
  prepare(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    qb::HuffCoder coder(nullptr);
    if (!qb::decode(coder.get(), "packed", "unpacked", 0)) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

void BM_ReferenceEncode(benchmark::State& state) {
  prepare(static_cast<int>(state.range(0)));
  auto coder = std::make_unique<lzref::Coder>();
  for (auto _ : state) {
    FILE* in = std::fopen("plain", "rb");
    FILE* out = std::fopen("refpacked", "wb");
    coder->encode(in, out);
    std::fclose(in);
    std::fclose(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
  struct stat st;
  stat("refpacked", &st);
  state.counters["ratio%"] = 100.0 * static_cast<double>(st.st_size) / static_cast<double>(kSize);
}

void BM_ReferenceDecode(benchmark::State& state) {
  prepare(static_cast<int>(state.range(0)));
  auto coder = std::make_unique<lzref::Coder>();
  for (auto _ : state) {
    FILE* in = std::fopen("packed", "rb");
    FILE* out = std::fopen("refunpacked", "wb");
    coder->decode(in, out);
    std::fclose(in);
    std::fclose(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}

}  // namespace

// Argument 0: 1 MB of mail text; 1: 1 MB of binary data.
BENCHMARK(BM_LzhufEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzhufDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
