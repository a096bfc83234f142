// White-pages and E/M lines: each letter built and read back, checksums, and
// the lines a reader must refuse.
#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "forward/wp.h"

namespace qb {
namespace {

// The fields after "XX L " of a built line.
std::string fields_of(const std::string& line) { return line.substr(5); }

// The fact is one hour old, well inside the age limit of the readers, and its qth contains a space
// on purpose: an M line brings that space back, while an FBB line turns it into a hyphen.
WpFact mybbs(int64_t now) {
  WpFact f;
  f.call = "DL1ABC";
  f.address = "DB0ABC.#BAY.DEU.EU";
  f.bid = "1234DB0ABC";
  f.time = now - 3600;
  f.setter = "DL1ABC";
  f.hops = 2;
  f.name = "Hans";
  f.zip = "80331";
  f.qth = "Bad Aibling";
  return f;
}

TEST(WhitePages, ChecksumIsTheByteSumFromTheLetter) {
  // "V 10": 'V' 0x56 + ' ' 0x20 + '1' 0x31 + '0' 0x30 = 0xD7
  EXPECT_EQ(wp_line_v(), "D7 V 10");
  EXPECT_TRUE(wp_checksum_ok("D7 V 10"));
  // The refused lines cover a wrong sum, a changed text under the old sum ("V 11" adds up to
  // 0xD8), a sum that is not hexadecimal, and a sum with no text behind it.
  EXPECT_FALSE(wp_checksum_ok("D8 V 10"));
  EXPECT_FALSE(wp_checksum_ok("D7 V 11"));
  EXPECT_FALSE(wp_checksum_ok("ZZ V 10"));
  EXPECT_FALSE(wp_checksum_ok("D7"));
}

TEST(WhitePages, EachLetterReadsBackWhatWasBuilt) {
  int64_t now = utcnow();
  // One got serves all four readers in turn, so a field that a reader leaves alone may still show
  // the value from the block before. Keep this in mind when adding checks.
  WpFact m = mybbs(now), got;
  std::string line = wp_line_m(m);
  EXPECT_TRUE(wp_checksum_ok(line)) << line;
  // A line starts with two hex digits and a space, so the letter stands at index 3 and its fields
  // begin at index 5, where fields_of cuts.
  EXPECT_EQ(line.substr(3, 2), "M ");
  ASSERT_TRUE(wp_parse_m(fields_of(line), now, &got)) << line;
  EXPECT_EQ(got.call, "DL1ABC");
  EXPECT_EQ(got.address, "DB0ABC.#BAY.DEU.EU");
  EXPECT_EQ(got.bid, "1234DB0ABC");
  EXPECT_EQ(got.time, m.time);
  EXPECT_EQ(got.hops, 2);
  EXPECT_EQ(got.name, "Hans");
  EXPECT_EQ(got.zip, "80331");
  EXPECT_EQ(got.qth, "Bad Aibling");

  WpFact b;
  b.call = "DB0ABC.#BAY.DEU.EU";
  b.version = 10;
  b.version_text = "0";
  b.sysop = "DL9SYS";
  b.link_type = "AX25";
  b.link_address = "DB0ABC-1";
  b.time = now - 60;
  b.hops = 1;
  line = wp_line_b(b);
  EXPECT_TRUE(wp_checksum_ok(line)) << line;
  ASSERT_TRUE(wp_parse_b(fields_of(line), &got)) << line;
  EXPECT_EQ(got.call, b.call);
  EXPECT_EQ(got.sysop, "DL9SYS");
  EXPECT_EQ(got.link_address, "DB0ABC-1");
  EXPECT_EQ(got.time, b.time);

  WpFact e;
  e.address = "THEBOX";
  e.call = "DL1ABC";
  e.bid = "E1234DB0ABC";
  e.target = "TB1DL1ABC";
  e.setter = "DL1ABC";
  e.hops = 3;
  // The space in the text checks that it is read back as one field and not split.
  e.text = "wrong board";
  line = wp_line_e(e);
  EXPECT_TRUE(wp_checksum_ok(line)) << line;
  ASSERT_TRUE(wp_parse_e(fields_of(line), &got)) << line;
  EXPECT_EQ(got.address, "THEBOX");
  EXPECT_EQ(got.target, "TB1DL1ABC");
  EXPECT_EQ(got.setter, "DL1ABC");
  EXPECT_EQ(got.text, "wrong board");

  WpFact r;
  r.call = "DB0XYZ.#NRW.DEU.EU";
  r.version = 10;
  r.time = now - 600;
  r.hops = 3;
  r.quality = 0;
  line = wp_line_r(r);
  ASSERT_TRUE(wp_parse_r(fields_of(line), now, &got)) << line;
  EXPECT_EQ(got.quality, 100);   // 0 counts as 100
  EXPECT_EQ(got.hops, 3);
}

TEST(WhitePages, ReadersRefuseLinesThatDoNotFit) {
  int64_t now = utcnow();
  // Lines carry the time less WP_TIME_OFFSET, so the offset is taken off here as well. This value
  // is ten seconds past the age limit, while fresh is only 100 seconds old.
  long old = static_cast<long>(now - WP_MAX_AGE - 10 - WP_TIME_OFFSET);
  long fresh = static_cast<long>(now - 100 - WP_TIME_OFFSET);
  struct Case {
    char letter;
    std::string fields;
    bool ok;
  };
  // Each letter has an accepted line, and the refused ones spoil a field of it, so a failure
  // points to one rule. The hop bounds differ by letter: R refuses 51 hops, while B accepts 60.
  const Case cases[] = {
      {'M', "DL1ABC DB0ABC.#BAY.DEU.EU 1234DB0ABC " + std::to_string(fresh) + " DL1ABC 1 \"Hans\" ? ?", true},
      {'M', "DL1ABC DB0ABC.#BAY.DEU.EU 1234DB0ABC " + std::to_string(old) + " DL1ABC 1 \"Hans\" ? ?", false},
      {'M', "DL1ABC DB0ABC.#BAY.DEU.EU 1234 " + std::to_string(fresh) + " DL1ABC 1 \"Hans\" ? ?", false},
      {'M', "DL1ABC #BAY.DEU.EU 1234DB0ABC " + std::to_string(fresh) + " DL1ABC 1 \"Hans\" ? ?", false},
      {'M', "NOCALL DB0ABC.#BAY.DEU.EU 1234DB0ABC " + std::to_string(fresh) + " DL1ABC 1 \"Hans\" ? ?", false},
      {'M', "DL1ABC DB0ABC.#BAY.DEU.EU 1234DB0ABC -18000 DL1ABC 1 \"Hans\" ? ?", false},
      {'M', "DL1ABC DB0ABC.#BAY.DEU.EU 1234DB0ABC " + std::to_string(fresh) + " DL1ABC 0 \"Hans\" ? ?", false},
      {'M', "DL1ABC DB0ABC.#BAY.DEU.EU 1234DB0ABC " + std::to_string(fresh) + " DL1ABC 9999 \"Hans\" ? ?", false},
      {'R', "DB0XYZ.#NRW.DEU.EU 10 " + std::to_string(fresh) + " 3 1000", true},
      {'R', "DB0XYZ.#NRW.DEU.EU 10 " + std::to_string(fresh) + " 51 1000", false},
      {'R', "DB0XYZ.#NRW.DEU.EU 10 " + std::to_string(fresh) + " 3 32768", false},
      {'R', "DB0XYZ.#NRW.DEU.EU 10 " + std::to_string(fresh) + " 3 1000 extra", false},
      {'R', "DB0XYZ.#NRW.DEU.EU 10 " + std::to_string(fresh + 100000) + " 3 1000", false},   // future
      {'R', "DB0XYZ.#NRW.DEU.EU 0 " + std::to_string(fresh) + " 3 1000", false},
      {'B', "DB0ABC.#BAY.DEU.EU 10 0 DL9SYS AX25 DB0ABC-1 " + std::to_string(fresh) + " 60", true},
      {'B', "DB0ABC.#BAY.DEU.EU 10 0 ??? AX25 DB0ABC-1 " + std::to_string(fresh) + " 1", false},
      {'B', "DB0ABC.#BAY.DEU.EU 0 0 DL9SYS AX25 DB0ABC-1 " + std::to_string(fresh) + " 1", false},
      {'E', "THEBOX DL1ABC E1234DB0AB TB1DL1ABC DL1ABC 1 \"text\"", true},
      {'E', "THEBOX DL1ABC E12 TB1DL1ABC DL1ABC 1 \"text\"", false},
      {'E', "THEBOX DL1ABC E1234DB0AB TB1DL1ABC NOT-A-CALL 1 \"text\"", false},
  };
  for (const Case& c : cases) {
    WpFact f;
    // Only the M and R readers take the clock. A letter other than M, R or B falls through to the
    // E reader, so a new letter needs its own branch here.
    bool got = c.letter == 'M'   ? wp_parse_m(c.fields, now, &f)
               : c.letter == 'R' ? wp_parse_r(c.fields, now, &f)
               : c.letter == 'B' ? wp_parse_b(c.fields, &f)
                                 : wp_parse_e(c.fields, &f);
    EXPECT_EQ(got, c.ok) << c.letter << " " << c.fields;
  }
}

TEST(WhitePages, RouteQualityGrowsOnlyBeyondOneHop) {
  // Two hops beyond the first raise 1000 to 1200, and a single hop leaves it as it is.
  EXPECT_EQ(wp_route_quality(1000, 3), 1200);
  EXPECT_EQ(wp_route_quality(1000, 1), 1000);
}

TEST(WhitePages, FbbLinesOfPartnersWithoutWhitePagesProtocol) {
  int64_t now = utcnow();
  WpFact m = mybbs(now);
  std::string date = format_date(now, 8);
  std::string line = wp_fbb_line(m, date);
  // The hyphen in the expected town keeps it one word, because the fields of this line are
  // separated by spaces. The reader does not undo it, so the qth read back differs from that of
  // the fact.
  EXPECT_EQ(line, "On " + date + " DL1ABC/U @ DB0ABC.#BAY.DEU.EU zip 80331 Hans Bad-Aibling");
  WpFact got;
  ASSERT_TRUE(wp_parse_fbb(line, now, &got)) << line;
  EXPECT_EQ(got.call, "DL1ABC");
  EXPECT_EQ(got.address, "DB0ABC.#BAY.DEU.EU");
  EXPECT_EQ(got.zip, "80331");
  EXPECT_EQ(got.qth, "Bad-Aibling");
  // The line has no place for the setter or the hops, so the reader fills in "WP" and 1 instead of
  // the DL1ABC and 2 of the fact.
  EXPECT_EQ(got.setter, "WP");
  EXPECT_EQ(got.hops, 1);

  // Without "zip": all three unknown.
  ASSERT_TRUE(wp_parse_fbb("On " + date + " DL1ABC/U @ DB0ABC.#BAY.DEU.EU", now, &got));
  // got still holds the zip and qth of the parse above, so these checks also prove that the reader
  // overwrites them when the line gives none.
  EXPECT_EQ(got.zip, "?");
  EXPECT_EQ(got.name, "?");
  EXPECT_EQ(got.qth, "?");

  // Two days beyond the limit, so that rounding in the date text cannot bring the line back inside
  // it.
  std::string old = format_date(now - WP_MAX_AGE - 2 * 86400, 8);
  const std::string refused[] = {
      "On " + old + " DL1ABC/U @ DB0ABC.#BAY.DEU.EU zip 1 a b",   // too old
      "On " + date + " DL1ABCD/U @ DB0ABC.#BAY.DEU.EU zip 1 a b",  // call of 7 characters
      "On " + date + " DL1ABC @ DB0ABC.#BAY.DEU.EU zip 1 a b",     // no "/U"
      "On " + date + " DL1ABC/U @ #BAY.DEU.EU zip 1 a b",          // not a box address
      "Of " + date + " DL1ABC/U @ DB0ABC.#BAY.DEU.EU",
  };
  for (const std::string& l : refused) EXPECT_FALSE(wp_parse_fbb(l, now, &got)) << l;
}

TEST(WhitePages, EmLinesAreSendCommands) {
  // The time is written 18000 seconds lower, 1800000000 becoming 1799982000, and the bid gets a
  // "$" in front. The E line below carries no time.
  EXPECT_EQ(em_line_m("DL1ABC", "1234DB0ABC", "DB0ABC.#BAY.DEU.EU", 1800000000),
            "M @ THEBOX < DL1ABC $1234DB0ABC DB0ABC.#BAY.DEU.EU 1799982000");
  EXPECT_EQ(em_line_e("THEBOX", "DL1ABC", "E1234DB0AB", "TB1DL1ABC"), "E @ THEBOX < DL1ABC $E1234DB0AB TB1DL1ABC");
}

}  // namespace
}  // namespace qb
