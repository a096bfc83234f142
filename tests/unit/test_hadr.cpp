/*
 * These tests feed R: lines into the station database and read the stored records back, and also
 * check the record's byte layout, address expansion, the size limit, repair and deletion. Database
 * tests run inside the kernel fixture and begin with setup_params, which supplies the box's own
 * address and makes the next open count as the first. Lines built by rline go through update_hadr,
 * and lookup then opens the database, copies one record out and closes it. The order of updates
 * matters, because the time in a line decides whether it may change what is stored.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "config/params.h"
#include "core/box.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "db/hadr.h"
#include "kernel_fixture.h"
#include "store/hadrlist.h"
#include "store/safefile.h"
#include "store/storestate.h"

using namespace qb;
using qbtest::run_in_kernel;

namespace {
// Parameters and the first-open state are global and outlive a test, so each database test has to
// call this before it touches the files.
void setup_params() {
  params.hadrstore = 2;
  snprintf(params.boxcall, sizeof params.boxcall, "N0CALL");
  snprintf(params.boxaddress, sizeof params.boxaddress, "N0CALL.#BAY.DEU.EU");
  hadr_reset_first_open();
}
std::string rline(int64_t t, const char* addr, const char* rest = "") {
  return strformat("R:%sz @:%s %s", format_date(t, 5), addr, rest);
}
// Opens and closes the database itself, so it is called with the database closed. If the open
// fails, the record comes back as constructed.
hadr_t lookup(const char* a) {
  hadr_t r;
  if (hadr_open()) {
    hadr_lookup(a, r, 0);
    hadr_close();
  }
  return r;
}
}  // namespace

class HadrTest : public qbtest::TempHome {};

// Pins the byte offsets of the stored record, which existing files depend on. Slot 1 is used
// instead of slot 0 so that a changed element size in the arrays shows up as well.
TEST_F(HadrTest, RecordLayout) {
  hadr_t r;
  r.bulletins = 1;
  // Four different bytes, so a swapped byte order cannot go unnoticed.
  r.headerdate = 0x11223344;
  r.next = 0x0102;
  strcpy(r.address, "DB0AAA.#BAY.DEU.EU");
  strcpy(r.neighbour[1], "DB0XYZ");
  r.count[1] = 7;
  r.hops[1] = 2;
  strcpy(r.header, "[Header]");
  r.routequality = 255;
  uint8_t b[HADR_RECORD];
  hadr_pack(r, b);
  EXPECT_EQ(get_le32(b), 1u);
  EXPECT_EQ(get_le32(b + 168), 0x11223344u);
  EXPECT_EQ(get_le16(b + 360), 0x0102);
  EXPECT_STREQ(reinterpret_cast<char*>(b + 412), "DB0AAA.#BAY.DEU.EU");
  EXPECT_STREQ(reinterpret_cast<char*>(b + 459), "DB0XYZ");
  EXPECT_EQ(get_le16(b + 282), 7);
  EXPECT_EQ(get_le16(b + 322), 2);
  EXPECT_STREQ(reinterpret_cast<char*>(b + 592), "[Header]");
  EXPECT_EQ(get_le32(b + 780), 255u);
  hadr_t back;
  hadr_unpack(b, back);
  EXPECT_STREQ(back.neighbour[1], "DB0XYZ");
  EXPECT_EQ(back.next, 0x0102);
}

// The second argument ends up as the hop count. Only the last line passes 1 as the third argument,
// and only its station gets a bulletin count, board, bulletin id and header; DB0TOP stays at 0
// bulletins.
TEST_F(HadrTest, LearningFromThreeRLines) {
  run_in_kernel([] {
    setup_params();
    int64_t now = utcnow() - 3600;
    HadrSource src;
    src.via = "DB0TOP";
    src.bid = "123DB0ORG";
    src.board = "TECH";
    EXPECT_TRUE(update_hadr(rline(now, "DB0TOP.#BAY.DEU.EU").c_str(), 0, 0, src));
    EXPECT_TRUE(update_hadr(rline(now - 60, "DB0MID.#NRW.DEU.EU").c_str(), 1, 0, src));
    // Just the bracketed part is kept as header; the LT:030 behind it is dropped.
    EXPECT_TRUE(update_hadr(rline(now - 120, "DB0ORG.#HH.DEU.EU", "[Origin box header] LT:030").c_str(), 2, 1, src));
    hadr_t top = lookup("DB0TOP"), mid = lookup("DB0MID"), org = lookup("DB0ORG");
    EXPECT_STREQ(top.address, "DB0TOP.#BAY.DEU.EU");
    EXPECT_EQ(top.hops[0], 0);
    EXPECT_EQ(mid.hops[0], 1);
    EXPECT_EQ(org.hops[0], 2);
    EXPECT_STREQ(org.neighbour[0], "DB0TOP");
    EXPECT_EQ(org.bulletins, 1);
    EXPECT_EQ(top.bulletins, 0);
    EXPECT_STREQ(org.lastboard, "TECH");
    EXPECT_STREQ(org.lastbid, "123DB0ORG");
    EXPECT_STREQ(org.header, "[Origin box header]");
    // An older R: line changes neither the address nor the slots.
    EXPECT_TRUE(update_hadr(rline(now - 86400, "DB0TOP.#OLD.DEU.EU").c_str(), 3, 0, src));
    // The update a day older still returned true, so success does not mean that anything was
    // changed.
    hadr_t again = lookup("DB0TOP");
    EXPECT_STREQ(again.address, "DB0TOP.#BAY.DEU.EU");
    EXPECT_EQ(again.count[0], 1);
  });
}

// The 51st update takes the count to 51, which is above 50 and is halved to 25 by integer
// division. All lines carry the same time, so an equal time still counts; just older ones are
// ignored.
TEST_F(HadrTest, CountsAreHalvedAbove50) {
  run_in_kernel([] {
    setup_params();
    int64_t now = utcnow() - 60;
    HadrSource src;
    src.via = "DB0TOP";
    for (int i = 0; i < 51; i++) update_hadr(rline(now, "DB0AAA.#BAY.DEU.EU").c_str(), 0, 0, src);
    EXPECT_EQ(lookup("DB0AAA").count[0], 25);
  });
}

// Level 1 puts the text in capitals, corrects EURO to EU and completes the box's own call. Level 2
// also completes a bare known call but leaves one that already has a region; level 3 replaces that
// too.
TEST_F(HadrTest, ExpandLevels) {
  run_in_kernel([] {
    setup_params();
    HadrSource src;
    src.via = "DB0TOP";
    update_hadr(rline(utcnow() - 60, "DB0AAA.#BAY.DEU.EU").c_str(), 0, 0, src);
    // Expansion happens in place: six characters grow to 18, so the buffer must have room beyond
    // its text.
    char a[40] = "db0aaa";
    expand_hadr(a, 1);
    EXPECT_STREQ(a, "DB0AAA");
    expand_hadr(a, 2);
    EXPECT_STREQ(a, "DB0AAA.#BAY.DEU.EU");
    char b[40] = "DB0AAA.DEU";
    expand_hadr(b, 2);
    EXPECT_STREQ(b, "DB0AAA.DEU");
    expand_hadr(b, 3);
    EXPECT_STREQ(b, "DB0AAA.#BAY.DEU.EU");
    char c[40] = "DB0ZZZ.DEU.EURO";
    expand_hadr(c, 1);
    EXPECT_STREQ(c, "DB0ZZZ.DEU.EU");
    char d[40] = "N0CALL";
    expand_hadr(d, 1);
    EXPECT_STREQ(d, "N0CALL.#BAY.DEU.EU");
    EXPECT_GT(hadr_time("DB0AAA"), 0);
    EXPECT_EQ(hadr_time("DB0QQQ"), 0);
  });
}

TEST_F(HadrTest, NewRecordsRefusedAtTheRecordLimit) {
  run_in_kernel([] {
    setup_params();
    // Opening once creates the file, which the plain open below does not do by itself.
    ASSERT_TRUE(hadr_open());
    hadr_close();
    int fd = ::open(HADR_FILE, O_RDWR);
    ASSERT_EQ(ftruncate(fd, int64_t(HADR_MAX_RECORDS) * HADR_RECORD), 0);
    ::close(fd);
    HadrSource src;
    src.via = "DB0TOP";
    EXPECT_FALSE(update_hadr(rline(utcnow() - 60, "DB0NEW.#BAY.DEU.EU").c_str(), 0, 0, src));
    EXPECT_EQ(hadr_size(), long(HADR_MAX_RECORDS));
  });
}

TEST_F(HadrTest, DamagedHeadFileIsRebuiltAtFirstOpen) {
  run_in_kernel([] {
    setup_params();
    HadrSource src;
    src.via = "DB0TOP";
    update_hadr(rline(utcnow() - 60, "DB0AAA.#BAY.DEU.EU").c_str(), 0, 0, src);
    update_hadr(rline(utcnow() - 60, "DB0BBB.#BAY.DEU.EU").c_str(), 0, 0, src);
    // A head file of 1000 zero bytes replaces the real one, while the records themselves stay
    // intact and can serve as the source for rebuilding.
    unlink(HADR_HASH);
    int fd = ::open(HADR_HASH, O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(ftruncate(fd, 1000), 0);
    ::close(fd);
    // The check belongs to the first open, so that state has to be reset before the damage can be
    // noticed.
    hadr_reset_first_open();
    EXPECT_STREQ(lookup("DB0AAA").address, "DB0AAA.#BAY.DEU.EU");
    EXPECT_STREQ(lookup("DB0BBB").address, "DB0BBB.#BAY.DEU.EU");
  });
}

TEST_F(HadrTest, EditAndReorganisation) {
  run_in_kernel([] {
    setup_params();
    HadrSource src;
    src.via = "DB0TOP";
    update_hadr(rline(utcnow() - 60, "DB0AAA.#BAY.DEU.EU").c_str(), 0, 0, src);
    update_hadr(rline(utcnow() - 60, "DB0BBB.#BAY.DEU.EU").c_str(), 0, 0, src);
    char t[] = "DB0AAA";
    edit_hadr(opt_bit('D'), t);
    // Reorganising after the deletion is what shrinks the file; the record that stays must still
    // be found after it has been moved.
    reorghadr();
    EXPECT_EQ(hadr_size(), 2);   // header and DB0BBB
    EXPECT_STREQ(lookup("DB0BBB").address, "DB0BBB.#BAY.DEU.EU");
    EXPECT_STREQ(lookup("DB0AAA").address, "");
  });
}
