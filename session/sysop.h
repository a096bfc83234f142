// Sysop commands: the second command table of sessions with sysop rights
// (box parameters, boards, files on the box's disk, users, tasks,
// maintenance jobs, shutdown), the file viewer of the log commands and the
// disk-space warning.
#pragma once
#include <cstdint>

#include "core/session.h"

namespace qb {

// What a sysop command needs beside its handler.
enum SysopRule : uint16_t {
  SR_NO_LF = 1,   // no line feeds before the command's output
};

// The sysop command table, one line per command in table order:
// X(name, word, handler, rules). A null handler belongs to a module that is
// not part of the box: the word answers like an unknown command.
#define QB_SYSOP_COMMANDS(X)                     \
  X(CONNECT, "CONNECT", sy_connect, 0)           \
  X(LOGIN, "LOGIN", sy_login, 0)                 \
  X(CALL, "CALL", sy_call, 0)                    \
  X(OSHELL, "OSHELL", sy_oshell, 0)              \
  X(TNC, "TNC", sy_tnc, 0)                       \
  X(W2, "W2", sy_w2, 0)                          \
  X(UWIN, "UWIN", sy_uwin, 0)                    \
  X(TWIN, "TWIN", sy_twin, 0)                    \
  X(RTEXT, "RTEXT", sy_text, 0)                  \
  X(CAT, "CAT", sy_text, 0)                      \
  X(RPRG, "RPRG", sy_rbin, 0)                    \
  X(WTEXT, "WTEXT", sy_wtext, 0)                 \
  X(WPRG, "WPRG", sy_wbin, 0)                    \
  X(RBIN, "RBIN", sy_rbin, 0)                    \
  X(WBIN, "WBIN", sy_wbin, 0)                    \
  X(SLR, "SLR", sy_slr, 0)                       \
  X(CLOG, "CLOG", sy_clog, 0)                    \
  X(REORG, "REORG", sy_reorg, 0)                 \
  X(LIFETIME, "LIFETIME", sy_lifetime, 0)        \
  X(MKBOARD, "MKBOARD", sy_mkboard, 0)           \
  X(RMBOARD, "RMBOARD", sy_rmboard, 0)           \
  X(MVBOARD, "MVBOARD", sy_mvboard, 0)           \
  X(SHUTDOWN, "SHUTDOWN", sy_shutdown, 0)        \
  X(NEW, "NEW", sy_new, 0)                       \
  X(KILL, "KILL", sy_kill, 0)                    \
  X(TEST, "TEST", sy_test, 0)                    \
  X(IMPORT, "IMPORT", sy_import, 0)              \
  X(DISABLE, "DISABLE", sy_disable, 0)           \
  X(ENABLE, "ENABLE", sy_enable, 0)              \
  X(SETUSER, "SETUSER", sy_setuser, 0)           \
  X(BEACON, "BEACON", sy_beacon, 0)              \
  X(GREP, "GREP", sy_grep, 0)                    \
  X(TGREP, "TGREP", sy_tgrep, 0)                 \
  X(TAIL, "TAIL", sy_tail, 0)                    \
  X(BEGIN, "BEGIN", sy_begin, 0)                 \
  X(BATCH, "BATCH", sy_batch, 0)                 \
  X(EXPORT, "EXPORT", sy_export, 0)              \
  X(PWGEN, "PWGEN", sy_pwgen, 0)                 \
  X(POSTFWD, "POSTFWD", sy_postfwd, 0)           \
  X(MONITOR, "MONITOR", sy_monitor, 0)           \
  X(NOTE, "NOTE", sy_note, 0)                    \
  X(MACRO, "MACRO", sy_nothing, 0)               \
  X(CFGFLEX, "CFGFLEX", sy_cfgflex, 0)           \
  X(ORM, "ORM", sy_orm, 0)                       \
  X(OMV, "OMV", sy_omv, 0)                       \
  X(OCP, "OCP", sy_ocp, 0)                       \
  X(OMD, "OMD", sy_omd, 0)                       \
  X(APPEND, "APPEND", sy_append, 0)              \
  X(HOLD, "HOLD", cmd_hold, 0)                   \
  X(SETPW, "SETPW", sy_setpw, 0)                 \
  X(WYAPP, "WYAPP", sy_wyapp, 0)                 \
  X(RYAPP, "RYAPP", sy_ryapp, SR_NO_LF)          \
  X(MD2SUM, "MD2SUM", sy_md2sum, 0)              \
  X(MD5SUM, "MD5SUM", sy_md5sum, 0)              \
  X(YMBTEST, "YMBTEST", sy_nothing, 0)           \
  X(SCMDLIST, "SCMDLIST", sy_scmdlist, 0)

enum SysopPos : int {
  S_NONE = 0,
#define QB_SYSOP_POS(name, word, handler, rules) S_##name,
  QB_SYSOP_COMMANDS(QB_SYSOP_POS)
#undef QB_SYSOP_POS
  S_END
};
inline constexpr int SYSOP_COMMAND_COUNT = S_END - 1;

using SysopHandler = void (*)(SessionContext& s, char* args);
struct SysopEntry {
  const char* word;
  SysopHandler handler;
  uint16_t rules;
};
extern const SysopEntry sysop_table[SYSOP_COMMAND_COUNT];

// The file of passwords PWGEN makes and SETPW hands out, one a line.
inline constexpr const char* USERPW_FILE = "userpw.qxf";
inline constexpr int USERPW_LINES = 100;     // lines PWGEN writes without a number
inline constexpr int USERPW_LENGTH = 30;     // characters of each password

// Longest SLEEP in seconds.
inline constexpr int SLEEP_MAX_S = 300;
// Bytes TAIL and BEGIN send.
inline constexpr int TAIL_BYTES = 2000;

// true handled, false not a sysop command (or one this box does not have).
[[nodiscard]] bool execute_sysop_command(SessionContext& s, char* line);
void view_file(const char* file, char* argument);
void check_disk_space();
void sysimport(char* file);
// The tasks KILL never ends.
bool is_system_task(const TaskSlot* t);

// Fills the interpreter's sysop hook and the external-program hook.

}  // namespace qb
