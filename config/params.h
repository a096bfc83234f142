// The box parameters: one global record filled from "init.qxf", its key
// table, the line parser, the load and the atomic save.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/service.h"

namespace qb {

struct BoxParameters {
  char boxcall[7];
  char boxaddress[40];
  char boxheader[45];
  int16_t summertime;
  int16_t pcisutc;
  int16_t stimeoffset;
  int16_t paclen;
  int16_t minpaclen;
  int16_t maxpaclen;
  int16_t altboardinfo;
  int16_t mailbeacon;
  int16_t timeoutwarning;
  int16_t nounknownroute;
  int16_t asklogin;
  int16_t smoothheader;
  uint16_t fwdssid;
  uint16_t callformat;
  int16_t savebroken;
  char sysopcall[7];
  uint16_t infolife, userlife, oldestfwd, oldestbeacon;
  char userpath[51];
  char infopath[51];
  char m_filter[51];
  char defprompt[25];
  char defcmd[21];
  char mycall[12][10];
  uint16_t mycallcount;
  uint16_t defhelp, deflines, deflf, defstatus, defhold, deffbbcheckmode;
  uint16_t tracelevel, fwdtrace, tcpiptrace;
  int16_t dosinput;
  uint16_t sysopbell, usvsense, watchdog, userquota, maxlogins, disable, sfonly;
  int16_t scrolldelay;
  uint16_t fwdtimeout, usrtimeout, holdtime, crtsave;
  int16_t timeslot;
  int16_t hadrstore;
  int16_t userpw, readlock;
  uint16_t eraselog, remerase, createboard;
  int32_t maxbids;
  uint16_t bidoffset;
  uint32_t defletters[8];   // DEFIDIR, DEFUDIR, DEFILIST, DEFULIST, DEFIREAD, DEFUREAD, DEFCHECK, DEFPS
  uint16_t nopurge, oldumail, defswaplf, tellmode, ltquery;
  int16_t defrea;
  // The purge task stops after the board at which more than this many
  // messages have expired by lifetime (PURGELIMIT, default 10000; 0: never).
  uint32_t purgelimit;
};

extern BoxParameters params;   // the one global record

// Clears the whole record to zeros (done by the kernel at start).
void clear_parameters();

// File names.
inline constexpr const char* PARAM_FILE = "init.qxf";
inline constexpr const char* PARAM_TEMP = "init.$$$";
inline constexpr const char* PARAM_BACKUP = "init.bak";
inline constexpr const char* PARAM_DAMAGED = "init.bad";   // a damaged file replaced by the backup
inline constexpr const char* PARAM_IMPORT = "qxf.ini";

// Placeholder of SYSOPCALL in an unconfigured box. It is no valid callsign
// under any CALLFORMAT, so nobody can log in or pass a gate with it.
inline constexpr const char* SYSOPCALL_PLACEHOLDER = "SYSOP";

// The key table of "init.qxf", in matching order (the 84 keys of the file,
// then TCPIPTRACE, which the save writes and reading ignores, then
// PURGELIMIT, then an empty entry). Position k (1-based) in this table is what param_key_lookup returns.
inline constexpr int PARAM_KEY_COUNT = 86;
extern const char* const param_keys[PARAM_KEY_COUNT + 1];

// Finds the key at *pos among the upper-case words of table (ending with an
// empty entry or a null): the longest matching prefix wins, the earlier word
// on a tie; the input character after the match must be the end, a blank or
// "=". Returns the 1-based position or 0; on a match *pos is advanced past the
// matched characters and then past blanks, commas and carriage returns.
int param_key_lookup(const char* const* table, char** pos, int min_count = 0);

// Parses one line (modified in place). from_file: the line comes from
// "init.qxf" (inline comments are cut, control characters become blanks).
// Returns 1 when accepted (comments, empty lines, known keys, empty values,
// ignored keys), 0 when no key matched. Out-of-range numbers are refused with
// a trace line and leave the field unchanged.
int mbinitbef(char* line, int from_file);

// Clears the record and sets every default of the key table.
void param_defaults();

// What is wrong with a parameter file: "" when it is sound; else "missing",
// "empty", and for a file the box wrote, "torn last line" or "cut short".
std::string param_file_damage(const char* path);

// Load: defaults, "qxf.ini" import when newer, read "init.qxf", save it back,
// derive the callsign list, refresh the box's own H-address entry.
// Returns 1 when "init.qxf" was read, 0 when the defaults stand.
int read_parameter_file();

// Save: writes the whole record to "init.$$$" (every write and the close
// checked, flushed to disk), keeps the previous file as "init.bak" and
// replaces "init.qxf" by a rename. true when "init.qxf" was replaced, false
// when nothing was written (invalid box call with an existing file, or an
// I/O error: the old "init.qxf" stays in force).
[[nodiscard]] bool parsave();
// Only the clock settings (PCISUTC, STIMEOFFSET, SUMMERTIME) of the file, so
// that the first lines of the start log carry the same clock as the rest.
int read_clock_parameters();

// The text parsave writes (CR LF line ends), for tests and status views.
std::string param_file_text();

// Interactive change from the sysop command line: parses the line with the
// file flag clear; when accepted, saves and fills *pattern (when given) with
// the search pattern of the changed key ("^" and the key as typed, cut at the
// first blank or "=" and at 18 characters). Returns what mbinitbef returned,
// or -1 when the line was accepted but the save failed.
int param_change(const char* line, std::string* pattern = nullptr);

// Time (seconds, box time) at which the parameters were last loaded.
extern int64_t params_loaded_at;

// After a load and after every save the box's own R: line is refreshed in
// the H-address database (a module above this one); the program installs
// that once the database is open.
class OwnEntryRefresh {
 public:
  virtual ~OwnEntryRefresh() = default;
  virtual void refresh() = 0;
};
extern Service<OwnEntryRefresh> own_entry_refresh;

}  // namespace qb
