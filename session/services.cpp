/*
 * Holds the default behind session_services until real ones are installed: commands return without
 * effect, sending a result file reports failure, and a window lookup gives null, which open_window
 * answers with a message.
 */
#include "session/services.h"

namespace qb {

namespace {

class NoSessionServices : public SessionServices {
 public:
  void tnc_command(const char*) override {}
  void beacon_command(const char*) override {}
  void cfgflex_command(const char*) override {}
  void transfer_word(SessionContext&, TransferWord, const char*) override {}
  bool send_result_file(bool, const char*) override { return false; }
  TaskFunction sysop_window(SysopWindow) override { return nullptr; }
};
NoSessionServices no_session_services;

}  // namespace

Service<SessionServices> session_services("session services", no_session_services);

}  // namespace qb
