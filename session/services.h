// What the sessions ask of the modules above them: the link layer's TNC,
// BEACON and CFGFLEX commands, the file transfers (the sysop's file words
// and the result files of external programs) and the desktop's extra
// windows. The program installs the real services at start-up; until then
// the default says "session services not configured" once in the trace and
// does nothing (a transfer fails, a window word says there is no desktop).
#pragma once
#include <cstdint>

#include "core/kernel.h"
#include "core/service.h"

namespace qb {

struct SessionContext;

// The sysop's file words.
enum class TransferWord : uint8_t {
  SendText,      // RTEXT, CAT <file>
  ReceiveText,   // WTEXT <file>
  SendBin,       // RBIN, RPRG <file> [start offset]
  ReceiveBin,    // WBIN, WPRG <file>
  SendYapp,      // RYAPP <file>
  ReceiveYapp,   // WYAPP <file>
};

// The console desktop's extra windows the sysop opens by word.
enum class SysopWindow : uint8_t {
  Login,   // W2: a console login
  Users,   // UWIN: the user list
  Tasks,   // TWIN: the process list
};

class SessionServices {
 public:
  virtual ~SessionServices() = default;
  virtual void tnc_command(const char* args) = 0;
  virtual void beacon_command(const char* args) = 0;
  virtual void cfgflex_command(const char* args) = 0;
  // A file word with its arguments (a path the session may not name is
  // refused with a message).
  virtual void transfer_word(SessionContext& s, TransferWord word, const char* args) = 0;
  // A file the box made (an external program's result) to the session by
  // YAPP or AutoBIN: true when the transfer completed.
  [[nodiscard]] virtual bool send_result_file(bool yapp, const char* path) = 0;
  // The task body of a desktop window; null when the box has no desktop
  // (the word then says so).
  virtual TaskFunction sysop_window(SysopWindow which) = 0;
};
extern Service<SessionServices> session_services;

}  // namespace qb
