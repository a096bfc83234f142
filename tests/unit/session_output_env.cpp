// Every unit test runs with the helpers' output in the session I/O layer, as
// in the program; tests that capture it put their own in place for a while.
#include <gtest/gtest.h>

#include "config/sessionio.h"
#include "core/helpers.h"

namespace {

class SessionOutputEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { qb::helper_output.install(&qb::session_helper_output()); }
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new SessionOutputEnvironment);

}  // namespace
