// A clock of the test for the box: utcnow() reads the given function.
#pragma once
#include <cstdint>

#include "core/timefmt.h"

namespace qbtest {

struct TestClock : qb::ClockSource {
  int64_t (*function)() = nullptr;
  int64_t read() override { return function(); }
};
inline TestClock test_clock;

inline void use_clock(int64_t (*function)()) {
  test_clock.function = function;
  qb::set_clock_source(test_clock);
}
inline void use_system_clock() { qb::set_clock_source(qb::system_clock_source()); }

}  // namespace qbtest
