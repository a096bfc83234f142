// Passwords: MD2 and MD5 against the RFC test vectors, the VORKAN and MD
// challenges, the sysop checks with "passwd.qxf", the code list, the
// downlink answer and the counting of failed checks.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <set>

#include "config/params.h"
#include "core/box.h"
#include "core/timefmt.h"
#include "session/passwd.h"
#include "tests/unit/usercmd_fixture.h"

namespace qb {
namespace {

using qbtest::all_logs;
using qbtest::me;
using qbtest::run_on_link;
using qbtest::ScriptLink;
using qbtest::write_text;

struct Vector {
  const char* text;
  const char* md2;
  const char* md5;
};

// The RFC 1319 and RFC 1321 suites share these texts. The lengths matter: 62 characters leave no
// room for the MD5 length field in the first 64-byte block, so the padding spills into a second
// one, and 80 characters fill more than one block by themselves.
const Vector kRfcVectors[] = {
    {"", "8350e5a3e24c153df2275c9f80692773", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "da853b0d3f88d99b30283a69e6ded6bb", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "ab4f496bfb2a530b219ff33031fe06b0", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "da33def2a42df13975352846c30338cd",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "d5976f79d83d3a0dc9806c3c66f3efd8", "57edf4a22be3c955ac49da2e2107b67a"},
};

// Kinds 2 and 5 select the digest. A kind without a digest, such as 4, gives an empty string and
// no error, so a caller has to treat an empty result as a failure.
TEST(PasswdDigest, RfcTestVectors) {
  for (const auto& v : kRfcVectors) {
    EXPECT_EQ(md_hex(2, v.text), v.md2) << v.text;
    EXPECT_EQ(md_hex(5, v.text), v.md5) << v.text;
  }
  EXPECT_EQ(md_hex(4, "abc"), "");
}

TEST(PasswdDigest, PiecewiseFeedingGivesTheSameDigest) {
  // Block boundaries of both digests (16 and 64 bytes) crossed in odd steps.
  std::string data;
  // The factor 7 is odd, so the first 256 bytes take each byte value once, zero included. Data
  // with zero bytes can only be fed with its length, not as a C string.
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7 + 3);
  for (int kind : {2, 5}) {
    // 15 and 17 drift across the 16-byte blocks of MD2, 63 and 65 across the 64-byte blocks of
    // MD5, and step 1 leaves a partly filled block between nearly all calls.
    for (size_t step : {1u, 15u, 17u, 63u, 65u}) {
      std::unique_ptr<Digest> d;
      if (kind == 2) d = std::make_unique<Md2Digest>();
      else d = std::make_unique<Md5Digest>();
      // The last piece is cut to what is left: with step 65, four pieces cover 260 bytes and the
      // fifth has only 40.
      for (size_t p = 0; p < data.size(); p += step) d->add(data.data() + p, std::min(step, data.size() - p));
      uint8_t out[16];
      d->finish(out);
      EXPECT_EQ(digest_hex(out), md_hex(kind, data)) << kind << " step " << step;
    }
  }
  // The text is split in the middle, and the result must equal the table entry for "message
  // digest", so add_text may not add a terminator or separator between the calls.
  Md5Digest t;
  t.add_text("message ");
  t.add_text("digest");
  uint8_t out[16];
  t.finish(out);
  EXPECT_EQ(digest_hex(out), "f96b697d7cb7938d525a2f31aaf161d0");
}

class PasswdFiles : public qbtest::TempHome {};

TEST_F(PasswdFiles, FileDigestFromAnOffset) {
  std::string data(5000, 'x');
  // The content repeats every 26 bytes, so a wrong start shows up in the digest: offset 1030
  // begins with 'q' (1030 % 26 = 16), while a start rounded down to 1024 would begin with 'k'.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  write_text("f.bin", data);
  std::string whole, tail, missing;
  ScriptLink link;
  run_on_link(link, [&] {
    whole = file_digest(5, "f.bin", 0);
    tail = file_digest(2, "f.bin", 1030);
    missing = file_digest(5, "nothere.bin", 0);
  });
  EXPECT_EQ(whole, md_hex(5, data));
  EXPECT_EQ(tail, md_hex(2, data.substr(1030)));
  // A file that cannot be opened gives the digest of empty input, not an empty string. The result
  // alone therefore does not tell a missing file from an empty one.
  EXPECT_EQ(missing, md_hex(5, ""));
}

// Words are compared without regard to case but in full: "VORK" is not taken as a short form of
// "vorkan". "off" and "Inactive" both mean the inactive type.
TEST(PasswdTypes, NamesAndParsing) {
  struct { const char* word; int type; } cases[] = {
      {"", PW_INVALID},  {"off", PW_INACTIVE}, {"Inactive", PW_INACTIVE}, {"vorkan", PW_VORKAN},
      {"MD2", PW_MD2},   {"md5", PW_MD5},      {"MD4", PW_INVALID},       {"VORK", PW_INVALID}};
  for (auto& c : cases) EXPECT_EQ(parse_pwtype(c.word), c.type) << c.word;
  // Plain numbers stand here instead of the PW_ names, so the test also fails if the numbering
  // behind the names changes.
  EXPECT_STREQ(pwtype_name(0), "Vorkan");
  EXPECT_STREQ(pwtype_name(1), "MD2");
  EXPECT_STREQ(pwtype_name(2), "MD5");
  EXPECT_STREQ(pwtype_name(100), "inactive");
}

// Splits a challenge such as " 3 14 1 7 22" into its numbers. strtol skips the leading blank and
// moves p behind the digits. It moves p only when it converts a number, so each blank must be
// followed by digits or the loop would not advance.
std::vector<int> positions(const char* challenge) {
  std::vector<int> v;
  const char* p = challenge;
  while (*p) {
    EXPECT_EQ(*p, ' ');
    v.push_back(static_cast<int>(std::strtol(p, const_cast<char**>(&p), 10)));
  }
  return v;
}

TEST(PasswdVorkan, PositionsAndAnswer) {
  const char* pw = "abcdefghijklmnopqrstuvwxyz";
  // The positions are drawn at random, so one round proves little; 300 rounds give a position of 0
  // or 27, or a repeated one, a fair chance to appear.
  for (int round = 0; round < 300; ++round) {
    char ch[40], ans[6];
    vorkan_make(pw, ch, ans);
    auto pos = positions(ch);
    ASSERT_EQ(pos.size(), 5u);
    EXPECT_EQ(std::set<int>(pos.begin(), pos.end()).size(), 5u) << ch;   // distinct above 4 characters
    for (int i = 0; i < 5; ++i) {
      ASSERT_GE(pos[i], 1);
      ASSERT_LE(pos[i], 26);
      // Positions count from 1, so position 3 of the alphabet stands for 'c' at index 2.
      EXPECT_EQ(ans[i], pw[pos[i] - 1]);
    }
  }
  // Four characters: five positions must repeat one.
  char ch[40], ans[6];
  vorkan_make("wxyz", ch, ans);
  auto pos = positions(ch);
  EXPECT_LT(std::set<int>(pos.begin(), pos.end()).size(), 5u);
  // Five characters: a permutation of all of them.
  vorkan_make("12345", ch, ans);
  pos = positions(ch);
  // With exactly five characters, five distinct positions leave no choice but the order.
  EXPECT_EQ(std::set<int>(pos.begin(), pos.end()), (std::set<int>{1, 2, 3, 4, 5}));
  // No password, no challenge.
  vorkan_make("", ch, ans);
  EXPECT_STREQ(ans, "");
}

// The answer has to appear as one unbroken run inside the line. The last row shows that an
// expected answer of four characters is refused even when the line is identical, so an answer from
// a damaged or short challenge cannot match.
TEST(PasswdVorkan, HiddenAnswerMatching) {
  struct { const char* answer; const char* line; int ok; } cases[] = {
      {"k3Xq9", "zu8Hk3Xq9pLm2Rt7vNc1", 1},   // hidden among 20 characters
      {"k3Xq9", "k3Xq9", 1},
      {"k3Xq9", "k 3 X q 9", 0},              // separated by blanks
      {"k3Xq9", "k3xq9", 0},                  // case counts
      {"k3Xq9", "k3Xq", 0},
      {"", "", 0},                            // an empty expected answer never matches
      {"", "anything", 0},
      {"abcd", "abcd", 0},
  };
  for (auto& c : cases) EXPECT_EQ(vorkan_match(c.answer, c.line), c.ok) << c.answer << " / " << c.line;
}

TEST(PasswdMd, ChallengeAndAnswer) {
  for (int kind : {2, 5}) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      // The sizes are exact: 13 is two brackets, ten digits and the terminator, 33 is 32
      // hexadecimal digits and the terminator.
      char ch[13], ans[33];
      genMDstring(kind, "secret", ch, ans);
      ASSERT_TRUE(std::regex_match(ch, std::regex("\\[[0-9]{10}\\]"))) << ch;
      // The digest covers the ten digits without the brackets, followed directly by the password:
      // for "[0123456789]" it is taken over "0123456789secret".
      EXPECT_EQ(ans, md_hex(kind, std::string(ch + 1, 10) + "secret"));
      seen.insert(ch);
    }
    EXPECT_GT(seen.size(), 15u);   // random digits, not a fixed sequence
  }
  // Hexadecimal letters match in either case, but a line one digit short is refused, and two empty
  // strings do not count as equal.
  EXPECT_TRUE(md_match("0123456789abcdef0123456789abcdef", "0123456789ABCDEF0123456789ABCDEF"));
  EXPECT_FALSE(md_match("0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(md_match("", ""));
}

// The responders below recognise a challenge by the box call in front of it, so the call has to be
// set before a session runs.
class PasswdSession : public qbtest::TempHome {
 protected:
  void SetUp() override {
    qbtest::TempHome::SetUp();
    std::strcpy(params.boxcall, "DB0BOX");
  }
};

// Answers the VORKAN challenge of the last line sent with pw, hidden in
// noise; wrong gives a wrong answer.
std::function<std::string(const std::string&)> vorkan_responder(std::string pw, bool wrong = false) {
  return [pw, wrong](const std::string& sent) -> std::string {
    std::smatch m;
    // There are two blanks after ">" because each number of the challenge brings its own leading
    // blank. The pattern is tied to the end of the text, so an older challenge further up is not
    // answered again.
    std::regex re("DB0BOX>  ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+) ([0-9]+)\n$");
    if (!std::regex_search(sent, m, re)) return "";
    std::string a = "noise";
    // The numbers count from 1. The password given here must be at least as long as the highest
    // position that can be asked for.
    for (int i = 1; i <= 5; ++i) a += pw[static_cast<size_t>(std::stoi(m[i])) - 1];
    // "noise" fills indexes 0 to 4 and the answer 5 to 9, so index 6 is its second character.
    // Choosing between '#' and '$' makes sure that the character really changes.
    if (wrong) a[6] = a[6] == '#' ? '$' : '#';
    return a + "morenoise";
  };
}

// The password comes from a function that is called when the challenge arrives, not when the
// responder is built. A password that depends on the current time is thus worked out at the right
// moment.
std::function<std::string(const std::string&)> md_responder(int kind, std::function<std::string()> pw,
                                                            bool upper = false) {
  return [kind, pw, upper](const std::string& sent) -> std::string {
    std::smatch m;
    if (!std::regex_search(sent, m, std::regex("DB0BOX> \\[([0-9]{10})\\]\n$"))) return "";
    std::string h = md_hex(kind, m[1].str() + pw());
    if (upper)
      for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  };
}

TEST_F(PasswdSession, SysopByVorkan) {
  // The first line of the file holds the VORKAN password, the second the MD2 and the third the MD5
  // password. The CR LF line ends must be stripped, as a CR counted as a character would add a
  // nineteenth position.
  write_text("passwd.qxf", "Geheimnis4711Sysop\r\nmd2pass\r\nmd5pass\r\n");
  for (bool wrong : {false, true}) {
    ScriptLink link;
    link.responder = vorkan_responder("Geheimnis4711Sysop", wrong);
    // The start value -1 differs from both valid results, so a session body that never ran cannot
    // pass as a refusal.
    int result = -1, sysop = -1;
    run_on_link(link, [&] {
      std::strcpy(me()->call, "DL1ABC");
      std::strcpy(me()->uplink, "DB0NOD");
      result = getpw();
      sysop = me()->sysop;
    });
    EXPECT_EQ(result, wrong ? 0 : 1) << link.sent;
    EXPECT_EQ(sysop, wrong ? 0 : 1);
  }
  // Both rounds write to the same logs, so they are read once after the loop and must hold the
  // success as well as the failure.
  std::string cmdlog = qbtest::read_file("trace/cmdlog.qxf");
  std::string pwlog = qbtest::read_file("trace/pwlog.qxf");
  EXPECT_NE(cmdlog.find("*** PW ok"), std::string::npos);
  EXPECT_NE(cmdlog.find("*** PW FAILURE ***"), std::string::npos);
  EXPECT_NE(pwlog.find("DL1ABC via DB0NOD"), std::string::npos);
  EXPECT_NE(pwlog.find("sysop ok"), std::string::npos);
  EXPECT_NE(pwlog.find("sysop failure"), std::string::npos);
  EXPECT_EQ(all_logs().find("Geheimnis"), std::string::npos);
  EXPECT_EQ(all_logs().find("noise"), std::string::npos);   // the typed answer is never logged
}

TEST_F(PasswdSession, SysopWithoutPasswordFileFailsSilently) {
  // The missing file has to come first, because later rounds leave passwd.qxf in place. In the
  // last round only the VORKAN line is empty: the filled MD lines may not be used in its stead.
  for (const char* content : std::vector<const char*>{nullptr, "", "\r\nmd2\r\nmd5\r\n"}) {
    if (content) write_text("passwd.qxf", content);
    ScriptLink link;
    link.responder = [](const std::string&) { return std::string("x"); };
    int result = -1;
    run_on_link(link, [&] { result = getpw(); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(link.sent, "");   // nothing is written
  }
}

TEST_F(PasswdSession, SysopByMd2AndMd5) {
  write_text("passwd.qxf", "vorkanpw\nmd2secret\nmd5secret\n");
  // The third row gives the MD2 password to the MD5 check. It must fail, which shows that each
  // kind reads its own line of the file.
  struct { int kind; const char* pw; bool upper; int ok; } cases[] = {
      {2, "md2secret", false, 1}, {5, "md5secret", true, 1},   // upper-case hexadecimal is accepted
      {5, "md2secret", false, 0}, {2, "wrong", false, 0}};
  for (auto& c : cases) {
    ScriptLink link;
    std::string pw = c.pw;
    link.responder = md_responder(c.kind, [pw] { return pw; }, c.upper);
    int result = -1, sysop = -1;
    run_on_link(link, [&] {
      result = md_sysop(c.kind);
      sysop = me()->sysop;
    });
    EXPECT_EQ(result, c.ok) << c.kind << " " << c.pw;
    EXPECT_EQ(sysop, c.ok);
  }
  std::string cmdlog = qbtest::read_file("trace/cmdlog.qxf");
  EXPECT_NE(cmdlog.find("*** MD2 ok"), std::string::npos);
  EXPECT_NE(cmdlog.find("*** MD5 ok"), std::string::npos);
  EXPECT_NE(cmdlog.find("*** MD5 FAILURE ***"), std::string::npos);
  EXPECT_EQ(all_logs().find("secret"), std::string::npos);
}

TEST_F(PasswdSession, EmptyMd2LineAlwaysFails) {
  write_text("passwd.qxf", "vorkanpw\n\nmd5secret\n");
  ScriptLink link;
  // The answer that fits the filler text of the challenge.
  link.responder = md_responder(2, [] { return std::string(format_date(utcnow(), 11)); });
  int result = -1, sysop = -1;
  // The response is the correct digest for the filler, so the refusal has to come from the test
  // for an empty password line and not from a digest that happens to differ.
  run_on_link(link, [&] {
    result = md_sysop(2);
    sysop = me()->sysop;
  });
  EXPECT_NE(link.sent.find("DB0BOX> ["), std::string::npos);   // the challenge looks as usual
  EXPECT_EQ(result, 0);
  EXPECT_EQ(sysop, 0);
}

TEST_F(PasswdSession, UserPasswordCheckByType) {
  struct { int type; int ok; } cases[] = {{PW_VORKAN, 1}, {PW_MD2, 1}, {PW_MD5, 1}, {PW_INACTIVE, 0}};
  for (auto& c : cases) {
    ScriptLink link;
    auto v = vorkan_responder("userpass123");
    auto m2 = md_responder(2, [] { return std::string("userpass123"); });
    auto m5 = md_responder(5, [] { return std::string("userpass123"); });
    // The VORKAN responder returns an empty string for a bracketed challenge, and then the digest
    // responder gets its turn. MD2 and MD5 challenges look alike, so the type of the case has to
    // decide which digest is sent.
    link.responder = [&](const std::string& s) {
      std::string a = v(s);
      if (a.empty()) a = c.type == PW_MD2 ? m2(s) : m5(s);
      return a;
    };
    int result = -1;
    run_on_link(link, [&] { result = password_check(c.type, "userpass123"); });
    EXPECT_EQ(result, c.ok) << c.type;
    // An inactive type is refused without a challenge, although the password passed in is not
    // empty.
    if (c.type == PW_INACTIVE) {
      EXPECT_EQ(link.sent, "");
    }
  }
}

TEST_F(PasswdSession, VorkanAnswerLineIsAtMost80Characters) {
  // The expected characters behind position 80 are never read.
  ScriptLink link;
  auto v = vorkan_responder("abcdefghij");
  link.responder = [&](const std::string& s) {
    std::string a = v(s);
    // With 90 dashes and the five letters of "noise" in front, the right characters stand at
    // places 96 to 100, well behind the limit. Text without a challenge still gets the empty
    // reply.
    return a.empty() ? a : std::string(90, '-') + a;
  };
  int result = -1;
  run_on_link(link, [&] { result = vorkan_challenge("abcdefghij"); });
  EXPECT_EQ(result, 0);
}

TEST_F(PasswdSession, ThreeFailedChecksInARowEndTheSession) {
  write_text("passwd.qxf", "sysoppass\nmd2pass\nmd5pass\n");
  ScriptLink link;
  link.responder = [](const std::string& sent) {
    // Only text that ends with a newline gets a reply, which is how the challenges end. "wrong" is
    // no valid answer to any of the three: its letters do not fit "sysoppass", and it is far too
    // short for a digest.
    return sent.empty() || sent.back() != '\n' ? std::string() : std::string("wrong");
  };
  std::vector<int> quit;
  int failures_after_success = -1, bad_after_one = -1;
  run_on_link(link, [&] {
    // An empty argument starts the check; "off" would drop the rights instead.
    char a[8] = "";
    cmd_sysop(a);
    bad_after_one = me()->bad_count;   // a failed check counts as a refused command
    quit.push_back(me()->quit_code);
    cmd_md2(a);
    quit.push_back(me()->quit_code);
    // The result is reported directly, without a dialogue. The counter then goes 1, 2, 0, 1, 2, 3,
    // and quit_code is set only at the last step. The three commands share this one counter, so
    // switching the kind of check does not start it again.
    note_check_result(me(), true);   // a success in between starts again
    failures_after_success = me()->check_failures;
    cmd_md5(a);
    cmd_sysop(a);
    quit.push_back(me()->quit_code);
    cmd_md2(a);
    quit.push_back(me()->quit_code);
  });
  EXPECT_EQ(quit, (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(bad_after_one, 5);
  EXPECT_EQ(failures_after_success, 0);
}

TEST_F(PasswdSession, UserPwCommand) {
  params.userpw = 3;
  // An empty log text means that the log is not looked at for this row. In the last row the user
  // has no password: no challenge is sent and no privilege is given, even though the responder is
  // ready to answer.
  struct { const char* pw; int type; bool wrong; int privileged; const char* log; } cases[] = {
      {"userpass123", PW_VORKAN, false, 1, ""},
      {"userpass123", PW_VORKAN, true, 0, "userpw failure"},
      {"", PW_VORKAN, false, 0, ""}};
  for (auto& c : cases) {
    ScriptLink link;
    link.responder = vorkan_responder("userpass123", c.wrong);
    int priv = -1;
    run_on_link(link, [&] {
      std::strcpy(me()->call, "DL1ABC");
      std::strcpy(me()->user.pw, c.pw);
      me()->user.loginpwtype = static_cast<uint8_t>(c.type);
      char a[1] = "";
      cmd_pw(a);
      priv = me()->privileged;
    });
    EXPECT_EQ(priv, c.privileged) << c.pw << c.wrong;
    if (*c.log) {
      EXPECT_NE(qbtest::read_file("trace/pwlog.qxf").find(c.log), std::string::npos);
    }
    if (!*c.pw) {
      EXPECT_EQ(link.sent.find("DB0BOX>"), std::string::npos);
    }
  }
}

TEST_F(PasswdSession, SysopOffDropsTheRights) {
  ScriptLink link;
  int sysop = -1;
  run_on_link(link, [&] {
    me()->sysop = 1;
    // The argument is a writable array because the command takes a char pointer, not a string
    // constant.
    char a[] = "off";
    cmd_sysop(a);
    sysop = me()->sysop;
  });
  EXPECT_EQ(sysop, 0);
  EXPECT_EQ(link.sent, "");
}

TEST_F(PasswdSession, CodeList) {
  std::string list;
  // The list has 60 rows of 27 characters and 30 spare ones. As 7 and 26 have no common factor,
  // neighbouring letters differ, so an offset that is wrong by one gives another code.
  for (int i = 0; i < 60 * 27 + 30; ++i) list += static_cast<char>('A' + (i * 7) % 26);
  write_text("pwlist.qxf", list);
  struct tm tm = {};
  tm.tm_year = 125;
  tm.tm_mon = 11;
  tm.tm_mday = 21;
  tm.tm_hour = 13;
  tm.tm_min = 50;
  // A fixed time, read as UTC by timegm, keeps the result independent of the clock and the time
  // zone of the machine.
  int64_t t = timegm(&tm);
  // Minute plus day of the month, modulo 60, picks the row and the hour picks the column: (50 +
  // 21) % 60 = 11, 11 * 27 = 297, plus 13 gives 310. A row of 27 leaves room for a four-character
  // code even at hour 23.
  long off = ((50 + 21) % 60) * 27 + 13;
  EXPECT_EQ(pwlist_offset(t), off);
  std::string code = list.substr(static_cast<size_t>(off), 4);
  int good = -1, wrong = -1, shortc = -1, longc = -1, nofile = -1;
  ScriptLink link;
  run_on_link(link, [&] {
    good = pwlist_ok(code.c_str(), "pwlist.qxf", t);
    std::string w = code;
    // The code at offset 310 is "MTAH", so the wrong one becomes "MTAA". The choice of 'A' or 'B'
    // keeps it different if the list or the time is changed.
    w[3] = w[3] == 'A' ? 'B' : 'A';
    wrong = pwlist_ok(w.c_str(), "pwlist.qxf", t);
    // Three right characters are not enough, and a fifth one behind four right ones spoils the
    // code: the length has to be exactly four.
    shortc = pwlist_ok(code.substr(0, 3).c_str(), "pwlist.qxf", t);
    longc = pwlist_ok((code + "X").c_str(), "pwlist.qxf", t);
    nofile = pwlist_ok(code.c_str(), "none.qxf", t);
  });
  EXPECT_EQ(good, 1);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(shortc, 0);
  EXPECT_EQ(longc, 0);
  EXPECT_EQ(nofile, 0);
}

TEST_F(PasswdSession, DownlinkPasswordPairs) {
  // Pairs of call and password follow the three sysop lines, with blank lines allowed between
  // them. CR and trailing blanks do not belong to the password. "DB0" is a prefix of DB0AAA too,
  // but the earlier, longer entry is the one used for it.
  write_text("passwd.qxf",
             "sysopvorkan\nsysopmd2\nsysopmd5\n\nDB0AAA\npasswordaaa\n\nn0call\r\nn0callpw  \r\nDB0\nprefixpw\n");
  std::string a, b, c, d;
  ScriptLink link;
  run_on_link(link, [&] {
    a = downlink_password("DB0AAA");
    b = downlink_password("N0CALL-7");   // prefix, ignoring case
    c = downlink_password("DB0XYZ");
    d = downlink_password("DL1ZZZ");     // no pair: no answer (never a sysop line)
  });
  // Passwords are filled up with '0' to 80 characters: 11 + 69 here, 8 + 72 in the next two.
  EXPECT_EQ(a, "passwordaaa" + std::string(69, '0'));
  EXPECT_EQ(b, "n0callpw" + std::string(72, '0'));
  EXPECT_EQ(c, "prefixpw" + std::string(72, '0'));
  EXPECT_EQ(d, "");
}

TEST(PasswdDownlink, ChallengeAnswers) {
  std::string pw = "3141592653" + std::string(70, '0');
  // Numeric challenge: sum of digit times password digit.
  EXPECT_EQ(challenge_answer(pw.c_str(), "12) 21312"), strformat("%d\n", 2 * 3 + 1 * 1 + 3 * 4 + 1 * 1 + 2 * 5));
  EXPECT_EQ(challenge_answer(pw.c_str(), "1) 21312"), "");   // ")" too early
  // Position challenge: one of six groups holds the requested characters.
  std::string pos = challenge_answer(pw.c_str(), "DB0XYZ>  1 3 5 7 9");
  ASSERT_FALSE(pos.empty());
  EXPECT_EQ(pos.back(), '\n');
  std::vector<std::string> groups;
  size_t p = 0;
  std::string body = pos.substr(0, pos.size() - 1);
  // The comparison includes the end of the text, so a trailing blank would produce an empty
  // seventh group and fail the count below.
  while (p <= body.size()) {
    size_t q = body.find(' ', p);
    if (q == std::string::npos) q = body.size();
    groups.push_back(body.substr(p, q - p));
    p = q + 1;
  }
  ASSERT_EQ(groups.size(), 6u);
  // Characters 1, 3, 5, 7 and 9 of 3141592653 are 3, 4, 5, 2 and 5. The group is looked for in all
  // six places, since its place is not part of the rule tested here.
  EXPECT_NE(std::find(groups.begin(), groups.end(), "34525"), groups.end());
  for (auto& g : groups) EXPECT_EQ(g.size(), 5u);
  // These lines must stay unanswered: four numbers instead of five, no numbers at all, position 99
  // behind the 80 characters of the password, a line with another head, and an empty one.
  struct { const char* line; } bad[] = {{"DB0XYZ>  1 3 5 7"}, {"hello world, no challenge"},
                                        {"DB0XYZ>  1 3 5 7 99"}, {"X> 1 2 3 4 5"}, {""}};
  for (auto& b : bad) EXPECT_EQ(challenge_answer(pw.c_str(), b.line), "") << b.line;
  // downlink_password returns an empty string for an unknown call, and this is where that ends in
  // no answer.
  EXPECT_EQ(challenge_answer("", "DB0XYZ>  1 3 5 7 9"), "");
}

TEST_F(PasswdSession, DownlinkArming) {
  write_text("passwd.qxf", "a\nb\nc\nDB0XYZ\n3141592653\n");
  ScriptLink link;
  std::vector<std::string> answers;
  run_on_link(link, [&] {
    // Characters go in one at a time, as from a link, and whatever comes back is collected, so an
    // answer given at any point of the line is noticed.
    auto feed = [](DownlinkState& st, const std::string& text) {
      std::string out;
      for (char ch : text) out += st.received(ch, "DB0XYZ-2");
      return out;
    };
    DownlinkState st;
    answers.push_back(feed(st, "DB0XYZ>  1 2 3 4 5\r"));   // not armed
    st.typed("pw");
    answers.push_back(feed(st, "DB0XYZ>  1 2 3 4 5\r"));   // armed: answered once
    answers.push_back(feed(st, "DB0XYZ>  1 2 3 4 5\r"));
    st.typed("pw");
    st.typed("pw");                                          // any further line disarms
    answers.push_back(feed(st, "DB0XYZ>  1 2 3 4 5\r"));
    st.typed("sy");
    answers.push_back(feed(st, "12) 11111\r"));
    st.typed("PW");                                          // compared exactly
    answers.push_back(feed(st, "12) 11111\r"));
  });
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0], "");
  EXPECT_NE(answers[1].find("31415"), std::string::npos);
  EXPECT_EQ(answers[2], "");
  EXPECT_EQ(answers[3], "");
  // All five digits are 1, so the sum is that of the password digits: 3 + 1 + 4 + 1 + 5 = 14. "sy"
  // arms just as "pw" does.
  EXPECT_EQ(answers[4], "14\n");
  EXPECT_EQ(answers[5], "");
}

// The name is in upper case and without the number behind the dash. When the first word contains a
// colon, the second word gives the name; otherwise the first one does.
TEST(PasswdDownlink, DisplayName) {
  EXPECT_EQ(downlink_name("db0xyz-3"), "DB0XYZ");
  EXPECT_EQ(downlink_name("n0nod:x db0abc-2"), "DB0ABC");
  EXPECT_EQ(downlink_name("db0abc db0xyz"), "DB0ABC");
}

}  // namespace
}  // namespace qb
