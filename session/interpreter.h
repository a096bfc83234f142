// User command interpreter: the command loop of a session, the table of 99
// command words with its prefix matching, the restrictions by activity and
// rights, penalty points for useless input, and the dispatch to the modules
// that own the commands. Commands whose module is not part of the box answer
// like an unknown word.
#pragma once
#include <cstdint>

#include "session/context.h"

namespace qb {

// Activity codes.
enum Activity : int {
  ACT_IDLE = 0, ACT_FWDLINK = 1, ACT_SEND = 13, ACT_READ = 14, ACT_CMD = 15, ACT_SEARCH = 16,
  ACT_TELL = 19, ACT_CONVERS = 23
};

inline constexpr int COMMAND_COUNT = 99;
// The command words in table order (position n at index n - 1), then null.
extern const char* const command_words[COMMAND_COUNT + 1];

// Positions of the commands the interpreter itself refers to.
enum CommandPos : int {
  C_ALTER = 1, C_DIR, C_LIST, C_SEND, C_SA, C_SB, C_SP, C_READ, C_TALK, C_WRITE, C_WALL, C_ERASE,
  C_FORWARD, C_TRANSFER, C_REPLY, C_HELP, C_QUESTION, C_HEADER, C_KOPF, C_CHECK, C_CD, C_QUIT, C_CT,
  C_QT, C_BYE, C_MSG, C_MYBBS, C_NEXT, C_NH, C_USERS, C_TIME, C_DATE, C_AKTUELL, C_PATH, C_CONVERS,
  C_CHAT, C_UNERASE, C_SETLIFETIME, C_LT, C_STATUS, C_LOG, C_INFO, C_VERSION, C_BIDLIST, C_PS,
  C_SEMAPHORES, C_MEM, C_PW, C_SYSOP, C_PRIV, C_WHOAMI, C_QUOTA, C_PURGE, C_PARAMETER, C_FIND,
  C_OK, C_BINRX, C_BINTX, C_BINRX2, C_BINTX2, C_YAPPRX, C_YAPPTX, C_DIDRX, C_DIDTX, C_GP, C_WPP,
  C_CRONTAB, C_CONVAT, C_REJECT, C_CONVERT, C_NAME, C_EXIT, C_FWDSTART, C_FINGER, C_SLOG, C_SWAPLOG,
  C_ERLOG, C_UNKNOWN, C_SLEEP, C_SF, C_MAN, C_COMMENT, C_FOLLOWUP, C_LOGOUT, C_PWLOG, C_CP, C_SFHOLD,
  C_FWDCHECK, C_MD2, C_MD5, C_RLOG, C_CHECKCOUNT, C_RUNUTILS, C_TELL, C_PING, C_UNREAD, C_IMPDEL,
  C_CMDLIST, C_WLOG
};

// A command handler: the session and the argument text (modifiable, after
// the command word and its blanks).
using CommandHandler = void (*)(SessionContext& s, char* args);

// Handlers of the commands that other modules own. A command whose slot is
// null answers like an unknown word. Modules fill their slots when the box
// is wired (sessions_register); the positions are those of command_words.
CommandHandler& command_handler(int position);
// Fills the slots of the commands handled here and of the session modules.
void install_commands();

// Sysop commands and external programs tried for an unknown word: 1 taken.
struct InterpreterHooks {
  int (*external_program)(SessionContext& s, const char* line) = nullptr;
  int (*sysop_command)(SessionContext& s, char* line) = nullptr;
  const char* (*driver_version)() = nullptr;   // packet driver's version line (VERSION)
  void (*show_user)(const char* call) = nullptr;   // USERS <call>: the user's data
};
extern InterpreterHooks interpreter_hooks;

// The command loop of a user session.
void command_loop(int show_prompt);
// Executes one command line: 0 executed, 1 ignored or refused.
int execute_command(const char* line, int echo);
// Matches the word at *line against table (upper-case words, ending with a
// null): the longest prefix wins, the earlier word on a tie; the character
// after the matched part must be the end, a blank or "=". Returns the
// position (from 1) or 0; on a match *line is advanced past the matched
// characters and the following blanks.
int match_command_word(const char* const* table, const char** line, int minlen);
// The daily transfer quota: 1 exceeded (and said so).
int quota_exceeded();
// The list of logged-in users (mode 1, 2, or m > 2 for m - 2 short entries per line).
int list_sessions(int mode);
void show_version();
// The text a command line may show in traces, logs, echoes and the process
// list: lines carrying passwords keep only their command word.
void masked_command(const char* line, char* out, int size);
// Name of an activity code in the user list ("" for codes without one).
const char* activity_name(int code);

}  // namespace qb
