// The compressed FBB forward pieces against LinFBB itself, as its partner
// N0QBX over telnet: a message compressed and framed here is stored by
// LinFBB, and the message LinFBB proposes and sends compressed reads here
// (proposal checksum, answer, blocks, stream CRC, LZHUF). The box's state
// machine is not involved; this checks the bytes on the wire.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fbb_peer.h"
#include "forward/fbb_blocks.h"
#include "forward/fbb_proposal.h"
#include "forward/lzhuf.h"
#include "telnet_client.h"

using namespace qb;

namespace {

std::string telnet_double(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (static_cast<uint8_t>(c) == 0xFF) out += c;
  }
  return out;
}

// Telnet's doubled 0xFF made single; a lone 0xFF at the end waits for its pair.
std::string telnet_single(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); i++) {
    if (static_cast<uint8_t>(raw[i]) == 0xFF) {
      if (i + 1 >= raw.size()) break;
      i++;
    }
    out += raw[i];
  }
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The message files under LinFBB's home that hold text.
bool peer_stored(const std::string& home, const std::string& text) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home + "/data", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_regular_file() && it->path().extension() == ".mes" &&
        slurp(it->path().string()).find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string compress(const std::string& dir, CrcXmodem* crc, const std::string& plain) {
  {
    std::ofstream o(dir + "/codec.fbb", std::ios::binary);
    o << plain;
  }
  HuffCoder coder(crc);
  EXPECT_TRUE(encode(coder.get(), (dir + "/codec.fbb").c_str(), (dir + "/codec.lha").c_str()));
  return slurp(dir + "/codec.lha");
}

std::string expand(const std::string& dir, const std::string& packed) {
  {
    std::ofstream o(dir + "/codec.lhb", std::ios::binary);
    o << packed;
  }
  HuffCoder coder(nullptr);
  if (!decode(coder.get(), (dir + "/codec.lhb").c_str(), (dir + "/codec.txt").c_str(), 0)) {
    return "<decode error>";
  }
  return slurp(dir + "/codec.txt");
}

// Waits until a whole line (ending in CR) stands at or after from.
bool wait_line_end(qbtest::Conn& c, size_t from) {
  for (int i = 0; i < 150; i++) {
    if (from <= c.got.size() && c.got.find('\r', from) != std::string::npos) return true;
    c.wait_text("\x01never\x01", 100);
  }
  return false;
}

}  // namespace

TEST(FbbCodecPeer, CompressedMessagesBothWaysWithLinFbb) {
  qbtest::FbbPeer fbb;
  if (!fbb.start()) {
    if (fbb.missing()) GTEST_SKIP() << "LinFBB (Debian package fbb) is not installed";
    FAIL() << fbb.log();
  }
  char tmpl[] = "/tmp/qbcodec.XXXXXX";
  std::string work = mkdtemp(tmpl);

  // A user of LinFBB leaves a personal mail for the partner.
  {
    qbtest::Conn u;
    ASSERT_TRUE(u.open(fbb.port()));
    ASSERT_TRUE(u.wait_text("Callsign : ")) << u.got;
    u.line("N0USR");
    ASSERT_TRUE(u.wait_text("Password : ")) << u.got;
    u.line("usrpass");
    ASSERT_TRUE(u.wait_text("(H for help) >")) << u.got;
    u.line("SP N0QBX");
    ASSERT_TRUE(u.wait_text("Enter the title")) << u.got;
    u.line("Codec test from LinFBB");
    ASSERT_TRUE(u.wait_text("Enter the text")) << u.got;
    u.line("This text travels compressed to the partner.");
    u.line("0123456789 0123456789 0123456789 0123456789");
    u.line("/EX");
    ASSERT_TRUE(u.wait_text("Mid: ")) << u.got;
    u.line("B");
  }

  qbtest::Conn c;
  ASSERT_TRUE(c.open(fbb.port()));
  ASSERT_TRUE(c.wait_text("Callsign : ")) << c.got;
  c.line(qbtest::FbbPeer::PARTNER);
  ASSERT_TRUE(c.wait_text("Password : ")) << c.got;
  c.line(qbtest::FbbPeer::PARTNER_PASS);
  ASSERT_TRUE(c.wait_text("F0FBB BBS>")) << c.got;
  FbbVariant v;
  v.b = v.b1 = true;
  c.line("[Test-1.0-B1FHM$]");

  // Our proposal, its checksum line, LinFBB's answer.
  const std::string body =
      "Compressed here, stored there.\r\nThe stream CRC and the checksum must agree.\r\n"
      "abcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabcabc\r\n";
  FbbProposal p;
  p.type = 'P';
  p.from = "N0QBX";
  p.at = "F0FBB";
  p.to = "N0USR";
  p.bid = "4711_N0QBX";
  p.size = static_cast<int64_t>(body.size());
  std::string line = fbb_proposal_line(v, p);
  EXPECT_EQ(line.substr(0, 3), "FA ");
  FbbProposalSum sum(false);
  sum.add_line(line);
  c.line(line);
  c.line(sum.checksum_line());
  ASSERT_TRUE(c.wait_text("FS ")) << c.got;
  size_t at = c.got.rfind("FS ");
  ASSERT_TRUE(wait_line_end(c, at)) << c.got;
  std::vector<FbbAnswer> answers;
  const char* error = nullptr;
  std::string answer = c.got.substr(at, c.got.find('\r', at) - at);
  ASSERT_TRUE(fbb_parse_answer_line(answer.c_str(), 1, answers, error)) << answer;
  ASSERT_EQ(fbb_answer_action(answers[0].letter), FbbAnswerAction::SEND) << answer;

  // The message in blocks, 0xFF doubled for telnet.
  FbbTransfer t;
  t.start();
  std::string wire = fbb_header_block(t, v, "Codec test to LinFBB", 0);
  std::string packed = compress(work, &t.streamcrc, body);
  std::string blocks;
  ASSERT_TRUE(fbb_data_blocks(t, v, packed, 0, blocks));
  wire += blocks;
  size_t before = c.got.size();
  std::string sent = telnet_double(wire);
  ASSERT_EQ(::send(c.fd, sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));

  // LinFBB goes on with its own proposal of the queued mail.
  ASSERT_TRUE(c.wait_text("F> ")) << c.got.substr(before);
  ASSERT_TRUE(wait_line_end(c, c.got.rfind("F> ")));
  std::string tail = c.got.substr(before);
  FbbProposalReader reader(v);
  FbbProposalReader::Step step = FbbProposalReader::MORE;
  std::string proposed;
  for (size_t pos = tail.find("FA "); pos != std::string::npos && step == FbbProposalReader::MORE;) {
    size_t end = tail.find('\r', pos);
    ASSERT_NE(end, std::string::npos);
    std::string l = tail.substr(pos, end - pos);
    if (proposed.empty()) proposed = l;
    step = reader.feed(l.c_str());
    pos = end + 1;
    while (pos < tail.size() && (tail[pos] == '\n' || tail[pos] == '\r')) pos++;
  }
  ASSERT_EQ(step, FbbProposalReader::END) << tail;
  FbbProposal theirs;
  ASSERT_TRUE(fbb_parse_proposal_line(proposed.c_str(), theirs)) << proposed;
  EXPECT_EQ(theirs.to, "N0QBX");
  EXPECT_EQ(theirs.from, "N0USR");

  // Accept it and read the compressed transfer.
  before = c.got.size();
  c.line(fbb_answer_line({{'+', 0}}));
  FbbTransfer rt;
  rt.start();
  FbbReceive rx;
  FbbHeader h;
  std::string received;
  int stage = 0;  // 0 header, 1 data, 2 end check, 3 done
  size_t pos = 0;
  for (int waits = 0; stage < 3 && waits < 300; waits++) {
    std::string in = telnet_single(c.got.substr(before));
    for (;;) {
      size_t used = 0;
      const uint8_t* q = reinterpret_cast<const uint8_t*>(in.data()) + pos;
      size_t n = in.size() - pos;
      int rc;
      if (stage == 0) {
        rc = fbb_read_header_block(rt, v, q, n, used, h, error);
        if (rc == FBB_BLOCK) {
          rx.begin(v, h.offset);
          stage = 1;
        }
      } else if (stage == 1) {
        std::string part;
        rc = fbb_read_data_block(rt, v, rx, q, n, used, part, error);
        received += part;
        if (rc == FBB_END) stage = 2;
      } else {
        rc = fbb_read_end_check(rt, v, q, n, used, error);
        if (rc == FBB_BLOCK) stage = 3;
      }
      ASSERT_NE(rc, FBB_BAD) << error;
      if (rc == FBB_NEED_MORE || stage == 3) break;
      pos += used;
    }
    if (stage < 3) c.wait_text("\x01never\x01", 100);
  }
  ASSERT_EQ(stage, 3);
  EXPECT_EQ(h.title, "Codec test from LinFBB");
  EXPECT_TRUE(fbb_stream_crc_ok(rt, rx));
  std::string text = expand(work, received);
  EXPECT_NE(text.find("This text travels compressed to the partner.\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("$:"), std::string::npos) << text;  // its R: line

  // Nothing more from us: LinFBB says FQ.
  c.line("FF");
  EXPECT_TRUE(c.wait_text("FQ")) << c.got.substr(before).size();

  // LinFBB stored what we sent.
  bool stored = false;
  for (int i = 0; i < 50 && !stored; i++) {
    stored = peer_stored(fbb.home(), "The stream CRC and the checksum must agree.");
    if (!stored) c.wait_text("\x01never\x01", 100);
  }
  EXPECT_TRUE(stored) << fbb.log();
  std::string cmd = "rm -rf '" + work + "'";
  if (std::system(cmd.c_str())) {
  }
}
