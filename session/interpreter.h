// User command interpreter: the command loop of a session, the table of 99
// command words with its prefix matching, the restrictions by activity and
// rights, penalty points for useless input, and the dispatch to the modules
// that own the commands. Commands whose module is not part of the box answer
// like an unknown word.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/session.h"

namespace qb {

// A command handler: the session and the argument text (modifiable, after
// the command word and its blanks).
using CommandHandler = void (*)(SessionContext& s, char* args);

// What a command needs or refuses, beside its handler.
enum CommandRule : uint16_t {
  CR_RESTRICTED = 1,     // refused for users with status bit 8
  CR_NOT_REMOTE = 2,     // refused while executing a remote command (TELL)
  CR_NOT_CONVERS = 4,    // refused in convers
  CR_NEEDS_PW = 8,       // needs a password login when USERPW is 2 or more
  CR_ENDS = 16,          // ends the session: never from the login commands
  CR_NO_LF = 32,         // no line feed before the command's output
  CR_NO_EXTRA_LF = 64,   // no extra line feeds of the user before it
};

// The user command table, one line per command in table order:
// X(name, word, handler, rules). Handlers are named here and defined by the
// interpreter (null: the command belongs to a module that is not part of the
// box and answers like an unknown word).
#define QB_USER_COMMANDS(X)                                                               \
  X(ALTER, "ALTER", cmd_alter_h, 0)                                                       \
  X(DIR, "DIR", cmd_dir, 0)                                                               \
  X(LIST, "LIST", cmd_list, 0)                                                            \
  X(SEND, "SEND", cmd_send, CR_NOT_REMOTE | CR_NEEDS_PW)                                  \
  X(SA, "SA", cmd_sa, CR_NOT_REMOTE | CR_NEEDS_PW)                                        \
  X(SB, "SB", cmd_sb, CR_NOT_REMOTE | CR_NEEDS_PW)                                        \
  X(SP, "SP", cmd_sp, CR_NOT_REMOTE | CR_NEEDS_PW)                                        \
  X(READ, "READ", cmd_read, CR_NO_LF)                                                     \
  X(TALK, "TALK", cmd_talk_talk, CR_NOT_REMOTE | CR_NOT_CONVERS)                          \
  X(WRITE, "WRITE", cmd_talk_write, CR_NOT_REMOTE | CR_NOT_CONVERS)                       \
  X(WALL, "WALL", cmd_wall, CR_RESTRICTED | CR_NOT_REMOTE | CR_NOT_CONVERS)               \
  X(ERASE, "ERASE", cmd_erase, CR_NEEDS_PW)                                               \
  X(FORWARD, "FORWARD", cmd_forward, 0)                                                   \
  X(TRANSFER, "TRANSFER", cmd_transfer, CR_RESTRICTED | CR_NOT_REMOTE | CR_NEEDS_PW)      \
  X(REPLY, "REPLY", cmd_reply, CR_NOT_REMOTE | CR_NEEDS_PW)                               \
  X(HELP, "HELP", cmd_help_h, CR_NOT_REMOTE)                                                \
  X(QUESTION, "?", cmd_help_h, CR_NOT_REMOTE)                                               \
  X(HEADER, "HEADER", cmd_header, 0)                                                      \
  X(KOPF, "KOPF", cmd_header, 0)                                                          \
  X(CHECK, "CHECK", cmd_check, 0)                                                         \
  X(CD, "CD", cmd_cd, 0)                                                                  \
  X(QUIT, "QUIT", cmd_quit, CR_NOT_REMOTE | CR_NOT_CONVERS | CR_ENDS | CR_NO_LF)          \
  X(CT, "CT", cmd_ct, CR_NOT_REMOTE | CR_NOT_CONVERS)                                     \
  X(QT, "QT", cmd_qt, CR_NOT_REMOTE | CR_NOT_CONVERS)                                     \
  X(BYE, "BYE", cmd_bye, CR_NOT_REMOTE | CR_NOT_CONVERS | CR_ENDS | CR_NO_LF)             \
  X(MSG, "MSG", cmd_talk_msg, CR_NOT_REMOTE | CR_NOT_CONVERS)                             \
  X(MYBBS, "MYBBS", cmd_mybbs_h, CR_NOT_REMOTE)                                           \
  X(NEXT, "NEXT", cmd_next, CR_NOT_REMOTE)                                                \
  X(NH, "NH", cmd_mybbs_h, CR_NOT_REMOTE)                                                 \
  X(USERS, "USERS", cmd_users, 0)                                                         \
  X(TIME, "TIME", cmd_time, 0)                                                            \
  X(DATE, "DATE", cmd_time, 0)                                                            \
  X(AKTUELL, "AKTUELL", cmd_aktuell, 0)                                                   \
  X(PATH, "PATH", cmd_path, 0)                                                            \
  X(CONVERS, "CONVERS", cmd_talk_convers, CR_NOT_REMOTE | CR_NOT_CONVERS)                 \
  X(CHAT, "CHAT", cmd_talk_chat, CR_NOT_REMOTE | CR_NOT_CONVERS)                          \
  X(UNERASE, "UNERASE", cmd_unerase, CR_NEEDS_PW)                                         \
  X(SETLIFETIME, "SETLIFETIME", cmd_setlifetime, 0)                                       \
  X(LT, "LT", cmd_setlifetime, 0)                                                         \
  X(STATUS, "STATUS", cmd_status, 0)                                                      \
  X(LOG, "LOG", cmd_log_h, 0)                                                             \
  X(INFO, "INFO", cmd_info, 0)                                                            \
  X(VERSION, "VERSION", cmd_version, 0)                                                   \
  X(BIDLIST, "BIDLIST", cmd_bidlist, 0)                                                   \
  X(PS, "PS", cmd_ps, 0)                                                                  \
  X(SEMAPHORES, "SEMAPHORES", cmd_semaphores, 0)                                          \
  X(MEM, "MEM", cmd_mem, 0)                                                               \
  X(PW, "PW", cmd_pw_h, CR_NOT_REMOTE | CR_NOT_CONVERS | CR_NO_EXTRA_LF)                  \
  X(SYSOP, "SYSOP", cmd_sysop_h, CR_NOT_REMOTE | CR_NEEDS_PW | CR_NO_EXTRA_LF)            \
  X(PRIV, "PRIV", cmd_priv_h, CR_NOT_REMOTE | CR_NOT_CONVERS | CR_NEEDS_PW)               \
  X(WHOAMI, "WHOAMI", cmd_whoami, 0)                                                      \
  X(QUOTA, "QUOTA", cmd_quota_h, 0)                                                       \
  X(PURGE, "PURGE", cmd_purge, CR_NOT_REMOTE | CR_NEEDS_PW)                               \
  X(PARAMETER, "PARAMETER", cmd_parameter, 0)                                             \
  X(FIND, "FIND", cmd_find, 0)                                                            \
  X(OK, "#OK#", cmd_ignored, 0)                                                           \
  X(BINRX, "BIN-RX", cmd_ignored, 0)                                                      \
  X(BINTX, "BIN-TX", cmd_ignored, 0)                                                      \
  X(BINRX2, "(BIN-RX):", cmd_ignored, 0)                                                  \
  X(BINTX2, "(BIN-TX):", cmd_ignored, 0)                                                  \
  X(YAPPRX, "(YAPP-RX):", cmd_ignored, 0)                                                 \
  X(YAPPTX, "(YAPP-TX):", cmd_ignored, 0)                                                 \
  X(DIDRX, "(DIDADIT-RX):", cmd_ignored, 0)                                               \
  X(DIDTX, "(DIDADIT-TX):", cmd_ignored, 0)                                               \
  X(GP, "<GP>:", cmd_ignored, 0)                                                          \
  X(WPP, "(WPP)", cmd_ignored, 0)                                                         \
  X(CRONTAB, "CRONTAB", cmd_view_crontab, 0)                                              \
  X(CONVAT, "CONVAT", cmd_view_convat, 0)                                                 \
  X(REJECT, "REJECT", cmd_view_reject, 0)                                                 \
  X(CONVERT, "CONVERT", cmd_view_convert, 0)                                              \
  X(NAME, "NAME", cmd_name_h, CR_NOT_REMOTE)                                              \
  X(EXIT, "EXIT", cmd_exit, CR_NOT_REMOTE | CR_NOT_CONVERS | CR_ENDS | CR_NO_LF)          \
  X(FWDSTART, "F>", cmd_fwdstart, CR_NOT_REMOTE | CR_ENDS)                                \
  X(FINGER, "FINGER", cmd_users, 0)                                                       \
  X(SLOG, "SLOG", cmd_view_slog, 0)                                                       \
  X(SWAPLOG, "SWAPLOG", cmd_view_swaplog, 0)                                              \
  X(ERLOG, "ERLOG", cmd_view_erlog, 0)                                                    \
  X(UNKNOWN, "UNKNOWN", cmd_view_unknown, 0)                                              \
  X(SLEEP, "SLEEP", cmd_sleep, CR_NOT_REMOTE)                                             \
  X(SF, "SF", cmd_sf, 0)                                                                  \
  X(MAN, "MAN", cmd_help_h, CR_NOT_REMOTE)                                                  \
  X(COMMENT, "COMMENT", cmd_comment, CR_NOT_REMOTE | CR_NEEDS_PW)                         \
  X(FOLLOWUP, "FOLLOWUP", cmd_comment, CR_NOT_REMOTE | CR_NEEDS_PW)                       \
  X(LOGOUT, "LOGOUT", cmd_exit, CR_NOT_REMOTE | CR_NOT_CONVERS | CR_ENDS | CR_NO_LF)      \
  X(PWLOG, "PWLOG", cmd_view_pwlog, 0)                                                    \
  X(CP, "CP", cmd_transfer, CR_RESTRICTED | CR_NOT_REMOTE | CR_NEEDS_PW)                  \
  X(SFHOLD, "SFHOLD", cmd_view_sfhold, 0)                                                 \
  X(FWDCHECK, "FWDCHECK", cmd_fwdcheck, 0)                                                \
  X(MD2, "MD2", cmd_md2_h, CR_NOT_REMOTE | CR_NOT_CONVERS | CR_NEEDS_PW)                  \
  X(MD5, "MD5", cmd_md5_h, CR_NOT_REMOTE | CR_NOT_CONVERS | CR_NEEDS_PW)                  \
  X(RLOG, "RLOG", cmd_view_rlog, 0)                                                       \
  X(CHECKCOUNT, "CHECKCOUNT", cmd_checkcount, 0)                                          \
  X(RUNUTILS, "RUNUTILS", cmd_runutils, 0)                                                \
  X(TELL, "TELL", cmd_tell, 0)                                                            \
  X(PING, "PING", cmd_ping, 0)                                                            \
  X(UNREAD, "UNREAD", cmd_unread, 0)                                                      \
  X(IMPDEL, "IMPDEL", cmd_impdel, CR_NOT_REMOTE)                                          \
  X(CMDLIST, "CMDLIST", cmd_cmdlist, 0)                                                   \
  X(WLOG, "WLOG", cmd_wlog, 0)

// Positions of the commands (from 1), in table order.
enum CommandPos : int {
  C_NONE = 0,
#define QB_COMMAND_POS(name, word, handler, rules) C_##name,
  QB_USER_COMMANDS(QB_COMMAND_POS)
#undef QB_COMMAND_POS
  C_END
};
inline constexpr int COMMAND_COUNT = C_END - 1;

struct CommandEntry {
  const char* word;
  CommandHandler handler;
  uint16_t rules;
};
// The table (position n at index n - 1). Tests may put a fake in the place
// of a handler and must put the original back.
extern CommandEntry command_table[COMMAND_COUNT];
CommandHandler& command_handler(int position);

// The command loop of a user session.
void command_loop(int show_prompt);

// Executes one command line: true when a command of the table ran; false
// when the line was empty, refused, or no word of the table (then an
// external program or a sysop command may have taken it). Every refusal has
// been told to the session.
bool execute_command(const char* line, int echo);
// The list of logged-in users (mode 1, 2, or m > 2 for m - 2 short entries per line).
int list_sessions(int mode);
void show_version();
// The text a command line may show in traces, logs, echoes and the process
// list: lines carrying passwords keep only their command word.
void masked_command(const char* line, char* out, int size);
// Name of an activity code in the user list ("" for codes without one).
const char* activity_name(int code);

}  // namespace qb
