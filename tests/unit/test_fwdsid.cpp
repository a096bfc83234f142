// System identifiers and forward passwords.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/box.h"
#include "core/timefmt.h"
#include "forward/fwdsession.h"
#include "session/passwd.h"
#include "tests/unit/usercmd_fixture.h"

using namespace qb;
using qbtest::ScriptLink;

// The cases below drive the parser, the password check and the wait for a connect directly, with
// partner text taken from tables or from a scripted link.
class FwdSidTest : public qbtest::TempHome {};

// Digits behind B and D are reported as the separate bits SID_B1 and SID_D1, so AB1D1HMRW yields
// the plain letters ABDHMRW plus both bits, while D2 sets no D1 bit. The version is the major
// number times ten plus the first decimal: 7.00 gives 70, 2.3 gives 23 and 1.06b51 gives 10.
TEST_F(FwdSidTest, IdentifierLettersKindAndVersion) {
  struct Case {
    const char* line;
    const char* letters;
    bool b1, d1, thebox;
    int version;
  } cases[] = {
      {"[FBB-7.00-AB1FHMRX$]", "ABFHMRX", true, false, false, 70},
      {">[THEBOX-1.9-AHM$]", "AHM", false, false, true, 19},
      {"[QUARBOX-1.06b51-AB1D1HMRW$]", "ABDHMRW", true, true, false, 10},
      {"[XYZ-2.3-D2FHR$] 3 1 4 1 5", "DFHR", false, true, false, 23},
  };
  for (const auto& c : cases) {
    FwdLink l;
    std::string pw;
    bool has = false;
    ASSERT_TRUE(parse_sid(c.line, l, &pw, &has)) << c.line;
    std::string got;
    // Walking from A to Z puts the collected letters in alphabetical order, so the expected
    // strings have to be sorted whatever the order in the identifier.
    for (char x = 'A'; x <= 'Z'; x++)
      if (l.has(x)) got += x;
    EXPECT_EQ(got, c.letters) << c.line;
    EXPECT_EQ(bool(l.sid & SID_B1), c.b1) << c.line;
    EXPECT_EQ(bool(l.sid & SID_D1), c.d1) << c.line;
    EXPECT_EQ(l.thebox, c.thebox) << c.line;
    EXPECT_EQ(l.version, c.version) << c.line;
  }
  FwdLink l;
  // Brackets alone do not make an identifier, as the entry without a dollar sign shows. The null
  // pointers show that a caller may leave out both password outputs.
  for (const char* none : {"CONNECTED TO N1CALL", "[no dollar]", "", "=> hello"})
    EXPECT_FALSE(parse_sid(none, l, nullptr, nullptr)) << none;
  // Outgoing, the box answers with what both have.
  ASSERT_TRUE(parse_sid("[FBB-7.00-AB1FHMRX$]", l, nullptr, nullptr));
  // The direction is set after parsing because the outgoing answer depends on the partner's
  // letters: from AB1FHMRX the X drops out, and D1 and W are not offered. The incoming answer is
  // the full list, although the same partner data is still in the link.
  l.outgoing = true;
  EXPECT_EQ(own_sid_letters(l), "AB1FHMR");
  l.outgoing = false;
  EXPECT_EQ(own_sid_letters(l), "AB1D1FHMRW");
  // A trace never shows what follows the identifier.
  EXPECT_EQ(fwd_trace_text("[Quarbox-1.06b51-AB1D1HMRW$] secret"), "[Quarbox-1.06b51-AB1D1HMRW$]");
}

// Each row runs check_pw once and checks its return value, the privilege it leaves in the session
// and the text sent to the partner. Incoming rows compare a received answer, outgoing rows compute
// an answer to a challenge.
TEST_F(FwdSidTest, PasswordChecks) {
  std::string pwl(2000, 'x');
  // The list repeats the capital letters, so the four characters at offset 27 would be BCDE.
  // Neither "!!!!" nor a string of digits can occur in it, which keeps the wrong-code rows wrong
  // at whatever offset the login time gives.
  for (size_t i = 0; i < pwl.size(); i++) pwl[i] = char('A' + i % 26);
  {
    FILE* f = std::fopen("n1abc.pwd", "wb");
    std::fwrite(pwl.data(), 1, pwl.size(), f);
    std::fclose(f);
  }
  struct Case {
    const char* what;
    FwdPwScheme scheme;
    bool outgoing;
    const char* expect;    // stored expected answer (incoming)
    const char* text;      // password part
    bool has_pw;
    int want;
    int privileged;
    const char* said;      // text sent to the partner ("" none)
  };
  // The digest covers the challenge digits without their brackets, directly followed by the
  // password.
  std::string md5 = md_hex(5, "1234567890Geheimnis");
  // One login time serves both the expected code and the session. Reading the clock again for the
  // session could select another offset and make the file code row fail at random.
  int64_t login = utcnow();
  long off = pwlist_offset(login);
  std::string code = pwl.substr(size_t(off), 4);
  // The Vorkan numbers are positions in Geheimnis counted from 1: 3 1 4 1 5 picks h, G, e, G, i.
  // The answer may stand inside other text, and 99 is refused because the password has nine
  // letters. An answer stored with no characters must fail, since a plain search would find it in
  // every text.
  Case cases[] = {
      {"vorkan answer", FwdPwScheme::Vorkan, false, "hGeGi", "xy hGeGi zz", true, 1, 1, ""},
      {"vorkan wrong", FwdPwScheme::Vorkan, false, "hGeGi", "xy hGeGx zz", true, 0, 0, "*** pw failure"},
      {"challenge instead of answer", FwdPwScheme::Vorkan, false, "hGeGi", "3 1 4 1 5", true, 0, 0, "*** pw failure"},
      {"no password part", FwdPwScheme::Vorkan, false, "hGeGi", "", false, 0, 0, "*** password expected"},
      {"empty stored answer", FwdPwScheme::Vorkan, false, "", "anything", true, 0, 0, "*** pw failure"},
      {"md5 answer", FwdPwScheme::Md5, false, md5.c_str(), md5.c_str(), true, 1, 1, ""},
      {"md5 challenge instead", FwdPwScheme::Md5, false, md5.c_str(), "[1234567890]", true, 0, 0, "*** pw failure"},
      {"none agreed, one offered", FwdPwScheme::None, false, "", "abc", true, 0, 0, "*** no password expected"},
      {"none agreed, none sent", FwdPwScheme::None, false, "", "", false, 1, 0, ""},
      {"file code", FwdPwScheme::File, false, "", code.c_str(), true, 1, 1, ""},
      {"file wrong code", FwdPwScheme::File, false, "", "!!!!", true, 0, 0, "*** priv failure"},
      {"file challenge instead", FwdPwScheme::File, false, "", "2512261200", true, 0, 0, "*** priv failure"},
      {"outgoing vorkan challenge", FwdPwScheme::Vorkan, true, "", "3 1 4 1 5", true, 1, 0, ""},
      {"outgoing out of range", FwdPwScheme::Vorkan, true, "", "99 1 1 1 1", true, 0, 0, "*** pw value out of range"},
      {"outgoing md5 challenge", FwdPwScheme::Md5, true, "", "[1234567890]", true, 1, 0, ""},
  };
  for (const Case& c : cases) {
    ScriptLink link;
    // No row expects -1, so a run that never reaches check_pw cannot pass.
    int got = -1, priv = -1;
    std::string answer;
    qbtest::run_on_link(link, [&] {
      SessionContext* s = qbtest::me();
      // Cleared for each row, so a 1 seen afterwards was set by this check.
      s->privileged = 0;
      s->logintime = login;
      FwdLink l;
      l.s = s;
      l.call = "N1ABC";
      l.scheme = c.scheme;
      l.outgoing = c.outgoing;
      l.pw = c.scheme == FwdPwScheme::File || c.scheme == FwdPwScheme::None ? "" : "Geheimnis";
      l.pw_expect = c.expect;
      got = check_pw(l, c.text, c.has_pw);
      priv = s->privileged;
      // Copied out because the link structure ends with the lambda.
      answer = l.pw_answer;
    });
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(priv, c.privileged) << c.what;
    // A row without expected text demands complete silence, not just the absence of an error
    // message.
    if (*c.said) {
      EXPECT_NE(link.sent.find(c.said), std::string::npos) << c.what << ": " << link.sent;
    } else {
      EXPECT_EQ(link.sent, "") << c.what;
    }
    if (std::string(c.what) == "outgoing vorkan challenge") {
      EXPECT_EQ(answer, "hGeGi");
    }
    if (std::string(c.what) == "outgoing md5 challenge") {
      EXPECT_EQ(answer, md5);
    }
  }
}

// The SSID of the configured call (3) is replaced by the forward SSID. Successive calls alternate
// between that value and the next one, so the order of the expectations matters.
TEST_F(FwdSidTest, SourceSsidAlternates) {
  // Defaults come first so that they cannot overwrite the two settings made below.
  param_defaults();
  params.fwdssid = 8;
  std::snprintf(params.mycall[0], sizeof params.mycall[0], "DB0TST-3");
  ForwardPartner p;
  p.ssid = 8;
  EXPECT_EQ(next_source_call(p), "DB0TST-8");
  EXPECT_EQ(next_source_call(p), "DB0TST-9");
  EXPECT_EQ(next_source_call(p), "DB0TST-8");
  params.fwdssid = 15;
  p.ssid = 15;
  EXPECT_EQ(next_source_call(p), "DB0TST-15");
  EXPECT_EQ(next_source_call(p), "DB0TST-1");   // above 15 wraps to 1
}

// A link setup line is passed over until a deciding line arrives, and "reconnected" counts as a
// failure although it contains "connected". The last row succeeds in node mode without " @ " and
// without the call.
TEST_F(FwdSidTest, NodeAnswers) {
  struct Case {
    std::vector<std::string> lines;
    bool nodeflag;
    int want;
  } cases[] = {
      {{"N1NODE: link setup...", "*** connected to N1CALL"}, false, 1},
      {{"*** N1CALL busy"}, false, 0},
      {{"Failure with N1CALL"}, false, 0},
      {{"no route to N1CALL"}, false, 0},
      {{"*** reconnected to N1NODE"}, false, 0},
      {{"*** connected to N1CALL"}, true, 0},               // a node answer needs " @ "
      {{"N1NODE: N1CALL @ 1234 connected"}, true, 1},
      {{"veza ZPOSTAVLJENA"}, true, 1},
  };
  for (const auto& c : cases) {
    ScriptLink link;
    link.lines = c.lines;
    int got = -1;
    qbtest::run_on_link(link, [&] {
      FwdLink l;
      l.s = qbtest::me();
      l.call = "N1CALL";
      got = waitconnect(l, c.nodeflag);
    });
    EXPECT_EQ(got, c.want) << c.lines.back();
  }
}
