// The program: the one place where the modules are connected. Every service
// a lower layer asks of a higher one is installed here, then the entry runs.
#include <string>

#include "app/startup.h"
#include "app/services.h"
#include "config/params.h"
#include "core/box.h"
#include "core/entry.h"
#include "core/kernel.h"
#include "cron/cron.h"
#include "desktop/window.h"
#include "forward/forward.h"
#include "radio/beacon.h"
#include "radio/logind.h"
#include "session/alter.h"
#include "session/convers.h"
#include "session/login.h"
#include "session/sysop.h"
#include "store/listing.h"
#include "store/purge.h"
#include "store/reorg.h"
#include "store/send.h"

int main(int argc, char** argv) {
  using namespace qb;
  install_box_services();
  link_service.install(&radio_link_service());
  link_buffers.install(&radio_link_buffers());
  helper_output.install(&session_helper_output());
  box_options.screen_init = screen_init;
  box_options.screen_restore = screen_restore;
  box_options.first_task = desktop_task;
  radio_register_options();
  sessions_register();
  install_store_services();
  install_task_services();
  install_session_services();
  purge_register();
  forward_install();
  return box_main(argc, argv);
}
