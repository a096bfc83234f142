// Shared helpers: callsign and box-address rules, word and number readers,
// compact number encodings, the string hash, file operations through the
// guarded-file layer, command option letters and number ranges, prompt
// macros, the box's own R: line, the 7PLUS line check and session predicates.
//
// Text helpers work on 8-bit characters; "letter" and "digit" mean the ASCII
// classes A-Z, a-z and 0-9 only. Helpers that return a text from a shared
// buffer (callpart, dezasc, makerline, rline_bbs) are overwritten by the
// next call of the same helper.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/msgids.h"
#include "core/service.h"

namespace qb {

struct SessionContext;

// ---------------------------------------------------------------------------
// The session output the helpers write to: the session I/O layer's, which
// the program installs at start-up. Without it the text is dropped (and the
// trace says "session output not configured" once).
class HelperOutput {
 public:
  virtual ~HelperOutput() = default;
  virtual void put(const char* text) = 0;
  // A language message; arg fills its one "%s" (messages without
  // conversions are shown as they are, others not at all).
  virtual void message(Msg message, const char* arg) = 0;
  // The user stopped the output (also lets other tasks run).
  virtual bool interrupted() = 0;
};
extern Service<HelperOutput> helper_output;

// The link layer's free buffers (the %f macro); installed by the link layer,
// 0 without one.
class LinkBuffers {
 public:
  virtual ~LinkBuffers() = default;
  virtual int free_buffers() = 0;
};
extern Service<LinkBuffers> link_buffers;

void helper_putf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void show_message(Msg message, const char* arg);

// ---------------------------------------------------------------------------
// Callsigns and box addresses (core/callsign.cpp)

// 1 when text is a callsign: at most 6 letters and digits, "3DA" prefix, or
// the amateur / citizens-band shape chosen by CALLFORMAT. The text is not
// changed; with `upper` (at least 7 bytes) the upper-cased call is stored
// there when the text is accepted.
int callsign_ok(const char* text, char* upper = nullptr);
// The single rules (text already upper case, letters and digits only).
int callsign_amateur(const char* text);
int callsign_cb(const char* text);
// 0 not an address, 1 a box address (its call part is a callsign), 2 other.
int boxaddress_ok(const char* text);
const char* callpart(const char* address);   // up to the first ".", at most 9 characters
int is_ownbox(const char* address);          // 2 empty, 1 own box, 0 other
char mailtype_for(const char* address);      // 'P' for a callsign, 'B' otherwise
// Completes a board name (buffer of `size` bytes) to the one board whose
// own name begins with it; message 169 and an emptied name when ambiguous.
// board_name gives the own names of the boards in table order, null after
// the last (store/board.h completes against the board table).
void board_complete(char* name, size_t size, const char* (*board_name)(int index));

// ---------------------------------------------------------------------------
// Words and numbers (core/words.cpp): all work in place on a modifiable line
// and return where reading goes on.
int count_blanks(const char* text);
void cut_at(char* text, char ch);
void replace_all(char* text, char ch, char replacement);
void strip_crlf(char* text);
void trim_end(char* text);
void trim_blanks(char* text);
// Past the first word and the blanks and commas after it.
char* skip(char* text);
// Past the blanks and tabs at the start of text.
char* skip_blanks(char* text);
// `out` holds n + 1 bytes.
char* getword(char* text, char* out, size_t n);
char* getarg(char* text, char* out, size_t n);
inline constexpr int MAX_SPLITWORDS = 39;
int splitwords(char* text, uint8_t* pos);   // pos holds MAX_SPLITWORDS entries
int getquoted(char* text, char* out, size_t n);   // 1 found, 0 none
char* findnocase(char* text, const char* key);
const char* findnocase(const char* text, const char* key);
int indexnocase(const char* text, const char* key);
long getnumber(char*& text);   // -1 when no digit is left

// Command words.
// How many leading characters of input match word (upper-case), or -1 when
// the input word goes on after them (another character than end, blank, "=").
int command_word_prefix(const char* word, const char* input);
// input advanced past n characters and the following blanks.
const char* past_command_word(const char* input, int n);
// Matches the word at *line against a table of upper-case words: the
// longest prefix wins, the earlier word on a tie; the character after the
// matched part must be the end, a blank or "=". Returns the position (from
// 1) or 0; on a match *line is advanced past the matched characters and the
// following blanks. The table is a null-ended list of words, or an array of
// entries with a `word` member.
int match_command_word(const char* const* table, const char** line, int minlen);
template <class Entry, size_t N>
int match_command_word(const Entry (&table)[N], const char** line, int minlen) {
  int best = 0, found = 0;
  for (size_t i = 0; i < N; i++) {
    int n = command_word_prefix(table[i].word, *line);
    if (n >= minlen && n > best) {
      best = n;
      found = static_cast<int>(i) + 1;
    }
  }
  if (found) *line = past_command_word(*line, best);
  return found;
}

// Compact numbers for index files.
const char* dezasc(int64_t value, int n);
int64_t ascdez(const char* text, int n);
uint32_t size_pack(uint32_t size);
uint32_t size_unpack(uint32_t stored);

// 16-bit CRC with generator 0xA097 (MSB first, start 0): the slot key of
// every hash file.
uint16_t strhash(const char* text);

// ---------------------------------------------------------------------------
// Files (core/fileops.cpp): names relative to the home directory, every open
// through the guarded-file layer.
// fcopy and fmove: true when the whole file arrived (a failed copy leaves no
// target; a failed move leaves the old file).
[[nodiscard]] bool fcopy(const char* src, const char* dst);
[[nodiscard]] bool fmove(const char* oldname, const char* newname);
// true when the file was removed. Callers that only clear a place (a missing
// file is fine there) may ignore it.
bool fdelete(const char* name);
int64_t fsize(const char* name);                // 0 when missing
int64_t fmtime(const char* name);               // 0 when missing
int64_t fmtime_regular(const char* name);       // 0 also for directories
int isdir(const char* name);
// Creates every level of the path (lower case); true when the directory is
// there afterwards. Fails (traced) for a path above 50 characters or a level
// that is a plain file. A caller that only makes sure of a directory before
// opening a file in it may ignore the result: the open reports the failure.
bool xmkdir(const char* path);
std::string with_ext(const char* name, const char* ext);
// Turns backslashes into "/". Never use it on a path that holds a message
// file name: "\\" is the year digit of 2027.
void to_slashes(char* path);
int disk_low(int64_t bytes);

// ---------------------------------------------------------------------------
// Option letters and number ranges of commands (core/options.cpp). The state
// lives in the session (SessionContext: opt_plus, opt_minusmask, opt_kind,
// opt_effective, range_lo, range_hi, range_set).
inline constexpr uint32_t opt_bit(char letter) { return 1u << (letter - 'A'); }
enum OptionKind { OK_IDIR = 0, OK_UDIR = 1, OK_ILIST = 2, OK_ULIST = 3, OK_IREAD = 4,
                  OK_UREAD = 5, OK_CHECK = 6, OK_PS = 7 };
void parse_options(SessionContext& s, char* args);
uint32_t effective_options(SessionContext& s, int kind);
void parse_range(SessionContext& s, char* args);
// Resets the range to 1 .. open (done before parse_range by every command).
void reset_range(SessionContext& s);

// ---------------------------------------------------------------------------
// Prompt macros, R: lines, 7PLUS and session predicates (core/boxtext.cpp)

// The box's R: line. own: with header and lifetime (0 = none); otherwise
// with the BID of the message passed on.
const char* makerline(int own, int lifetime = 0, const char* bid = "");
const char* rline_bbs(const char* line);   // the address of an R: line, or null
int check_7plus_line(const char* line);    // 1 valid code line, 2 header/footer, 0 otherwise
int autosysop(SessionContext& s);
int is_radio_session(const SessionContext& s);
void newline_pad(int lf);

}  // namespace qb
