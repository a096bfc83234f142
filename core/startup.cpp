#include "core/startup.h"

#include <string>

#include "core/kernel.h"
#include "cron/cron.h"
#include "platform/process.h"
#include "radio/logind.h"

namespace qb {

// Subsystems that are not part of this build yet: these steps do nothing.
void startup_open_hadr_db() {}
void startup_create_logind() { create_task(TF_JOB, 0, logind, "logind"); }
void startup_open_user_db() {}
void startup_read_parameters() {}
void startup_open_bid_db() {}
void startup_read_forward_file() {}
void startup_create_crond() { create_task(TF_JOB, 0, mbcron, "crond"); }
void startup_load_board_tree() {}
void startup_load_conversion() {}
void startup_load_runutils() {}
void startup_install_data() {}
void startup_queue_import(const char*) {}
void startup_rebuild_check_numbers() {}

void startup_run_batch(const char* name) {
  std::string bat = std::string(name) + ".bat";
  std::string out = std::string(name) + ".out";
  std::string err = std::string(name) + ".err";
  ProcessResult r = run_process({"/bin/sh", bat}, out.c_str(), err.c_str(), BATCH_TIME_LIMIT_S);
  (void)r;
}

}  // namespace qb

#include "core/box.h"
#include "desktop/window.h"

namespace qb {

// Console logins arrive with the session layer; until then the Sysop window
// only waits for the shutdown.
void console_login_loop(Window*) {
  while (!shutdown_flag) sleep_ms(500);
}

}  // namespace qb
