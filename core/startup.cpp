/*
 * Start-up steps, each handing its work to the module that does it. Some finish before they
 * return, others only create a task that goes on by itself. They return nothing, so a caller
 * cannot tell from them whether a step worked.
 */
#include "core/startup.h"

#include <string>

#include "core/kernel.h"
#include "config/lang.h"
#include "config/params.h"
#include "core/fwdservice.h"
#include "core/helpers.h"
#include "cron/cron.h"
#include "db/bids.h"
#include "db/hadr.h"
#include "db/users.h"
#include "platform/process.h"
#include "radio/logind.h"
#include "session/login.h"
#include "store/board.h"
#include "store/filters.h"
#include "store/index.h"
#include "store/reorg.h"

namespace qb {

void startup_open_hadr_db() {
  hadr_convert();
  // The database is opened only to be closed again; a failed opening does not stop the step.
  if (hadr_open()) hadr_close();
  param_refresh_own_entry = [] { update_hadr(makerline(1), -1, 0); };
}
void startup_create_logind() { create_task(TF_JOB, 0, logind, "logind"); }
void startup_open_user_db() { userinit(); }
void startup_read_parameters() { read_parameter_file(); }
void startup_open_bid_db() { bidinit(1); }
void startup_read_forward_file() { forward_service().start(); }
void startup_create_crond() { create_task(TF_JOB, 0, mbcron, "crond"); }
void startup_load_board_tree() {
  store_register_hooks();
  readtree(params.infopath);
  create_task(TF_SESSION | TF_JOB, 0, index_check, "Indexcheck");
}
void startup_load_conversion() { cvtload(); }
void startup_load_runutils() {}
void startup_install_data() {
  if (install_data_files() > 0) msg_search();   // the new texts take part at once
}
void startup_queue_import(const char* path) { create_task(TF_SESSION | TF_JOB, 0, mbimport, path); }
void startup_rebuild_check_numbers() { reorg_start("n"); }

// For the name "x" this runs x.bat through /bin/sh and writes x.out and x.err. It waits for the
// script, up to BATCH_TIME_LIMIT_S, and drops the result, so a missing script does not stop the
// caller.
void startup_run_batch(const char* name) {
  std::string bat = std::string(name) + ".bat";
  std::string out = std::string(name) + ".out";
  std::string err = std::string(name) + ".err";
  ProcessResult r = run_process({"/bin/sh", bat}, out.c_str(), err.c_str(), BATCH_TIME_LIMIT_S);
  (void)r;
}

}  // namespace qb
