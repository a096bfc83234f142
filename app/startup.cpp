/*
 * Runs the start-up steps of the box in a fixed order and answers later requests of the core, such
 * as queueing an import. install_box_services registers one AppBoxServices object, and its
 * startup_steps calls the step functions one after another. Some steps do their work directly,
 * others create a task that carries on by itself.
 */
#include "app/startup.h"

#include <string>

#include "config/lang.h"
#include "config/params.h"
#include "core/box.h"
#include "core/fwdservice.h"
#include "core/helpers.h"
#include "core/kernel.h"
#include "cron/cron.h"
#include "db/bids.h"
#include "db/hadr.h"
#include "db/users.h"
#include "radio/logind.h"
#include "session/login.h"
#include "store/board.h"
#include "store/filters.h"
#include "store/index.h"
#include "store/reorg.h"

namespace qb {

namespace {
class HadrOwnEntry : public OwnEntryRefresh {
 public:
  void refresh() override { update_hadr(makerline(1), -1, 0, HadrSource{}); }
};
HadrOwnEntry hadr_own_entry;
}  // namespace

void startup_open_hadr_db() {
  hadr_convert();
  // The database does not stay open after this step: a successful open is closed at once, and a
  // failed one leaves nothing to close.
  if (hadr_open()) hadr_close();
  // Installed last, so a refresh through this hook cannot come before the conversion.
  own_entry_refresh.install(&hadr_own_entry);
}
void startup_create_logind() { create_task(TF_JOB, 0, logind, "logind"); }
void startup_open_user_db() { userinit(); }
void startup_read_parameters() { read_parameter_file(); }
void startup_open_bid_db() { bidinit(1); }
void startup_read_forward_file() { forward_service().start(); }
void startup_create_crond() { create_task(TF_JOB, 0, mbcron, "crond"); }
void startup_load_board_tree() {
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

namespace {

class AppBoxServices : public BoxServices {
 public:
  // The order matters: startup_load_board_tree takes its directory from params.infopath, so it has
  // to follow startup_read_parameters.
  void startup_steps() override {
    startup_install_data();
    startup_open_hadr_db();
    startup_create_logind();
    startup_open_user_db();
    startup_read_parameters();
    startup_open_bid_db();
    startup_read_forward_file();
    startup_create_crond();
    startup_load_board_tree();
    startup_load_conversion();
    startup_load_runutils();
  }
  void queue_import(const char* path) override { startup_queue_import(path); }
  void rebuild_check_numbers() override { startup_rebuild_check_numbers(); }
  void read_clock_settings() override { read_clock_parameters(); }
};

}  // namespace

void install_box_services() {
  // Static, because the installed pointer must stay valid after this function returns; a second
  // call installs the same object again.
  static AppBoxServices services;
  box_services.install(&services);
}

}  // namespace qb
