// Board index files "list.qxf": one 128-byte line per message in file-name
// order; building a line from a message file, appending, checking and
// rebuilding an index, opening a board for listing, and finding a line by
// file name (also used on the check list, which has the same lines).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "store/storestate.h"

namespace qb {

inline constexpr int INDEX_LINE = 128;
// The sound index checks kept from run to run.
inline constexpr const char* INDEX_STAMPS = "idxstamp.qxf";

struct IndexLine {
  uint8_t b[INDEX_LINE];
};
static_assert(sizeof(IndexLine) == INDEX_LINE, "index line");

// The line of a message (board name: own name or addressee callsign).
IndexLine make_index_line(const MailHeader& m, const char* boardname);
// Fills m from a line; returns the message time taken from its file name.
int64_t readindexline(const IndexLine& line, MailHeader& m);
int64_t readindexline(const uint8_t* line, MailHeader& m);

// A message file name: seven characters of a time code (either case).
bool mail_name_ok(const char* name);
// Message files moved into place whose index line is being appended (by
// the task that stored them): index checks and rebuilds leave them to it.
struct AppendingMail {
  explicit AppendingMail(const char* path);
  ~AppendingMail();
  AppendingMail(const AppendingMail&) = delete;
  AppendingMail& operator=(const AppendingMail&) = delete;
  std::string path;
};
bool mail_being_appended(const char* dir, const char* name);

// What is wrong with the current board's index at a glance: a torn last
// line, or fewer lines than message files. "" when nothing is seen.
std::string index_damage();
// A board whose files and index look as they did at the last sound check is
// not counted again; this forgets every such check (tests, tree reload).
void index_stamps_forget();
// Whether the current board looks as at its last sound check.
bool index_unchanged();
// The sound checks kept in a file from run to run (one line a board; a
// line that does not read back is left out, so that board is counted).
void index_stamps_save(const char* path);
void index_stamps_load(const char* path);
// Trace level of a damage found: 2 for a torn line; 1 for missing lines,
// which a crash between storing a file and appending its line also leaves.
int index_damage_level(const std::string& damage);

// Sorted message file names (7 characters) of a directory; with user
// directories the entries of 4 to 6 characters instead.
std::vector<std::string> dirsort(const char* directory, int userdirs);

// Builds one line from a message file of the current board and writes it at
// the handle's position. 1 when a line was written.
int add_dirlist(const char* filename, int fd, int checklist, int bidaction, int keeptype);
// Appends the line of the current message; the message's number, 0 on failure.
long appenddirlist(int checklist);
int checkdirlist();
int createdirlist(int bidaction);
// Read handle on the board's index (positioned at its start), or -1.
int preparedir(const char* boardname, int report);
// Sets the current board's mask, list path and the message's file path.
void set_board_paths(MailHeader& m, const BoardSelection& sel);

// Finding a line by file name in a file of 128-byte lines. The result is the
// time of the newest line; *found tells whether the name was found. The
// handle is positioned at the line found, or at the first line that sorts
// after the name (the end when there is none).
int64_t seek_fname(int fd, const char* name, int* found, int full);
int64_t seek_fname_all(int fd, const char* name, int* found);
// Positions at the n-th line from the end that is not erased (every line
// with option V); 1 when found, else rewinds and returns the count.
long seek_nth_from_end(int fd, long n);

// Numbers as the session saw them. A listing of a board starts afresh
// (listed_begin) and notes each line it shows (listed_note); reading notes
// the number read. listed_translate maps numbers the session was shown to
// where their messages are now (an index rebuilt meanwhile, for example by
// a reorganisation, may have moved them): 1 done, 0 when one of them is no
// longer in the board, after telling the user so.
void listed_begin();
void listed_note(long number, const uint8_t* line);
int listed_translate(int fd, int32_t& lo, int32_t& hi);

// Entries of the check list (prompt macros %e and %k).
long check_entries();

}  // namespace qb
