// External programs ("runutils"): commands of the sysop's choice bound to
// programs, from "runutil.qxf". A program is started with an argument
// vector (the user's words become separate arguments and never pass
// through a shell), waited for with task sleeps, and its result files are
// sent to the user. Output a program leaves for mail is sent through the
// send-only path of generated mail.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"

namespace qb {

inline constexpr const char* RUNUTIL_FILE = "runutil.qxf";
inline constexpr int RUNUTIL_TIME_LIMIT_S = 600;

struct RunUtil {
  char name[12] = {};          // upper case, without the "*"
  int minlen = 0;              // characters that must at least be typed
  char program[20] = {};
  uint32_t flags = 0;          // option letters (bit n = "A" + n)
  char description[66] = {};
};

// The table ("*run"), in file order.
const std::vector<RunUtil>& runutil_table();
// Parses one line of "runutil.qxf" (not a comment); true when it gave an entry.
[[nodiscard]] bool runutil_parse(const char* line, RunUtil& out);
// (Re)loads the table; returns the number of entries.
int runutil_load();
void runutil_list(uint32_t options);
// Tried for every unknown command word: true handled, false not an external
// program (or not one this session may run).
[[nodiscard]] bool runutil_call(SessionContext& s, const char* line);
// true when word names a program that a remote command (TELL) may run: flag
// I, neither S nor P.
bool runutil_remote_ok(const char* word);
// The argument vector of a call: the program (resolved against the home
// directory and PATH) and, unless flag C, the user's words up to the first
// "|", ">" or "<", each as one argument.
std::vector<std::string> runutil_argv(const RunUtil& u, const char* argument);
// Index of the entry a typed word calls (-1 none).
int runutil_find(const char* word);

}  // namespace qb
