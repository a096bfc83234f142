/*
 * Checks how free disk space is measured for directories that do not exist yet, and how
 * hourly_check judges the box address. A bad address sets params.disable, writes a reason to the
 * syslog and saves the flag in init.qxf; a good one leaves the flag at 0.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/params.h"
#include "core/box.h"
#include "kernel_fixture.h"

using namespace qb;

class BoxTest : public qbtest::TempHome {};

TEST_F(BoxTest, DiskSpaceOfADirectoryNotMadeYetIsThatOfItsParent) {
  uint32_t here = disk_free_kb(".", 0);
  ASSERT_GT(here, 0u);
  // The same file system: equal up to what was written meanwhile.
  EXPECT_NEAR(static_cast<double>(disk_free_kb("user", 0)), here, 1024.0);
  // Two levels are missing here, so the search for an existing directory must climb more than one
  // step. The tolerance is 1024 KB.
  EXPECT_NEAR(static_cast<double>(disk_free_kb("info/a/b", 0)), here, 1024.0);
  EXPECT_GT(disk_free_kb(".", 1), 0u);
}

TEST_F(BoxTest, HourlyCheckLeavesASoundNewBoxEnabled) {
  qbtest::run_in_kernel([] {
    std::strcpy(params.boxaddress, "QB0BOX.#LOCAL.EU");
    std::strcpy(params.userpath, "user");
    std::strcpy(params.infopath, "info");
    params.disable = 0;
    hourly_check();
    EXPECT_EQ(params.disable, 0);
  });
}

TEST_F(BoxTest, HourlyCheckDisablesForBadBoxAddresses) {
  struct Case {
    const char* address;
    const char* trace;
  } cases[] = {
      {"N0CALL.BAY.DEU.EU", "no '.#'in boxaddress N0CALL.BAY.DEU.EU"},
      {"XX0XX.#BAY.EURO", ".EURO in boxaddress XX0XX.#BAY.EURO"},
      {"MYBOX.#BAY.DEU.EU", "no valid H-boxaddress MYBOX.#BAY.DEU.EU"},   // no callsign
  };
  for (const Case& c : cases) {
    std::string syslog;
    qbtest::run_in_kernel([&] {
      std::strcpy(params.boxaddress, c.address);
      // params outlives the pass, so the flag set by the previous address has to be cleared.
      params.disable = 0;
      hourly_check();
      EXPECT_EQ(params.disable, 1) << c.address;
    });
    EXPECT_NE(qbtest::read_file("trace/syslog.qxf").find(c.trace), std::string::npos) << c.address;
    // Saved, so the box stays disabled after a restart.
    std::string init = qbtest::read_file("init.qxf");
    size_t at = init.find("disable");
    ASSERT_NE(at, std::string::npos) << init;
    // 7 is the length of "disable"; the search then skips blanks, tabs and an equals sign to reach
    // the value.
    size_t v = init.find_first_not_of(" \t=", at + 7);
    EXPECT_EQ(init.substr(v, 1), "1") << init.substr(at, 20);
    // Otherwise the next address could pass on the file saved for this one.
    std::remove("init.qxf");
  }
}
