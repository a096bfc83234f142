#include "radio/logind.h"

#include "core/box.h"
#include "core/kernel.h"
#include "core/trace.h"

namespace qb {

void logind(char*) {
  note_function("logind");
  while (!shutdown_flag) sleep_ms(242);
  logind_shutdown();
}

void logind_shutdown() {
  emit_trace(1, "logind", "stop V%s DOS (%s)", QB_VERSION, shutdown_reason);
  sleep_ms(447);
  // Connected channels and their tasks are ended by the link adapter.
  sleep_ms(347);
  exit_flag = 1;
}

}  // namespace qb
