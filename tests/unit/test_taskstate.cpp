// Task-local state belongs to one task: a task started later in the same
// slot, even within the same second, starts with fresh values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/lang.h"
#include "core/kernel.h"
#include "kernel_fixture.h"
#include "store/storestate.h"

using namespace qb;

namespace {

struct Seen {
  int id = -1;
  uint64_t serial = 0;
  std::string to, bid, language;
};
std::vector<Seen> seen;

// Records what it finds, then leaves its own values behind.
void task_body(char*) {
  Seen s;
  s.id = current->id;
  s.serial = current->serial;
  StoreState& st = store_state();
  s.to = st.mail.to;
  s.bid = st.tmpbid[0];
  s.language = msg_language();
  seen.push_back(s);
  std::strcpy(st.mail.to, "DL1ABC");
  std::strcpy(st.tmpbid[0], "OLDBID1");
  msg_set_language("DL");
}

class TaskStateTest : public qbtest::TempHome {};

TEST_F(TaskStateTest, TaskInAReusedSlotStartsFresh) {
  seen.clear();
  qbtest::run_in_kernel([] {
    for (int i = 0; i < 3; i++) {
      create_task(0, 0, task_body, "state");
      // The task runs and ends before the next one takes the same slot.
      sleep_ms(300);
    }
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].id, seen[1].id);   // the slot is reused
  EXPECT_EQ(seen[1].id, seen[2].id);
  for (size_t i = 0; i < seen.size(); i++) {
    EXPECT_EQ(seen[i].to, "") << i;
    EXPECT_EQ(seen[i].bid, "") << i;
    EXPECT_NE(seen[i].language, "DL") << i;
    if (i) {
      EXPECT_GT(seen[i].serial, seen[i - 1].serial);
    }
  }
}

}  // namespace
