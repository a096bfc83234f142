// A service runs its default until the program installs one, and the default
// says so in the trace the first time only.
#include <gtest/gtest.h>

#include <string>

#include "core/service.h"
#include "kernel_fixture.h"

using namespace qb;

namespace {

class Greeter {
 public:
  virtual ~Greeter() = default;
  virtual std::string greet() = 0;
};

class Fallback : public Greeter {
 public:
  std::string greet() override { return "fallback"; }
};

class Real : public Greeter {
 public:
  std::string greet() override { return "real"; }
};

// The search resumes one character past each hit, so overlapping matches count separately: "aa" is
// found twice in "aaa". A part that does not occur gives 0.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) n++;
  return n;
}

class ServiceTest : public qbtest::TempHome {};

TEST_F(ServiceTest, DefaultIsTracedOnceAndGivesWayToTheInstalledOne) {
  Fallback fallback;
  Real real;
  // The greeters are declared before the service and so outlive it, as locals are destroyed in
  // reverse order.
  Service<Greeter> greeter("greeter test", fallback);
  EXPECT_FALSE(greeter.installed());
  EXPECT_EQ(greeter->greet(), "fallback");
  EXPECT_EQ(greeter->greet(), "fallback");
  // Two calls went through the default by now, so a count of 1 shows that the second one left no
  // trace line.
  EXPECT_EQ(count_of(qbtest::read_file("trace/syslog.qxf"), "greeter test not configured"), 1u);
  greeter.install(&real);
  EXPECT_TRUE(greeter.installed());
  EXPECT_EQ(greeter->greet(), "real");
  // Installing null takes the real greeter out again, and the next call reaches the default given
  // at construction.
  greeter.install(nullptr);
  EXPECT_EQ(greeter->greet(), "fallback");
}

TEST_F(ServiceTest, StartUpReportNamesEveryServiceLeftAtItsDefault) {
  Fallback fallback;
  Real real;
  Service<Greeter> left("left test", fallback);
  Service<Greeter> done("done test", fallback);
  done.install(&real);
  report_unconfigured_services();
  std::string log = qbtest::read_file("trace/syslog.qxf");
  EXPECT_NE(log.find("services: left test not configured"), std::string::npos) << log;
  EXPECT_EQ(log.find("done test not configured"), std::string::npos) << log;
  EXPECT_NE(log.find("services: done test installed"), std::string::npos) << log;
  int installed = 0;
  // The total is worked out from the registry because other services of the program may be
  // registered besides the two made here. With 3 of 9 installed the line sought reads "services: 3
  // of 9 installed".
  for (const ServiceBase* s : all_services()) installed += s->installed();
  EXPECT_NE(log.find("services: " + std::to_string(installed) + " of " + std::to_string(all_services().size()) +
                     " installed"),
            std::string::npos)
      << log;
}

}  // namespace
