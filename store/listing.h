// Listing: DIR and LIST with their subcommands, the list line composed from
// an index line under the user's option letters, the board heading, the
// user's board filter, and the newest-message times that let scans over all
// boards skip boards with nothing new.
#pragma once
#include <cstdint>
#include <string>

#include "core/session.h"
#include "store/index.h"

namespace qb {

struct BoardEntry;

// State of one listing command.
struct ListState {
  int64_t start = 0;           // list messages from this time on (0: all)
  char pattern[32] = {};       // search pattern (upper case), "" none
  char lastmain[9] = {};       // main board of the last heading shown
  bool multi = false;          // listing of several boards
  bool userboards = false;     // listing of user boards (DIR USERS M, HOLDUSERS, UNKNOWN)
  uint32_t forced = 0;         // letters a subcommand forces
  uint32_t allowed = ~0u;      // letters a subcommand leaves in force
  long shown = 0;              // lines listed by the whole command
  long hidden_read = 0;        // personal mails hidden by G (in the current board)
  long pattern_miss = 0;       // lines the pattern left out (in the current board)
};

// The columns of one list line ("%4ld%s\n"), for the letters in opts.
// userboard: the line is of a user board; dirformat: the user's date style;
// kilo: the size may be shown in kilobytes.
std::string listline_text(long number, const IndexLine& line, uint32_t opts, bool userboard, int dirformat,
                          bool kilo = true);
// The same line appended to out.
void listline_append(std::string& out, long number, const IndexLine& line, uint32_t opts, bool userboard,
                     int dirformat, bool kilo = true);
// Status character of a line (letter K).
char list_status(const MailHeader& m, bool userboard);
// Prints one list line of the current session.
void listline(long number, const IndexLine& line);
// The column heading line of letter J (without the leading board heading).
std::string list_column_heading(uint32_t opts);
// Prints the board heading; 0 when the heading says to skip the board (N).
int listhead(ListState& ls);
// 1 when the user's board filter (a blank, the words, a blank) hides key.
int filter_hides(const char* filter, const char* key);
// 1 when the filter hides a bulletin line (by its board, sender or address).
int filter_hides_line(const char* filter, const IndexLine& line);

// Lists one board (the current session). single: a listing of one board.
int listboard(const char* board, bool single, ListState& ls);
void listsince(ListState& ls);
void dirboards(const char* pattern);
void dmusers(ListState& ls);
void dirqueue(const char* partner, char kind);

// Newest-message times of the board table: loaded once from the last line
// of every index (so that scans over all boards open no index that has
// nothing new), refreshed by every listing of a board; the submission sets
// the time of a board when it stores a message there (board_touch).
void board_newest_load();
// The time of one board from the last line of its index (the start-up
// check of the indexes fills them, so that the first scan finds them).
void board_newest_fill(BoardEntry& e);
void board_touch(const char* own_name, int64_t t);
// Forgets that the times were loaded (tests, tree reload).
void board_newest_reset();

// DIR (kind 0) and LIST (kind 2).
void dircmd(SessionContext& s, char* args, int kind);
void cmd_dir(SessionContext& s, char* args);
void cmd_list(SessionContext& s, char* args);
// CD [board]: the current board (the own call without an argument).
void cmd_cd(SessionContext& s, char* args);


}  // namespace qb
