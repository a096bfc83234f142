// The program: wires the modules into the entry and runs it.
#include <string>

#include "config/params.h"
#include "core/box.h"
#include "core/entry.h"
#include "core/kernel.h"
#include "desktop/window.h"
#include "radio/logind.h"
#include "session/alter.h"
#include "session/convers.h"
#include "session/login.h"
#include "session/sysop.h"
#include "store/purge.h"
#include "store/send.h"

int main(int argc, char** argv) {
  using namespace qb;
  kernel_hooks.refresh_windows = window_refresh_pass;
  kernel_hooks.read_key = platform_read_key;
  kernel_hooks.desktop_key = [](uint16_t key) {
    keyboard_dispatch(key);
    return true;
  };
  kernel_hooks.create_window = window_create_for_task;
  kernel_hooks.close_window = window_close;
  box_options.screen_init = screen_init;
  box_options.screen_restore = screen_restore;
  box_options.first_task = desktop_task;
  radio_register_options();
  sessions_register();
  send_register();
  purge_register();
  sysop_register();
  convers_register();
  // Expired-unread notices of the purge go out as generated mail, through
  // the send-only import path.
  purge_notice_submit = [](const char* to, const char* subject, const char* text) {
    std::string line = std::string("SP ") + to + " < " + params.boxcall;
    std::string body = std::string(subject) + "\n" + text;
    return genmail_safe(line.c_str(), body.c_str());
  };
  // SETUSER changes another user's settings with the ALTER keywords.
  sysop_hooks.alter_user = [](const char* call, const char* key, const char* value) {
    return mbalter(key, value, call);
  };
  // The sysop's extra desktop windows (W2, UWIN, TWIN).
  sysop_windows = {login_window, users_window, tasks_window};
  return box_main(argc, argv);
}
