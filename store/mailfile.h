// Message files: the header line (the syntax of the SEND line), the forward
// and read lists, the title, the origin block, and the in-place patches of
// the counters and flags. Message files are written in binary mode with
// CR LF line ends, so every offset is a true byte offset.
#pragma once
#include <cstdio>
#include <string>

#include "store/storestate.h"

namespace qb {

inline constexpr int FWDLIST_LEN = 168;
inline constexpr int READLIST_LEN = 252;
// Largest text of one message: its binary offset must fit the three
// characters of the header line (2097151).
inline constexpr int32_t MAX_TEXT_SIZE = 2000000;
// Largest binary part accepted.
inline constexpr int64_t MAX_BIN_SIZE = 32 * 1024 * 1024;

// Parses a header line (mode 0), SEND arguments (mode 1) or only the
// addressing tokens (mode 2) into m. Returns the first character of `to`.
int mbsend_parse_into(MailHeader& m, const char* text, int mode);
// The same on the task's current MailHeader.
int mbsend_parse(const char* text, int mode);

// Text of line 1 as writeheader writes it (with "\n").
std::string header_line(const MailHeader& m, bool counters_known);
// The origin block (R: line and the lines after it, ending with the empty
// line) of a message entered here or received.
std::string origin_block(const MailHeader& m);
// Lines 1 to 4 and, unless counters are known, the origin block; true when
// all was written.
[[nodiscard]] bool writeheader(FILE* f, bool counters_known);
// Write the current message's counters (line 1 fields) or flags back into
// its mail file (the flags also into its index line); true when written. A
// failure is traced, so callers with nothing else to do may go on.
bool writelines();
bool writemailflags();
int parse_headerline();
// Reads line 1 (and the title of line 4) of a message file.
int read_header_of(const char* path, MailHeader& m);

// Writes text with "\n" turned into CR LF; true when all was written.
[[nodiscard]] bool write_crlf(FILE* f, const std::string& text);
// Reads one line (without CR LF) of at most max characters; 0 at the end.
int read_crlf(FILE* f, std::string& line, size_t max = 4096);

// Newest message file name (upper case) of a directory, "" when it holds none.
std::string newest_mail_name(const char* dir);
// A new message file name (upper case) for directory dir: the time code of
// now, after the newest name already in dir and after every name made
// before in this run.
std::string new_mail_filename(const char* dir);
// Moves from to the name to, which must not exist yet: true done; false with
// errno EEXIST when to is taken (nothing is replaced), other errno else.
[[nodiscard]] bool move_noreplace(const char* from, const char* to);

}  // namespace qb
