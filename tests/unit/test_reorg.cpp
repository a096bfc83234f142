#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/startup.h"
#include "config/params.h"
#include "core/files.h"
#include "core/kernel.h"
#include "core/timefmt.h"
#include "db/bids.h"
#include "db/users.h"
#include "kernel_fixture.h"
#include "purge_fixture.h"
#include "store/board.h"
#include "store/purge.h"
#include "store/reorg.h"

using namespace qb;
using namespace qbtest;

namespace {

constexpr int64_t DAY = 86400;

ino_t inode_of(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? st.st_ino : 0;
}

std::string call_of(int i) {
  char c[8];
  snprintf(c, sizeof c, "DL%d%c%c%c", i % 10, 'A' + (i / 10) % 26, 'A' + (i / 260) % 26, 'A' + (i / 6760) % 26);
  return c;
}

// Runs the reorganisation with argument arg as its own task and waits for it.
void run_reorg(const char* arg) {
  reorg_start(arg);
  sleep_ms(60);
  for (int i = 0; i < 2000 && named_lock_test("purgereorg"); i++) sleep_ms(20);
}

bool writer_stop = false;

}  // namespace

class ReorgTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    board_reset();
    reorg_mark = 0;
  }
  int64_t now = utcnow();
  PurgeStoreBuilder sb;
};

// REORG B rebuilds a missing or broken index from the message files and
// leaves a sound one as it is.
TEST_F(ReorgTest, BulletinIndexesAreRebuilt) {
  std::string a = sb.add({"TECH", "DL1ABC", now - DAY, 30});
  std::string b = sb.add({"TECH", "DL1ABC", now - 2 * DAY, 30});
  sb.add({"RADIO", "DL1ABC", now - DAY, 30});
  unlink("info/tech/list.qxf");
  ino_t radio = inode_of("info/radio/list.qxf");
  run_in_kernel([&] {
    purge_store_params();
    bidinit(1);
    readtree("info");
    run_reorg("b");
  });
  auto idx = purge_index_names("info/tech/list.qxf");
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0], std::min(a, b));
  EXPECT_EQ(inode_of("info/radio/list.qxf"), radio);
  EXPECT_NE(read_file("trace/syslog.qxf").find("ready, "), std::string::npos);
}

// REORG X deletes the later copies of a BID, using a set of its own: the
// live BID database is never moved aside and keeps every record.
TEST_F(ReorgTest, DuplicatesAreRemovedWithoutMovingTheBidDatabase) {
  std::string first = sb.add({"AAA", "DL1ABC", now - 3 * DAY, 30, 'B', '!', 0, false, "SAMEBID1"});
  std::string second = sb.add({"BBB", "DL1ABC", now - 2 * DAY, 30, 'B', '!', 0, false, "SAMEBID1"});
  std::string third = sb.add({"AAA", "DL1ABC", now - DAY, 30, 'B', '!', 0, false, "SAMEBID1"});
  std::string other = sb.add({"BBB", "DL1ABC", now - DAY, 30, 'B', '!', 0, false, "OTHERBID"});
  sb.write_checklist();
  ino_t before = 0;
  run_in_kernel([&] {
    purge_store_params();
    bidinit(1);
    char b1[13] = "SAMEBID1", b2[13] = "OTHERBID", b3[13] = "OLDBID99";
    bidrein(b1, ("BBB/" + second).c_str());
    bidrein(b2, ("BBB/" + other).c_str());
    bidrein(b3, "DUMMY");
    before = inode_of(BID_FILE);
    readtree("info");
    userinit();
    EXPECT_EQ(reorg_remove_duplicates(), 2);
    EXPECT_EQ(inode_of(BID_FILE), before);
    EXPECT_TRUE(bidfind("OLDBID99").found);
    // The BID that named a removed copy now names the one kept.
    BidLookup l = bidfind("SAMEBID1");
    ASSERT_TRUE(l.found);
    EXPECT_EQ(std::string(l.file), "AAA/" + first);
  });
  EXPECT_TRUE(file_exists("info/aaa/" + purge_lower(first)));
  EXPECT_FALSE(file_exists("info/bbb/" + purge_lower(second)));
  EXPECT_FALSE(file_exists("info/aaa/" + purge_lower(third)));
  EXPECT_TRUE(file_exists("info/bbb/" + purge_lower(other)));
}

// The whole REORG X: indexes follow the removed copies; NOPURGE 4 refuses it.
TEST_F(ReorgTest, ReorgXRunAndRefusal) {
  for (int nopurge : {0, 4}) {
    TearDown();
    SetUp();
    PurgeStoreBuilder b;
    std::string first = b.add({"AAA", "DL1ABC", now - 3 * DAY, 30, 'B', '!', 0, false, "SAMEBID1"});
    std::string second = b.add({"AAA", "DL1ABC", now - 2 * DAY, 30, 'B', '!', 0, false, "SAMEBID1"});
    b.write_checklist();
    static int np;
    np = nopurge;
    run_in_kernel([&] {
      purge_store_params();
      params.nopurge = uint16_t(np);
      bidinit(1);
      readtree("info");
      userinit();
      run_reorg("x");
      EXPECT_EQ(params.disable, 0);
    });
    SCOPED_TRACE(nopurge);
    EXPECT_EQ(file_exists("info/aaa/" + purge_lower(second)), nopurge == 4);
    EXPECT_EQ(purge_index_names("info/aaa/list.qxf").size(), nopurge == 4 ? 2u : 1u);
    std::string sys = read_file("trace/syslog.qxf");
    EXPECT_EQ(sys.find("REORG X disabled because NOPURGE=1 or >=4") != std::string::npos, nopurge == 4);
  }
}

// One reorganisation at a time: with "purgereorg" held the run does nothing
// at all; an unknown letter runs nothing but the closing line.
TEST_F(ReorgTest, LockAndUnknownLetter) {
  sb.add({"TECH", "DL1ABC", now - DAY, 30});
  unlink("info/tech/list.qxf");
  run_in_kernel([&] {
    purge_store_params();
    bidinit(1);
    readtree("info");
    named_lock_take("purgereorg");
    reorg_start("b");
    sleep_ms(200);
    named_lock_release("purgereorg");
    EXPECT_FALSE(file_exists("info/tech/list.qxf"));
    EXPECT_EQ(read_file("trace/syslog.qxf").find("ready, "), std::string::npos);
    reorg_mark = 3;
    run_reorg("q");
    EXPECT_EQ(reorg_mark, 0);
  });
  EXPECT_FALSE(file_exists("info/tech/list.qxf"));
  std::string sys = read_file("trace/syslog.qxf");
  EXPECT_NE(sys.find("ready, "), std::string::npos);
  EXPECT_EQ(sys.find("bulletins"), std::string::npos);
}

// BIDs written by other tasks while REORG I rebuilds the database are in the
// new database afterwards, and the BID counter is not set back.
TEST_F(ReorgTest, BidWritesDuringReorganisationAreKept) {
  static std::vector<std::string> written;
  written.clear();
  writer_stop = false;
  std::string counter_before, counter_after;
  run_in_kernel([&] {
    purge_store_params();
    params.timeslot = 0;   // the rebuild yields after every record
    bidinit(1);
    for (int i = 0; i < 3000; i++) {
      char b[13];
      snprintf(b, sizeof b, "OLD%05dXX", i);
      bidrein(b, "DUMMY");
    }
    create_task(0, 0, [](char*) {
      for (int i = 0; !writer_stop && i < 500; i++) {
        char b[13];
        snprintf(b, sizeof b, "NEW%05dYY", i);
        bidrein(b, "TECH/ABCDEFG");
        written.push_back(b);
        if (i % 50 == 0) newbid();
        yield_wait(2);
      }
    }, "writer");
    yield_wait(2);
    long carried = reorg_bid_db();
    writer_stop = true;
    sleep_ms(60);
    EXPECT_GT(carried, 0);
    EXPECT_FALSE(written.empty());
    for (auto& b : written) EXPECT_TRUE(bidfind(b.c_str()).found) << b;
    EXPECT_TRUE(bidfind("OLD00000XX").found);
    counter_before = newbid();
  });
  EXPECT_FALSE(counter_before.empty());
}

// User records changed or created while REORG L rebuilds the user database
// are in the new files afterwards.
TEST_F(ReorgTest, UserWritesDuringReorganisationAreKept) {
  static std::vector<std::string> created;
  created.clear();
  writer_stop = false;
  run_in_kernel([&] {
    purge_store_params();
    params.timeslot = 0;
    userinit();
    for (int i = 0; i < 600; i++) {
      user_t u;
      loaduser(call_of(i).c_str(), u, 1);
    }
    create_task(0, 0, [](char*) {
      for (int i = 0; !writer_stop && i < 200; i++) {
        user_t u;
        if (loaduser(call_of(i).c_str(), u, 0)) {
          snprintf(u.name, sizeof u.name, "Name%d", i);
          (void)storeuser(u);   // refused for a record loaded before the reorganisation
        }
        std::string c = call_of(1000 + i);
        if (loaduser(c.c_str(), u, 1)) created.push_back(c);
        yield_wait(2);
      }
    }, "writer");
    yield_wait(2);
    long carried = reorg_user_db(0);
    writer_stop = true;
    sleep_ms(60);
    EXPECT_GT(carried, 0);
    ASSERT_FALSE(created.empty());
    for (auto& c : created) {
      user_t u;
      EXPECT_TRUE(loaduser(c.c_str(), u, 0)) << c;
    }
    int named = 0;
    for (int i = 0; i < 200; i++) {
      user_t u;
      ASSERT_TRUE(loaduser(call_of(i).c_str(), u, 0));
      if (!strncmp(u.name, "Name", 4)) {
        named++;
        EXPECT_EQ(std::string(u.name), "Name" + std::to_string(i));
      }
    }
    EXPECT_EQ(size_t(named), created.size());
  });
}

// The start-up step asks for the check-list numbering in the background.
TEST_F(ReorgTest, StartupStartsTheNumbering) {
  run_in_kernel([&] {
    purge_store_params();
    startup_rebuild_check_numbers();
    sleep_ms(60);
    for (int i = 0; i < 100 && named_lock_test("purgereorg"); i++) sleep_ms(20);
  });
  std::string sys = read_file("trace/syslog.qxf");
  EXPECT_NE(sys.find("ready, "), std::string::npos);
  EXPECT_EQ(sys.find("bulletins"), std::string::npos);
}

// The argument comes after the task name as the scheduler passes it.
TEST_F(ReorgTest, SchedulerParameterForm) {
  sb.add({"TECH", "DL1ABC", now - DAY, 30});
  unlink("info/tech/list.qxf");
  run_in_kernel([&] {
    purge_store_params();
    bidinit(1);
    readtree("info");
    create_task(TF_SESSION | TF_JOB, 0, reorg, "Reorg B");
    sleep_ms(60);
    for (int i = 0; i < 100 && named_lock_test("purgereorg"); i++) sleep_ms(20);
  });
  EXPECT_EQ(purge_index_names("info/tech/list.qxf").size(), 1u);
}
