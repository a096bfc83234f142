// Language message tables: the numbered dialogue texts of each language,
// "speech.qxf" (which callsign prefixes speak which language), loading on
// first use with a check of every text's conversions, and unloading of
// languages nobody used for a while.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/msgids.h"

namespace qb {

inline constexpr int MSG_COUNT = 190;         // messages 0 to 189
inline constexpr int MAX_LANGUAGES = 40;
inline constexpr uint32_t MSG_UNUSED_TICKS = 3276;   // about 180 seconds
inline constexpr int MSG_TEXT_MAX = 197;      // characters of one message

// Built-in English text and the conversions its callers pass ("s" a text,
// "i" an int or unsigned, in order; "" none and no "%" at all).
struct MessageInfo {
  const char* signature;
  const char* text;
};
extern const MessageInfo message_info[MSG_COUNT];

// The texts of one loaded language. Shared: a caller holding a MsgText keeps
// them alive even when the language is unloaded or the tables are rebuilt.
struct LanguageTexts {
  std::vector<std::string> text;   // MSG_COUNT entries
};

// One line of "speech.qxf".
struct SpeechEntry {
  char name[4] = {};
  char prefixes[81] = {};   // a blank, then the rest of the line
};

// One message file found in "msg".
struct MessageTable {
  char name[4] = {};          // suffix in upper case ("DL")
  std::string file;           // the file as found, e.g. "msg/messages.dl"
  std::shared_ptr<const LanguageTexts> texts;   // null when not loaded
  char prefixes[81] = {};     // from speech.qxf, " NONE" when not listed
  char description[81] = {};  // a blank and the file's first line, upper case
  uint32_t lastuse = 0;       // tick_count() at the last lookup
};

// A text handed out by ms(). It stays valid as long as the object lives,
// whatever happens to the language meanwhile (even across waits). It turns
// into const char* for putf and the other output routines:
//     putf(ms(Msg::NoRouteTo), at);         // the temporary lives to the end of the call
//     MsgText q = ms(Msg::EraseQuestion);   // kept across a wait
// Texts of messages without conversions hold no "%" at all, so they may be
// printed with puts_text() as well. Pass .c_str() when a message is itself
// an argument of a format ("%s%s\n", ms(Msg::TitlePrompt).c_str(), title).
class MsgText {
 public:
  MsgText() = default;
  MsgText(std::shared_ptr<const LanguageTexts> owner, const char* text)
      : owner_(std::move(owner)), text_(text ? text : "") {}
  explicit MsgText(std::string own) : own_(std::move(own)), owned_(true) {}
  const char* c_str() const { return owned_ ? own_.c_str() : text_; }
  operator const char*() const { return c_str(); }
 private:
  std::shared_ptr<const LanguageTexts> owner_;
  const char* text_ = "";
  std::string own_;
  bool owned_ = false;
};

// The text of a message in the language of the current task's session,
// ms(Msg::FileCode) the file-name code of that language. Falls back to "GB",
// then "DL", then the built-in English text; never ends the program.
MsgText ms(Msg message);
// Messages are called by name (config/msgids.h); "tools/msgids.py convert"
// turns a numbered call into the named one.
MsgText ms(int) = delete;
// The same for a number computed at run time (0 to 189, or the file-name
// code): an empty text and a trace for any other number.
MsgText ms_number(int number);

// The language of the current task (user record's language name). Setting
// it makes the task's cached language stale.
void msg_set_language(const char* name);
const char* msg_language();
// Makes the current task resolve its language again at the next lookup.
void msg_make_stale();

// Reads or creates "speech.qxf" and scans "msg" to rebuild both tables.
void msg_search();
// Loads the message file of language name (with fallback to GB, then DL);
// returns the table index, or -1 when none of them exists.
int msg_load(const char* name);
// all: frees every loaded text and rebuilds the tables; in any case unloads
// languages unused for more than MSG_UNUSED_TICKS.
void msg_dealloc(int all);
// The same with the tick count given (tests).
void msg_dealloc_at(int all, uint32_t now);

// Language of a callsign or of a word typed by the user: a language name,
// or "??" when none fits.
std::string msg_language_of(const char* word);
// Whether name is a known language (ignoring case).
bool msg_known(const char* name);
// The language list: "%3s: %s (%s )\n" per language.
std::string msg_list();
// Number of languages, or with limit set the most there may be (40).
int msg_count(int limit = 0);

// The tables (built on first need); for status views and tests.
const std::vector<MessageTable>& msg_tables();
const std::vector<SpeechEntry>& msg_speech();
uint32_t msg_generation();

// Conversion signature of a format text in the letters of MessageInfo, or
// false for a conversion that no caller passes ("%n", "*", long and floating
// types, positional arguments, a "%" at the end).
bool format_signature(const char* text, std::string& signature);
// Whether a text may stand as message number (signature check).
bool message_fits(int number, const char* text);

// Copies the installation data (data/msg/*) into the home directory's
// "msg/", leaving every existing file alone. The data directory is the
// installed one ("share/quarbox" beside the program's "bin"), else
// $QB_DATA_DIR, else the source tree's "data". Returns the number of files
// copied, or -1 when the data directory cannot be read.
int install_data_files();
std::string data_directory();

}  // namespace qb
