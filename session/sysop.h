// Sysop commands: the second command table of sessions with sysop rights
// (box parameters, boards, files on the box's disk, users, tasks,
// maintenance jobs, shutdown), the file viewer of the log commands and the
// disk-space warning.
#pragma once
#include <cstdint>

#include "session/context.h"

namespace qb {

inline constexpr int SYSOP_COMMAND_COUNT = 56;
extern const char* const sysop_words[SYSOP_COMMAND_COUNT + 1];

enum SysopPos : int {
  S_CONNECT = 1, S_LOGIN, S_CALL, S_OSHELL, S_TNC, S_W2, S_UWIN, S_TWIN, S_RTEXT, S_CAT, S_RPRG, S_WTEXT,
  S_WPRG, S_RBIN, S_WBIN, S_SLR, S_CLOG, S_REORG, S_LIFETIME, S_MKBOARD, S_RMBOARD, S_MVBOARD, S_SHUTDOWN,
  S_NEW, S_KILL, S_TEST, S_IMPORT, S_DISABLE, S_ENABLE, S_SETUSER, S_BEACON, S_GREP, S_TGREP, S_TAIL, S_BEGIN,
  S_BATCH, S_EXPORT, S_PWGEN, S_POSTFWD, S_MONITOR, S_NOTE, S_MACRO, S_CFGFLEX, S_ORM, S_OMV, S_OCP, S_OMD,
  S_APPEND, S_HOLD, S_SETPW, S_WYAPP, S_RYAPP, S_MD2SUM, S_MD5SUM, S_YMBTEST, S_SCMDLIST
};

// Longest SLEEP in seconds.
inline constexpr int SLEEP_MAX_S = 300;
// Bytes TAIL and BEGIN send.
inline constexpr int TAIL_BYTES = 2000;

// Services of modules built elsewhere; a hook left null makes the command
// answer like an unknown one (or leave that step out where noted).
struct SysopHooks {
  // ALTER keyword applied to another user's record: 1 done.
  int (*alter_user)(const char* call, const char* key, const char* value) = nullptr;
  void (*reload_forward)() = nullptr;   // NEW: the forward file (step left out when null)
};
extern SysopHooks sysop_hooks;

// 1 handled, 0 unknown.
int execute_sysop_command(SessionContext& s, char* line);
void view_file(const char* file, char* argument);
void check_disk_space();
void sysimport(char* file);
// The tasks KILL never ends.
int is_system_task(const TaskSlot* t);

// Fills the interpreter's sysop hook, the external-program hook and the
// slots of RUNUTILS, SLEEP and the file viewers; loads the external programs.
void sysop_register();

}  // namespace qb
