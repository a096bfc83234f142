// User database: layout, lookup through the chains, insertion, save,
// reorganisation, conversions of the older files, damaged head files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "config/params.h"
#include "core/helpers.h"
#include "core/timefmt.h"
#include "core/safefile.h"
#include "db/users.h"
#include "kernel_fixture.h"

namespace qb {
namespace {

using qbtest::read_file;
using namespace std::string_literals;

// Fixture for the tests that follow. Files are named relative to the test's home, while the user
// cache, the parameters and user_reorg_time live in the process. SetUp therefore resets these, so
// that no test sees users or a reorganisation from an earlier one.
class UsersTest : public qbtest::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    param_defaults();
    user_reorg_time = 0;
    user_cache_clear();
  }
  // Returns a copy of the whole file as unsigned bytes. Changing the copy does not touch the file
  // until write_bytes puts it back.
  static std::vector<uint8_t> bytes(const char* name) {
    std::string s = read_file(name);
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  // Low byte first. Each byte is widened before the shift, so a high byte such as 0xC1 does not
  // run into the sign bit of an int. There is no range check: off + 3 must lie inside the vector.
  static uint32_t le32(const std::vector<uint8_t>& b, size_t off) {
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
  }
  // Reads the chain head from the file itself, four bytes per slot, so it shows what was really
  // written and not what is held in memory.
  static uint32_t head_of(const char* call) { return le32(bytes(USER_HASH), 4u * strhash(call)); }
  // Replaces the file as a whole: its new size is exactly b.size(). The stream closes on return,
  // so the next call already finds the bytes on disk.
  static void write_bytes(const char* name, const std::vector<uint8_t>& b) {
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // A callsign other than call with the same hash.
  static std::string twin_of(const char* call) {
    // Tries DL0AAA to DL9ZZZ in order, 10 * 26 * 26 * 26 = 175760 candidates, and returns the
    // first whose hash matches. An empty string means that none did.
    uint16_t h = strhash(call);
    char c[7];
    for (int d = 0; d < 10; d++)
      for (int a = 0; a < 26; a++)
        for (int b = 0; b < 26; b++)
          for (int e = 0; e < 26; e++) {
            // Six characters and the terminator fill c exactly.
            std::snprintf(c, sizeof c, "DL%d%c%c%c", d, 'A' + a, 'A' + b, 'A' + e);
            if (std::strcmp(c, call) && strhash(c) == h) return c;
          }
    return "";
  }
};

template <size_t N>
void fill(char (&f)[N], const char* s) {
  // The whole array is cleared first, so the bytes behind the text have a known value in the
  // packed record. At most N - 1 characters are copied, which keeps the last byte zero as
  // terminator.
  std::memset(f, 0, N);
  std::strncpy(f, s, N - 1);
}

// Every field gets a value of its own where its type allows it, and the wide numbers differ in
// each byte. A swapped field, a wrong offset or a wrong byte order then shows up as a wrong value
// at a named offset.
TEST_F(UsersTest, LayoutFieldByField) {
  user_t u;
  fill(u.call, "DL1ABC"); fill(u.name, "Hans"); fill(u.qth, "Bonn"); u.qthset = 1; fill(u.zip, "53111");
  u.zipset = 1; fill(u.mybbs, "DB0XYZ.#NRW.DEU.EU"); u.mybbsset = 1; u.mybbstime = 0x01020304;
  fill(u.via, "DB0AA"); fill(u.newcall, "DL2ABC"); fill(u.prompt, "%c>"); fill(u.speech, "DL");
  fill(u.pw, "secret"); fill(u.reject, " SPAM "); fill(u.command, "L"); u.helplevel = 0x0102;
  u.logins = 0x0A0B0C0D; u.lf = 3; u.lines = 0x1122; u.nopurge = 1; u.nameset = 1; u.lastlogin = 0x11223344;
  u.newdate = 0x21222324; u.lastquit = 0x31323334; u.loadtime = 0x41424344; u.reserved320[0] = 0x51525354;
  u.reserved320[1] = 0x61626364; u.reads = 0x71727374; u.sentbytes = 0x81828384;
  // Eight numbers that differ in the last digit; the first and the last are checked below, at 336
  // and at 336 + 7 * 4 = 364.
  for (int i = 0; i < 8; i++) u.letters[i] = 0xA0A0A000u + i;
  fill(u.ufwd, "DB0AA DB0BB"); u.loginpwtype = 2; u.sfpwtype = 100; fill(u.ttypw, "tty12345");
  u.fdelay = 0x0E0F; u.fhold = 1; u.status = 0x0304; u.readlock = 2; u.rlimit = 1; u.pwline = 1; u.echo = 1;
  u.paclen = 0x00FF; u.dirformat = 1; u.binmode = 3; u.reserved433 = 1; u.away = 1; u.awayendtime = 0x91929394;
  fill(u.awaytext, "on holiday"); u.reserved519[0] = 1; u.reserved519[1] = 1; u.fbbcheckmode = 1;
  // Index 92 of the reserved block is its last checked byte: 539 + 92 = 631, directly before the
  // record number at 632.
  fill(u.notification, "DL3XYZ"); fill(u.reserved529, "abc"); u.reserved538 = 1; u.reserved539[92] = 0x77;
  u.recno = 0xC1C2C3C4; u.next = 0xD1D2D3D4;
  uint8_t b[USER_RECORD_SIZE];
  // A pattern other than zero, so that a byte which user_pack does not write cannot pass for an
  // empty field.
  std::memset(b, 0xEE, sizeof b);
  user_pack(u, b);
  std::vector<uint8_t> v(b, b + sizeof b);
  // Reads up to the first zero byte, so a text also fails here if its terminator is missing or its
  // neighbour has run into it.
  auto text_at = [&](size_t off) { return std::string(reinterpret_cast<const char*>(b + off)); };
  struct TextCase { size_t off; const char* want; } texts[] = {
      {0, "DL1ABC"}, {7, "Hans"}, {22, "Bonn"}, {54, "53111"}, {64, "DB0XYZ.#NRW.DEU.EU"}, {109, "DB0AA"},
      {119, "DL2ABC"}, {126, "%c>"}, {147, "DL"}, {151, "secret"}, {191, " SPAM "}, {271, "L"},
      {368, "DB0AA DB0BB"}, {410, "tty12345"}, {439, "on holiday"}, {522, "DL3XYZ"}, {529, "abc"}};
  for (auto& t : texts) EXPECT_EQ(text_at(t.off), t.want) << t.off;
  struct ByteCase { size_t off; uint8_t want; } ones[] = {
      {53, 1}, {63, 1}, {104, 1}, {302, 1}, {303, 1}, {408, 2}, {409, 100}, {425, 2}, {426, 1}, {427, 1},
      {428, 1}, {431, 1}, {432, 3}, {433, 1}, {434, 1}, {519, 1}, {520, 1}, {521, 1}, {538, 1}, {631, 0x77}};
  for (auto& c : ones) EXPECT_EQ(b[c.off], c.want) << c.off;
  struct WordCase { size_t off; uint32_t want; int width; } words[] = {
      {105, 0x01020304, 4}, {292, 0x0102, 2}, {294, 0x0A0B0C0D, 4}, {298, 3, 2}, {300, 0x1122, 2},
      {304, 0x11223344, 4}, {308, 0x21222324, 4}, {312, 0x31323334, 4}, {316, 0x41424344, 4},
      {320, 0x51525354, 4}, {324, 0x61626364, 4}, {328, 0x71727374, 4}, {332, 0x81828384, 4},
      {336, 0xA0A0A000, 4}, {364, 0xA0A0A007, 4}, {419, 0x0E0F, 2}, {421, 1, 2}, {423, 0x0304, 2},
      {429, 0x00FF, 2}, {435, 0x91929394, 4}, {632, 0xC1C2C3C4, 4}, {636, 0xD1D2D3D4, 4}};
  for (auto& w : words) {
    // Two-byte fields are put together by hand, because le32 would take in the two bytes of the
    // next field as well.
    uint32_t got = w.width == 4 ? le32(v, w.off) : uint32_t(b[w.off] | b[w.off + 1] << 8);
    EXPECT_EQ(got, w.want) << w.off;
  }
  // The round trip compares packed images and not the structures, whose padding bytes have no
  // defined value. A field that user_unpack forgets shows up as a difference in the second image.
  user_t back;
  user_unpack(b, back);
  uint8_t again[USER_RECORD_SIZE];
  user_pack(back, again);
  EXPECT_EQ(0, std::memcmp(b, again, sizeof b));
}

// Record 0 is taken by a placeholder, so the number 0 is free to mean "no user" in a head, in a
// link and in the recno of a failed lookup.
TEST_F(UsersTest, CreatesPrivateFilesWithPlaceholder) {
  userinit();
  struct stat st{};
  ASSERT_EQ(::stat(USER_FILE, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, USER_RECORD_SIZE);
  ASSERT_EQ(::stat(USER_HASH, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, USER_HASH_SIZE);
  // The s suffix keeps the zero byte inside the literal, so six bytes are compared and the
  // terminator of the name is checked too.
  EXPECT_EQ(read_file(USER_FILE).substr(0, 6), "DUMMY\0"s.substr(0, 6));
  user_t u;
  EXPECT_EQ(loaduser("DUMMY", u, 0), 0);   // never found by a lookup
  EXPECT_EQ(u.recno, 0u);
}

// The last argument of loaduser decides about a missing call: with 0 the lookup just fails, with 1
// a record with the default settings is made. The call is given in small letters and stored in
// capitals.
TEST_F(UsersTest, CreateFindAndUpdate) {
  userinit();
  user_t u;
  EXPECT_EQ(loaduser("dl1abc", u, 0), 0);
  ASSERT_EQ(loaduser("dl1abc", u, 1), 1);
  EXPECT_STREQ(u.call, "DL1ABC");
  EXPECT_EQ(u.recno, 1u);
  EXPECT_EQ(u.next, 0u);
  EXPECT_EQ(u.helplevel, params.defhelp);
  EXPECT_STREQ(u.prompt, params.defprompt);
  EXPECT_EQ(head_of("DL1ABC"), 1u);
  std::strcpy(u.name, "Erna");
  u.logins = 7;
  ASSERT_TRUE(storeuser(u));
  // Without this the next lookup could be answered from memory and would prove nothing about the
  // file.
  user_cache_clear();
  user_t again;
  ASSERT_EQ(loaduser("DL1ABC", again, 0), 1);
  EXPECT_STREQ(again.name, "Erna");
  EXPECT_EQ(again.logins, 7u);
  // The placeholder and one user: storeuser has overwritten the record in place and not appended a
  // second one.
  EXPECT_EQ(fsize(USER_FILE), 2 * USER_RECORD_SIZE);
}

// A new record goes to the front of its chain. After both insertions the head names record 2, and
// record 2 links to record 1, whose own link is 0.
TEST_F(UsersTest, SameHashBothFoundLaterFirstInChain) {
  userinit();
  std::string twin = twin_of("DL1ABC");
  ASSERT_FALSE(twin.empty());
  user_t a, b;
  ASSERT_EQ(loaduser("DL1ABC", a, 1), 1);
  ASSERT_EQ(loaduser(twin.c_str(), b, 1), 1);
  EXPECT_EQ(b.recno, 2u);
  EXPECT_EQ(b.next, a.recno);   // the old chain head
  EXPECT_EQ(head_of("DL1ABC"), 2u);
  // The cache is emptied before each lookup, so that DL1ABC is really reached over the head and
  // the link of record 2.
  user_cache_clear();
  user_t x;
  ASSERT_EQ(loaduser("DL1ABC", x, 0), 1);
  EXPECT_EQ(x.recno, 1u);
  user_cache_clear();
  ASSERT_EQ(loaduser(twin.c_str(), x, 0), 1);
  EXPECT_EQ(x.recno, 2u);
}

TEST_F(UsersTest, ChainLoopStopsWithoutCreating) {
  userinit();
  user_t u;
  ASSERT_EQ(loaduser("DL1ABC", u, 1), 1);
  // The record points at itself: the walk must stop after 500 records.
  auto b = bytes(USER_FILE);
  // Byte 636 of record 1 is the low byte of its link, so the link becomes 1, the number of the
  // record itself.
  b[640 + 636] = 1;
  write_bytes(USER_FILE, b);
  user_cache_clear();
  // The twin shares the slot but is not stored, so the walk enters the loop and can never end by a
  // match.
  std::string twin = twin_of("DL1ABC");
  // The counter runs on through the whole process, so only its increase is compared.
  long before = user_chain_failures;
  // Creation is asked for, yet nothing may be added: with a broken chain it is not known whether
  // the user already exists. The size of the file is checked below.
  EXPECT_EQ(loaduser(twin.c_str(), u, 1), 0);
  EXPECT_EQ(u.recno, 0u);
  EXPECT_EQ(user_chain_failures, before + 1);
  EXPECT_EQ(fsize(USER_FILE), 2 * USER_RECORD_SIZE);
}

// Four users for four outcomes: a is repaired, b is kept, c is dropped for its age and d is
// dropped as deleted. A copy of b loaded beforehand then tests the protection against late writes.
TEST_F(UsersTest, ReorganisationRepairsDropsAndKeepsBackups) {
  param_defaults();
  params.userlife = 30;   // 180 days, not 60
  userinit();
  user_t a, b, c, d;
  ASSERT_EQ(loaduser("DL1AAA", a, 1), 1);
  ASSERT_EQ(loaduser("DL1BBB", b, 1), 1);
  ASSERT_EQ(loaduser("DL1CCC", c, 1), 1);
  ASSERT_EQ(loaduser("DL1DDD", d, 1), 1);
  int64_t now = utcnow();
  std::strcpy(a.name, "Anna");
  std::strcpy(a.mybbs, "no box!");   // invalid home box: cleared, record kept
  a.mybbsset = 1;
  a.mybbstime = static_cast<uint32_t>(now);
  EXPECT_TRUE(storeuser(a));
  b.mybbsset = 1;   // no name, home box set 100 days ago: kept (limit 180 days)
  b.mybbstime = static_cast<uint32_t>(now - 100 * 86400);
  EXPECT_TRUE(storeuser(b));
  c.mybbstime = static_cast<uint32_t>(now - 200 * 86400);   // no name, not set by himself: dropped
  EXPECT_TRUE(storeuser(c));
  d.call[0] = 0;   // deleted record
  {
    uint8_t buf[USER_RECORD_SIZE];
    user_pack(d, buf);
    auto all = bytes(USER_FILE);
    // The deleted record is put into the file directly, at its number times the record size, past
    // storeuser and the cache.
    std::memcpy(all.data() + d.recno * USER_RECORD_SIZE, buf, sizeof buf);
    write_bytes(USER_FILE, all);
  }
  user_t stale;
  // Taken before the reorganisation and kept aside; it is used again at the end of the test.
  ASSERT_EQ(loaduser("DL1BBB", stale, 0), 1);
  ASSERT_EQ(reorguser(1), 1);
  // The former pair of files stays behind as a backup, while the working file must be gone once it
  // has taken the place of the user file.
  EXPECT_TRUE(qbtest::file_exists("users4.bak"));
  EXPECT_TRUE(qbtest::file_exists("userh2.bak"));
  EXPECT_FALSE(qbtest::file_exists("users.$$$"));
  struct stat st{};
  ASSERT_EQ(::stat(USER_FILE, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The placeholder, a and b. The file held five records before.
  EXPECT_EQ(fsize(USER_FILE), 3 * USER_RECORD_SIZE);
  user_t x;
  ASSERT_EQ(loaduser("DL1AAA", x, 0), 1);
  EXPECT_STREQ(x.name, "Anna");
  EXPECT_STREQ(x.mybbs, "");
  EXPECT_EQ(x.mybbsset, 0);
  ASSERT_EQ(loaduser("DL1BBB", x, 0), 1);
  EXPECT_EQ(loaduser("DL1CCC", x, 0), 0);
  // A record loaded before the reorganisation is never written back.
  std::strcpy(stale.name, "Late");
  // Dropped records can shift the numbers of those behind them, so the recno in an old copy may by
  // now belong to someone else.
  EXPECT_FALSE(storeuser(stale));
  user_cache_clear();
  ASSERT_EQ(loaduser("DL1BBB", x, 0), 1);
  EXPECT_STREQ(x.name, "");
}

// A second userinit on existing files acts as a restart. The heads can be built anew from the user
// records alone, whether the head file is too short or gone.
TEST_F(UsersTest, DamagedHeadFileIsRebuilt) {
  userinit();
  user_t u;
  ASSERT_EQ(loaduser("DL1ABC", u, 1), 1);
  ASSERT_EQ(loaduser("DL2XYZ", u, 1), 1);
  ::truncate(USER_HASH, 1000);
  userinit();
  EXPECT_EQ(fsize(USER_HASH), USER_HASH_SIZE);
  user_cache_clear();
  EXPECT_EQ(loaduser("DL1ABC", u, 0), 1);
  EXPECT_EQ(loaduser("DL2XYZ", u, 0), 1);
  ::unlink(USER_HASH);   // missing with records present: rebuilt as well
  userinit();
  user_cache_clear();
  EXPECT_EQ(loaduser("DL1ABC", u, 0), 1);
}

// Each kind of damage of the head file or of a record's link is found at
// start, on a file of more records than are read at a time, and the heads
// are rebuilt: the damaged user is found again.
TEST_F(UsersTest, DamagedChainsOfALargerFileAreFoundAndRebuilt) {
  // Each damage works on copies of both files. slot is the victim's place among the heads, rec its
  // record number. The lambdas capture nothing, which lets them be stored as plain function
  // pointers.
  struct Case {
    const char* name;
    void (*damage)(std::vector<uint8_t>& hash, std::vector<uint8_t>& recs, uint32_t slot, uint32_t rec);
  } cases[] = {
      {"head cleared: its record is not reached",
       [](std::vector<uint8_t>& h, std::vector<uint8_t>&, uint32_t slot, uint32_t) { put_le32(&h[4u * slot], 0); }},
      {"head naming a record of another hash",
       [](std::vector<uint8_t>& h, std::vector<uint8_t>&, uint32_t slot, uint32_t) { put_le32(&h[4u * slot], 1); }},
      {"link of the record back to itself",
       [](std::vector<uint8_t>&, std::vector<uint8_t>& r, uint32_t, uint32_t rec) {
         // The link is the last four bytes of the record.
         put_le32(&r[size_t(rec) * USER_RECORD_SIZE + USER_RECORD_SIZE - 4], rec);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(USER_FILE);
    ::unlink(USER_HASH);
    // The users of the previous case would otherwise still be found in memory, although both files
    // are gone.
    user_cache_clear();
    userinit();
    std::vector<std::string> calls;
    user_t u;
    for (int i = 0; i < 150; i++) {
      char call[8];
      // The digit runs fastest, then the letter: i = 0 gives DL0AXY and i = 133 gives DL3NXY, the
      // victim below. The 150 calls end at DL9OXY.
      snprintf(call, sizeof call, "DL%d%cXY", i % 10, char('A' + i / 10));
      calls.push_back(call);
      ASSERT_EQ(loaduser(call, u, 1), 1) << call;
    }
    const char* victim = "DL3NXY";   // one of the last, past the first block of records
    user_cache_clear();
    ASSERT_EQ(loaduser(victim, u, 0), 1);
    uint32_t rec = u.recno;
    ASSERT_GT(rec, 100u);
    // One of the damages points the victim's head at record 1, the first call. That is only a
    // wrong head if the two hashes differ.
    ASSERT_NE(strhash(victim), strhash(calls[0].c_str()));
    std::vector<uint8_t> hash = bytes(USER_HASH), recs = bytes(USER_FILE);
    c.damage(hash, recs, strhash(victim), rec);
    write_bytes(USER_HASH, hash);
    write_bytes(USER_FILE, recs);
    userinit();
    user_cache_clear();
    // Not just the victim: the rebuild must not lose any other user either.
    for (const std::string& call : calls) EXPECT_EQ(loaduser(call.c_str(), u, 0), 1) << call;
    // The rebuilt head names the same record as before, and the link no longer leads back to it.
    EXPECT_EQ(head_of(victim), rec);
    EXPECT_NE(le32(bytes(USER_FILE), size_t(rec) * USER_RECORD_SIZE + USER_RECORD_SIZE - 4), rec);
  }
}

TEST_F(UsersTest, ConvertsOldRecordFile) {
  // Two old records: the first stays zero in the placeholder's position, and o points at the
  // second, the only real user. Numbers are set by their low byte alone, as the rest is already
  // zero.
  std::vector<uint8_t> old(2 * USER_OLD_RECORD_SIZE, 0);
  uint8_t* o = old.data() + USER_OLD_RECORD_SIZE;
  std::memcpy(o + 0, "DL1OLD", 6);
  std::memcpy(o + 7, "Otto", 4);
  std::memcpy(o + 22, "DB0OLD", 6);   // home box of the older layout (378 is empty)
  std::memcpy(o + 47, "old>", 4);
  std::memcpy(o + 68, "DL", 2);
  std::memcpy(o + 72, "pwtext", 6);
  o[213] = 1;                          // helplevel
  o[215] = 22;                         // lines
  o[243] = 9;                          // logins
  o[247] = 1;                          // mybbsset
  std::memcpy(o + 287, "tty", 3);
  o[304] = 1;                          // status
  std::memcpy(o + 366, "DL9NEW", 6);
  o[373] = 200;                        // paclen
  o[418] = 1;                          // away
  write_bytes(USER_FILE_OLD, old);
  userinit();
  ASSERT_TRUE(qbtest::file_exists(USER_FILE));
  user_t u;
  ASSERT_EQ(loaduser("DL1OLD", u, 0), 1);
  EXPECT_STREQ(u.name, "Otto");
  EXPECT_STREQ(u.mybbs, "DB0OLD");
  EXPECT_STREQ(u.prompt, "old>");
  EXPECT_STREQ(u.speech, "DL");
  EXPECT_STREQ(u.pw, "pwtext");
  EXPECT_STREQ(u.ttypw, "tty");
  EXPECT_STREQ(u.newcall, "DL9NEW");
  // The old record is given no town or zip code here; the conversion enters a question mark for
  // them.
  EXPECT_STREQ(u.qth, "?");
  EXPECT_STREQ(u.zip, "?");
  EXPECT_EQ(u.helplevel, 1);
  EXPECT_EQ(u.lines, 22);
  EXPECT_EQ(u.logins, 9u);
  EXPECT_EQ(u.status, 1);
  EXPECT_EQ(u.paclen, 200);
  EXPECT_EQ(u.away, 1);
  EXPECT_STREQ(u.awaytext, "");
}

// Turns a current pair of files back into the older form by hand and expects userinit to carry
// both the heads and the chain fields over to 32 bits.
TEST_F(UsersTest, ConvertsSixteenBitHeads) {
  userinit();
  user_t u;
  ASSERT_EQ(loaduser("DL1ABC", u, 1), 1);
  // An older pair: 16-bit heads and the chain fields at 628/630 only.
  auto b = bytes(USER_FILE);
  // Clears the 32-bit record number and link of record 1, eight bytes from 632 on, so that they
  // can only come back from the 16-bit fields.
  std::memset(b.data() + 640 + 632, 0, 8);
  b[640 + 628] = 1;   // recno 1, next 0
  write_bytes(USER_FILE, b);
  std::vector<uint8_t> h16(USER_HEADS * 2, 0);
  uint16_t slot = strhash("DL1ABC");
  // Two bytes per head, low byte first: the slot of DL1ABC names record 1.
  h16[2 * slot] = 1;
  ::unlink(USER_HASH);
  // A 32-bit head file of the right size but without a single head. It is stamped 100 seconds
  // older than the 16-bit one, so the older format is the newer file and has to win.
  write_bytes(USER_HASH, std::vector<uint8_t>(USER_HASH_SIZE, 0));
  file_stamp(USER_HASH, utcnow() - 100);
  write_bytes(USER_HASH_OLD, h16);
  file_stamp(USER_HASH_OLD, utcnow());   // both stamps from the box's clock
  userinit();
  EXPECT_EQ(head_of("DL1ABC"), 1u);
  EXPECT_EQ(le32(bytes(USER_FILE), 640 + 632), 1u);
  user_cache_clear();
  EXPECT_EQ(loaduser("DL1ABC", u, 0), 1);
}

// Settings go back to the defaults, while what belongs to the account stays: call, status,
// passwords and counters.
TEST_F(UsersTest, DefaultKeepsStatusPasswordsCallAndCounters) {
  userinit();
  user_t u;
  ASSERT_EQ(loaduser("DL1ABC", u, 1), 1);
  // Both must survive the reset, as the record still has to be stored in its own place afterwards;
  // the storeuser at the end checks that.
  uint32_t recno = u.recno, loadtime = u.loadtime;
  std::strcpy(u.name, "Hans");
  std::strcpy(u.prompt, "my>");
  u.helplevel = 0;
  u.status = USTAT_NOQUOTA | USTAT_RESTRICTED;
  std::strcpy(u.pw, "longpassword");
  std::strcpy(u.ttypw, "tty");
  u.loginpwtype = PWTYPE_MD5;
  u.logins = 42;
  u.reads = 7;
  u.sentbytes = 999;
  u.lastlogin = 1000;
  user_reset_settings(u);
  EXPECT_STREQ(u.call, "DL1ABC");
  EXPECT_STREQ(u.name, "");
  EXPECT_STREQ(u.prompt, params.defprompt);
  EXPECT_EQ(u.helplevel, params.defhelp);
  EXPECT_EQ(u.status, USTAT_NOQUOTA | USTAT_RESTRICTED);
  EXPECT_STREQ(u.pw, "longpassword");
  EXPECT_STREQ(u.ttypw, "tty");
  EXPECT_EQ(u.loginpwtype, PWTYPE_MD5);
  EXPECT_EQ(u.logins, 42u);
  EXPECT_EQ(u.reads, 7u);
  EXPECT_EQ(u.sentbytes, 999u);
  EXPECT_EQ(u.lastlogin, 1000u);
  EXPECT_EQ(u.recno, recno);
  EXPECT_EQ(u.loadtime, loadtime);
  EXPECT_TRUE(storeuser(u));
}

// Setting a password for an unknown call makes the record, under the call in capitals. A text that
// is no callsign gives 0.
TEST_F(UsersTest, TtyPasswordCreatesRecord) {
  userinit();
  EXPECT_EQ(set_tty_password("dl5new", "abcdefghij"), 1);
  user_cache_clear();
  user_t u;
  ASSERT_EQ(loaduser("DL5NEW", u, 0), 1);
  EXPECT_STREQ(u.ttypw, "abcdefgh");   // at most 8 characters
  EXPECT_EQ(set_tty_password("no call", "x"), 0);
}

}  // namespace
}  // namespace qb
