// Two boxes on loopback TCP in the FBB protocol with fewer extensions than
// both offer: a relay takes letters out of the called box's identifier, the
// calling box answers with the letters both share, and both frame the
// transfer alike. Compressed without the stream CRC (FA), with the D
// proposal checksum and the file CRC in the end block (FD), and with D1 but
// without B1 (proposal CRC required, no block CRCs). In each, a mail goes
// from A to B and a mail waiting on B comes back to A in the same session.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "boxes.h"
#include "relay.h"
#include "telnet_client.h"

using qbtest::BoxProcess;
using qbtest::Relay;
using qbtest::send_mail;
using qbtest::start_box;
using qbtest::wait_messages;

namespace {

struct Case {
  const char* name;
  const char* sid;       // B's identifier as A sees it
  const char* command;   // the proposal command both use
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FbbVariants : public ::testing::TestWithParam<Case> {};

TEST_P(FbbVariants, MailBothWaysInOneSession) {
  const Case& k = GetParam();
  BoxProcess a, b;
  int port_b = start_box(b, "DB0BBB", {"dl1abc", "db0aaa"}, "DB0AAA AAAAAAAAAAAAAAAAAAAAAAAA\r\n WW -U\r\n");
  send_mail(port_b, "SP N5XYZ @ DB0AAA", "Back to A");
  Relay relay(port_b, "[Quarbox-1.06b51-AB1D1FHMRW$]", k.sid);
  int port_a = start_box(a, "DB0AAA", {"dl1abc"}, "DB0BBB AAAAAAAAAAAAAAAAAAAAAAAA DB0BBB\r\n WW -U\r\n",
                         "DB0BBB 127.0.0.1 " + std::to_string(relay.port()) + " db0aaa Sesam42\r\n");
  send_mail(port_a, "SP DL9ME @ DB0BBB", "Over to B");

  auto traces = [&] {
    return "\n--- A:\n" + a.file("trace/t_db0bbb.qxf") + "\n--- B:\n" + b.file("trace/t_db0aaa.qxf");
  };
  ASSERT_TRUE(wait_messages(b.home() + "/user/dl9me", 1, 60)) << traces();
  ASSERT_TRUE(wait_messages(a.home() + "/user/n5xyz", 1, 60)) << traces();
  auto there = qbtest::messages_in(b.home() + "/user/dl9me");
  auto back = qbtest::messages_in(a.home() + "/user/n5xyz");
  EXPECT_NE(b.file("user/dl9me/" + there[0]).find("Text of Over to B"), std::string::npos);
  EXPECT_NE(a.file("user/n5xyz/" + back[0]).find("Text of Back to A"), std::string::npos);
  std::string t = a.file("trace/t_db0bbb.qxf");
  size_t session = t.find("[FBB Fwd outgoing connection]");
  ASSERT_NE(session, std::string::npos) << t;
  EXPECT_EQ(t.find("[FBB Fwd outgoing connection]", session + 1), std::string::npos) << t;
  EXPECT_NE(t.find(std::string("S ") + k.command + " P DL1ABC DB0BBB DL9ME ", session), std::string::npos) << t;
  EXPECT_NE(t.find(std::string("R ") + k.command + " P DL1ABC DB0AAA N5XYZ ", session), std::string::npos) << t;
  EXPECT_EQ(t.find("***"), std::string::npos) << t;
  for (int i = 0; i < 100 && (a.exists("fwd/u_db0bbb.qxf") || b.exists("fwd/u_db0aaa.qxf")); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(a.exists("fwd/u_db0bbb.qxf")) << traces();
  EXPECT_FALSE(b.exists("fwd/u_db0aaa.qxf")) << traces();
}

INSTANTIATE_TEST_SUITE_P(Variants, FbbVariants,
                         ::testing::Values(Case{"CompressedFa", "[Quarbox-1.06b51-ABFHMRW$]", "FA"},
                                           Case{"CompressedFdWithoutB1", "[Quarbox-1.06b51-ABDFHMRW$]", "FD"},
                                           Case{"D1WithoutB1", "[Quarbox-1.06b51-ABD1FHMRW$]", "FD"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
