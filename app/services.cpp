/*
 * Connects three service interfaces, those of the store, the tasks and the sessions, to functions
 * of other modules. Each interface gets one adapter object without data of its own, whose methods
 * pass the call on, some after converting an argument or a result. The install functions hand over
 * the addresses of these static objects, so a caller reaches the functions through an interface
 * only after the matching install function has run.
 */
#include "app/services.h"

#include "core/kernel.h"
#include "db/users.h"
#include "desktop/window.h"
#include "radio/beacon.h"
#include "radio/logind.h"
#include "session/convers.h"
#include "session/login.h"
#include "session/services.h"
#include "store/storeservices.h"
#include "transfer/transfer.h"

namespace qb {

namespace {

class BoxStoreServices : public StoreServices {
 public:
  // The qb:: prefix selects the free function. Without it the name would find this method again,
  // which would call itself without end.
  void mail_notice(const char* to, const char* text) override { qb::mail_notice(to, text); }
  int generate_mail(const char* sendline, const char* text) override { return genmail_safe(sendline, text); }
  // The import runs as a task of its own with the file name as its argument; the caller gets the
  // result of create_task, not that of the import.
  int start_import(const char* file) override { return create_task(TF_SESSION | TF_JOB, 0, mbimport, file); }
  int tell_response(const MailHeader& m) override { return start_tellresp(m) ? 1 : 0; }
  int ping_response(const MailHeader& m) override { return start_pingresp(m) ? 1 : 0; }
  int send_autobin(const char* path) override { return transfer_send_file(TransferKind::AutoBin, path); }
  void mail_beacon_list(SessionContext& s) override { qb::mailbeacon_list(nullptr, &s); }
};
BoxStoreServices box_store_services;

class BoxTaskServices : public TaskServices {
 public:
  void release_channel(int channel) override { link_channel_released(channel); }
  void session_ended(SessionContext* s, int reason) override { session_killed(s, reason); }
  std::string user_name(const char* call) override { return user_name_of(call); }
};
BoxTaskServices box_task_services;

class BoxSessionServices : public SessionServices {
 public:
  void tnc_command(const char* args) override { qb::tnc_command(args); }
  void beacon_command(const char* args) override { qb::beacon_command(args); }
  void cfgflex_command(const char* args) override { qb::cfgflex_command(args); }
  void transfer_word(SessionContext& s, TransferWord word, const char* args) override {
    qb::transfer_word(s, word, args);
  }
  bool send_result_file(bool yapp, const char* path) override {
    return transfer_send_file(yapp ? TransferKind::Yapp : TransferKind::AutoBin, path);
  }
  TaskFunction sysop_window(SysopWindow which) override {
    switch (which) {
      case SysopWindow::Login: return login_window;
      case SysopWindow::Users: return users_window;
      case SysopWindow::Tasks: return tasks_window;
    }
    // Reached only by a value without a case above; the caller then gets a null task function.
    return nullptr;
  }
};
BoxSessionServices box_session_services;

}  // namespace

void install_store_services() { store_services.install(&box_store_services); }

void install_task_services() { task_services.install(&box_task_services); }

void install_session_services() { session_services.install(&box_session_services); }

}  // namespace qb
