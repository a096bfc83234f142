// The LinFBB test peer itself: it starts on loopback, takes the partner login
// and answers as the box on the air does.
#include <gtest/gtest.h>

#include "fbb_peer.h"
#include "telnet_client.h"

namespace {

TEST(FbbPeer, PartnerLoginGetsItsSidAndPrompt) {
  qbtest::FbbPeer fbb;
  if (!fbb.start()) {
    if (fbb.missing()) GTEST_SKIP() << "LinFBB (Debian package fbb) is not installed";
    FAIL() << fbb.log();
  }
  qbtest::Conn c;
  ASSERT_TRUE(c.open(fbb.port()));
  ASSERT_TRUE(c.wait_text("Callsign : ")) << c.got;
  c.line(qbtest::FbbPeer::PARTNER);
  ASSERT_TRUE(c.wait_text("Password : ")) << c.got;
  c.line(qbtest::FbbPeer::PARTNER_PASS);
  ASSERT_TRUE(c.wait_text("[FBB-7.0.11-AB1FHMRX$]")) << c.got;
  ASSERT_TRUE(c.wait_text("F0FBB BBS>")) << c.got;
  c.line("[Test-1.0-FHM$]");
  c.line("FF");
  EXPECT_TRUE(c.wait_text("FQ")) << c.got;
}

}  // namespace
