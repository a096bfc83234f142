// Help: topics of a help text file of the user's language, found through a
// small index beside it that is rebuilt whenever the help file changed.
//
// Help file "msg/help.<code>": a line beginning with two backslashes starts
// a topic named by the rest of the line (one upper-case word; "A.B" is
// sub-topic B of A, "A=B" a link that shows topic B). Index file
// "msg/helpidx.<code>": the help file's modification time, then one line
// "<name> <position>" per topic line, position just after the topic line.
#pragma once
#include <cstdint>
#include <string>

#include "core/files.h"

namespace qb {

// One per HELP command; closing it closes both files.
struct HelpReader {
  GuardedFile help;
  GuardedFile index;
  char helpname[40] = {};
  char indexname[40] = {};
  char line[81] = {};
};

inline constexpr int HELP_NAME_MAX = 37;   // characters of a topic name kept in the index
inline constexpr int HELP_MAX_LINKS = 10;

// Opens the help file and a valid index for a language file code; false
// when the help file does not exist or no index can be had.
[[nodiscard]] bool help_open(HelpReader& r, const char* code);
// Builds the index of the open help file; false when it cannot be written.
[[nodiscard]] bool helpindex(HelpReader& r);
// The search and display of a (upper-case) argument.
void dohelp(HelpReader& r, const char* word);
// The commands HELP, ? and MAN.
void help_command(char* args);
// Same shape as the other command functions.
inline void cmd_help(char* args) { help_command(args); }

}  // namespace qb
