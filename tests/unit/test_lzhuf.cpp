#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/lzhuf_reference.h"
#include "core/kernel.h"
#include "fbb_wire_fixture.h"
#include "forward/lzhuf.h"
#include "kernel_fixture.h"

using namespace qb;

namespace {

std::string from_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      i++;
      continue;
    }
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    i += 2;
  }
  return out;
}

void write_file(const std::string& name, const std::string& data) {
  std::ofstream o(name, std::ios::binary);
  o << data;
}

// The independent coder, file to file.
std::string ref_encode(const std::string& plain) {
  write_file("ref.in", plain);
  auto c = std::make_unique<lzref::Coder>();
  FILE* in = std::fopen("ref.in", "rb");
  FILE* out = std::fopen("ref.out", "wb");
  c->encode(in, out);
  std::fclose(in);
  std::fclose(out);
  return qbtest::read_file("ref.out");
}

std::string ref_decode(const std::string& packed) {
  write_file("ref.in", packed);
  auto c = std::make_unique<lzref::Coder>();
  FILE* in = std::fopen("ref.in", "rb");
  FILE* out = std::fopen("ref.out", "wb");
  c->decode(in, out);
  std::fclose(in);
  std::fclose(out);
  return qbtest::read_file("ref.out");
}

// The box's coder; ok receives whether it succeeded.
std::string box_encode(const std::string& plain, bool& ok, uint16_t* crc = nullptr,
                       uint16_t* longest = nullptr) {
  write_file("plain.txt", plain);
  qbtest::run_in_kernel([&] {
    CrcXmodem x;
    HuffCoder coder(&x);
    ASSERT_TRUE(coder.ok());
    ok = encode(coder.get(), "plain.txt", "packed.lha");
    if (crc) *crc = x.value();
    if (longest) *longest = coder.get().longest_code;
  });
  return qbtest::read_file("packed.lha");
}

std::string box_decode(const std::string& packed, bool& ok, long skip = 0) {
  write_file("packed.lhb", packed);
  std::remove("unpacked.txt");
  qbtest::run_in_kernel([&] {
    HuffCoder coder(nullptr);
    ASSERT_TRUE(coder.ok());
    ok = decode(coder.get(), "packed.lhb", "unpacked.txt", skip);
  });
  return qbtest::file_exists("unpacked.txt") ? qbtest::read_file("unpacked.txt") : std::string("<none>");
}

std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

struct Vector {
  std::string plain;
  const char* packed_hex;
};

std::vector<Vector> reference_vectors() {
  return {
      {"Hello, World!", "0D 00 00 00 EA 7C 7F 18 7F BD C6 B3 C7 85 FE BD F0 D6 80"},
      {"ABABABABABABABABABAB", "14 00 00 00 E6 F3 A6 C0 20"},
      {std::string(100, ' '), "64 00 00 00 C5 1D D8 84 C0"},
  };
}

// Inputs of the shapes that matter: tiny, around the look-ahead and window
// sizes, text, random bytes, long runs, repeated binary patterns.
std::vector<std::string> sample_inputs() {
  std::mt19937 rng(18);
  std::vector<std::string> v;
  for (size_t n : {1u, 2u, 3u, 59u, 60u, 61u, 2047u, 2048u, 2049u, 4096u, 4097u}) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>("abcab c\r\n"[rng() % 9]);
    v.push_back(s);
  }
  std::string random_bytes;
  for (int i = 0; i < 45000; i++) random_bytes += static_cast<char>(rng() & 0xFF);
  v.push_back(random_bytes);
  std::string text;
  const char* words[] = {"the ", "mailbox ", "forwards ", "bulletins ", "to ", "N0CALL ", "@ ", "WW\r\n",
                         "packet ", "radio ", "73 ", "de "};
  while (text.size() < 120000) text += words[rng() % 12];
  v.push_back(text);
  v.push_back(std::string(70000, 'x'));
  std::string pattern;
  while (pattern.size() < 50000) {
    pattern += std::string("\x00\x01\xff\xfe", 4);
    pattern += static_cast<char>(rng() & 0xFF);
  }
  v.push_back(pattern);
  return v;
}

}  // namespace

class LzhufTest : public qbtest::TempHome {};

TEST_F(LzhufTest, ReferenceVectorsDecodeAndTheIndependentCoderAgrees) {
  for (const auto& vec : reference_vectors()) {
    std::string packed = from_hex(vec.packed_hex);
    bool ok = false;
    EXPECT_EQ(box_decode(packed, ok), vec.plain);
    EXPECT_TRUE(ok);
    // The yardstick coder reproduces the published bytes, so it is fit to
    // judge the box's encoder below.
    EXPECT_EQ(ref_encode(vec.plain), packed);
    std::string mine = box_encode(vec.plain, ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ref_decode(mine), vec.plain);
  }
}

TEST_F(LzhufTest, DecodesTheStreamsLinFbbSent) {
  struct Case {
    const unsigned char* frame;
    size_t size;
    const char* text;
  } cases[] = {{qbtest::kLinFbbFrame108, sizeof(qbtest::kLinFbbFrame108), qbtest::kLinFbbText108},
               {qbtest::kLinFbbFrame111, sizeof(qbtest::kLinFbbFrame111), qbtest::kLinFbbText111}};
  for (const auto& c : cases) {
    // Unframe by hand: header block, then data blocks up to EOT.
    size_t p = 2 + c.frame[1];
    std::string data;
    while (c.frame[p] == 0x02) {
      size_t n = c.frame[p + 1] ? c.frame[p + 1] : 256;
      data.append(reinterpret_cast<const char*>(c.frame + p + 2), n);
      p += 2 + n;
    }
    ASSERT_EQ(c.frame[p], 0x04);
    bool ok = false;
    EXPECT_EQ(box_decode(data, ok, 2), c.text);  // past the stream CRC
    EXPECT_TRUE(ok);
    // What this box would send for the same text decodes with the published
    // decoder.
    std::string mine = box_encode(c.text, ok);
    EXPECT_EQ(ref_decode(mine), c.text);
  }
}

TEST_F(LzhufTest, EmptyFileIsAnErrorAndLeavesOnlyTheLength) {
  bool ok = false;
  uint16_t crc = 1;
  std::string packed = box_encode("", ok, &crc);
  EXPECT_FALSE(ok);
  EXPECT_EQ(packed, std::string(4, '\0'));
  EXPECT_EQ(crc, 0);  // the four zero bytes went through the CRC
}

TEST_F(LzhufTest, RefusedLengthFieldsDecodeNothing) {
  std::string stream = from_hex("E6 F3 A6 C0 20");
  for (uint32_t length : {0u, 80000001u, lzhuf_plain_limit() + 1, 0xFFFFFFFFu}) {
    bool ok = false;
    EXPECT_EQ(box_decode(le32(length) + stream, ok), "<none>") << length;
    EXPECT_FALSE(ok) << length;
  }
  bool ok = false;
  EXPECT_EQ(box_decode("\x14\x00", ok), "<none>");  // no whole length field
  EXPECT_FALSE(ok);
}

TEST_F(LzhufTest, RoundTripsBothWaysWithTheIndependentCoder) {
  for (const auto& plain : sample_inputs()) {
    bool ok = false;
    uint16_t crc = 0;
    std::string mine = box_encode(plain, ok, &crc);
    ASSERT_TRUE(ok) << plain.size();
    CrcXmodem all;
    all.update(reinterpret_cast<const uint8_t*>(mine.data()), mine.size());
    EXPECT_EQ(crc, all.value()) << "every written byte enters the CRC, size " << plain.size();
    EXPECT_EQ(mine.substr(0, 4), le32(static_cast<uint32_t>(plain.size())));
    EXPECT_TRUE(box_decode(mine, ok) == plain) << plain.size();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(ref_decode(mine) == plain) << "published decoder, size " << plain.size();
    EXPECT_TRUE(box_decode(ref_encode(plain), ok) == plain) << "published encoder, size " << plain.size();
  }
}

TEST_F(LzhufTest, DeepHuffmanCodesRoundTrip) {
  // Copies of random stretches of the recent text, a copy of 3 + k bytes
  // about 1.6 times rarer than one of 2 + k: the match-length symbols get a
  // steep spread and the rare ones sink deep in the adaptive tree (codes of
  // 15 bits here, against 8 or 9 at the start).
  std::mt19937 rng(7);
  std::string plain;
  for (int i = 0; i < 300; i++) plain += static_cast<char>(rng() & 0xFF);
  while (plain.size() < 400000) {
    int k = 0;
    while (k < 40 && rng() % 1000 < 618) k++;
    size_t len = 3 + static_cast<size_t>(k);
    size_t back = std::min<size_t>(plain.size(), 1900);
    size_t from = plain.size() - back + rng() % (back - len);
    plain += plain.substr(from, len);
  }
  bool ok = false;
  uint16_t longest = 0;
  std::string mine = box_encode(plain, ok, nullptr, &longest);
  ASSERT_TRUE(ok);
  EXPECT_GE(longest, 15);
  EXPECT_TRUE(ref_decode(mine) == plain);
  EXPECT_TRUE(box_decode(mine, ok) == plain);
}

TEST_F(LzhufTest, CodesLongerThan16BitsDecode) {
  // A stream written symbol by symbol with the independent coder: match
  // lengths 3 to 11 in exact Fibonacci counts (F13 to F21), shuffled, push
  // the never-used literal 'Q' 17 levels down the adaptive tree; it comes
  // last. The matches copy from the blank pre-fill.
  std::vector<long> fib = {0, 1};
  while (fib.size() < 22) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  std::vector<int> symbols;
  for (int k = 13; k <= 21; k++) symbols.insert(symbols.end(), static_cast<size_t>(fib[k]), 256 + (k - 13));
  std::mt19937 rng(1);
  std::shuffle(symbols.begin(), symbols.end(), rng);
  uint32_t length = 1;
  for (int sym : symbols) length += static_cast<uint32_t>(sym - 253);
  auto c = std::make_unique<lzref::Coder>();
  c->start_huff();
  c->out = std::fopen("crafted.lhb", "wb");
  for (char ch : le32(length)) std::fputc(static_cast<unsigned char>(ch), c->out);
  for (int sym : symbols) {
    c->encode_char(sym);
    c->encode_position(rng() % 2000);
  }
  int depth = 0;
  for (int k = c->prnt['Q' + lzref::T]; k != lzref::R; k = c->prnt[k]) depth++;
  EXPECT_GT(depth, 16);
  c->encode_char('Q');
  if (c->putlen) std::fputc(static_cast<int>(c->putbuf >> 8), c->out);
  std::fclose(c->out);
  std::string packed = qbtest::read_file("crafted.lhb");
  std::string plain = std::string(length - 1, ' ') + "Q";
  bool ok = false;
  EXPECT_TRUE(box_decode(packed, ok) == plain);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(ref_decode(packed) == plain);
}

TEST_F(LzhufTest, CodesLongerThan16BitsAreWrittenInFull) {
  // A text whose greedy parse is planned: after 60 different bytes, copies
  // of earlier stretches whose lengths 3 to 11 come in exact Fibonacci
  // counts (F13 to F21), shuffled. Each copy's first byte is chosen so that
  // the copy before it cannot run on: no stretch in the window equal to it
  // is followed by that byte. The match-length symbols then stack up like
  // the Fibonacci numbers, and a byte never seen before, coded last, sits
  // 17 levels deep.
  std::vector<long> fib = {0, 1};
  while (fib.size() < 22) fib.push_back(fib[fib.size() - 1] + fib[fib.size() - 2]);
  std::vector<int> lengths;
  for (int k = 13; k <= 21; k++) lengths.insert(lengths.end(), static_cast<size_t>(fib[k]), 3 + (k - 13));
  std::mt19937 rng(11);
  std::shuffle(lengths.begin(), lengths.end(), rng);
  std::string plain;
  for (int i = 0; i < 60; i++) plain += static_cast<char>(0x21 + i);
  size_t prev_at = 0, prev_len = 0;
  for (int len : lengths) {
    size_t n = static_cast<size_t>(len);
    for (int tries = 0; tries < 200; tries++) {
      size_t back = std::min<size_t>(plain.size(), 1900);
      size_t from = plain.size() - back + rng() % (back - n);
      if (prev_len) {
        // Would the previous copy run on into this one?
        unsigned char b = static_cast<unsigned char>(plain[from]);
        bool runs_on = false;
        size_t lo = plain.size() > 4095 + prev_len ? plain.size() - 4095 - prev_len : 0;
        for (size_t o = lo; o + prev_len < plain.size() && !runs_on; o++) {
          if (o != prev_at && static_cast<unsigned char>(plain[o + prev_len]) == b &&
              plain.compare(o, prev_len, plain, prev_at, prev_len) == 0) {
            runs_on = true;
          }
        }
        if (runs_on && tries < 199) continue;
      }
      prev_at = plain.size();
      prev_len = n;
      plain += plain.substr(from, n);
      break;
    }
  }
  plain += '\x01';
  bool ok = false;
  uint16_t longest = 0;
  std::string mine = box_encode(plain, ok, nullptr, &longest);
  ASSERT_TRUE(ok);
  EXPECT_GT(longest, 16);
  EXPECT_TRUE(ref_decode(mine) == plain);
  EXPECT_TRUE(box_decode(mine, ok) == plain);
}

TEST_F(LzhufTest, TruncatedStreamIsAnErrorAndLeavesNoOutput) {
  std::string plain;
  for (int i = 0; i < 3000; i++) plain += "line " + std::to_string(i * 7919 % 1000) + "\r\n";
  bool ok = false;
  std::string packed = box_encode(plain, ok);
  ASSERT_TRUE(ok);
  for (size_t cut : {size_t{5}, packed.size() / 2, packed.size() - 1}) {
    EXPECT_EQ(box_decode(packed.substr(0, cut), ok), "<none>") << cut;
    EXPECT_FALSE(ok) << cut;
  }
}

TEST_F(LzhufTest, BombWithHugeDeclaredLengthStopsAtTheEndOfItsInput) {
  // 2000 zero bytes declare 30 MB, within the message limit: the decoder
  // expands what the bits say and stops with an error where they end.
  bool ok = false;
  EXPECT_EQ(box_decode(le32(30000000) + std::string(2000, '\0'), ok), "<none>");
  EXPECT_FALSE(ok);
  // A declared length above the message limit is refused at once.
  EXPECT_EQ(box_decode(le32(lzhuf_plain_limit() + 1) + std::string(2000, '\0'), ok), "<none>");
  EXPECT_FALSE(ok);
}

TEST_F(LzhufTest, DecodeSkipsAFragmentHeader) {
  bool ok = false;
  std::string packed = box_encode("resumed text, resumed text, resumed text", ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(box_decode(std::string(127, 'h') + packed, ok, 127), "resumed text, resumed text, resumed text");
  EXPECT_TRUE(ok);
}

namespace {
std::string g_plain[2];
bool g_ok[2];
int g_alive = 0;
int g_both_alive = 0;  // most coders in use at once
void coder_task(char* parameter) {
  int i = parameter[0] - '0';
  std::string in = "in" + std::to_string(i);
  std::string out = "out" + std::to_string(i);
  std::string back = "back" + std::to_string(i);
  HuffCoder coder(nullptr);
  g_alive++;
  g_both_alive = std::max(g_both_alive, g_alive);
  yield_wait(2);  // the other task takes its coder meanwhile
  g_ok[i] = coder.ok() && encode(coder.get(), in.c_str(), out.c_str()) &&
            decode(coder.get(), out.c_str(), back.c_str(), 0);
  g_alive--;
}
}  // namespace

TEST_F(LzhufTest, TwoTransfersCodeAtTheSameTimeWithTheirOwnCoders) {
  auto samples = sample_inputs();
  g_plain[0] = samples[samples.size() - 3];  // text
  g_plain[1] = samples[samples.size() - 4];  // random bytes
  write_file("in0", g_plain[0]);
  write_file("in1", g_plain[1]);
  qbtest::run_in_kernel([] {
    g_ok[0] = g_ok[1] = false;
    g_alive = g_both_alive = 0;
    create_task(0, 0, coder_task, "0");
    create_task(0, 0, coder_task, "1");
  });
  EXPECT_EQ(g_both_alive, 2);
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(g_ok[i]);
    EXPECT_TRUE(qbtest::read_file("back" + std::to_string(i)) == g_plain[i]);
  }
}
