// SF starts the forward task and says so only when it started: with the task
// table full it says that no task was free (for a partner, for all partners
// and for the user's own forward).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/fwdservice.h"
#include "core/kernel.h"
#include "core/session.h"
#include "forward/forward.h"
#include "forward/fwdsession.h"
#include "session/interpreter.h"
#include "tests/unit/usercmd_fixture.h"

using namespace qb;
using qbtest::ScriptLink;

namespace {

class FwdStartTest : public qbtest::TempHome {};

void idle_task(char*) {
  for (;;) sleep_ms(1000);
}

TEST_F(FwdStartTest, SfSaysWhenNoTaskWasFree) {
  auto t = std::make_shared<ForwardTables>();
  ForwardPartner p;
  p.call = "DB0PAR";
  t->partners.push_back(p);
  t->partner_index.emplace("DB0PAR", 0);
  fwd_set_tables(t);
  ForwardService* saved = install_forward_service(nullptr);
  forward_install();
  ScriptLink link;
  qbtest::run_on_link(link, [&] {
    SessionContext& s = *qbtest::me();
    s.sysop = 1;
    std::snprintf(s.user.ufwd, sizeof s.user.ufwd, "%s", "DB0PAR");
    std::vector<int> ids;
    int id;
    while ((id = create_task(0, 0, idle_task, "filler")) != 0) ids.push_back(id);
    for (const char* args : {"DB0PAR", "ALL", ""}) {
      std::string a = args;
      command_handler(C_SF)(s, a.data());
    }
    for (int i : ids) killtask(i, 0);
  });
  install_forward_service(saved);
  fwd_set_tables(nullptr);
  EXPECT_NE(link.sent.find("Forward to DB0PAR not started: no task free.\n"), std::string::npos) << link.sent;
  EXPECT_NE(link.sent.find("Forward not started: no task free.\n"), std::string::npos) << link.sent;
  EXPECT_NE(link.sent.find("User-S&F not started: no task free.\n"), std::string::npos) << link.sent;
  EXPECT_EQ(link.sent.find("Starting"), std::string::npos) << link.sent;
  EXPECT_NE(qbtest::all_logs().find("no task for the forward to DB0PAR"), std::string::npos);
}

}  // namespace
