// Language message tables: "speech.qxf", the scan of "msg", loading with the
// conversion check, lookup with fallback, unloading.
#include "config/lang.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "config/params.h"
#include "core/files.h"
#include "core/kernel.h"
#include "core/trace.h"

namespace qb {

namespace {

constexpr const char* SPEECH_FILE = "speech.qxf";

// In each line the first word names a language and the rest are its call prefixes. A name alone,
// such as BAD, is read as having the prefix list NONE.
const char* const speech_ham[] = {
    "GB A EI G K M N VE VK W",
    "CT CS CT CU PY",
    "DL DB DC DD DEU DF DG DH DJ DK DL DM DN DO OE HB IN3 IW3",
    "EA EA EB EC ED XE LU CE",
    "FF F ON 3A 3C VE2 VA2 VE9 T",
    "HA HA HG",
    "HRV 9A T9 Z3",
    "I I HV",
    "LX LX",
    "NL PD PE PA PB PI",
    "OK OK",
    "OM OM",
    "PL SN SO SP SQ SR 3Z HF",
    "RUS R U EW EX EY EZ",
    "S5 S5 SVN SI",
    "TA TA",
    "TRK", "BAD", "BAY", "BW", "KL", "PF", "DLA"};

const char* const speech_cb[] = {
    "GB UK ENG USA", "CT POR", "DL D DB DC DD DEU DF DG DH DJ DK DL DM DN DO AT HE",
    "EA ESP SPA", "FF FRA", "HA HUN", "HRV CRO", "I ITA IT", "LX LUX", "NL NL BEL", "OK CZ",
    "OM", "PL POL", "RUS RUS", "S5 SLO", "TA TUR",
    "TRK", "BAD", "BAY", "BW", "KL", "PF", "DLA"};

std::vector<SpeechEntry> speech;
std::vector<MessageTable> tables;
bool tables_built = false;
// Raised when table indexes or loaded texts may have changed. A task's cached index counts only
// while its own generation equals this one; counting starts at 1 because 0 marks a stale entry.
uint32_t generation = 1;
uint32_t missing_reported = 0;   // generation at which "no msg file" was traced

// The language each task speaks and the table index resolved for it.
struct TaskLanguage {
  uint64_t owner = 0;   // serial number of the task
  char name[4] = {};
  int index = -1;
  uint32_t generation = 0;   // 0: stale
};
std::array<TaskLanguage, MAX_TASKS + 1> task_language;   // the last: no task

// Tasks share slots by id modulo MAX_TASKS. The serial number shows when a slot last belonged to
// another task; it is then reset, so a new task does not inherit a language.
TaskLanguage& own_language() {
  if (!current) return task_language[MAX_TASKS];
  TaskLanguage& l = task_language[current->id % MAX_TASKS];
  if (l.owner != current->serial) {
    l = TaskLanguage{};
    l.owner = current->serial;
  }
  return l;
}

void copy_cut(char* dst, const std::string& src, size_t width) {
  size_t n = std::min(src.size(), width);
  std::memcpy(dst, src.data(), n);
  dst[n] = 0;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Reads one line (without its line end); false at the end of the file.
bool read_line_from(FILE* f, std::string& line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

// msg_search sets tables_built even when it fails, so an unreadable speech file does not start a
// new search at each lookup.
void ensure_tables() {
  if (!tables_built) msg_search();
}

int find_entry(const char* name) {
  for (size_t i = 0; i < tables.size(); ++i)
    if (std::strcmp(tables[i].name, name) == 0) return static_cast<int>(i);
  return -1;
}

// Tries the wanted language, then GB, then DL; a null or empty name goes straight to GB. The
// result is -1 when none of them has a table.
int find_with_fallback(const char* name) {
  int i = name && name[0] ? find_entry(name) : -1;
  if (i < 0) i = find_entry("GB");
  if (i < 0) i = find_entry("DL");
  return i;
}

// The message of a counting line: after the opening quote up to the closing
// quote, a line feed, a control character other than ESC, or 197 characters.
std::string parse_message(const std::string& line) {
  std::string out;
  for (size_t i = 1; i < line.size() && out.size() < static_cast<size_t>(MSG_TEXT_MAX); ++i) {
    char c = line[i];
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\n' || (u < 32 && u != 27)) break;
    // An escape counts as one character towards the limit. A backslash at the very end of the line
    // has nothing to escape and is kept as it is.
    if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      switch (e) {
        case 'a': out += '\a'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: out += e; break;   // \" \\ and any other character: itself
      }
      continue;
    }
    out += c;
  }
  return out;
}

// Reads a message file into fresh texts; false when it cannot be opened.
bool read_message_file(const std::string& file, const char* name,
                       std::shared_ptr<const LanguageTexts>& result) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  GuardedFile f(file.c_str(), "srt");
  if (!f) return false;
  auto texts = std::make_shared<LanguageTexts>();
  texts->text.reserve(MSG_COUNT);
  std::string line;
  // Only lines starting with a quote are counted, and the count is the message number, so the
  // order of these lines in the file matters.
  while (static_cast<int>(texts->text.size()) < MSG_COUNT && read_line_from(f.get(), line)) {
    if (line.empty() || line[0] != '"') continue;
    int k = static_cast<int>(texts->text.size());
    std::string text = parse_message(line);
    // The conversions in the text must agree with the arguments expected for this number. An unfit
    // text is replaced rather than skipped, since skipping would shift all later numbers.
    if (!message_fits(k, text.c_str())) {
      emit_trace(2, "msg_load", "%s: message %d does not fit, built-in text used", name, k);
      text = message_info[k].text;
    }
    texts->text.push_back(std::move(text));
  }
  if (std::ferror(f.get())) {
    emit_trace(2, "msg_load", "%s: read error", name);
    return false;
  }
  f.close();
  int read = static_cast<int>(texts->text.size());
  if (read < MSG_COUNT) {
    emit_trace(2, "msg_load", "%s: %d lines missing", name, MSG_COUNT - read);
    // Short files are filled up, so a loaded table holds exactly MSG_COUNT texts and ms_number can
    // index it after checking the number alone.
    texts->text.resize(MSG_COUNT, "_");
  }
  emit_trace(0, "msg_load", "%s: %d lines", name, read);
  result = std::move(texts);
  return true;
}

// Loads the texts of table entry i. The file is read before the tables are
// touched again, since opening may wait and the tables may be rebuilt.
void load_entry(int i) {
  std::string file = tables[i].file;
  char name[4];
  std::strcpy(name, tables[i].name);
  uint32_t gen = generation;
  std::shared_ptr<const LanguageTexts> texts;
  if (!read_message_file(file, name, texts)) return;
  // Tables were rebuilt or texts dropped meanwhile, so i may mean another language. The entry is
  // found again by its file; if it is gone, the texts just read are discarded.
  if (gen != generation) {
    i = -1;
    for (size_t k = 0; k < tables.size(); ++k)
      if (tables[k].file == file) i = static_cast<int>(k);
    if (i < 0) return;
  }
  tables[i].texts = std::move(texts);
}

void write_default_speech() {
  GuardedFile f(SPEECH_FILE, "sat");
  if (!f) return;
  bool cb = params.callformat != 0;
  if (cb)
    for (const char* l : speech_cb) std::fprintf(f.get(), "%s\n", l);
  else
    for (const char* l : speech_ham) std::fprintf(f.get(), "%s\n", l);
  f.close();
  emit_trace(2, "msg_search", cb ? "speech.qxf (cb) created" : "speech.qxf (ham) created");
}

void read_speech(FILE* f) {
  speech.clear();
  std::string line;
  int number = 0;
  while (read_line_from(f, line)) {
    if (line.size() > 79) line.resize(79);
    if (!line.empty() && line[0] == ';') continue;
    if (static_cast<int>(speech.size()) >= MAX_LANGUAGES) {
      emit_trace(2, "msg_search", "too many languages in speech.qxf");
      break;
    }
    ++number;
    size_t semi = line.find(';');
    if (semi != std::string::npos) line.resize(semi);
    while (!line.empty() && static_cast<unsigned char>(line.back()) <= 32) line.pop_back();
    line = upper(line);
    SpeechEntry e;
    if (line.empty()) {
      emit_trace(2, "msg_search", "speech.qxf has corrupt format, line %d", number);
      speech.push_back(e);
      continue;
    }
    size_t p = 0;
    while (p < line.size() && line[p] == ' ') ++p;
    std::string name;
    while (p < line.size() && name.size() < 3 && line[p] >= '!' && line[p] != '@') name += line[p++];
    while (p < line.size() && line[p] > ' ') ++p;
    while (p < line.size() && line[p] == ' ') ++p;
    copy_cut(e.name, name, 3);
    std::string rest = line.substr(p);
    // The blank in front gives the first prefix the same lead as the others, which msg_language_of
    // searches for. The line "DL DB DC" becomes the name "DL" with the prefixes " DB DC".
    copy_cut(e.prefixes, " " + (rest.empty() ? std::string("NONE") : rest), 80);
    speech.push_back(e);
  }
}

std::string first_line_of(const std::string& file) {
  GuardedFile f(file.c_str(), "srt");
  std::string line;
  if (f) read_line_from(f.get(), line);
  if (line.size() > 68) line.resize(68);
  return line;
}

void scan_messages() {
  tables.clear();
  std::vector<std::string> names;
  if (DIR* d = ::opendir("msg")) {
    while (dirent* e = ::readdir(d)) names.push_back(e->d_name);
    ::closedir(d);
  }
  // The directory order is the file system's; sorted, the table order (and
  // so the winner among equal prefixes) is the same on every machine.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    // A usable name contains "messages" in either case and has a suffix beginning with a letter:
    // messages.gb gives the language GB, while messages.bak and messages.1 are passed over.
    if (lower(n).find("messages") == std::string::npos) continue;
    size_t dot = n.rfind('.');
    if (dot == std::string::npos || dot + 1 >= n.size()) continue;
    std::string suffix = upper(n.substr(dot + 1));
    if (suffix == "BAK" || !std::isalpha(static_cast<unsigned char>(suffix[0]))) continue;
    std::string file = "msg/" + n;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<int>(tables.size()) >= MAX_LANGUAGES) break;
    MessageTable t;
    copy_cut(t.name, suffix, 3);
    t.file = file;
    const SpeechEntry* s = nullptr;
    for (const SpeechEntry& e : speech)
      if (std::strcmp(e.name, t.name) == 0) {
        s = &e;
        break;
      }
    if (s) {
      std::strcpy(t.prefixes, s->prefixes);
    } else {
      emit_trace(2, "msg_search", "%s not defined in speech.qxf", t.name);
      // NONE cannot match a word: msg_language_of compares at most three characters and accepts no
      // letter or digit after them.
      std::strcpy(t.prefixes, " NONE");
    }
    std::string desc = upper(first_line_of(file));
    copy_cut(t.description, " " + (desc.empty() ? std::string(t.name) : desc), 80);
    tables.push_back(std::move(t));
    if (static_cast<int>(tables.size()) >= MAX_LANGUAGES) {
      emit_trace(2, "msg_search", "too many languages");
      break;
    }
  }
}

}  // namespace

// Reduces a format to one letter per argument, i for whole numbers and characters, s for strings:
// "%-5s: %03d%%" gives "si". Conversions it does not accept give false, and signature may then be
// partly filled.
bool format_signature(const char* text, std::string& signature) {
  signature.clear();
  for (const char* p = text; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p && std::strchr("-+ #0'", *p)) ++p;
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '$' && p > digits) return false;   // positional argument
    if (*p == '*') return false;
    if (*p == '.') {
      ++p;
      if (*p == '*') return false;
      while (*p >= '0' && *p <= '9') ++p;
    }
    bool narrow = false;
    // h and hh are accepted for numbers, since such values are passed as int anyway; combined with
    // s they are refused.
    while (*p == 'h') {
      narrow = true;
      ++p;
    }
    if (*p && std::strchr("lLqjzt", *p)) return false;   // no caller passes these
    if (!*p) return false;
    if (std::strchr("diouxXc", *p)) {
      signature += 'i';
    } else if (*p == 's' && !narrow) {
      signature += 's';
    } else {
      return false;   // %n, %p, floating point, unknown
    }
  }
  return true;
}

bool message_fits(int number, const char* text) {
  if (number < 0 || number >= MSG_COUNT || !text) return false;
  const char* expected = message_info[number].signature;
  // A message without arguments may hold no percent sign at all, not even a doubled one.
  if (!expected[0]) return std::strchr(text, '%') == nullptr;
  std::string got;
  return format_signature(text, got) && got == expected;
}

MsgText ms(Msg message) { return ms_number(static_cast<int>(message)); }

// Returns a text in the language of the running task. The index cached for the task is used while
// its generation is current; otherwise the language is resolved again and its file loaded if
// needed. Built-in texts stand in when there is no table or the file cannot be read.
MsgText ms_number(int index) {
  ensure_tables();
  TaskLanguage& l = own_language();
  int i = -1;
  if (l.generation == generation && l.index >= 0 && l.index < static_cast<int>(tables.size())) {
    i = l.index;
  } else {
    i = find_with_fallback(l.name);
    if (i < 0) {
      if (missing_reported != generation) {
        emit_trace(2, "ms", "no msg file ('msg/messages.gb' must exist)");
        missing_reported = generation;
      }
      if (index == static_cast<int>(Msg::FileCode)) return MsgText(std::string("gb"));
      if (index < 0 || index >= MSG_COUNT) return MsgText();
      return MsgText(nullptr, message_info[index].text);
    }
    if (!tables[i].texts) {
      char name[4];
      std::strcpy(name, tables[i].name);
      load_entry(i);
      i = find_entry(name);   // loading may have waited
      if (i < 0) return index >= 0 && index < MSG_COUNT ? MsgText(nullptr, message_info[index].text)
                                                        : MsgText();
    }
    // The slot is looked up anew after the possible wait. The index is stored even when the load
    // failed, so this task does not try the file again until generation moves.
    TaskLanguage& again = own_language();
    again.index = i;
    again.generation = generation;
  }
  MessageTable& t = tables[i];
  t.lastuse = tick_count();
  if (index == static_cast<int>(Msg::FileCode)) {
    // A code in brackets among the prefixes takes precedence over the language name. It ends after
    // three characters or at a blank, the closing bracket or the end of the list: " DB DC (GER)"
    // gives GER.
    if (const char* paren = std::strchr(t.prefixes, '(')) {
      std::string code;
      for (const char* p = paren + 1; code.size() < 3 && static_cast<unsigned char>(*p) > 41; ++p)
        code += *p;
      return MsgText(code);
    }
    const char* own = own_language().name;
    return MsgText(std::string(own[0] ? own : t.name));
  }
  if (index < 0 || index >= MSG_COUNT) {
    emit_trace(2, "ms", "no message %d", index);
    return MsgText();
  }
  if (!t.texts) return MsgText(nullptr, message_info[index].text);   // file unreadable
  return MsgText(t.texts, t.texts->text[index].c_str());
}

// The name is not checked here. Generation 0 makes the next ms_number resolve it, falling back to
// GB or DL if it has no table.
void msg_set_language(const char* name) {
  TaskLanguage& l = own_language();
  copy_cut(l.name, upper(name ? name : ""), 3);
  l.generation = 0;
}

const char* msg_language() { return own_language().name; }

void msg_make_stale() { own_language().generation = 0; }

// Rebuilds the tables from disk. speech.qxf is written with defaults if it cannot be opened, and
// read before the message files because scan_messages takes the prefixes from it. Loaded texts
// leave the tables, and generation is raised last, on failure too.
void msg_search() {
  note_function("msg_search");
  tables_built = true;
  tables.clear();
  {
    GuardedFile probe(SPEECH_FILE, "srt");
    if (!probe) {
      probe.close();
      write_default_speech();
    }
  }
  GuardedFile f(SPEECH_FILE, "srt");
  if (!f) {
    emit_trace(2, "msg_search", "speech.qxf fatal error");
    speech.clear();
    ++generation;
    return;
  }
  read_speech(f.get());
  scan_messages();
  f.close();
  ++generation;
}

// Reads the file again even if its texts are loaded. The result is the index of the entry used,
// possibly a fallback, and does not show whether the file could be read.
int msg_load(const char* name) {
  ensure_tables();
  int i = find_with_fallback(name);
  if (i < 0) return -1;
  char found[4];
  std::strcpy(found, tables[i].name);
  load_entry(i);
  return find_entry(found);
}

void msg_dealloc(int all) { msg_dealloc_at(all, tick_count()); }

void msg_dealloc_at(int all, uint32_t now) {
  note_function("msg_dealloc");
  if (all) {
    for (MessageTable& t : tables) t.texts.reset();
    msg_search();
    emit_trace(0, "msg_dealloc", "new messages");
  }
  for (MessageTable& t : tables) {
    if (t.texts && now - t.lastuse > MSG_UNUSED_TICKS) {
      emit_trace(0, "msg_dealloc", "%s remove", t.name);
      t.texts.reset();   // callers still holding a text keep it alive
      // Without this a task would keep its cached index and get built-in texts, as ms_number loads
      // a file only when it resolves the language.
      ++generation;
    }
  }
}

std::string msg_language_of(const char* word) {
  ensure_tables();
  std::string w = upper(word ? word : "");
  std::string key = " " + w.substr(0, std::min<size_t>(3, w.size()));
  for (int len = 3; len >= 1; --len) {
    std::string k = key.substr(0, std::min<size_t>(key.size(), static_cast<size_t>(len) + 1));
    if (k.size() < 2) continue;
    for (const MessageTable& t : tables) {
      std::string pre = upper(t.prefixes);
      for (size_t pos = pre.find(k); pos != std::string::npos; pos = pre.find(k, pos + 1)) {
        size_t after = pos + k.size();
        if (after >= pre.size() || !is_alnum(pre[after])) return t.name;
      }
      if (w == t.name) return t.name;
    }
  }
  return "??";
}

bool msg_known(const char* name) {
  ensure_tables();
  if (!name) return false;
  for (const MessageTable& t : tables)
    if (::strcasecmp(t.name, name) == 0) return true;
  return false;
}

std::string msg_list() {
  ensure_tables();
  std::string out;
  // Room for the longest entry: 3 + 80 + 80 characters and 7 fixed ones make 170.
  char buf[200];
  for (const MessageTable& t : tables) {
    std::snprintf(buf, sizeof buf, "%3s: %s (%s )\n", t.name, t.description, t.prefixes);
    out += buf;
  }
  return out;
}

int msg_count(int limit) {
  if (limit) return MAX_LANGUAGES;
  ensure_tables();
  return static_cast<int>(tables.size());
}

// The vector stays in place, but msg_search replaces its entries, so pointers into them must not
// be kept across a call that may rebuild the tables.
const std::vector<MessageTable>& msg_tables() {
  ensure_tables();
  return tables;
}

const std::vector<SpeechEntry>& msg_speech() {
  ensure_tables();
  return speech;
}

uint32_t msg_generation() { return generation; }

}  // namespace qb
