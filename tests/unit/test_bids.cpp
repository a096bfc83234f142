/*
 * Exercises the BID database, made of records in BID_FILE and a head file, BID_HASH, whose slots
 * name the newest record for a hash. A lookup hashes the BID, takes the head from its slot and
 * follows the next links to older records. The database tests call setup_params and bidinit inside
 * run_in_kernel; some then damage the files by direct writes and check how bidfind and bidinit
 * respond. The newbid tests install a fixed clock, because a generated BID begins with the date.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "config/params.h"
#include "core/files.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "db/bids.h"
#include "kernel_fixture.h"
#include "store/bidlist.h"
#include "store/safefile.h"
#include "tests/unit/test_clock.h"

using namespace qb;
using qbtest::run_in_kernel;

class BidTest : public qbtest::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    reset_clock_state();   // readings of earlier tests in this process
    bid_reset_day();
  }
  void TearDown() override {
    qbtest::use_system_clock();
    reset_clock_state();
    TempHome::TearDown();
  }
};

namespace {
int64_t fixed_now;
int64_t fixed_clock() { return fixed_now; }
// Noon keeps the date the same in time zones less than twelve hours from UTC. The tm fields count
// years from 1900 and months from 0, so utc(2024, 12, 21) sets 124 and 11.
int64_t utc(int y, int mo, int d) {
  struct tm tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = 12;
  return timegm(&tm);
}
// N0CALL has six characters, so a BID from newbid is three for the date, six for the call and
// three for the counter: twelve, the most a record holds.
void setup_params() {
  params.maxbids = 100000;
  params.bidoffset = 0;
  snprintf(params.boxcall, sizeof params.boxcall, "N0CALL");
}
// bidrein turns the BID into upper case in place, hence the writable copy. A refused BID gives an
// empty string.
std::string add(const char* bid, const char* file) {
  char b[40];
  snprintf(b, sizeof b, "%s", bid);
  return bidrein(b, file) ? b : "";
}
}  // namespace

TEST_F(BidTest, HashIsTheTelediskCrc) {
  EXPECT_EQ(bid_hash("ABC"), 0xDC96);
  EXPECT_EQ(bid_hash("123456789"), 0x0FB3);
  EXPECT_EQ(bid_hash(""), 0);
}

TEST_F(BidTest, RecordLayoutIsLittleEndian) {
  BidRecord r;
  strcpy(r.bid, "ABC123");
  strcpy(r.file, "TECH/4ABCDEF");
  r.next = 0x01020304;
  uint8_t b[BID_RECORD_SIZE];
  bid_pack(r, b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b)), "ABC123");
  EXPECT_EQ(b[12], 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 13)), "TECH/4ABCDEF");
  EXPECT_EQ(b[30], 4);
  EXPECT_EQ(b[33], 1);
  BidRecord back;
  bid_unpack(b, back);
  EXPECT_STREQ(back.file, "TECH/4ABCDEF");
  EXPECT_EQ(back.next, 0x01020304u);
}

TEST_F(BidTest, InsertFindAndCase) {
  run_in_kernel([] {
    setup_params();
    bidinit(1);
    // A new database already holds record 0, which keeps the counter of newbid and no BID. So the
    // first BID is record 1, and bidcount gives 2 after one insert.
    EXPECT_EQ(fsize(BID_FILE), BID_RECORD_SIZE);
    EXPECT_EQ(fsize(BID_HASH), BID_HASH_SIZE);
    EXPECT_FALSE(bidfind("ABC123").found);
    EXPECT_EQ(add("abc123", "TECH/4ABCDEF"), "ABC123");
    BidLookup r = bidfind("ABC123");
    ASSERT_TRUE(r.found);
    EXPECT_STREQ(r.file, "TECH/4ABCDEF");
    EXPECT_TRUE(bidfind("abc123").found);
    char empty[4] = "";
    EXPECT_FALSE(bidrein(empty, "X"));
    EXPECT_FALSE(bidfind("").found);
    EXPECT_EQ(bidcount(), 2);
    // rename
    char b[] = "ABC123";
    EXPECT_STREQ(bidnewfilename(b, "NEWS/4ABCDEG").file, "NEWS/4ABCDEG");
    EXPECT_STREQ(bidfind("ABC123").file, "NEWS/4ABCDEG");
  });
}

TEST_F(BidTest, LongBidIsCutAndFoundUnderItsFirstTwelve) {
  run_in_kernel([] {
    setup_params();
    bidinit(1);
    add("ABCDEFGHIJKLMNOP", "DUMMY");
    EXPECT_TRUE(bidfind("ABCDEFGHIJKL").found);
    EXPECT_TRUE(bidfind("ABCDEFGHIJKLMNOP").found);
  });
}

TEST_F(BidTest, SameHashChainsNewestFirst) {
  // Find two BIDs with the same hash.
  std::string a = "A0", b;
  // The hash has 16 bits, so about one candidate in 65536 matches; 200000 tries give three on
  // average.
  for (int i = 1; i < 200000 && b.empty(); i++) {
    std::string c = "B" + std::to_string(i);
    if (bid_hash(c.c_str()) == bid_hash(a.c_str())) b = c;
  }
  ASSERT_FALSE(b.empty());
  run_in_kernel([&] {
    setup_params();
    bidinit(1);
    add(a.c_str(), "ONE/1111111");
    add(b.c_str(), "TWO/2222222");
    EXPECT_STREQ(bidfind(a.c_str()).file, "ONE/1111111");
    EXPECT_STREQ(bidfind(b.c_str()).file, "TWO/2222222");
    int fd = s_open(BID_HASH, "srb");
    uint8_t slot[4];
    ASSERT_TRUE(pread_full(fd, slot, 4, int64_t(bid_hash(a.c_str())) * 4));
    s_close(fd);
    // BID a is record 1 and b is record 2. As the slot names 2, finding a above shows that the
    // next link of record 2 leads back to it.
    EXPECT_EQ(get_le32(slot), 2u);   // the newer record heads the chain
  });
}

TEST_F(BidTest, NewbidNumberingByDayOffsetAndYear) {
  fixed_now = utc(2024, 12, 21);
  qbtest::use_clock(fixed_clock);
  run_in_kernel([] {
    setup_params();
    bidinit(1);
    // In base 36, where A is 10, day 21 is L, month 12 is C, and the year is (2024 - 1990) mod 36
    // = 34, or Y.
    EXPECT_STREQ(newbid(), "LCYN0CALL001");
    EXPECT_STREQ(newbid(), "LCYN0CALL002");
    // A known BID is skipped.
    add("LCYN0CALL003", "DUMMY");
    EXPECT_STREQ(newbid(), "LCYN0CALL004");
    // A new day starts at BIDOFFSET * 10368.
    params.bidoffset = 1;
    fixed_now = utc(2024, 12, 22);
    // The clock state may still hold a reading from the 21st, so it is dropped before newbid has
    // to see the 22nd.
    reset_clock_state();
    std::string b = newbid();
    EXPECT_EQ(b, "MCYN0CALL801");   // 10368 + 1 = 8*1296 + 0*36 + 1
    // Restart: the stored counter continues.
    bid_reset_day();
    EXPECT_EQ(std::string(newbid()), "MCYN0CALL802");
  });
}

TEST_F(BidTest, YearDigitStaysInBase36) {
  struct Case {
    int year;
    char digit;
  } cases[] = {{2025, 'Z'}, {2026, '0'}, {2027, '1'}, {1990, '0'}, {2035, '9'}, {2036, 'A'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    fixed_now = utc(c.year, 3, 5);
    qbtest::use_clock(fixed_clock);
    reset_clock_state();
    bid_reset_day();
    // The cases share one home directory, so the files must go for the next year to start with a
    // new database.
    unlink(BID_FILE);
    unlink(BID_HASH);
    run_in_kernel([&] {
    setup_params();
      bidinit(1);
      std::string b = newbid();
      ASSERT_EQ(b.size(), 12u);
      EXPECT_EQ(b[0], '5');
      EXPECT_EQ(b[1], '3');
      // The digit is (year - 1990) mod 36, so 2026 gives 0 again. Without the wrap, 36 would fall
      // on the character after Z.
      EXPECT_EQ(b[2], c.digit);
      for (char ch : b) EXPECT_TRUE(isdigit(ch) || isupper(ch) || ch == '_') << b;
    });
  }
}

TEST_F(BidTest, CounterWrapsAfterZZZ) {
  fixed_now = utc(2024, 12, 21);
  qbtest::use_clock(fixed_clock);
  run_in_kernel([] {
    setup_params();
    bidinit(1);
    newbid();
    // Put the counter at 46655.
    int fd = s_open(BID_FILE, "sr+b");
    uint8_t c[2];
    // The counter is two bytes, low byte first, at offset 28 of record 0. 46655 is 36 * 36 * 36 -
    // 1, written ZZZ.
    put_le16(c, 46655);
    ASSERT_TRUE(pwrite_full(fd, c, 2, 28));
    s_close(fd);
    // Counting goes on at 001, not 000. This BID was already given out above, but newbid does not
    // enter its results in the database, so it is not skipped as known.
    EXPECT_STREQ(newbid(), "LCYN0CALL001");
  });
}

TEST_F(BidTest, DamagedHeadFileIsRebuilt) {
  run_in_kernel([] {
    setup_params();
    bidinit(1);
    for (int i = 0; i < 50; i++) add(("X" + std::to_string(i)).c_str(), "DUMMY");
    // A head pointing beyond the records.
    int fd = s_open(BID_HASH, "sr+b");
    uint8_t v[4];
    put_le32(v, 9999);
    ASSERT_TRUE(pwrite_full(fd, v, 4, int64_t(bid_hash("X7")) * 4));
    s_close(fd);
    bidinit(1);
    for (int i = 0; i < 50; i++) EXPECT_TRUE(bidfind(("X" + std::to_string(i)).c_str()).found) << i;
    // A head naming a record of another hash (X8 is record 9).
    ASSERT_NE(bid_hash("X7"), bid_hash("X8"));
    fd = s_open(BID_HASH, "sr+b");
    put_le32(v, 9);
    ASSERT_TRUE(pwrite_full(fd, v, 4, int64_t(bid_hash("X7")) * 4));
    s_close(fd);
    // The lookup must not answer with the record of X8. The wrong number lies within the file, so
    // bidinit cannot detect it by range alone and has to compare hashes.
    EXPECT_FALSE(bidfind("X7").found);
    bidinit(1);
    EXPECT_TRUE(bidfind("X7").found);
    // A head file that lost its last update (crash between record and head).
    fd = s_open(BID_HASH, "sr+b");
    put_le32(v, 0);
    ASSERT_TRUE(pwrite_full(fd, v, 4, int64_t(bid_hash("X49")) * 4));
    s_close(fd);
    EXPECT_FALSE(bidfind("X49").found);
    bidinit(1);
    EXPECT_TRUE(bidfind("X49").found);
  });
}

// A large database: the heads name the newest records at the end of the
// file, and a damaged head that names an old record (in a part of the file
// few heads fall on) is found as well as one among the newest.
TEST_F(BidTest, DamagedHeadNamingAnOldRecordOfALargeDatabaseIsFound) {
  run_in_kernel([] {
    setup_params();
    bidinit(1);
    // A repeated BID is appended again, which makes 5000 records. The last round writes X0 to X99
    // as records 4901 to 5000, and the heads name these.
    for (int round = 0; round < 50; round++)
      for (int i = 0; i < 100; i++) add(("X" + std::to_string(i)).c_str(), "DUMMY");
    bidinit(1);
    for (int i = 0; i < 100; i++) ASSERT_TRUE(bidfind(("X" + std::to_string(i)).c_str()).found) << i;
    ASSERT_NE(bid_hash("X7"), bid_hash("X4"));
    ASSERT_NE(bid_hash("X7"), bid_hash("X95"));
    uint8_t v[4];
    // Record 5 (X4, among the first) under the head of X7, then record
    // 4996 (X95, among the newest).
    for (uint32_t wrong : {5u, 4996u}) {
      int fd = s_open(BID_HASH, "sr+b");
      put_le32(v, wrong);
      ASSERT_TRUE(pwrite_full(fd, v, 4, int64_t(bid_hash("X7")) * 4));
      s_close(fd);
      EXPECT_FALSE(bidfind("X7").found) << wrong;
      bidinit(1);
      EXPECT_TRUE(bidfind("X7").found) << wrong;
      for (int i = 0; i < 100; i++) EXPECT_TRUE(bidfind(("X" + std::to_string(i)).c_str()).found) << wrong << " " << i;
    }
  });
}

TEST_F(BidTest, BrokenChainCountsAsKnownAndAsksForRepair) {
  run_in_kernel([] {
    setup_params();
    bidinit(1);
    add("AAA", "DUMMY");
    add("BBB", "DUMMY");
    // Record 2 points forward to itself: a loop.
    int fd = s_open(BID_FILE, "sr+b");
    uint8_t v[4];
    put_le32(v, 2);
    ASSERT_TRUE(pwrite_full(fd, v, 4, 2 * BID_RECORD_SIZE + 30));
    s_close(fd);
    int before = bid_pending_repairs;
    // A BID of the same chain that is not stored.
    std::string other;
    // BBB itself would match at the head before its link matters, so the search needs another BID
    // with the same hash.
    for (int i = 0; i < 300000 && other.empty(); i++) {
      std::string c = "C" + std::to_string(i);
      if (bid_hash(c.c_str()) == bid_hash("BBB")) other = c;
    }
    ASSERT_FALSE(other.empty());
    BidLookup r = bidfind(other.c_str());
    EXPECT_TRUE(r.found);
    // The BID is reported as known but without a file name: a chain that cannot be followed to its
    // end cannot prove that the BID is new.
    EXPECT_STREQ(r.file, "");
    EXPECT_EQ(bid_pending_repairs, before + 1);
  });
}

TEST_F(BidTest, ReorganisationKeepsNewestAndDropsBadRecords) {
  run_in_kernel([] {
    setup_params();
    bidinit(1);
    for (int i = 0; i < 20; i++) add(("R" + std::to_string(i)).c_str(), "TECH/0000000");
    add("SHORT", "AB");   // file text below 3 characters
    add("EM1", "E/M");
    // Records 8 to 22 are considered: R7 to R19, SHORT and EM1. Without SHORT 14 remain, and
    // record 0 makes 15.
    params.maxbids = 15;
    reorgbid();
    params.maxbids = 100000;
    EXPECT_TRUE(qbtest::file_exists("bids2.bak"));
    // 22 records: the newest 15 are considered; "SHORT" is dropped.
    EXPECT_EQ(bidcount(), 1 + 14);
    EXPECT_FALSE(bidfind("R0").found);
    EXPECT_TRUE(bidfind("R19").found);
    EXPECT_TRUE(bidfind("EM1").found);
    EXPECT_FALSE(bidfind("SHORT").found);
    EXPECT_EQ(fsize("bids2.bak"), 23 * BID_RECORD_SIZE);
  });
}

TEST_F(BidTest, TmpSlots) {
  run_in_kernel([] {
    setup_params();
    EXPECT_EQ(bidintmp("XYZ"), 0);
    settmpbid("XYZ", 0);
    EXPECT_EQ(bidintmp("XYZ"), 1);
    EXPECT_EQ(bidintmp("XY"), 0);
    deltmpbid(0);
    EXPECT_EQ(bidintmp("XYZ"), 0);
  });
}
