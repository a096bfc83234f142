/*
 * Takes the FBB forwarding protocol from proposal and answer lines through framed blocks to the
 * fragment on disk. An FbbVariant picks the framing, and an FbbTransfer carries the running checks
 * of one message. So the order on the sending side matters: start, header block, packing, which
 * feeds the stream CRC, then data blocks. The receiving side reads header, data blocks and end
 * check in that order, in memory through receive() or to disk through incoming(). A broken B1
 * transfer leaves a fragment, from which check_fragment() works out where the next session
 * resumes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/files.h"
#include "fbb_wire_fixture.h"
#include "forward/fbb_blocks.h"
#include "forward/fbb_fragment.h"
#include "forward/fbb_proposal.h"
#include "forward/fbb_receive.h"
#include "forward/fbb_send.h"
#include "forward/lzhuf.h"
#include "kernel_fixture.h"

using namespace qb;

namespace {

// Builds a variant from marks such as "B1D". A numbered mark contains its letter, so "B1" sets b
// as well as b1, and "BD" sets d but not d1.
FbbVariant variant(const char* marks) {
  FbbVariant v;
  v.b = std::strchr(marks, 'B') != nullptr;
  v.b1 = std::strstr(marks, "B1") != nullptr;
  v.d = std::strchr(marks, 'D') != nullptr;
  v.d1 = std::strstr(marks, "D1") != nullptr;
  return v;
}

// The check line comes from the code under test itself, so tests using it show that both sides
// agree. The fixed values in ChecksumLinesMatchWhatLinFbbSent are what ties the sum to the
// outside.
std::string block_of(const std::vector<std::string>& lines, bool with_d) {
  FbbProposalSum sum(with_d);
  for (const auto& l : lines) sum.add_line(l);
  return sum.checksum_line();
}

}  // namespace

TEST(FbbWire, VariantFromSidLetters) {
  uint32_t ab1fhm = sid_letter('A') | sid_letter('B') | SID_B1 | sid_letter('F') | sid_letter('H') | sid_letter('M');
  FbbVariant v = fbb_variant(ab1fhm);
  EXPECT_TRUE(v.b && v.b1 && !v.d && !v.d1);
  EXPECT_STREQ(fbb_proposal_command(v), "FA");
  v = fbb_variant(sid_letter('F') | sid_letter('H'));
  EXPECT_TRUE(!v.b && !v.b1);
  EXPECT_STREQ(fbb_proposal_command(v), "FB");
  v = fbb_variant(sid_letter('B') | sid_letter('D') | SID_B1 | SID_D1 | sid_letter('F'));
  EXPECT_TRUE(v.b && v.b1 && v.d && v.d1);
  EXPECT_STREQ(fbb_proposal_command(v), "FD");
  // A mark without its letter means nothing.
  v = fbb_variant(SID_B1 | SID_D1 | sid_letter('F'));
  EXPECT_TRUE(!v.b1 && !v.d1);
}

TEST(FbbWire, ChecksumLinesMatchWhatLinFbbSent) {
  // One check covers all lines of a block, as in the case with two proposals and the single C1. A
  // sum of zero is still written with two digits, as 00.
  struct Case {
    std::vector<std::string> lines;
    const char* checksum;
  } cases[] = {
      {{"FA P N0USR N0QBX N0QBX 108_F0FBB 95"}, "F> 6C"},
      {{"FA P N0USR N0QBX N0QBX 111_F0FBB 41"}, "F> 7B"},
      {{"FB P N0USR N0QBX N0QBX 102_F0FBB 53", "FB P N0USR N0QBX W1XYZ 103_F0FBB 28"}, "F> C1"},
      {{"FB P N0USR N0QBX N0QBX 109_F0FBB 41"}, "F> 73"},
      {{"FA P N0QBX F0FBB N0USR 38361C_N0QBX 275"}, "F> 8D"},
      {{"FB P N0QBX F0FBB N0USR 38349_N0QBX 61"}, "F> 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(block_of(c.lines, false), c.checksum) << c.lines[0];
  // With D the check is the CRCthp, low byte first.
  FbbProposalSum d(true);
  d.add_line("123456789");
  EXPECT_EQ(d.crc(), 0xBEEF);
  EXPECT_EQ(d.checksum_line(), "F> EFBE");
}

TEST(FbbWire, ProposalLinesPerVariant) {
  FbbProposal p;
  p.type = 'B';
  p.from = "N0CALL";
  p.at = "EU";
  p.to = "ALL";
  p.bid = "1234_N0CALL";
  p.size = 1811;
  EXPECT_EQ(fbb_proposal_line(variant("B"), p), "FA B N0CALL EU ALL 1234_N0CALL 1811");
  EXPECT_EQ(fbb_proposal_line(variant(""), p), "FB B N0CALL EU ALL 1234_N0CALL 1811");
  // Without D the addressee is cut to six characters, so ABCDEFGH goes out as ABCDEF; FD lines
  // carry all eight. The lifetime is sent with D alone, and a lifetime of 0 is left out instead of
  // being written as 0.
  p.to = "ABCDEFGH";
  p.lifetime = 30;
  EXPECT_EQ(fbb_proposal_line(variant("B"), p), "FA B N0CALL EU ABCDEF 1234_N0CALL 1811");
  EXPECT_EQ(fbb_proposal_line(variant("BD"), p), "FD B N0CALL EU ABCDEFGH 1234_N0CALL 1811 30");
  p.lifetime = 0;
  EXPECT_EQ(fbb_proposal_line(variant("BD"), p), "FD B N0CALL EU ABCDEFGH 1234_N0CALL 1811");
}

TEST(FbbWire, ProposalLineParsing) {
  // A type of 0 marks lines refused so early that the fields are not compared. For the other
  // refusals the fields read before the fault are still expected in p. Cutting works on
  // characters, not on values: the eleven digits of 99999999999 become 9999999999, which needs the
  // 64-bit size, and a lifetime of 1234 becomes 123.
  struct Case {
    const char* line;
    int ok;
    char type;
    const char* from;
    const char* at;
    const char* to;
    const char* bid;
    int64_t size;
    int lifetime;
  } cases[] = {
      {"FA P N0USR N0QBX N0QBX 108_F0FBB 95", 1, 'P', "N0USR", "N0QBX", "N0QBX", "108_F0FBB", 95, 0},
      {"FB P N0CALL N1CALL N1CALL 12_N0CALL 100", 1, 'P', "N0CALL", "N1CALL", "N1CALL", "12_N0CALL", 100, 0},
      {"FD B N0CALL WW ALL 77_N0CALL 2000 30", 1, 'B', "N0CALL", "WW", "ALL", "77_N0CALL", 2000, 30},
      // Each field cut to its width.
      {"FB P N0CALLXYZ EU ABCDEFGHIJ 1234567890123_X 5 1234", 1, 'P', "N0CALL", "EU", "ABCDEFGH", "1234567890123"
       , 5, 123},
      {"FB P N0CALL EU ALL 1_N0CALL 99999999999", 1, 'P', "N0CALL", "EU", "ALL", "1_N0CALL", 9999999999, 0},
      // Refused: not a proposal, missing fields, no size or a size of 0.
      {"FX P N0CALL EU ALL 1_N0CALL 10", 0, 0, "", "", "", "", 0, 0},
      {"FA", 0, 0, "", "", "", "", 0, 0},
      {"FAP N0CALL EU ALL 1_N0CALL 10", 0, 0, "", "", "", "", 0, 0},
      {"FA  N0CALL EU ALL 1_N0CALL 10", 0, 0, "", "", "", "", 0, 0},
      {"FB P N0CALL EU ALL 1_N0CALL 0", 0, 'P', "N0CALL", "EU", "ALL", "1_N0CALL", 0, 0},
      {"FB P N0CALL EU ALL 1_N0CALL 12a", 0, 'P', "N0CALL", "EU", "ALL", "1_N0CALL", 0, 0},
      {"FB P N0CALL EU ALL", 0, 'P', "N0CALL", "EU", "ALL", "", 0, 0},
  };
  for (const auto& c : cases) {
    FbbProposal p;
    bool ok = fbb_parse_proposal_line(c.line, p);
    EXPECT_EQ(ok, c.ok != 0) << c.line;
    if (!c.type) continue;
    // The bid field keeps 12 characters.
    EXPECT_EQ(p.type, c.type) << c.line;
    EXPECT_EQ(p.from, c.from) << c.line;
    EXPECT_EQ(p.at, c.at) << c.line;
    EXPECT_EQ(p.to, c.to) << c.line;
    EXPECT_EQ(p.bid, std::string(c.bid).substr(0, 12)) << c.line;
    EXPECT_EQ(p.size, c.size) << c.line;
    EXPECT_EQ(p.lifetime, c.lifetime) << c.line;
  }
}

TEST(FbbWire, ProposalBlocksAndTheirChecks) {
  const std::string line = "FB P N0CALL N1CALL N1CALL 12_N0CALL 100";
  const std::string good = block_of({line}, false);
  const std::string crc_good = block_of({line}, true);
  std::string one_off = good;
  one_off.back() = one_off.back() == '0' ? '1' : static_cast<char>(one_off.back() - 1);
  std::string crc_bad = crc_good;
  crc_bad.back() = crc_bad.back() == '0' ? '1' : '0';
  using R = FbbProposalReader;
  // Each case feeds its lines in turn; the last one must give the step named here and those before
  // it MORE. A bare "F>" ends the block without a check under the plain variant, but with D1 it is
  // an error. The sixth proposal fails and is not kept, so five lines remain.
  struct Case {
    const char* marks;
    std::vector<std::string> lines;
    R::Step last;
    const char* error;
    size_t proposals;
  } cases[] = {
      {"", {line, good}, R::END, nullptr, 1},
      {"", {line, one_off}, R::FAILED, FBB_ERR_PROPOSAL_SUM, 1},
      {"", {line, "F>"}, R::END, nullptr, 1},
      {"B1D1", {line, block_of({line}, true)}, R::END, nullptr, 1},
      {"D", {line, crc_good}, R::END, nullptr, 1},
      {"D", {line, crc_bad}, R::FAILED, FBB_ERR_PROPOSAL_CRC, 1},
      {"D", {line, good}, R::FAILED, FBB_ERR_PROPOSAL_CRC, 1},
      {"DD1", {line, "F>"}, R::FAILED, FBB_ERR_CRC_MISSING, 1},
      {"", {"F> 00"}, R::FAILED, FBB_ERR_EMPTY_PROPOSAL, 0},
      {"", {"FF"}, R::GOT_FF, nullptr, 0},
      {"", {"FQ"}, R::GOT_FQ, nullptr, 0},
      // FF after a proposal is just another (bad) proposal line.
      {"", {line, "FF", block_of({line, "FF"}, false)}, R::END, nullptr, 2},
      {"", {line, line, line, line, line, line}, R::FAILED, FBB_ERR_TOO_MANY, 5},
  };
  for (const auto& c : cases) {
    R reader(variant(c.marks));
    R::Step step = R::MORE;
    for (const auto& l : c.lines) {
      // A reader that has ended or failed is not fed again; a step other than MORE before the last
      // line is a failure of the case.
      ASSERT_EQ(step, R::MORE) << c.marks << " " << l;
      step = reader.feed(l.c_str());
    }
    EXPECT_EQ(step, c.last) << c.marks << " " << c.lines.back();
    if (c.error) {
      EXPECT_STREQ(reader.error(), c.error) << c.lines.back();
    }
    EXPECT_EQ(reader.lines().size(), c.proposals) << c.lines.back();
  }
  // A proposal line is kept to its 100 characters.
  R reader(variant(""));
  // 305 characters go in. The reader accepts the line as a proposal and cuts it, so the length of
  // what a partner sends does not decide how much is stored.
  reader.feed(("FB P " + std::string(300, 'x')).c_str());
  EXPECT_EQ(reader.lines()[0].size(), FBB_PROPOSAL_LINE_MAX);
}

TEST(FbbWire, AnswerLines) {
  EXPECT_EQ(fbb_answer_line({{'+', 0}, {'-', 0}, {'=', 0}, {'!', 3520}}), "FS +-=!3520");
  EXPECT_EQ(fbb_answer_line({}), "FS ");
  // count is the number of proposals that were made. Digits belong to the letter before them, so
  // HRELA12+ gives six answers with 12 at the A. Letters beyond count are ignored, too few are an
  // error. An offset may be missing, which means 0, and may go up to 4294967295; one more no
  // longer fits 32 bits and is refused.
  struct Case {
    const char* line;
    int count;
    const char* error;
    const char* letters;
    std::vector<uint32_t> offsets;
  } cases[] = {
      {"FS +-=!3520", 4, nullptr, "+-=!", {0, 0, 0, 3520}},
      {"FS Y", 1, nullptr, "Y", {0}},
      {"FS NY", 2, nullptr, "NY", {0, 0}},
      {"FS HRELA12+", 6, nullptr, "HRELA+", {0, 0, 0, 0, 12, 0}},
      {"FS !4294967295", 1, nullptr, "!", {4294967295u}},
      {"FS ++", 1, nullptr, "+", {0}},
      {"FS !", 1, nullptr, "!", {0}},
      {"FS +", 2, FBB_ERR_STATUS_SHORT, "", {}},
      {"FS +X", 2, FBB_ERR_STATUS_CHAR, "", {}},
      {"FS !4294967296", 1, FBB_ERR_STATUS_CHAR, "", {}},
      {"FS !123456789012", 1, FBB_ERR_STATUS_CHAR, "", {}},
      {"FS+", 1, FBB_ERR_STATUS_PROMPT, "", {}},
      {"*** Protocol error", 1, FBB_ERR_STATUS_PROMPT, "", {}},
      {"", 1, FBB_ERR_STATUS_PROMPT, "", {}},
  };
  for (const auto& c : cases) {
    std::vector<FbbAnswer> out;
    const char* error = nullptr;
    bool ok = fbb_parse_answer_line(c.line, c.count, out, error);
    EXPECT_EQ(ok, c.error == nullptr) << c.line;
    if (c.error) {
      EXPECT_STREQ(error, c.error) << c.line;
      continue;
    }
    ASSERT_EQ(out.size(), std::strlen(c.letters)) << c.line;
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(out[i].letter, c.letters[i]) << c.line;
      EXPECT_EQ(out[i].offset, c.offsets[i]) << c.line;
    }
  }
  for (char c : std::string("+HY!A")) EXPECT_EQ(fbb_answer_action(c), FbbAnswerAction::SEND) << c;
  for (char c : std::string("-NRE=L")) EXPECT_EQ(fbb_answer_action(c), FbbAnswerAction::SKIP) << c;
  for (char c : std::string("xZ0 *")) EXPECT_EQ(fbb_answer_action(c), FbbAnswerAction::INVALID) << c;
}

// ---------------------------------------------------------------------------
// Blocks

namespace {

// What receive() got out of a wire. After a failed header or data block the function returns
// early, so payload holds the blocks before the fault and stream_crc_ok stays false.
struct Received {
  int result = FBB_BAD;   // FBB_BLOCK when the end check passed
  const char* error = nullptr;
  FbbHeader header;
  std::string payload;
  bool stream_crc_ok = false;
};

// Reads header, data blocks and the end check from wire, handing the reader
// at most `chunk` more bytes at a time.
Received receive(FbbTransfer& t, const FbbVariant& v, const std::string& wire, size_t chunk,
                 FbbReceive* resumed = nullptr) {
  Received r;
  FbbReceive local;
  // A caller that resumes hands in its own state, already begun and fed with the fragment.
  // Otherwise a fresh one is begun below, after the header, because the offset comes from there.
  FbbReceive& rx = resumed ? *resumed : local;
  size_t pos = 0;
  size_t avail = 0;
  // Calls a reader on the bytes available from pos on. While it asks for more, pos stays and the
  // same bytes are offered again with up to chunk more behind them, so a reader must not depend on
  // having kept a partial block.
  auto step = [&](auto&& read) {
    for (;;) {
      size_t used = 0;
      const uint8_t* p = reinterpret_cast<const uint8_t*>(wire.data()) + pos;
      int rc = read(p, avail - pos, used);
      if (rc != FBB_NEED_MORE) {
        pos += used;
        return rc;
      }
      // Everything has been handed over and the reader still wants more: the wire was cut off.
      // Without this return the loop would not end.
      if (avail == wire.size()) return FBB_NEED_MORE;
      avail = std::min(wire.size(), avail + chunk);
    }
  };
  int rc = step([&](const uint8_t* p, size_t n, size_t& used) {
    return fbb_read_header_block(t, v, p, n, used, r.header, r.error);
  });
  if (rc != FBB_BLOCK) {
    r.result = rc;
    return r;
  }
  if (!resumed) rx.begin(v, r.header.offset);
  for (;;) {
    std::string part;
    rc = step([&](const uint8_t* p, size_t n, size_t& used) {
      return fbb_read_data_block(t, v, rx, p, n, used, part, r.error);
    });
    // The data reader stops at the end mark; the check that belongs to it is read by
    // fbb_read_end_check() below.
    if (rc == FBB_END) break;
    if (rc != FBB_BLOCK) {
      r.result = rc;
      return r;
    }
    r.payload += part;
  }
  r.result = step([&](const uint8_t* p, size_t n, size_t& used) {
    return fbb_read_end_check(t, v, p, n, used, r.error);
  });
  r.stream_crc_ok = fbb_stream_crc_ok(t, rx);
  return r;
}

// Compresses plain through files and returns the packed bytes. The coder is tied to t.streamcrc,
// so this has to run before fbb_data_blocks(), which with B1 puts that CRC in front of the data,
// and once per transfer, as a second run would go on with the same CRC.
std::string packed_with_crc(FbbTransfer& t, const std::string& plain) {
  {
    std::ofstream o("msg.fbb", std::ios::binary);
    o << plain;
  }
  bool packed = false;
  qbtest::run_in_kernel([&] {
    HuffCoder coder(&t.streamcrc);
    packed = encode(coder.get(), "msg.fbb", "msg.lha");
  });
  EXPECT_TRUE(packed);
  return qbtest::read_file("msg.lha");
}

// Unpacks without a CRC, since the transfer has its own checks. A failure returns a text that
// cannot be mistaken for a message, so the comparison in the test fails visibly.
std::string unpack(const std::string& packed) {
  {
    std::ofstream o("rx.lhb", std::ios::binary);
    o << packed;
  }
  bool decoded = false;
  qbtest::run_in_kernel([&] {
    HuffCoder coder(nullptr);
    decoded = decode(coder.get(), "rx.lhb", "rx.fbb", 0);
  });
  return decoded ? qbtest::read_file("rx.fbb") : "<error>";
}

// Seeded with the size, so the same n gives the same text in every run. The text ends with a whole
// line and can therefore be somewhat longer than n.
std::string text_of(size_t n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::string s = "R:261224/0000Z @:N0CALL.EU\r\n\r\n";
  while (s.size() < n) s += "line " + std::to_string(rng() % 100000) + " of the message\r\n";
  return s;
}

}  // namespace

class FbbBlocks : public qbtest::TempHome {};

TEST_F(FbbBlocks, EveryVariantTravelsAndChecksOut) {
  const std::string plain = text_of(9000);
  for (const char* marks : {"B", "B1", "B1D", "BD", "B1DD1", "BDD1"}) {
    FbbVariant v = variant(marks);
    // One byte at a time stops the readers at every possible place inside a block, 7 cuts at odd
    // places, and the last size hands over the whole wire at once.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{100000}}) {
      FbbTransfer tx;
      tx.start();
      std::string wire = fbb_header_block(tx, v, "A title", 0);
      std::string packed = packed_with_crc(tx, plain);
      std::string blocks;
      ASSERT_TRUE(fbb_data_blocks(tx, v, packed, 0, blocks));
      wire += blocks;
      FbbTransfer rxt;
      rxt.start();
      Received r = receive(rxt, v, wire, chunk);
      ASSERT_EQ(r.result, FBB_BLOCK) << marks << " " << (r.error ? r.error : "");
      EXPECT_EQ(r.header.title, "A title");
      EXPECT_EQ(r.header.offset, 0u);
      EXPECT_TRUE(r.payload == packed) << marks;
      // The CRC of the compressed stream travels with B1 alone, so there is nothing to compare for
      // the other variants.
      if (v.b1) {
        EXPECT_TRUE(r.stream_crc_ok) << marks;
      }
      EXPECT_EQ(rxt.filecrc.value(), tx.filecrc.value()) << marks;
      // The payload was already compared with the packed bytes, so unpacking it for one chunk size
      // per variant is enough.
      if (chunk == 7) {
        EXPECT_TRUE(unpack(r.payload) == plain) << marks;
      }
    }
  }
}

TEST_F(FbbBlocks, WhatLinFbbSentReadsAsB1) {
  struct Case {
    const unsigned char* frame;
    size_t size;
    const char* title;
    const char* text;
  } cases[] = {
      {qbtest::kLinFbbFrame108, sizeof qbtest::kLinFbbFrame108, "For the partner, compressed", qbtest::kLinFbbText108},
      {qbtest::kLinFbbFrame111, sizeof qbtest::kLinFbbFrame111, "Outgoing forward test", qbtest::kLinFbbText111},
  };
  for (const auto& c : cases) {
    std::string wire(reinterpret_cast<const char*>(c.frame), c.size);
    FbbTransfer t;
    t.start();
    Received r = receive(t, variant("B1"), wire, 5);
    ASSERT_EQ(r.result, FBB_BLOCK) << c.title;
    EXPECT_EQ(r.header.title, c.title);
    EXPECT_TRUE(r.stream_crc_ok);
    // The stream was compressed by another program, so this also shows that decode() reads a
    // stream that encode() did not write.
    EXPECT_EQ(unpack(r.payload), c.text);
    // The same message sent from here frames the same way around its own
    // compressed stream: the header bytes are identical.
    FbbTransfer mine;
    mine.start();
    std::string header = fbb_header_block(mine, variant("B1"), c.title, 0);
    EXPECT_EQ(header, wire.substr(0, header.size()));
  }
}

TEST_F(FbbBlocks, MalformedBlocksDrawTheirTexts) {
  FbbVariant b1 = variant("B1");
  // A good B1 transfer to spoil.
  FbbTransfer tx;
  tx.start();
  std::string header = fbb_header_block(tx, b1, "T", 0);
  std::string packed = packed_with_crc(tx, text_of(700));
  std::string blocks;
  ASSERT_TRUE(fbb_data_blocks(tx, b1, packed, 0, blocks));
  std::string good = header + blocks;

  std::string bad_sum = good;
  // The last byte of a B1 transfer is the checksum, and one more than the right value must be
  // noticed.
  bad_sum.back() = static_cast<char>(bad_sum.back() + 1);
  std::string bad_id = good;
  // The byte right behind the header is the id of the first data block.
  bad_id[header.size()] = 0x03;
  std::string bad_data = good;
  // Ten bytes on lies in the compressed data: id and length take two bytes, the stream CRC two and
  // the length field four.
  bad_data[header.size() + 10] = static_cast<char>(bad_data[header.size() + 10] ^ 0x40);
  // The second byte of a header counts what follows it: title, NUL, offset, NUL. Here that is 1 +
  // 1 + 11 + 1 = 14, or 0x0e. The lengths are right in all three, so the offset field alone is
  // wrong; 4294967296 is the first value beyond 32 bits.
  std::string off_long = std::string("\x01\x0eT\0", 4) + "12345678901" + std::string("\0", 1);
  std::string off_junk = std::string("\x01\x08T\0", 4) + "  12x" + std::string("\0", 1);
  std::string off_big = std::string("\x01\x0dT\0", 4) + "4294967296" + std::string("\0", 1);

  struct Case {
    // A wire cut off in the middle is not malformed: it gives FBB_NEED_MORE and no text for the
    // partner.
    const char* what;
    const char* marks;
    std::string wire;
    int result;
    const char* error;
  } cases[] = {
      {"no SOH", "B1", "\x02\x01x", FBB_BAD, FBB_ERR_NO_SOH},
      {"offset of 11 characters", "B1", off_long, FBB_BAD, FBB_ERR_OFFSET_LONG},
      {"offset not a number", "B1", off_junk, FBB_BAD, FBB_ERR_HEADER},
      {"offset beyond 32 bits", "B1", off_big, FBB_BAD, FBB_ERR_HEADER},
      {"bad block id", "B1", bad_id, FBB_BAD, FBB_ERR_BLOCK_ID},
      {"bad checksum", "B1", bad_sum, FBB_BAD, FBB_ERR_FILE_SUM},
      {"cut off in a block", "B1", good.substr(0, header.size() + 40), FBB_NEED_MORE, nullptr},
      {"cut off in the header", "B1", good.substr(0, 3), FBB_NEED_MORE, nullptr},
  };
  for (const auto& c : cases) {
    FbbTransfer t;
    t.start();
    Received r = receive(t, variant(c.marks), c.wire, 3);
    EXPECT_EQ(r.result, c.result) << c.what;
    if (c.error) {
      EXPECT_STREQ(r.error, c.error) << c.what;
    }
  }
  // A changed data byte with the sum made right again: only the stream CRC
  // tells.
  {
    std::string w = bad_data;
    // The checksum balances the data, so it moves against the changed byte. If flipping the bit
    // made the byte 0x40 larger, the checksum goes down by 0x40; if it made it smaller, the
    // checksum goes up by as much.
    w.back() = static_cast<char>(w.back() - 0x40 * ((bad_data[header.size() + 10] & 0x40) ? 1 : -1));
    FbbTransfer t;
    t.start();
    Received r = receive(t, b1, w, 3);
    EXPECT_EQ(r.result, FBB_BLOCK);
    EXPECT_FALSE(r.stream_crc_ok);
  }
  // With D1 each block carries its CRCfbb.
  {
    FbbVariant d1 = variant("B1DD1");
    FbbTransfer t2;
    t2.start();
    std::string w = fbb_header_block(t2, d1, "T", 0);
    std::string p2 = packed_with_crc(t2, text_of(700));
    std::string b2;
    ASSERT_TRUE(fbb_data_blocks(t2, d1, p2, 0, b2));
    w += b2;
    size_t stx = w.find('\x02');
    // A length byte of 0 stands for 256. The CRC of the block follows its data, which starts two
    // bytes behind the STX.
    size_t len = static_cast<uint8_t>(w[stx + 1]) ? static_cast<uint8_t>(w[stx + 1]) : 256;
    size_t first_crc = stx + 2 + len;
    w[first_crc] = static_cast<char>(w[first_crc] ^ 1);
    FbbTransfer t;
    t.start();
    Received r = receive(t, d1, w, 3);
    EXPECT_EQ(r.result, FBB_BAD);
    EXPECT_STREQ(r.error, FBB_ERR_BLOCK_CRC);
  }
  // With D and without B1 the end carries the CRCthp of the file.
  {
    FbbVariant d = variant("BD");
    FbbTransfer t2;
    t2.start();
    std::string w = fbb_header_block(t2, d, "T", 0);
    std::string b2;
    ASSERT_TRUE(fbb_data_blocks(t2, d, packed_with_crc(t2, text_of(700)), 0, b2));
    w += b2;
    // The CRC of the file ends the wire with its low byte first. The spoiled bit below is in the
    // high byte, so both bytes have to be compared to notice it.
    EXPECT_EQ(static_cast<uint8_t>(w[w.size() - 2]), t2.filecrc.value() & 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(w[w.size() - 1]), t2.filecrc.value() >> 8);
    w[w.size() - 1] = static_cast<char>(w[w.size() - 1] ^ 1);
    FbbTransfer t;
    t.start();
    Received r = receive(t, d, w, 3);
    EXPECT_EQ(r.result, FBB_BAD);
    EXPECT_STREQ(r.error, FBB_ERR_FILE_CRC);
  }
}

TEST_F(FbbBlocks, BlockSizesAndTitles) {
  FbbTransfer t;
  t.start();
  std::string bytes(256, 'x');
  std::string block = fbb_data_block(t, variant("B"), reinterpret_cast<const uint8_t*>(bytes.data()), 256);
  ASSERT_EQ(block.size(), 258u);
  EXPECT_EQ(block[1], 0);  // 256 travels as 0
  EXPECT_TRUE(fbb_data_block(t, variant("B"), nullptr, 0).empty());
  // The buffer has just 256 bytes, so a length of 257 must be refused before any byte is copied.
  // The refusal is an empty block, the same as for no data.
  EXPECT_TRUE(fbb_data_block(t, variant("B"), reinterpret_cast<const uint8_t*>(bytes.data()), 257).empty());
  // Header: the offset right-aligned in six places; a 100-character title
  // is sent as 80 and kept as 79.
  std::string h = fbb_header_block(t, variant("B"), "Title", 0);
  // The length byte counts 5 for the title, 6 for the offset and 2 for the NULs, which is 13 or
  // 0x0d. With SOH and the length byte itself the header has 15 bytes.
  EXPECT_EQ(h, std::string("\x01\x0dTitle\0     0\0", 15));
  std::string long_title(100, 'T');
  h = fbb_header_block(t, variant("B"), long_title, 3849);
  EXPECT_EQ(static_cast<uint8_t>(h[1]), 80 + 6 + 2);
  // Built by hand, because fbb_header_block() would cut this title to 80. A partner may send it
  // whole: the reader must take all the bytes, or the next block would be looked for inside the
  // title, and keeps 79 of them.
  std::string wire = std::string("\x01") + static_cast<char>(100 + 8) + long_title + std::string("\0  3849\0", 8);
  FbbHeader out;
  size_t used = 0;
  const char* error = nullptr;
  EXPECT_EQ(fbb_read_header_block(t, variant("B1"), reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), used,
                                  out, error),
            FBB_BLOCK);
  EXPECT_EQ(used, wire.size());
  EXPECT_EQ(out.title, std::string(79, 'T'));
  EXPECT_EQ(out.offset, 3849u);
}

// ---------------------------------------------------------------------------
// Fragments and resume

namespace {

void write_file(const std::string& name, const std::string& data) {
  std::ofstream o(name, std::ios::binary);
  o << data;
}

void age_file(const std::string& name, int64_t seconds) {
  struct utimbuf times;
  // Sets the file's times back by the given seconds. It has to come after the last write, since
  // writing dates the file anew.
  times.actime = times.modtime = static_cast<time_t>(std::time(nullptr) - seconds);
  utime(name.c_str(), &times);
}

}  // namespace

TEST_F(FbbBlocks, FragmentNamesAndHeader) {
  EXPECT_EQ(fbb_fragment_name("N0QBX", 1), "fwd/fbb/n0qbx01.lhb");
  EXPECT_EQ(fbb_fragment_name("N0QBX", 98), "fwd/fbb/n0qbx98.lhb");
  std::string rec = fbb_fragment_header("38361C_N0QBX");
  // The record in front of the stream has a fixed size of 127 bytes. The sign stands at both ends,
  // at 0 and at 116, with the version at 11 and the BID at 15 between them, each closed by a NUL.
  ASSERT_EQ(rec.size(), 127u);
  EXPECT_EQ(rec.substr(0, 9), std::string("RODIZOZO\0", 9));
  EXPECT_EQ(rec.substr(11, 4), std::string("001\0", 4));
  EXPECT_EQ(rec.substr(15, 13), std::string("38361C_N0QBX\0", 13));
  EXPECT_EQ(rec.substr(116, 9), std::string("RODIZOZO\0", 9));
  auto check = [](std::string r, const char* bid) {
    return fbb_fragment_header_check(reinterpret_cast<const uint8_t*>(r.data()), bid);
  };
  EXPECT_EQ(check(rec, "38361C_N0QBX"), FbbFragmentCheck::USABLE);
  EXPECT_EQ(check(rec, "OTHER_BID"), FbbFragmentCheck::OTHER_BID);
  std::string broken = rec;
  // Byte 120 is in the second sign, which runs from 116 to 124; the first one is still whole, so
  // both must be looked at.
  broken[120] = 'X';
  EXPECT_EQ(check(broken, "38361C_N0QBX"), FbbFragmentCheck::SIGN_BROKEN);
  std::string version = rec;
  // The last digit of the version: 001 becomes 002.
  version[13] = '2';
  EXPECT_EQ(check(version, "38361C_N0QBX"), FbbFragmentCheck::OTHER_VERSION);
  // The offset is 1151 below the file size, that is the 127 bytes of the record and 1024 more, so
  // the last part of the fragment is sent again. 5000 gives 3849, and 2048 gives 897. One byte
  // less than 2048 is too short to resume and gives 0.
  EXPECT_EQ(fbb_resume_offset(5000), 3849u);
  EXPECT_EQ(fbb_resume_offset(2048), 897u);
  EXPECT_EQ(fbb_resume_offset(2047), 0u);
}

TEST_F(FbbBlocks, CheckFragmentLooksAtEveryNumber) {
  mkdir("fwd", 0755);
  mkdir("fwd/fbb", 0755);
  const std::string body(5000 - 127, 'z');
  // Writes a fragment for number n: record and filler, brought to the wanted size. It is dated an
  // hour back, and callers that need another age change it afterwards.
  auto make = [&](int n, const char* bid, size_t size = 5000) {
    std::string data = fbb_fragment_header(bid) + body;
    data.resize(size, 'z');
    write_file(fbb_fragment_name("N0QBX", n), data);
    age_file(fbb_fragment_name("N0QBX", n), 3600);  // dated by the clock the test runs under
    return fbb_fragment_name("N0QBX", n);
  };
  std::string other = make(3, "OTHER_BID");
  std::string small = make(4, "12_N0QBX", 2047);
  std::string old = make(5, "12_N0QBX");
  age_file(old, 8 * 86400);
  std::string damaged = make(6, "12_N0QBX");
  {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // Byte 118 lies in the second sign of the record. The write makes the file new again, which is
    // why it is aged once more below.
    f.seekp(118);
    f.put('X');
  }
  age_file(damaged, 3600);
  std::string recent = make(77, "12_N0QBX");
  age_file(recent, 6 * 86400);
  uint32_t offset = 0;
  int number = -1;
  // The search also tidies up: of the fragments with this BID the one that is too short, the one
  // of eight days and the damaged one are deleted, while the one of six days is used. A fragment
  // of another BID is left alone.
  qbtest::run_in_kernel([&] { offset = check_fragment("N0QBX", "12_N0QBX", number); });
  EXPECT_EQ(offset, 3849u);
  EXPECT_EQ(number, 77);
  EXPECT_TRUE(qbtest::file_exists(other));
  EXPECT_FALSE(qbtest::file_exists(small));
  EXPECT_FALSE(qbtest::file_exists(old));
  EXPECT_FALSE(qbtest::file_exists(damaged));
  EXPECT_TRUE(qbtest::file_exists(recent));
  // Nothing for a BID without a fragment.
  qbtest::run_in_kernel([&] { offset = check_fragment("N0QBX", "99_N0QBX", number); });
  EXPECT_EQ(offset, 0u);
  // The number is set back to 0 as well, so the 77 of the search before cannot be taken for a
  // find.
  EXPECT_EQ(number, 0);
  // Free numbers skip the ones in use; none is left when all 98 exist.
  int free_number = -1;
  qbtest::run_in_kernel([&] { free_number = fbb_free_fragment_number("N0QBX"); });
  EXPECT_EQ(free_number, 1);
  // Overwrites the fragments that are left, 3 and 77, and fills the rest, so all 98 numbers are in
  // use. A file counts by being there, whatever it holds.
  for (int n = 1; n <= 98; n++) write_file(fbb_fragment_name("N0QBX", n), "x");
  qbtest::run_in_kernel([&] { free_number = fbb_free_fragment_number("N0QBX"); });
  EXPECT_EQ(free_number, 0);
  std::remove(fbb_fragment_name("N0QBX", 98).c_str());
  qbtest::run_in_kernel([&] { free_number = fbb_free_fragment_number("N0QBX"); });
  EXPECT_EQ(free_number, 98);
}

TEST_F(FbbBlocks, CutTransferResumesAtTheComputedOffset) {
  mkdir("fwd", 0755);
  mkdir("fwd/fbb", 0755);
  FbbVariant b1 = variant("B1");
  // Random bytes hardly compress, so the stream is long enough to cut.
  std::mt19937 rng(3);
  std::string plain;
  for (int i = 0; i < 9000; i++) plain += static_cast<char>(rng() & 0xFF);

  // First session: the transfer breaks once the fragment holds 5000 bytes.
  FbbTransfer tx;
  tx.start();
  std::string wire = fbb_header_block(tx, b1, "Binary", 0);
  std::string packed = packed_with_crc(tx, plain);
  uint16_t stream_crc = tx.streamcrc.value();
  std::string blocks;
  ASSERT_TRUE(fbb_data_blocks(tx, b1, packed, 0, blocks));
  FbbTransfer rxt;
  rxt.start();
  Received first = receive(rxt, b1, wire + blocks, 64);
  ASSERT_EQ(first.result, FBB_BLOCK);
  const std::string name = fbb_fragment_name("N0QBX", 1);
  // The record and the first 4873 bytes of the payload make the 5000 bytes. The payload does not
  // contain the stream CRC, so position 3849 of the stream is position 3847 here.
  write_file(name, fbb_fragment_header("12_N0QBX") + first.payload.substr(0, 5000 - 127));
  age_file(name, 60);

  // Next session: the proposal of the same BID finds the fragment.
  uint32_t offset = 0;
  int number = 0;
  qbtest::run_in_kernel([&] { offset = check_fragment("N0QBX", "12_N0QBX", number); });
  ASSERT_EQ(offset, 3849u);
  ASSERT_EQ(number, 1);
  std::vector<FbbAnswer> answers;
  const char* error = nullptr;
  // The offset goes through the answer line and back, as it would between two boxes.
  ASSERT_TRUE(fbb_parse_answer_line(fbb_answer_line({{'!', offset}}).c_str(), 1, answers, error));
  EXPECT_EQ(answers[0].offset, 3849u);

  // The sender starts with the stream CRC and the length field and goes on
  // at stream position 3849 (file position 3847).
  FbbTransfer tx2;
  tx2.start();
  std::string wire2 = fbb_header_block(tx2, b1, "Binary", answers[0].offset);
  // The sender packs the whole message again, which fills the stream CRC of the new transfer.
  // Resuming works only because the same text gives the same packed bytes.
  ASSERT_TRUE(packed_with_crc(tx2, plain) == packed);
  ASSERT_EQ(tx2.streamcrc.value(), stream_crc);
  ASSERT_TRUE(fbb_data_blocks(tx2, b1, packed, answers[0].offset, blocks));
  // The first two bytes are the id and length of the block. Then come the stream CRC, compared as
  // it lies in memory, the first four packed bytes, and the data from 3847 on, as the CRC takes
  // two of the 3849 stream positions.
  EXPECT_EQ(blocks.substr(2, 2), std::string(reinterpret_cast<const char*>(&stream_crc), 2));
  EXPECT_EQ(blocks.substr(4, 4), packed.substr(0, 4));
  EXPECT_EQ(blocks.substr(8, 10), packed.substr(3847, 10));

  // The receiver replays the fragment up to the offset and appends the rest.
  FbbTransfer rx2;
  rx2.start();
  FbbReceive state;
  // Begun with the agreed offset before the header is read, because the replay has to come first:
  // it feeds the kept bytes into the checks of rx2, on which the rest then builds.
  state.begin(b1, answers[0].offset);
  int fd = ::open(name.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  bool replayed = false;
  qbtest::run_in_kernel([&] { replayed = fbb_fragment_replay(fd, answers[0].offset, rx2, b1); });
  ASSERT_TRUE(replayed);
  Received rest = receive(rx2, b1, wire2 + blocks, 100, &state);
  ASSERT_EQ(rest.result, FBB_BLOCK) << (rest.error ? rest.error : "");
  EXPECT_EQ(rest.header.offset, 3849u);
  EXPECT_TRUE(rest.stream_crc_ok);
  // Written without a seek, so the replay must leave the file at 127 + 3847 = 3974. The new data
  // replaces the last 1026 bytes of the old fragment and goes on from there.
  ASSERT_EQ(::write(fd, rest.payload.data(), rest.payload.size()), static_cast<ssize_t>(rest.payload.size()));
  ::close(fd);
  EXPECT_TRUE(qbtest::read_file(name).substr(127) == packed);

  // The offset cannot lie beyond the stream, nor inside its prefix.
  EXPECT_FALSE(fbb_data_blocks(tx2, b1, packed, static_cast<uint32_t>(packed.size() + 3), blocks));
  // Five is inside the prefix of six bytes, the CRC and the length field, which is sent in any
  // case. The stream is two bytes longer than packed, so packed.size() + 2 is its very end and
  // still allowed, and + 3 is not.
  EXPECT_FALSE(fbb_data_blocks(tx2, b1, packed, 5, blocks));
  EXPECT_TRUE(fbb_data_blocks(tx2, b1, packed, static_cast<uint32_t>(packed.size() + 2), blocks));
  // Without B1 there is no resume, so an offset other than 0 is refused.
  EXPECT_FALSE(fbb_data_blocks(tx2, variant("B"), packed, 3849, blocks));
}

TEST_F(FbbBlocks, ReplayOfAShortFragmentFails) {
  write_file("short.lhb", fbb_fragment_header("1_X") + std::string(100, 'q'));
  int fd = ::open("short.lhb", O_RDWR);
  ASSERT_GE(fd, 0);
  FbbTransfer t;
  t.start();
  bool replayed = true;
  // The file has 100 bytes behind its record and ends long before position 500, so the replay has
  // to fail instead of going on with a CRC over too little.
  qbtest::run_in_kernel([&] { replayed = fbb_fragment_replay(fd, 500, t, variant("B1")); });
  ::close(fd);
  EXPECT_FALSE(replayed);
}

// ---------------------------------------------------------------------------
// The disk side of receiving

namespace {

// The outcome of incoming(). The fragment's name is filled in once begin() has succeeded, so it is
// empty after a refusal.
struct Incoming {
  bool result = false;         // stored as plain text
  const char* error = nullptr; // the text for the partner
  std::string fragment;        // its name
};

// Receives wire into a fragment and, when it is whole and good, into
// "fwd/fbb/plain.fbb". Stops after `stop_after` payload bytes when not 0
// (the link is gone: the object goes without a word).
Incoming incoming(const FbbVariant& v, const std::string& wire, const char* bid, uint32_t asked, int number,
                  size_t stop_after = 0) {
  Incoming out;
  qbtest::run_in_kernel([&] {
    FbbTransfer t;
    t.start();
    // Lives inside the kernel run, so a return from the lambda ends it there. That is how a lost
    // link looks: neither fail() nor finish() is called, and what remains on disk is left to the
    // object.
    FbbIncoming in;
    FbbHeader h;
    FbbReceive rx;
    size_t pos = 0;
    size_t used = 0;
    auto p = [&] { return reinterpret_cast<const uint8_t*>(wire.data()) + pos; };
    if (fbb_read_header_block(t, v, p(), wire.size() - pos, used, h, out.error) != FBB_BLOCK) return;
    pos += used;
    rx.begin(v, h.offset);
    // number is 0 for a new message and otherwise the fragment that check_fragment() found.
    // h.offset is where the partner starts and asked is where it was told to start; the two are
    // given separately so that a difference can be refused.
    if (!in.begin(t, v, "N0QBX", bid, h.offset, asked, number)) {
      out.error = in.error();
      return;
    }
    out.fragment = in.name();
    size_t written = 0;
    for (;;) {
      std::string part;
      int rc = fbb_read_data_block(t, v, rx, p(), wire.size() - pos, used, part, out.error);
      pos += used;
      if (rc == FBB_END) break;
      if (rc != FBB_BLOCK) {
        // fail() keeps a B1 fragment, as the blocks before the fault are still of use. discard()
        // below is for a wrong end check: the fault may be anywhere in the file, so resuming from
        // it would be pointless.
        in.fail();
        return;
      }
      ASSERT_TRUE(in.write(part));
      written += part.size();
      // Counts whole blocks, so the fragment can become a little longer than stop_after.
      if (stop_after && written >= stop_after) return;
    }
    if (fbb_read_end_check(t, v, p(), wire.size() - pos, used, out.error) != FBB_BLOCK) {
      in.discard();
      return;
    }
    // The last checks come here: finish() compares the stream CRC, unpacks into the named file and
    // removes the fragment. Its error replaces the one of the readers.
    out.result = in.finish(t, rx, "fwd/fbb/plain.fbb");
    out.error = in.error();
  });
  return out;
}

// The complete wire of one message, from the given stream offset on. Header, packing and blocks
// share one transfer, in that order.
std::string b1_wire(const std::string& plain, uint32_t offset, FbbVariant v = variant("B1")) {
  FbbTransfer t;
  t.start();
  std::string wire = fbb_header_block(t, v, "Binary", offset);
  std::string packed = packed_with_crc(t, plain);
  std::string blocks;
  EXPECT_TRUE(fbb_data_blocks(t, v, packed, offset, blocks));
  return wire + blocks;
}

// Random bytes hardly compress, so n bytes give a stream of about that length, long enough to be
// cut. Seeding with n makes two calls give the same bytes, which a resume needs.
std::string noise(size_t n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::string s;
  for (size_t i = 0; i < n; i++) s += static_cast<char>(rng() & 0xFF);
  return s;
}

}  // namespace

TEST_F(FbbBlocks, IncomingMessageOfLinFbbIsStoredAndItsFragmentGoes) {
  mkdir("fwd", 0755);
  mkdir("fwd/fbb", 0755);
  std::string wire(reinterpret_cast<const char*>(qbtest::kLinFbbFrame108), sizeof qbtest::kLinFbbFrame108);
  Incoming r = incoming(variant("B1"), wire, "108_F0FBB", 0, 0);
  ASSERT_TRUE(r.result) << (r.error ? r.error : "");
  EXPECT_EQ(r.fragment, "fwd/fbb/n0qbx01.lhb");
  EXPECT_FALSE(qbtest::file_exists(r.fragment));
  EXPECT_EQ(qbtest::read_file("fwd/fbb/plain.fbb"), qbtest::kLinFbbText108);
}

TEST_F(FbbBlocks, CutOffTransferLeavesAFragmentOnlyWithB1) {
  mkdir("fwd", 0755);
  mkdir("fwd/fbb", 0755);
  const std::string plain = noise(9000);
  // Without B1 a cut-off transfer leaves nothing.
  Incoming plain_cut = incoming(variant("B"), b1_wire(plain, 0, variant("B")), "12_N0QBX", 0, 0, 3000);
  EXPECT_FALSE(qbtest::file_exists(plain_cut.fragment));
  // With B1 the fragment stays and is offered at the next proposal.
  Incoming cut = incoming(variant("B1"), b1_wire(plain, 0), "12_N0QBX", 0, 0, 4873);
  ASSERT_TRUE(qbtest::file_exists(cut.fragment));
  EXPECT_FALSE(qbtest::file_exists("fwd/fbb/plain.fbb"));
  age_file(cut.fragment, 60);
  int64_t size = static_cast<int64_t>(qbtest::read_file(cut.fragment).size());
  uint32_t offset = 0;
  int number = 0;
  qbtest::run_in_kernel([&] { offset = check_fragment("N0QBX", "12_N0QBX", number); });
  EXPECT_EQ(offset, static_cast<uint32_t>(size - 1151));
  ASSERT_NE(number, 0);
  // The sender starts too far: refused, the fragment stays.
  Incoming beyond = incoming(variant("B1"), b1_wire(plain, offset + 1), "12_N0QBX", offset, number);
  EXPECT_FALSE(beyond.result);
  EXPECT_STREQ(beyond.error, FBB_ERR_OFFSET_SIZE);
  EXPECT_TRUE(qbtest::file_exists(cut.fragment));
  // Resumed from the offset asked for: the whole message, and the fragment goes.
  Incoming resumed = incoming(variant("B1"), b1_wire(plain, offset), "12_N0QBX", offset, number);
  ASSERT_TRUE(resumed.result) << (resumed.error ? resumed.error : "");
  EXPECT_EQ(resumed.fragment, cut.fragment);
  EXPECT_FALSE(qbtest::file_exists(cut.fragment));
  EXPECT_TRUE(qbtest::read_file("fwd/fbb/plain.fbb") == plain);
}

TEST_F(FbbBlocks, ResumedTransferWithABadStreamCrcStoresNothing) {
  mkdir("fwd", 0755);
  mkdir("fwd/fbb", 0755);
  const std::string plain = noise(9000);
  Incoming cut = incoming(variant("B1"), b1_wire(plain, 0), "12_N0QBX", 0, 0, 4873);
  ASSERT_TRUE(qbtest::file_exists(cut.fragment));
  {
    // A byte of the kept part changed on disk.
    std::fstream f(cut.fragment, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(1000);
    char c = 0;
    f.get(c);
    // The position is set again because get() moved it, and because a file stream needs a seek
    // between reading and writing.
    f.seekp(1000);
    f.put(static_cast<char>(c ^ 0x55));
  }
  age_file(cut.fragment, 60);
  uint32_t offset = 0;
  int number = 0;
  qbtest::run_in_kernel([&] { offset = check_fragment("N0QBX", "12_N0QBX", number); });
  // The search looks at the record, age and size and still offers the fragment; the changed byte
  // shows only when the stream CRC is compared at the end.
  ASSERT_NE(offset, 0u);
  Incoming resumed = incoming(variant("B1"), b1_wire(plain, offset), "12_N0QBX", offset, number);
  EXPECT_FALSE(resumed.result);
  EXPECT_STREQ(resumed.error, FBB_ERR_STREAM_CRC);
  // The fragment must go, or the next session would resume from the same bad byte and fail again.
  EXPECT_FALSE(qbtest::file_exists(cut.fragment));
  EXPECT_FALSE(qbtest::file_exists("fwd/fbb/plain.fbb"));
}

TEST_F(FbbBlocks, BadBlocksKeepOnlyAB1Fragment) {
  mkdir("fwd", 0755);
  mkdir("fwd/fbb", 0755);
  for (const char* marks : {"B", "B1"}) {
    FbbVariant v = variant(marks);
    std::string wire = b1_wire(noise(3000), 0, v);
    // The search starts at 10, inside the header of 16 bytes, and finds the first data block. A
    // full block is 2 + 256 bytes long, so the next id is 258 further on.
    wire[wire.find('\x02', 10) + 258] = 0x07;  // the second block's id
    Incoming r = incoming(v, wire, "12_N0QBX", 0, 0);
    EXPECT_FALSE(r.result) << marks;
    EXPECT_STREQ(r.error, FBB_ERR_BLOCK_ID) << marks;
    EXPECT_EQ(qbtest::file_exists(r.fragment), v.b1) << marks;
    EXPECT_FALSE(qbtest::file_exists("fwd/fbb/plain.fbb")) << marks;
    // Clears the fragment that B1 leaves, so it does not take a number in the next round.
    std::remove(r.fragment.c_str());
  }
  // A wrong end checksum takes the fragment away even with B1.
  std::string wire = b1_wire(noise(3000), 0);
  wire.back() = static_cast<char>(wire.back() + 1);
  Incoming r = incoming(variant("B1"), wire, "12_N0QBX", 0, 0);
  EXPECT_STREQ(r.error, FBB_ERR_FILE_SUM);
  EXPECT_FALSE(qbtest::file_exists(r.fragment));
}

TEST(FbbWire, GarbageFromThePartnerIsReadWithinItsBounds) {
  // Random bytes and lines at every reader: each answers within the bytes
  // it was given (ASan watches the reads) and never takes more than it has.
  std::mt19937 rng(99);
  for (int round = 0; round < 3000; round++) {
    size_t n = rng() % 300;
    std::string bytes;
    for (size_t i = 0; i < n; i++) bytes += static_cast<char>(rng() & 0xFF);
    // A third of the rounds starts like a header and a third like a data block; pure noise would
    // mostly be refused at its first byte and hardly reach the code behind it.
    if (n > 0 && round % 3 == 0) bytes[0] = static_cast<char>(FBB_SOH);
    if (n > 0 && round % 3 == 1) bytes[0] = static_cast<char>(FBB_STX);
    // Exactly the bytes, in their own allocation, so a read past them shows.
    std::vector<uint8_t> buf(bytes.begin(), bytes.end());
    const uint8_t* p = buf.empty() ? nullptr : buf.data();
    for (const char* marks : {"B", "B1", "B1DD1", "BD"}) {
      FbbVariant v = variant(marks);
      FbbTransfer t;
      t.start();
      FbbReceive rx;
      // Odd rounds put the data reader in the state of a resumed transfer, where the prefix of the
      // stream is handled as well.
      rx.begin(v, round % 2 ? 3849 : 0);
      size_t used = 0;
      const char* error = nullptr;
      FbbHeader h;
      std::string payload;
      int rc = fbb_read_header_block(t, v, p, buf.size(), used, h, error);
      EXPECT_LE(used, buf.size());
      EXPECT_LE(h.title.size(), FBB_TITLE_KEPT);
      EXPECT_EQ(rc == FBB_BAD, error != nullptr);
      rc = fbb_read_data_block(t, v, rx, p, buf.size(), used, payload, error);
      EXPECT_LE(used, buf.size());
      EXPECT_LE(payload.size(), FBB_BLOCK_MAX);
      // error is not reset after the header reader, so this also demands that the data reader
      // clears an earlier text when it has nothing to complain about.
      EXPECT_EQ(rc == FBB_BAD, error != nullptr);
      rc = fbb_read_end_check(t, v, p, buf.size(), used, error);
      EXPECT_LE(used, buf.size());
    }
    std::string line = "F" + bytes.substr(0, 120);
    // The line readers take C strings, so the line is cut at the first NUL and line.size() is what
    // they really see.
    line.erase(std::find(line.begin(), line.end(), '\0'), line.end());
    FbbProposal prop;
    (void)fbb_parse_proposal_line(line.c_str(), prop);   // only the bounds of what it took matter here
    EXPECT_LE(prop.from.size(), 6u);
    EXPECT_LE(prop.at.size(), 39u);
    EXPECT_LE(prop.to.size(), 8u);
    EXPECT_LE(prop.bid.size(), 12u);
    std::vector<FbbAnswer> answers;
    const char* error = nullptr;
    (void)fbb_parse_answer_line(("FS " + line.substr(1)).c_str(), 5, answers, error);
    EXPECT_LE(answers.size(), 5u);
    FbbProposalReader reader(variant(round % 2 ? "D" : ""));
    // Fed until the reader ends, fails or has had the line eight times; the reader itself must
    // stop at five proposals.
    for (int i = 0; i < 8 && reader.feed(line.c_str()) == FbbProposalReader::MORE; i++) {
    }
    EXPECT_LE(reader.lines().size(), 5u);
  }
}

TEST_F(FbbBlocks, SentFromDiskAndReceivedToDiskWithAResume) {
  mkdir("fwd", 0755);
  mkdir("fwd/fbb", 0755);
  const std::string plain = noise(12000);
  FbbVariant v = variant("B1");
  // Sends from disk: writes the message, then packs and frames it in one call. Both files must be
  // gone afterwards, also when the call fails, as in the last use below. The message is therefore
  // written anew each time.
  auto send = [&](uint32_t offset, std::string& wire, const char*& error) {
    write_file("fwd/fbb/tx.fbb", plain);
    bool framed = false;
    qbtest::run_in_kernel([&] {
      FbbTransfer t;
      t.start();
      wire = fbb_header_block(t, v, "Disk", offset);
      std::string blocks;
      framed = fbb_pack_and_frame(t, v, "fwd/fbb/tx.fbb", "fwd/fbb/tx.lha", offset, blocks, error);
      wire += blocks;
    });
    EXPECT_FALSE(qbtest::file_exists("fwd/fbb/tx.fbb"));
    EXPECT_FALSE(qbtest::file_exists("fwd/fbb/tx.lha"));
    return framed;
  };
  std::string wire;
  const char* error = nullptr;
  ASSERT_TRUE(send(0, wire, error));
  Incoming cut = incoming(v, wire, "7_N0QBX", 0, 0, 6000);
  ASSERT_TRUE(qbtest::file_exists(cut.fragment));
  age_file(cut.fragment, 60);
  uint32_t offset = 0;
  int number = 0;
  qbtest::run_in_kernel([&] { offset = check_fragment("N0QBX", "7_N0QBX", number); });
  ASSERT_NE(offset, 0u);
  // Packed anew, the message must give the same stream as before, or the rest would not fit the
  // kept part and the stream CRC would fail.
  ASSERT_TRUE(send(offset, wire, error));
  Incoming resumed = incoming(v, wire, "7_N0QBX", offset, number);
  ASSERT_TRUE(resumed.result) << (resumed.error ? resumed.error : "");
  EXPECT_TRUE(qbtest::read_file("fwd/fbb/plain.fbb") == plain);
  // An offset beyond the stream is the sender's own error to report.
  EXPECT_FALSE(send(1000000, wire, error));
  EXPECT_STREQ(error, FBB_ERR_INTERNAL);
}
