/*
 * Pins the CRC table and both CRC classes to fixed values, ties the classes to each other through
 * appended zero bytes, and checks crc_file() from several start offsets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "kernel_fixture.h"
#include "store/crc.h"

using namespace qb;

namespace {
template <class C>
uint16_t crc_of(const std::string& s) {
  C c;
  c.update(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  return c.value();
}
}  // namespace

TEST(CrcTest, TableAndCheckValues) {
  EXPECT_EQ(crc_table[0], 0x0000);
  EXPECT_EQ(crc_table[1], 0x1021);
  EXPECT_EQ(crc_table[2], 0x2042);
  EXPECT_EQ(crc_table[3], 0x3063);
  EXPECT_EQ(crc_of<CrcFeed>("abc"), 0x1EE4);
  EXPECT_EQ(crc_of<CrcFeed>("123456789"), 0xBEEF);
  EXPECT_EQ(crc_of<CrcXmodem>("abc"), 0x9DD6);
  EXPECT_EQ(crc_of<CrcXmodem>("123456789"), 0x31C3);
  EXPECT_EQ(crc_of<CrcFeed>(""), 0);
  EXPECT_EQ(crc_of<CrcXmodem>(""), 0);
}

TEST(CrcTest, FeedOfTextWithTwoZerosIsXmodemOfText) {
  // CrcFeed needs sixteen zero bits behind the text to push it through the register, which
  // CrcXmodem does not. Without them the results differ: 123456789 gives 0xBEEF and 0x31C3.
  for (std::string s : {"a", "hello world", "\x01\xff\x80 binary"}) {
    EXPECT_EQ(crc_of<CrcFeed>(s + std::string(2, '\0')), crc_of<CrcXmodem>(s)) << s;
  }
}

class CrcFileTest : public qbtest::TempHome {};

TEST_F(CrcFileTest, FileFromOffset) {
  {
    std::ofstream o("data.bin", std::ios::binary);
    o << "xx123456789";
  }
  qbtest::run_in_kernel([] {
    CrcXmodem a;
    crc_file(a, "data.bin", 2);
    EXPECT_EQ(a.value(), 0x31C3);
    CrcXmodem b;
    // The file has 11 bytes, so offset 11 is its end. There, beyond it and without a file, nothing
    // is fed and the value stays 0.
    crc_file(b, "data.bin", 11);
    EXPECT_EQ(b.value(), 0);
    CrcXmodem c;
    crc_file(c, "data.bin", 500);
    EXPECT_EQ(c.value(), 0);
    CrcXmodem d;
    crc_file(d, "missing.bin", 0);
    EXPECT_EQ(d.value(), 0);
  });
}
